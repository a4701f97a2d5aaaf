/*
 * Detects changes by comparing two listings of the tree. The walk keeps folders still to be listed
 * on a stack and stores a stamp for each file that passes the filters; the diff then works on two
 * such maps without touching the disk. After the program writes files itself, the refresh must run
 * on the older map before the next diff, or those writes show up as changes. Paths relative to the
 * root, as text, tie the three together.
 */
#include "watch/snapshot.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <unordered_set>

#include "security/path_policy.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "workspace/gitignore.hpp"

namespace brenwick::watch {
namespace fs = std::filesystem;
namespace {

// Entries must be lower case and at most four characters long: names are lower-cased before the
// lookup, and a longer entry would be turned away by `kLongest` before reaching this table.
constexpr std::array<std::string_view, 27> kWatchedExtensions{
    "c",   "h",   "rs",  "ts",  "js",  "py",  "go",  "kt",  "cs",   "rb",   "sk",   "tsx",  "mts", "cts",
    "jsx", "mjs", "cjs", "pyw", "cpp", "hpp", "php", "yml", "dart", "java", "toml", "json", "yaml"};

// System folders left out when the workspace is a file-system root.
constexpr std::array<std::string_view, 18> kRootSystemDirs{"proc", "boot", "sbin",  "snap", "lost+found", "lib64",
                                                           "media", "sys", "dev",   "run",  "usr",        "var",
                                                           "lib",   "etc", "bin",   "opt",  "srv",        "mnt"};

template <size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view word) {
    return std::find(table.begin(), table.end(), word) != table.end();
}

// Either query failing gives no stamp, so a file that vanishes between listing and stamping is
// simply left out. The file clock's epoch may differ from the Unix one, hence the conversion
// before counting nanoseconds.
std::optional<FileStamp> stamp_of(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    auto time = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    auto since_epoch = std::chrono::file_clock::to_sys(time).time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return FileStamp{ns > 0 ? static_cast<std::uint64_t>(ns) : 0, static_cast<std::uint64_t>(size)};
}

// Resolves the folder so that different spellings of one path share a key; a folder that cannot be
// resolved is keyed by its path as it stands.
fs::path visit_key(const fs::path& dir) {
    std::error_code ec;
    fs::path canonical = fs::canonical(dir, ec);
    return ec ? dir : canonical;
}

// With root `/w`, `/w/src/a.py` becomes `src/a.py`. The prefix test is on text, so `entry` must
// come from listing `root` or a folder below it. Slashes are stripped separately because the root
// may or may not end in one.
std::string relative_text(const fs::path& root, const fs::path& entry) {
    const std::string& r = root.native();
    const std::string& e = entry.native();
    std::string_view rel = e;
    if (!r.empty() && e.starts_with(r)) {
        rel.remove_prefix(r.size());
        while (rel.starts_with('/')) rel.remove_prefix(1);
    }
    std::string out = utf8::lossy(rel);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

}  // namespace

bool is_watched_extension(std::string_view name) {
    size_t dot = name.rfind('.');
    // `.py` is a hidden name without an extension, so a dot in first place does not count.
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string_view ext = name.substr(dot + 1);
    // Every accepted extension is short ASCII: longer or non-ASCII ones are
    // out without lower-casing anything.
    constexpr size_t kLongest = 4;
    // This bound must hold before the loop below, which writes one byte per character into a
    // buffer of `kLongest`.
    if (ext.empty() || ext.size() > kLongest) return false;
    char lower[kLongest];
    for (size_t i = 0; i < ext.size(); ++i) {
        const char c = ext[i];
        if (static_cast<unsigned char>(c) >= 0x80) return false;
        lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return in_table(kWatchedExtensions, std::string_view(lower, ext.size()));
}

// Filters run from cheap to costly, and a rejected folder is never pushed, which leaves out
// everything below it. When the file cap is reached the walk stops, so which files made it in
// depends on listing order.
WorkspaceSnapshot snapshot_workspace(const fs::path& root) {
    WorkspaceSnapshot snapshot;
    const auto ignore = workspace::load_gitignore_rules(root);
    std::unordered_set<std::string> visited{visit_key(root).native()};
    std::vector<fs::path> stack{root};
    while (!stack.empty() && snapshot.size() < kMaxSnapshotFiles) {
        fs::path dir = std::move(stack.back());
        stack.pop_back();
        // True only while listing the root itself, so a project's own `lib` or `bin` folder is
        // still walked.
        const bool listing_fs_root = dir.has_root_path() && dir == dir.root_path();
        std::error_code ec;
        fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec || snapshot.size() >= kMaxSnapshotFiles) break;
            const fs::directory_entry& entry = *it;
            const std::string& full = entry.path().native();
            const std::string_view raw_name = std::string_view(full).substr(full.rfind('/') + 1);
            const std::string name = utf8::is_valid(raw_name) ? std::string(raw_name) : utf8::lossy(raw_name);
            // Repository data, ignore files and environment files, whatever follows.
            if (name.size() >= 4 && (name.starts_with(".git") || name.starts_with(".env"))) continue;
            // The cheap tests on the name and the listed type come first: a
            // poll lists every entry of the tree, and most are not watched.
            std::error_code sec;
            // Tested before the folder check, because that one follows links and would report a
            // link to a folder as a folder.
            const bool is_link = entry.is_symlink(sec);
            if (sec || is_link) continue;
            const bool is_dir = entry.is_directory(sec);
            if (sec) continue;
            if (is_dir) {
                // Only hidden folders are dropped here; a hidden file such as `.eslintrc.json`
                // goes on to the other filters.
                if (name.starts_with('.')) continue;
                if (listing_fs_root && in_table(kRootSystemDirs, name)) continue;
            } else if (!is_watched_extension(name)) {
                continue;
            }
            if (security::is_sensitive_path(utf8::lossy(full))) continue;
            const std::string rel = relative_text(root, entry.path());
            if (workspace::is_gitignored(ignore, rel, is_dir)) continue;
            if (is_dir) {
                // The insert succeeds only for a key not seen before, so no folder is listed twice
                // and the walk ends.
                if (visited.insert(visit_key(entry.path()).native()).second) stack.push_back(entry.path());
                continue;
            }
            auto stamp = stamp_of(entry.path());
            // A file of exactly the limit is kept. One that grows past it drops out of the next
            // snapshot, and the diff then lists it like a deleted file.
            if (!stamp || stamp->size > kMaxWatchedFileBytes) continue;
            snapshot.emplace(rel, *stamp);
        }
    }
    return snapshot;
}

