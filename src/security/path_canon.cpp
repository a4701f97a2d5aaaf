#include "security/path_canon.hpp"

#include <string>
#include <system_error>
#include <vector>

namespace brenwick::security {

namespace stdfs = std::filesystem;

std::string os_error_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

stdfs::path normalize_lexically(const stdfs::path& path) {
    stdfs::path out = path.root_path();
    std::vector<stdfs::path> parts;
    for (const auto& c : path.relative_path()) {
        if (c == "." || c.empty()) continue;
        if (c == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(c);
    }
    for (const auto& c : parts) out /= c;
    return out;
}

namespace {

// The most links one resolution follows, as the system's own limit.
constexpr int kMaxLinksFollowed = 40;

// Pushes the components of a link's target so that the first is on top.
void push_components(const stdfs::path& target, std::vector<std::string>& pending) {
    std::vector<std::string> parts;
    for (const auto& c : target.relative_path()) parts.push_back(c.native());
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(std::move(*it));
}

}  // namespace

std::optional<stdfs::path> follow_link_in_canonical_folder(const stdfs::path& link) {
    std::error_code ec;
    stdfs::path target = stdfs::read_symlink(link, ec);
    if (ec) return std::nullopt;
    // The folder reached so far: canonical at every step, so ".." is its parent.
    std::string reached = target.is_absolute() ? std::string("/") : link.parent_path().native();
    std::vector<std::string> pending;
    push_components(target, pending);
    int followed = 1;
    while (!pending.empty()) {
        const std::string c = std::move(pending.back());
        pending.pop_back();
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            const size_t slash = reached.rfind('/');
            reached.erase(slash == 0 ? 1 : slash);
            continue;
        }
        std::string next = reached;
        if (next.back() != '/') next += '/';
        next += c;
        const auto st = stdfs::symlink_status(next, ec);
        if (ec || !stdfs::exists(st)) return std::nullopt;
        if (st.type() == stdfs::file_type::symlink) {
            if (++followed > kMaxLinksFollowed) return std::nullopt;
            target = stdfs::read_symlink(next, ec);
            if (ec) return std::nullopt;
            if (target.is_absolute()) reached = "/";
            push_components(target, pending);
            continue;
        }
        // Only a folder can have anything below it, even "." or a slash.
        if (st.type() != stdfs::file_type::directory && !pending.empty()) return std::nullopt;
        reached = std::move(next);
    }
    return stdfs::path(std::move(reached));
}

Result<stdfs::path> canonicalize_lenient(const stdfs::path& path) {
    stdfs::path current = normalize_lexically(path);
    std::vector<stdfs::path> tail;  // missing components, nearest to the leaf first
    std::error_code ec;
    while (true) {
        if (!current.empty() && stdfs::exists(current, ec) && !ec) break;
        if (!current.has_filename() || current == current.root_path()) break;
        tail.push_back(current.filename());
        current = current.parent_path();
        if (current.empty()) break;
    }
    stdfs::path result = current;
    ec.clear();
    if (!current.empty() && stdfs::exists(current, ec) && !ec) {
        result = stdfs::canonical(current, ec);
        if (ec) return fail(os_error_text(ec));
    }
    for (auto it = tail.rbegin(); it != tail.rend(); ++it) result /= *it;
    return result;
}

}  // namespace brenwick::security
