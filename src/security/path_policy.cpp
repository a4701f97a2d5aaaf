#include "security/path_policy.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "tool_contract/markers.hpp"
#include "security/path_canon.hpp"
#include "util/folder_index.hpp"
#include "util/fs.hpp"
#include "util/git_pointer.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::security {

namespace stdfs = std::filesystem;

namespace {

// The longest path the system resolves (PATH_MAX counts the final NUL).
constexpr std::size_t kPathMaxBytes = PATH_MAX - 1;

std::unexpected<std::string> refuse(std::string_view what, std::string_view path) {
    return std::unexpected(fmt::format("{}{}: '{}'", markers::kSecurityBlockLead, what, path));
}

bool is_within(const stdfs::path& p, const stdfs::path& root) {
    auto pi = p.begin();
    for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
        if (ri->empty() && std::next(ri) == root.end()) return true;  // trailing separator of the root
        if (pi == p.end() || *pi != *ri) return false;
    }
    return true;
}

bool is_dos_device_stem(std::string_view component) {
    if (component.empty() || component == "." || component == "..") return false;
    size_t dot = component.rfind('.');
    std::string_view stem = (dot == std::string_view::npos || dot == 0) ? component : component.substr(0, dot);
    std::string up = text::ascii_upper(stem);
    if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
    if (up.size() == 4 && (text::starts_with(up, "COM") || text::starts_with(up, "LPT")) && up[3] >= '1' &&
        up[3] <= '9')
        return true;
    return false;
}

struct Resolved {
    stdfs::path path;
    stdfs::path root;  // the canonical workspace root
};

// The workspace root as the system resolves it. The last answer is kept per
// thread: tools resolve every path argument against the same root, and the
// root is where the operator chose to work, so a link at the root itself is
// followed either way (a walk from a stale answer only ever refuses more).
std::expected<stdfs::path, std::error_code> canonical_root(const stdfs::path& workspace_root) {
    struct Memo {
        std::string given;
        stdfs::path canonical;
    };
    thread_local Memo memo;
    if (!memo.given.empty() && memo.given == workspace_root.native()) return memo.canonical;
    std::error_code ec;
    stdfs::path root = stdfs::canonical(workspace_root, ec);
    if (ec) return std::unexpected(ec);
    memo.given = workspace_root.native();
    memo.canonical = root;
    return root;
}

