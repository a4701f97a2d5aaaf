#include "blast_scanner/collect.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>
#include <unordered_set>

#include "security/path_policy.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "workspace/gitignore.hpp"

namespace brenwick::blast {

namespace {

constexpr std::array<std::string_view, 24> kSourceExtensions{
    "c",   "h",   "rs",  "ts",  "js",  "py",  "go",  "kt",  "cs",  "rb",   "sk",   "tsx",
    "mts", "cts", "jsx", "mjs", "cjs", "pyw", "cpp", "hpp", "php", "dart", "java", "toml",
};

// Top-level folders of a file system that are never walked when the
// workspace is a file-system root.
constexpr std::array<std::string_view, 18> kSystemFolderNames{
    "proc", "sys", "dev", "run", "usr", "var", "lib", "lib64", "etc",
    "boot", "sbin", "bin", "opt", "srv", "mnt", "media", "lost+found", "snap",
};

constexpr std::array<std::string_view, 7> kRunnerPathMarks{
    "/windows/runner/", "/linux/runner/", "/linux/flutter/", "/windows/flutter/",
    "/ios/runner/",     "/macos/runner/", "generatedpluginregistrant",
};

constexpr std::array<std::string_view, 4> kCFamilyExtensions{"h", "c", "hpp", "cpp"};

template <size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view s) {
    return std::find(table.begin(), table.end(), s) != table.end();
}

// Components that matter when comparing paths: empty trailing names and
// inner "." are dropped, so "ws/" and "ws/./" compare as "ws".
std::vector<stdfs::path> components(const stdfs::path& p) {
    std::vector<stdfs::path> out;
    for (const auto& c : p) {
        if (c.empty()) continue;
        if (c == "." && !out.empty()) continue;
        out.push_back(c);
    }
    return out;
}

bool is_under(const stdfs::path& path, const stdfs::path& root) { return strip_component_prefix(path, root).has_value(); }

stdfs::path canonical_or_self(const stdfs::path& p) {
    std::error_code ec;
    auto c = stdfs::canonical(p, ec);
    return ec ? p : c;
}

bool is_filesystem_root(const stdfs::path& dir) { return dir.has_root_directory() && dir.relative_path().empty(); }

// Hidden tool and secret names: ".git*", ".env*" (".github", ".envrc" too).
bool is_hidden_secret_name(std::string_view name) {
    return name.size() >= 4 && (name.starts_with(".git") || name.starts_with(".env"));
}

}  // namespace

std::optional<stdfs::path> strip_component_prefix(const stdfs::path& path, const stdfs::path& prefix) {
    auto pc = components(path);
    auto xc = components(prefix);
    if (xc.size() > pc.size() || !std::equal(xc.begin(), xc.end(), pc.begin())) return std::nullopt;
    stdfs::path rest;
    for (size_t i = xc.size(); i < pc.size(); ++i) rest /= pc[i];
    return rest;
}

std::string path_text(const stdfs::path& path) { return utf8::lossy(path.native()); }

bool is_source_extension(std::string_view lower_extension) { return in_table(kSourceExtensions, lower_extension); }

std::string lower_file_extension(std::string_view file_name) {
    auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return text::ascii_lower(file_name.substr(dot + 1));
}

stdfs::path canonical_scan_root(const stdfs::path& root) {
    return security::simplify_verbatim_path(canonical_or_self(root));
}

std::vector<stdfs::path> collect_source_files(const stdfs::path& workspace, std::stop_token stop) {
    std::vector<stdfs::path> found;
    const stdfs::path canonical_root = canonical_or_self(workspace);
    const auto rules = workspace::load_gitignore_rules(workspace);

    std::vector<stdfs::path> pending{workspace};
    std::unordered_set<std::string> visited{canonical_root.native()};
    auto must_stop = [&] { return stop.stop_requested() || found.size() >= kMaxCollectedFiles; };

    while (!pending.empty() && !must_stop()) {
        const stdfs::path dir = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        stdfs::directory_iterator it(dir, ec);
        if (ec) continue;
        for (; it != stdfs::directory_iterator(); it.increment(ec)) {
            if (must_stop()) break;
            const stdfs::path entry = it->path();
            const std::string name = path_text(entry.filename());
            if (is_hidden_secret_name(name)) continue;

            std::error_code link_ec;
            const bool is_link = it->is_symlink(link_ec);
            if (!link_ec && is_link) {
                // A link is only taken when it names a file inside the workspace.
                std::error_code tec;
                auto target_status = stdfs::status(entry, tec);
                if (tec || stdfs::is_directory(target_status)) continue;
                auto target = stdfs::canonical(entry, tec);
                if (tec || !is_under(target, canonical_root)) continue;
            }
            if (security::is_sensitive_path(path_text(entry))) continue;

            const auto stripped = strip_component_prefix(entry, workspace);
            const std::string relative = path_text(stripped ? *stripped : entry);

            std::error_code sec;
            const auto st = stdfs::status(entry, sec);
            if (sec) continue;

            if (stdfs::is_directory(st)) {
                if (name.empty() || name.starts_with('.')) continue;
                if (is_filesystem_root(dir) && in_table(kSystemFolderNames, name)) continue;
                if (workspace::is_gitignored(rules, relative, true)) continue;
                auto key = canonical_or_self(entry);
                if (visited.insert(key.native()).second) pending.push_back(entry);
                continue;
            }
            // Only regular files: a FIFO or device with a source name would
            // block or mislead every later read.
            if (!stdfs::is_regular_file(st)) continue;
            if (workspace::is_gitignored(rules, relative, false)) continue;
            if (!is_source_extension(lower_file_extension(name))) continue;
            std::error_code zec;
            const auto size = stdfs::file_size(entry, zec);
            if (zec || size > kMaxSourceFileBytes) continue;
            found.push_back(entry);
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::string relative_display_path(const stdfs::path& root, const stdfs::path& canonical_root, const stdfs::path& path) {
    auto rel = strip_component_prefix(path, root);
    if (!rel) rel = strip_component_prefix(path, canonical_root);
    if (!rel) rel = strip_component_prefix(security::simplify_verbatim_path(canonical_or_self(path)), canonical_root);
    std::string text = path_text(rel ? *rel : path);
    std::replace(text.begin(), text.end(), '\\', '/');
    if (text.starts_with("./")) text.erase(0, 2);
    return text;
}

int source_file_rank(const stdfs::path& path) {
    std::string name = path.filename().native();
    if (!utf8::is_valid(name)) name.clear();
    if (name.starts_with("test_") || name.ends_with("_test.py") || name.ends_with("_test.go") ||
        name.ends_with("_test.dart") || text::contains(name, ".test.") || text::contains(name, ".spec.")) {
        return 2;
    }
    std::string lowered = text::ascii_lower(path_text(path));
    std::replace(lowered.begin(), lowered.end(), '\\', '/');
    for (auto mark : kRunnerPathMarks) {
        if (text::contains(lowered, mark)) return 1;
    }
    if (in_table(kCFamilyExtensions, lower_file_extension(path_text(path.filename())))) return 1;
    return 0;
}

bool is_scannable_path(const stdfs::path& path) { return !security::is_sensitive_path(path_text(path)); }

}  // namespace brenwick::blast
