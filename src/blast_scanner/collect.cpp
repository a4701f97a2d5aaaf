#include "blast_scanner/collect.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>
#include <mutex>

#include "security/path_policy.hpp"
#include "util/file_lock.hpp"
#include "util/folder_index.hpp"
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

namespace {

// Per folder: the source files a walk takes from it, in listing order.
using SourceIndex = fs::FolderIndex<std::vector<stdfs::path>>;

// What a walk needs besides the folder: the rules, the canonical root that
// links must stay under, how many files were taken so far, the run's stop.
struct WalkContext {
    const stdfs::path& canonical_root;
    const workspace::GitignoreMatcher& rules;
    std::stop_token stop;
    size_t found = 0;
    size_t cap = kMaxCollectedFiles;
};

// One folder's source files and the folders below it to walk. Each test
// is the walk's whole verdict on an entry; the cheap ones run first, so a
// folder of data files costs its listing and a look at each name.
SourceIndex::Listing list_source_folder(const stdfs::path& dir, const std::string& rel, WalkContext& walk) {
    SourceIndex::Listing listing;
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec);
    if (ec) return listing;
    const bool at_filesystem_root = is_filesystem_root(dir);
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (walk.stop.stop_requested()) {
            listing.abandoned = true;
            break;
        }
        if (walk.found >= walk.cap) {
            listing.last = true;
            break;
        }
        const stdfs::path& entry = it->path();
        const std::string name = path_text(entry.filename());
        if (is_hidden_secret_name(name)) continue;

        std::error_code type_ec;
        const bool is_link = it->is_symlink(type_ec);
        if (!type_ec && is_link) {
            // A link is only taken when it names a file inside the workspace;
            // where it leads can change without this folder changing.
            listing.relist_always = true;
            std::error_code tec;
            auto target_status = stdfs::status(entry, tec);
            if (tec || stdfs::is_directory(target_status)) continue;
            auto target = stdfs::canonical(entry, tec);
            if (tec || !is_under(target, walk.canonical_root)) continue;
        }
        // The listing's type answers for all but links, which it follows.
        const bool is_folder = it->is_directory(type_ec);
        if (type_ec) continue;
        if (is_folder) {
            if (name.empty() || name.starts_with('.')) continue;
            if (at_filesystem_root && in_table(kSystemFolderNames, name)) continue;
            if (security::is_sensitive_path(path_text(entry))) continue;
            const std::string native = entry.filename().native();
            if (workspace::is_gitignored(walk.rules, utf8::lossy(rel.empty() ? native : rel + "/" + native), true))
                continue;
            listing.subfolders.push_back(native);
            continue;
        }
        // Only regular files: a FIFO or device with a source name would
        // block or mislead every later read.
        if (!it->is_regular_file(type_ec) || type_ec) continue;
        if (!is_source_extension(lower_file_extension(name))) continue;
        if (security::is_sensitive_path(path_text(entry))) continue;
        const std::string native = entry.filename().native();
        if (workspace::is_gitignored(walk.rules, utf8::lossy(rel.empty() ? native : rel + "/" + native), false))
            continue;
        std::error_code zec;
        const auto size = stdfs::file_size(entry, zec);
        if (zec) continue;
        if (size > kMaxSourceFileBytes) {
            listing.relist_always = true;  // it joins the list once it shrinks, which its folder does not show
            continue;
        }
        listing.data.push_back(entry);
        ++walk.found;
    }
    return listing;
}

// A listed file that outgrew the limit leaves the list; its folder's stamp
// does not move when a file is rewritten in place.
bool source_sizes_hold(const stdfs::path&, const std::vector<stdfs::path>& files) {
    for (const auto& f : files) {
        std::error_code ec;
        const auto size = stdfs::file_size(f, ec);
        if (ec || size > kMaxSourceFileBytes) return false;
    }
    return true;
}

// The list of one workspace, kept between calls: a session's guards, cues
// and impact all ask for it, and each ask costs the folders' stamps, not a
// new walk.
struct SourceList {
    std::string workspace;  // as the caller gave it; "" for a free slot
    std::optional<fs::FileIdentity> ignore_file;
    workspace::GitignoreMatcher rules;
    SourceIndex index;
    std::uint64_t sorted_generation = 0;
    bool sorted_valid = false;
    std::vector<stdfs::path> sorted;
};

// A few workspaces at once: callers name the same one as given and as
// resolved, and tests use many.
constexpr size_t kSourceListSlots = 4;

struct SourceLists {
    std::mutex lock;
    std::array<SourceList, kSourceListSlots> slots;
    size_t next = 0;
};

SourceLists& source_lists() {
    static auto* lists = new SourceLists;  // leaked: detached scans may still ask while the process ends
    return *lists;
}

std::optional<fs::FileIdentity> ignore_file_identity(const stdfs::path& workspace) {
    auto id = fs::file_identity(workspace / ".gitignore");
    if (!id) return std::nullopt;
    return *id;
}

}  // namespace

std::vector<stdfs::path> collect_source_files(const stdfs::path& workspace, std::stop_token stop) {
    SourceLists& lists = source_lists();
    std::lock_guard lock(lists.lock);
    SourceList* list = nullptr;
    for (auto& slot : lists.slots)
        if (!slot.workspace.empty() && slot.workspace == workspace.native()) list = &slot;
    if (list == nullptr) {
        list = &lists.slots[lists.next];
        lists.next = (lists.next + 1) % kSourceListSlots;
        *list = SourceList{};
        list->workspace = workspace.native();
    }
    // The ignore rules decide every verdict: when they change, every folder
    // is walked again under the new ones.
    auto ignore_file = ignore_file_identity(workspace);
    if (list->index.folders() == 0 || ignore_file != list->ignore_file) {
        list->ignore_file = ignore_file;
        list->rules = workspace::load_gitignore_rules(workspace);
        list->index.clear();
        list->sorted_valid = false;
    }
    const stdfs::path canonical_root = canonical_or_self(workspace);
    // Only a fresh walk stops at the file limit; a folder listed again to
    // see whether it changed is listed whole.
    WalkContext walk{canonical_root, list->rules, stop, 0, SIZE_MAX};
    auto lister = [&](const stdfs::path& dir, const std::string& rel) { return list_source_folder(dir, rel, walk); };
    SourceIndex::Options options;
    options.still_current = source_sizes_hold;
    options.on_build = [&] {
        walk.found = 0;
        walk.cap = kMaxCollectedFiles;
    };
    list->index.refresh(workspace, lister, options);

    if (!list->sorted_valid || list->index.generation() != list->sorted_generation) {
        list->sorted.clear();
        list->index.for_each([&](const std::string&, const std::vector<stdfs::path>& files) {
            list->sorted.insert(list->sorted.end(), files.begin(), files.end());
        });
        if (list->index.complete() && list->sorted.size() >= kMaxCollectedFiles) {
            // Grown to the limit: which files a walk takes first decides.
            list->index.clear();
            list->index.refresh(workspace, lister, options);
            list->sorted.clear();
            list->index.for_each([&](const std::string&, const std::vector<stdfs::path>& files) {
                list->sorted.insert(list->sorted.end(), files.begin(), files.end());
            });
        }
        std::sort(list->sorted.begin(), list->sorted.end());
        list->sorted_generation = list->index.generation();
        list->sorted_valid = true;
    }
    return list->sorted;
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