std::expected<Resolved, std::string> resolve(std::string_view path, const stdfs::path& workspace_root) {
    if (path.empty()) return std::unexpected(markers::concat({markers::kSecurityBlockLead, "Empty path provided."}));

    const bool drive_form = path.size() >= 2 && ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')) &&
                            path[1] == ':';
    if (path.find('\0') != std::string_view::npos || path[0] == '\\' || path[0] == '/' || path[0] == '~' ||
        drive_form || path.find("..") != std::string_view::npos)
        return refuse("Path traversal or absolute path attempt blocked", path);

    {
        size_t start = 0;
        while (start <= path.size()) {
            size_t end = path.find_first_of("/\\", start);
            if (end == std::string_view::npos) end = path.size();
            if (is_dos_device_stem(path.substr(start, end - start)))
                return refuse("Windows reserved DOS device name blocked", path);
            start = end + 1;
        }
    }

    auto canonical = canonical_root(workspace_root);
    if (!canonical) return std::unexpected(os_error_text(canonical.error()));
    const stdfs::path& root = *canonical;
    // No file can be named by a longer path, and every step below touches
    // the whole path: refusing first keeps a crafted path of many thousand
    // components from holding the guard (and Ctrl+C) for seconds.
    if (path.size() > kPathMaxBytes || root.native().size() + 1 + path.size() > kPathMaxBytes)
        return std::unexpected(fmt::format("{}Path longer than {} bytes blocked ({} bytes).",
                                           markers::kSecurityBlockLead, kPathMaxBytes, path.size()));

    std::error_code ec;
    stdfs::path current = root;
    // Whether `current` is canonical (true until a dangling link's target,
    // which may still hold links, takes its place): a link below a canonical
    // folder is followed from that folder instead of from "/".
    bool current_canonical = true;
    // What the walk saw of the last component while every component so far
    // existed and none was a link; none otherwise.
    stdfs::file_type plain_walk_type = stdfs::file_type::none;
    bool walk_plain = true;
    // The deepest place the walk found on disk; once a component is missing
    // nothing below it exists, so the rest of the path is joined by text.
    stdfs::path deepest_existing = root;
    bool off_disk = false;
    std::string missing_tail;  // "/name" for each component past the first missing one
    // The argument is relative and holds no "..": its components are the
    // pieces between slashes, empty pieces and "." naming nothing.
    for (size_t start = 0; start < path.size();) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view comp = path.substr(start, slash - start);
        start = slash + 1;
        if (comp.empty() || comp == ".") continue;
        if (off_disk) {
            // Joined as text: appending to a path object re-reads it each time.
            missing_tail += '/';
            missing_tail += comp;
            continue;
        }
        current /= comp;
        auto st = stdfs::symlink_status(current, ec);
        if (ec || st.type() != stdfs::file_type::symlink) {
            const bool seen = !ec && stdfs::exists(st);
            walk_plain = walk_plain && seen;
            plain_walk_type = walk_plain ? st.type() : stdfs::file_type::none;
            if (seen) deepest_existing = current;
            off_disk = !seen;
            ec.clear();
            continue;
        }
        walk_plain = false;
        plain_walk_type = stdfs::file_type::none;
        // Following the link from its folder keeps a chain of links linear;
        // where that walk cannot finish the system's answer decides.
        std::optional<stdfs::path> followed;
        if (current_canonical) followed = follow_link_in_canonical_folder(current);
        stdfs::path target = followed ? std::move(*followed) : stdfs::canonical(current, ec);
        if (!ec) {
            if (!is_within(target, root)) return refuse("Symlink escape outside workspace blocked", path);
            current = target;
            deepest_existing = target;
            continue;
        }
        ec.clear();
        stdfs::path link = stdfs::read_symlink(current, ec);
        if (ec) return refuse("Unresolvable symlink blocked in workspace", path);
        stdfs::path base = current.has_parent_path() ? current.parent_path() : root;
        auto soft = canonicalize_lenient(link.is_absolute() ? link : base / link);
        if (!soft) return std::unexpected(soft.error().message());
        if (!is_within(*soft, root)) return refuse("Dangling symlink points outside workspace", path);
        current = *soft;
        current_canonical = false;
    }
    if (!missing_tail.empty()) {
        std::string joined = current.native();
        if (!joined.empty() && joined.back() == '/') joined.pop_back();
        current = stdfs::path(joined + missing_tail);
    }

    if (plain_walk_type != stdfs::file_type::none) {
        // The canonical root joined with existing names, none of them a link
        // or a dot: already the canonical path, of the type the walk saw.
        if (plain_walk_type != stdfs::file_type::regular && plain_walk_type != stdfs::file_type::directory)
            return refuse("Special file (device, FIFO or socket) blocked", path);
        return Resolved{simplify_verbatim_path(current), root};
    }
    if (stdfs::exists(current, ec) && !ec) {
        stdfs::path final_path = stdfs::canonical(current, ec);
        if (ec) return std::unexpected(os_error_text(ec));
        if (!is_within(final_path, root)) return refuse("Path traversal outside workspace", path);
        auto st = stdfs::status(final_path, ec);
        if (ec) return std::unexpected(os_error_text(ec));
        if (st.type() != stdfs::file_type::regular && st.type() != stdfs::file_type::directory)
            return refuse("Special file (device, FIFO or socket) blocked", path);
        return Resolved{simplify_verbatim_path(final_path), root};
    }
    ec.clear();
    // The nearest existing ancestor is the deepest place the walk found (a
    // dangling link's target was checked where it was met); one look at it
    // instead of a climb that copies the path once per component.
    stdfs::path canon = stdfs::canonical(deepest_existing, ec);
    if (ec) return std::unexpected(os_error_text(ec));
    if (!is_within(canon, root)) return refuse("Target parent outside workspace", path);
    return Resolved{simplify_verbatim_path(current), root};
}

std::string sensitive_refusal(std::string_view path) {
    return fmt::format("{}Access to sensitive file '{}' is prohibited by Vestrel guard.", markers::kSecurityBlockLead, path);
}

// The resolved path relative to the workspace root, for judging what a link
// really leads to.
std::string relative_text(const Resolved& r) {
    // Resolved paths are built on the canonical root, so the usual case is a
    // plain prefix; anything else takes the general route.
    const std::string& full = r.path.native();
    const std::string& root = r.root.native();
    const bool root_has_slash = !root.empty() && root.back() == '/';
    if (full.size() > root.size() && full.starts_with(root) && (root_has_slash || full[root.size()] == '/'))
        return full.substr(root.size() + (root_has_slash ? 0 : 1));
    return r.path.lexically_relative(r.root).generic_string();
}

