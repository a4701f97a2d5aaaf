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