// The first loop finds new and altered files, the second those that are gone, so no path can enter
// twice. Old `a.py` and `b.py` against a re-saved `a.py` and a new `c.py` give `a.py`, `b.py`,
// `c.py`. The sort is needed because the maps have no fixed order.
std::vector<fs::path> diff_snapshots(const WorkspaceSnapshot& old_snapshot, const WorkspaceSnapshot& new_snapshot) {
    std::vector<fs::path> changed;
    for (const auto& [path, stamp] : new_snapshot) {
        auto it = old_snapshot.find(path);
        if (it == old_snapshot.end() || !(it->second == stamp)) changed.emplace_back(path);
    }
    for (const auto& [path, stamp] : old_snapshot) {
        if (!new_snapshot.contains(path)) changed.emplace_back(path);
    }
    std::stable_sort(changed.begin(), changed.end());
    return changed;
}

void refresh_snapshot_entries(const fs::path& workspace, WorkspaceSnapshot& snapshot,
                              const std::vector<fs::path>& paths) {
    for (const fs::path& p : paths) {
        // Joining with an absolute path yields that path unchanged, which is why both kinds are
        // accepted.
        const fs::path full = workspace / p;
        std::error_code ec;
        // The status is read without following links, matching the walk, which skips them.
        if (!fs::is_regular_file(fs::symlink_status(full, ec)) || ec) continue;
        // Assignment through the index also adds a path not held before, so a file the program has
        // just created is not reported as new.
        if (auto stamp = stamp_of(full)) snapshot[p.generic_string()] = *stamp;
    }
}

}  // namespace brenwick::watch