// Whether a piece between separators is ".git" in any letter case.
bool has_git_metadata_component(std::string_view path) {
    constexpr std::string_view kGitDir = ".git";
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view piece = path.substr(start, end - start);
        if (piece.size() == kGitDir.size() && text::ascii_lower(piece) == kGitDir) return true;
        start = end + 1;
    }
    return false;
}

// The resolved metadata folder of a `.git` entry in `folder` (a folder, a
// link to one, a link that leads nowhere yet, or a gitfile "gitdir: <path>")
// and the common folder its `commondir` names.
void add_repository_metadata(const stdfs::path& folder, std::vector<stdfs::path>& out) {
    const stdfs::path entry = folder / ".git";
    std::error_code ec;
    const auto st = stdfs::status(entry, ec);
    stdfs::path git_dir;
    if (st.type() == stdfs::file_type::directory) {
        git_dir = entry;
    } else if (st.type() == stdfs::file_type::regular) {
        auto target = git_pointer::gitfile_target(entry);
        if (!target) return;
        git_dir = folder / *target;
    } else if (stdfs::is_symlink(stdfs::symlink_status(entry, ec))) {
        // A link to a folder not made yet: what is written there becomes
        // the repository's metadata the moment it exists.
        stdfs::path target = stdfs::read_symlink(entry, ec);
        if (ec) return;
        git_dir = folder / target;
    } else {
        return;
    }
    auto resolved = canonicalize_lenient(git_dir);
    if (!resolved) return;
    out.push_back(*resolved);
    if (auto common = git_pointer::read(*resolved / "commondir")) {
        if (auto shared = canonicalize_lenient(*resolved / *common)) out.push_back(*shared);
    }
}

// The most folders the index of `.git` entries holds: a workspace with more
// (a tree of installed packages) is searched breadth first, so the
// repositories near the top are found, and the rest is judged by the shape
// test below.
constexpr std::size_t kGitEntrySearchFolders = 10'000;

using GitEntryIndex = fs::FolderIndex<bool>;  // per folder: whether it holds a `.git` entry

// The index of the workspace's folders that hold a `.git` entry: a process
// works in one workspace, and a write then costs a stat of each folder and a
// listing of the folders that changed, not a listing of every folder.
struct GitEntryFolders {
    std::mutex lock;
    GitEntryIndex index;
};

GitEntryFolders& git_entry_folders() {
    static auto* folders = new GitEntryFolders;  // leaked: detached work may write while the process ends
    return *folders;
}

// One folder's `.git` entry and the folders below it to search, without
// following links (a link's target inside the workspace is walked where it
// really is) and without entering `.git` folders (they are guarded whole).
GitEntryIndex::Listing list_git_entries(const stdfs::path& folder, const std::string&) {
    GitEntryIndex::Listing listing;
    std::error_code ec;
    stdfs::directory_iterator it(folder, stdfs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
        const stdfs::directory_entry& entry = *it;
        std::error_code type_ec;
        if (entry.path().filename() == ".git") {
            listing.data = true;
            continue;
        }
        // The listing's own type answers for most entries; only folders
        // are asked again whether they are links.
        if (entry.is_directory(type_ec) && !entry.is_symlink(type_ec))
            listing.subfolders.push_back(entry.path().filename().native());
    }
    return listing;
}

// The metadata folders named by the `.git` entries of the workspace. Each
// entry is read again on every call (a gitfile rewritten in place, a link
// given another target); the index only says where the entries are.
// Returns whether the index holds every folder.
bool add_workspace_metadata(const stdfs::path& root, std::vector<stdfs::path>& out) {
    GitEntryFolders& folders = git_entry_folders();
    std::lock_guard lock(folders.lock);
    GitEntryIndex::Options options;
    options.order = GitEntryIndex::Order::BreadthFirst;
    options.max_folders = kGitEntrySearchFolders;
    // Past the limit the shape test guards the rest, whichever folders the
    // index holds, so even then a write does not walk the tree again.
    options.update_partial = true;
    const bool whole = folders.index.refresh(root, list_git_entries, options);
    folders.index.for_each([&](const std::string& rel, bool has_git_entry) {
        if (has_git_entry) add_repository_metadata(rel.empty() ? root : root / rel, out);
    });
    return whole;
}

