#include "git/repository.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "platform/ownership.hpp"
#include "platform/process.hpp"
#include "util/fs.hpp"
#include "util/git_pointer.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::git {
namespace {

namespace stdfs = std::filesystem;

// A repository's configuration file, read only to see whether it mentions
// a work tree at all.
constexpr std::size_t kConfigFileCap = 4u << 20;
constexpr auto kConfigReadLimit = std::chrono::seconds(10);
constexpr std::string_view kLead = "git refused";

// A path a pointer file names, relative to the folder holding that file.
std::optional<stdfs::path> resolve_pointer(const stdfs::path& base, std::string_view text) {
    std::error_code ec;
    stdfs::path p = stdfs::canonical(base / stdfs::path(text), ec);  // an absolute text replaces `base`
    if (ec) return std::nullopt;
    return p;
}

bool is_within(const stdfs::path& path, const stdfs::path& root) {
    return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
}

// The folder holding the `.git` entry that git finds from `dir` (`dir` or
// the nearest folder above it), on the physical path as git walks it.
std::optional<stdfs::path> repository_folder(const stdfs::path& dir) {
    std::error_code ec;
    stdfs::path folder = stdfs::canonical(dir, ec);
    if (ec) return std::nullopt;
    for (;;) {
        if (stdfs::exists(stdfs::symlink_status(folder / ".git", ec))) return folder;
        if (!folder.has_relative_path()) return std::nullopt;
        folder = folder.parent_path();
    }
}

// The work tree a repository's configuration names (`core.worktree`, read
// by git from the git dir's own config file only), resolved as git resolves
// it: relative to the git dir, links followed. None when it names none;
// an empty path when it names one that does not resolve.
Result<std::optional<stdfs::path>> configured_work_tree(const stdfs::path& git_dir) {
    const stdfs::path config = git_dir / "config";
    auto text = fs::read_regular_file(config, kConfigFileCap);
    // Key names are ASCII and case-insensitive; no mention, no setting.
    if (!text || text::ascii_lower(*text).find("worktree") == std::string::npos) return std::nullopt;
    platform::SpawnOptions o;
    o.argv = {"git", "config", "--file", config.string(), "--get", "core.worktree"};
    o.cwd = stdfs::path("/");
    platform::CaptureOptions c;
    c.deadline = platform::deadline_after(kConfigReadLimit);
    c.max_bytes = git_pointer::kMaxPointerFileBytes;
    auto read = platform::run_capture(std::move(o), c);
    if (!read) return std::unexpected(read.error().context("Failed to read the repository's configuration"));
    if (read->exit_code == 1) return std::nullopt;  // not set
    if (read->exit_code != 0 || read->timed_out || read->truncated)
        return fail(ErrorKind::Refused, fmt::format("{}: cannot read the work tree that '{}' names", kLead,
                                                    utf8::lossy(config.string())));
    return resolve_pointer(git_dir, git_pointer::trimmed(std::move(read->stdout_text))).value_or(stdfs::path());
}

// A linked worktree as git keeps one: its git dir is
// `<common>/worktrees/<name>` of the common dir its `commondir` names, and
// the `gitdir` file there names this `.git` entry back. A folder that merely
// has the shape (`<anything>/worktrees/<name>` with a `commondir` naming
// some repository) would hand git that repository's branches and objects.
//
// A relative `commondir` ("../..", as git writes it) makes the folder two up
// the common dir, so a made-up `<repo>/worktrees/<name>` beside the folder
// would pass on shape alone. git's own worktree also has a `.git` file (never
// a link, which would let the back-link name the git dir itself) and a work
// tree of its own checked out (its index).
bool is_linked_worktree_of(const stdfs::path& git_dir, std::string_view common, const stdfs::path& entry) {
    if (git_dir.parent_path().filename() != "worktrees") return false;
    std::error_code kind_ec;
    if (stdfs::symlink_status(entry, kind_ec).type() != stdfs::file_type::regular) return false;
    if (!stdfs::is_regular_file(git_dir / "index", kind_ec)) return false;
    const auto shared = resolve_pointer(git_dir, common);
    if (!shared || git_dir.parent_path().parent_path() != *shared) return false;
    const auto back = git_pointer::read(git_dir / "gitdir");
    if (!back) return false;
    const auto named = resolve_pointer(git_dir, *back);
    std::error_code ec;
    return named && *named == stdfs::canonical(entry, ec) && !ec;
}

std::string shown(const stdfs::path& p) { return utf8::lossy(p.string()); }

// git takes a folder for a repository only when it holds HEAD, objects/ and
// refs/ (a linked worktree's last two in its common dir); a `.git` naming
// any other folder (a nested checkout's work tree, an empty folder) is no
// repository to git.
bool is_git_dir(const stdfs::path& git_dir, const std::optional<std::string>& common) {
    std::error_code ec;
    const stdfs::path shared = common ? resolve_pointer(git_dir, *common).value_or(stdfs::path()) : git_dir;
    return stdfs::exists(git_dir / "HEAD", ec) && !shared.empty() && stdfs::is_directory(shared / "objects", ec) &&
           stdfs::is_directory(shared / "refs", ec);
}

// Where the `.git` entry in `folder` leads, as git follows it: a folder (a
// link to one included) or a gitfile "gitdir: <path>" relative to `folder`.
Result<stdfs::path> entry_git_dir(const stdfs::path& folder) {
    const stdfs::path entry = folder / ".git";
    std::error_code ec;
    const auto kind = stdfs::status(entry, ec).type();
    stdfs::path named = entry;
    if (kind == stdfs::file_type::regular) {
        auto target = git_pointer::gitfile_target(entry);
        if (!target)
            return fail(ErrorKind::Refused,
                        fmt::format("{}: '{}' is neither a repository nor a link to one (\"gitdir: <path>\")", kLead,
                                    shown(entry)));
        named = folder / stdfs::path(*target);
    } else if (kind != stdfs::file_type::directory) {
        return fail(ErrorKind::Refused, fmt::format("{}: '{}' does not lead to a repository", kLead, shown(entry)));
    }
    stdfs::path git_dir = stdfs::canonical(named, ec);
    if (ec)
        return fail(ErrorKind::Refused,
                    fmt::format("{}: '{}' names '{}', which does not exist", kLead, shown(entry), shown(named)));
    return git_dir;
}

// A submodule's git dir: under the `modules/` folder of the git dir of a
// superproject above the work tree (`<super>/.git/modules/<name>`, nested
// submodules further down; a superproject that is itself a linked worktree
// or submodule keeps them in its own git dir).
bool is_in_superproject_modules(const stdfs::path& git_dir, const stdfs::path& work_tree) {
    for (stdfs::path super = work_tree.parent_path(); super.has_relative_path(); super = super.parent_path()) {
        std::error_code ec;
        if (!stdfs::exists(stdfs::symlink_status(super / ".git", ec))) continue;
        if (auto super_git_dir = entry_git_dir(super); super_git_dir && is_within(git_dir, *super_git_dir / "modules"))
            return true;
    }
    return false;
}

// git trusts the configuration of a repository it finds by its own search
// only when the current user owns it, or the user's own safe.directory
// setting names it; with the git dir pinned, git skips that check. So where
// an owner differs, git's own search decides, on the folder alone.
Status check_ownership(const stdfs::path& work_tree, const stdfs::path& entry, const stdfs::path& git_dir) {
    if (platform::owned_by_current_user(work_tree) && platform::owned_by_current_user(entry) &&
        platform::owned_by_current_user(git_dir))
        return {};
    platform::SpawnOptions o;
    o.argv = {"git", "rev-parse", "--git-dir"};
    o.cwd = work_tree;
    o.env = {{"GIT_DIR", std::nullopt}, {"GIT_WORK_TREE", std::nullopt}, {"GIT_COMMON_DIR", std::nullopt}};
    platform::CaptureOptions c;
    c.deadline = platform::deadline_after(kConfigReadLimit);
    c.max_bytes = git_pointer::kMaxPointerFileBytes;
    auto found = platform::run_capture(std::move(o), c);
    if (!found) return std::unexpected(found.error().context("Failed to ask git whether it trusts the repository"));
    if (found->exit_code == 0 && !found->timed_out) return {};
    const std::string said(utf8::trim(utf8::lossy(found->stderr_text.substr(0, found->stderr_text.find('\n')))));
    return fail(ErrorKind::Refused,
                fmt::format("{}: '{}' belongs to another user and git does not trust it{}", kLead, shown(entry),
                            said.empty() ? std::string() : " (" + said + ")"));
}

// The refusal of a git dir kept outside the folder that does not name the
// folder as its work tree, with the one setting that admits it (git honours
// it too). A `.git` folder of another checkout gets no such advice: it is
// that checkout's repository.
std::string apart_refusal(const stdfs::path& entry, const stdfs::path& git_dir, const stdfs::path& work_tree,
                          const std::optional<stdfs::path>& configured) {
    const std::string named = !configured ? std::string("names no work tree")
                              : configured->empty()
                                  ? std::string("names a work tree (core.worktree) that does not exist")
                                  : fmt::format("names '{}' as its work tree (core.worktree)", shown(*configured));
    std::string text = fmt::format("{}: '{}' leads to the repository '{}', which lies outside '{}' and {}; git runs "
                                   "only on a folder's own repository",
                                   kLead, shown(entry), shown(git_dir), shown(work_tree), named);
    if (git_dir.filename() != ".git")
        text += fmt::format(". A git dir kept apart is this folder's once its core.worktree names it: git config "
                            "--file {} core.worktree {}",
                            platform::shell_quote(shown(git_dir / "config")), platform::shell_quote(shown(work_tree)));
    return text;
}

}  // namespace