// Whether a folder has the shape git recognises as a repository's metadata
// folder: a HEAD file and its object and ref folders, or a commondir file.
bool looks_like_metadata_folder(const stdfs::path& folder) {
    std::error_code ec;
    if (!stdfs::is_regular_file(folder / "HEAD", ec)) return false;
    return stdfs::is_regular_file(folder / "commondir", ec) ||
           (stdfs::is_directory(folder / "objects", ec) && stdfs::is_directory(folder / "refs", ec));
}

// Whether the path lies in the metadata folder, or its common folder, of a
// repository whose `.git` entry sits anywhere in the workspace: a gitfile
// gives that folder any name and any place. The folders on the way to the
// path are always looked at; where the workspace is too large to search
// whole, a folder on the way that has a metadata folder's shape counts too.
bool inside_repository_metadata(const Resolved& r) {
    std::vector<stdfs::path> metadata;
    const bool searched_whole = add_workspace_metadata(r.root, metadata);
    stdfs::path folder = r.root;
    add_repository_metadata(folder, metadata);
    const std::string rel = relative_text(r);
    for (size_t start = 0, slash; (slash = rel.find('/', start)) != std::string::npos; start = slash + 1) {
        folder /= rel.substr(start, slash - start);
        std::error_code ec;
        if (!stdfs::is_directory(folder, ec)) break;  // nothing deeper exists either
        add_repository_metadata(folder, metadata);
        if (!searched_whole && looks_like_metadata_folder(folder)) return true;
    }
    return std::any_of(metadata.begin(), metadata.end(), [&](const stdfs::path& m) { return is_within(r.path, m); });
}

}  // namespace

GuardedPath resolve_workspace_path(std::string_view path_arg, const stdfs::path& workspace_root) {
    auto r = resolve(utf8::trim(path_arg), workspace_root);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(r->path);
}

GuardedPath resolve_guarded_path(std::string_view path_arg, const stdfs::path& workspace_root) {
    std::string_view path = utf8::trim(path_arg);
    auto r = resolve(path, workspace_root);
    if (!r) return std::unexpected(std::move(r.error()));
    if (is_sensitive_path(path) || is_sensitive_path(relative_text(*r))) return std::unexpected(sensitive_refusal(path));
    return std::move(r->path);
}

GuardedPath resolve_guarded_write_path(std::string_view path_arg, const stdfs::path& workspace_root) {
    std::string_view path = utf8::trim(path_arg);
    auto r = resolve(path, workspace_root);
    if (!r) return std::unexpected(std::move(r.error()));
    if (is_sensitive_path(path) || is_sensitive_path(relative_text(*r))) return std::unexpected(sensitive_refusal(path));
    if (has_git_metadata_component(path) || has_git_metadata_component(relative_text(*r)) ||
        inside_repository_metadata(*r))
        return std::unexpected(fmt::format("{}Writing into the repository metadata folder ('{}') is prohibited by "
                                           "Vestrel guard.",
                                           markers::kSecurityBlockLead, path));
    return std::move(r->path);
}

GuardedPath resolve_dotenv_path(std::string_view path_arg, const stdfs::path& workspace_root) {
    std::string_view path = utf8::trim(path_arg);
    auto r = resolve(path, workspace_root);
    if (!r) return std::unexpected(std::move(r.error()));
    if (is_dotenv_secret_name(text::ascii_lower(r->path.filename().string()))) return std::move(r->path);
    return std::unexpected(sensitive_refusal(path));
}

bool is_dotenv_secret_name(std::string_view name) {
    if (name == ".env" || name == ".envrc") return true;
    if (!text::starts_with(name, ".env.")) return false;
    static constexpr std::array<std::string_view, 5> kExamples = {".env.dist", ".env.example", ".env.sample",
                                                                  ".env.schema", ".env.template"};
    return std::find(kExamples.begin(), kExamples.end(), name) == kExamples.end();
}

bool is_sensitive_path(std::string_view path) {
    std::string p = utf8::to_lower(utf8::trim(path));
    std::replace(p.begin(), p.end(), '\\', '/');
    std::string_view v = p;
    while (text::starts_with(v, "./")) v.remove_prefix(2);

    if (text::contains(v, ".git/config") || text::contains(v, ".git/credentials") || text::contains(v, ".git/hooks/") ||
        text::ends_with(v, ".git/hooks"))
        return true;

    static constexpr std::array<std::string_view, 7> kDirs = {".aws",   ".ssh",    ".gnupg",       "passwd",
                                                              "shadow", "sudoers", "master.passwd"};
    // Every piece between slashes is judged; the last one is the file name.
    std::string_view name;
    for (size_t start = 0;;) {
        const size_t slash = v.find('/', start);
        const std::string_view c = v.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (std::find(kDirs.begin(), kDirs.end(), c) != kDirs.end() || is_dotenv_secret_name(c)) return true;
        if (slash == std::string_view::npos) {
            name = c;
            break;
        }
        start = slash + 1;
    }

    static constexpr std::array<std::string_view, 13> kNames = {
        ".npmrc",           ".netrc",          ".pypirc",          "keystore",      "auth.json",
        "credentials",      "credentials.json", "credentials.yaml", "credentials.yml", "credentials.toml",
        ".bash_history",    ".zsh_history",    ".git-credentials"};
    if (std::find(kNames.begin(), kNames.end(), name) != kNames.end()) return true;

    for (std::string_view key : {"id_rsa", "id_ecdsa", "id_ed25519"}) {
        const bool keyed = name == key || (name.size() > key.size() && name.starts_with(key) && name[key.size()] == '.');
        if (keyed) return !text::ends_with(name, ".pub");
    }
    for (std::string_view ext : {".pem", ".key", ".p12", ".pfx", ".jks"}) {
        if (text::ends_with(name, ext)) return true;
    }
    if (name.size() >= 9 && text::ends_with(name, ".keystore")) return true;

    size_t dot = name.find('.');
    std::string_view stem = name.substr(0, dot);
    if (stem == "private_key" || stem == "credentials" || stem == "access_token") {
        if (dot == std::string_view::npos) return true;
        static constexpr std::array<std::string_view, 19> kSourceExts = {
            "c", "h", "rs", "ts", "js", "py", "go", "kt", "cs", "rb", "md", "tsx", "jsx", "mjs", "cjs", "cpp", "hpp",
            "php", "java"};
        std::string_view ext = name.substr(dot + 1);
        return std::find(kSourceExts.begin(), kSourceExts.end(), ext) == kSourceExts.end();
    }
    return false;
}

bool is_critical_project_file(std::string_view path) {
    std::string p = utf8::to_lower(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    size_t slash = p.rfind('/');
    std::string_view name = slash == std::string::npos ? std::string_view(p) : std::string_view(p).substr(slash + 1);
    static constexpr std::array<std::string_view, 24> kNames = {
        "cargo.toml",   "cargo.lock",       "package.json",        "package-lock.json",   "yarn.lock",
        "pnpm-lock.yaml", "pyproject.toml", "setup.py",            "setup.cfg",           "pipfile",
        "requirements.txt", "go.mod",       "go.sum",              "pom.xml",             "build.gradle",
        "build.gradle.kts", "makefile",     "cmakelists.txt",      "dockerfile",          "docker-compose.yml",
        "docker-compose.yaml", "compose.yaml", ".gitignore",       ".gitmodules"};
    if (std::find(kNames.begin(), kNames.end(), name) != kNames.end()) return true;
    return text::contains(p, ".github/workflows") || text::contains(p, "migrations/") ||
           text::contains(p, ".git/hooks/") || text::ends_with(p, "/.git/hooks") || p == ".git/hooks";
}

stdfs::path simplify_verbatim_path(const stdfs::path& path) {
    const std::string s = path.string();
    static constexpr std::string_view kVerbatim = "\\\\?\\";
    if (text::starts_with(s, kVerbatim)) {
        std::string_view rest = std::string_view(s).substr(kVerbatim.size());
        if (rest.size() >= 2 && ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z')) &&
            rest[1] == ':')
            return stdfs::path(std::string(rest));
    }
    return path;
}

std::string redact_dotenv_text(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        std::string_view rest = utf8::trim_start(line);
        std::string prefix(line.substr(0, line.size() - rest.size()));
        if (rest.empty() || rest[0] == '#') {
            out.emplace_back(line);
            continue;
        }
        if (text::starts_with(rest, "export ")) {
            prefix += "export ";
            rest.remove_prefix(7);
        }
        size_t eq = rest.find('=');
        std::string_view key = eq == std::string_view::npos ? std::string_view() : utf8::trim(rest.substr(0, eq));
        if (eq != std::string_view::npos && !key.empty()) {
            std::string_view value = utf8::trim(rest.substr(eq + 1));
            out.push_back(prefix + std::string(key) + (value.empty() ? "=" : "=[REDACTED]"));
        } else {
            out.emplace_back("[REDACTED]");
        }
    }
    return text::join(out, "\n");
}

}  // namespace brenwick::security