Result<std::optional<OwnRepository>> own_repository(const stdfs::path& dir) {
    const auto work_tree = repository_folder(dir);
    if (!work_tree) return std::nullopt;
    const stdfs::path entry = *work_tree / ".git";
    BW_ASSIGN_OR_RETURN(const stdfs::path git_dir, entry_git_dir(*work_tree));

    const auto common = git_pointer::read(git_dir / "commondir");
    if (!is_git_dir(git_dir, common))
        return fail(ErrorKind::Refused,
                    fmt::format("{}: '{}' leads to '{}', which is not a git repository", kLead, shown(entry),
                                shown(git_dir)));
    // How the repository belongs to the folder; `Apart` is a git dir kept
    // elsewhere (`git init --separate-git-dir`, a `.git` link), which
    // belongs only where its own core.worktree names the folder: git writes
    // nothing else there that names the folder back.
    enum class Form { Own, Linked, Submodule, Apart, Foreign } form = Form::Foreign;
    if (is_within(git_dir, *work_tree)) {
        // A common dir elsewhere would bring that repository's objects and
        // branches along.
        const auto shared = common ? resolve_pointer(git_dir, *common) : std::nullopt;
        if (shared && !is_within(*shared, *work_tree))
            return fail(ErrorKind::Refused,
                        fmt::format("{}: '{}' leads to '{}', whose common dir (commondir) is the repository '{}' "
                                    "outside '{}'; git runs only on a folder's own repository",
                                    kLead, shown(entry), shown(git_dir), shown(*shared), shown(*work_tree)));
        form = Form::Own;
    } else if (common) {
        if (is_linked_worktree_of(git_dir, *common, entry)) form = Form::Linked;
    } else if (is_in_superproject_modules(git_dir, *work_tree)) {
        form = Form::Submodule;  // a submodule's configuration names its work tree
    } else {
        form = Form::Apart;
    }
    if (form == Form::Foreign)
        return fail(ErrorKind::Refused,
                    fmt::format("{}: '{}' leads to the repository '{}', which lies outside '{}' and is neither a "
                                "linked worktree nor a submodule checked out there; git runs only on a folder's own "
                                "repository",
                                kLead, shown(entry), shown(git_dir), shown(*work_tree)));

    // git ignores the setting where a common dir is shared.
    if (!common) {
        BW_ASSIGN_OR_RETURN(const auto configured, configured_work_tree(git_dir));
        if (form == Form::Apart && configured != *work_tree)
            return fail(ErrorKind::Refused, apart_refusal(entry, git_dir, *work_tree, configured));
        if (configured && *configured != *work_tree)
            return fail(ErrorKind::Refused,
                        fmt::format("{}: '{}' leads to the repository '{}', which names another folder as its work "
                                    "tree (core.worktree), not '{}'; its changes are not this folder's",
                                    kLead, shown(entry), shown(git_dir), shown(*work_tree)));
        if (form == Form::Submodule && !configured)
            return fail(ErrorKind::Refused,
                        fmt::format("{}: '{}' leads to the submodule repository '{}', which does not name '{}' as its "
                                    "work tree",
                                    kLead, shown(entry), shown(git_dir), shown(*work_tree)));
    }
    BW_TRY(check_ownership(*work_tree, entry, git_dir));
    return OwnRepository{*work_tree, git_dir};
}

}  // namespace brenwick::git
