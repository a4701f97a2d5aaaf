/*
 * Builds throwaway copies of a workspace and takes them down again. A git worktree is checked out
 * at HEAD, then matched to the captured files by deleting what the workspace lacks and writing
 * what it has; where no worktree can be made, the capture is written into a plain folder. The
 * returned objects own what was made, so an early error return cleans up through their
 * destructors. Dependency links are made last and removed first. Worktree names carry the
 * creator's pid, which lets a later run find leftovers whose process is gone.
 */
#include "patch_engine/worktree.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <utility>

#include "git/run.hpp"
#include "patch_engine/checkpoint.hpp"
#include "util/fs.hpp"
#include "util/hash.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick {
namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "brenwick_worktree_";
// Sets apart names this process makes within the same millisecond.
std::atomic<uint64_t> g_counter{0};

// The isolated copy is the program's own scratch space, not a change the
// user asked for: its checkout runs no hook or filter the repository names.
Result<platform::CaptureResult> run_git(const stdfs::path& cwd, std::vector<std::string> args, std::stop_token stop = {}) {
    return git::run_git(cwd, std::move(args), {.stop = std::move(stop), .max_bytes = 1u << 20});
}

std::string worktree_name() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    long long ms = std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    // owner_pid() reads this name back, so the separators and the order of the fields must stay in
    // step with it.
    return fmt::format("{}{}_{}_{}", kPrefix, ::getpid(), ms, g_counter.fetch_add(1));
}

// The pid in "brenwick_worktree_<pid>_<ms>_<n>".
std::optional<long> owner_pid(std::string_view name) {
    if (!name.starts_with(kPrefix)) return std::nullopt;
    name.remove_prefix(kPrefix.size());
    auto parts = text::split(name, '_');
    // "brenwick_worktree_4242_1700_0" leaves "4242", "1700" and "0"; only the first is checked as
    // a number.
    if (parts.size() != 3) return std::nullopt;
    auto pid = text::parse_u64(parts[0]);
    if (!pid || *pid == 0) return std::nullopt;
    return static_cast<long>(*pid);
}

bool process_gone(long pid) {
    // Another object in this process may still be using its worktree, so our own are not stale.
    if (pid == static_cast<long>(::getpid())) return false;
    return !platform::ProcessRef::open(static_cast<pid_t>(pid)).alive();
}

std::array<unsigned char, 32> digest_of(std::string_view data) {
    std::string raw = hash::sha256_raw(data);
    std::array<unsigned char, 32> out{};
    std::memcpy(out.data(), raw.data(), std::min(raw.size(), out.size()));
    return out;
}

}  // namespace

std::string format_worktree_sync_error(const stdfs::path& rel, std::string_view error) {
    return fmt::format("Failed to sync {} to worktree: {}", quoted_path(rel), error);
}

IsolatedWorktree::IsolatedWorktree(IsolatedWorktree&& other) noexcept
    : source_root_(std::move(other.source_root_)),
      private_dir_(std::move(other.private_dir_)),
      worktree_path_(std::move(other.worktree_path_)),
      digests_(std::move(other.digests_)),
      removed_(other.removed_) {
    // Without this the moved-from object's destructor would run the removal as well.
    other.removed_ = true;
}

IsolatedWorktree::~IsolatedWorktree() { release(); }

void IsolatedWorktree::release() {
    if (removed_) return;
    // Set before the work, so that the destructor after an explicit release() does nothing.
    removed_ = true;
    (void)run_git(source_root_, {"worktree", "remove", "--force", worktree_path_.string()});
    std::error_code ec;
    // Runs after git's own removal, which needs the folder in place, and also takes the enclosing
    // private folder. Errors go into `ec` and are dropped.
    stdfs::remove_all(private_dir_.empty() ? worktree_path_ : private_dir_, ec);
    // In place of a bare `git worktree prune`, which would also drop the
    // user's own worktrees whose folders were moved.
    remove_stale_isolated_worktrees(source_root_);
}

void remove_stale_isolated_worktrees(const stdfs::path& source_root) {
    auto list = run_git(source_root, {"worktree", "list", "--porcelain"});
    if (!list || list->exit_code != 0) return;
    for (const auto& line : text::split(list->stdout_text, '\n')) {
        if (!text::starts_with(line, "worktree ")) continue;
        // 9 is the length of "worktree "; the rest of the line is the path.
        stdfs::path path(line.substr(9));
        std::string name = path.filename().string();
        std::string parent = path.parent_path().filename().string();
        auto pid = owner_pid(name);
        // Both the worktree and its private folder carry our prefix.
        if (!pid || !text::starts_with(parent, kPrefix) || !process_gone(*pid)) continue;
        (void)run_git(source_root, {"worktree", "remove", "--force", path.string()});
        std::error_code ec;
        // The parent is the private folder around the worktree. The prefix check on its name keeps
        // an ordinary folder from being deleted here.
        stdfs::remove_all(path.parent_path(), ec);
    }
}

Result<IsolatedWorktree> create_isolated_worktree(const stdfs::path& workspace, std::stop_token stop) {
    std::error_code ec;
    stdfs::path root = stdfs::canonical(workspace, ec);
    if (ec)
        return fail(fmt::format("Cannot canonicalize workspace {}: {} (os error {})", quoted_path(workspace),
                                ec.message(), ec.value()));
    // Fails in a repository without a commit, where there would be nothing to check out.
    auto head = run_git(root, {"rev-parse", "--verify", "HEAD"}, stop);
    if (!head) return fail("Failed to invoke git: " + head.error().message());
    // Tested before the exit code, so that a cancelled command is not reported as a missing
    // commit.
    if (head->cancelled) return fail(ErrorKind::Cancelled, "Worktree creation cancelled");
    if (head->exit_code != 0) return fail("Workspace does not have a committed Git HEAD for worktree isolation");

    remove_stale_isolated_worktrees(root);
    IsolatedWorktree wt;
    wt.source_root_ = root;
    BW_ASSIGN_OR_RETURN(wt.private_dir_, fs::make_private_temp_dir(kPrefix));
    wt.worktree_path_ = wt.private_dir_ / worktree_name();
    wt.removed_ = false;  // from here on, destruction cleans up whatever exists

    // Detached, because git refuses to check out a branch that another worktree, here the
    // workspace, already has.
    auto add = run_git(root, {"worktree", "add", "--detach", wt.worktree_path_.string(), "HEAD"}, stop);
    if (!add) return fail("Failed to run git worktree add: " + add.error().message());
    if (add->cancelled) return fail(ErrorKind::Cancelled, "Worktree creation cancelled");
    if (add->exit_code != 0)
        return fail("git worktree add failed: " + std::string(utf8::trim(utf8::lossy(add->stderr_text))));

    // Both trees go through the same capture, so a path is deleted from the copy only when the
    // capture finds it there and not in the workspace.
    BW_ASSIGN_OR_RETURN(auto source, capture_workspace_files(root));
    BW_ASSIGN_OR_RETURN(auto copy, capture_workspace_files(wt.worktree_path_));
    for (const auto& [rel, _] : copy)
        if (!source.count(rel)) stdfs::remove(wt.worktree_path_ / rel, ec);
    for (const auto& [rel, content] : source) {
        if (stop.stop_requested()) return fail(ErrorKind::Cancelled, "Worktree creation cancelled");
        stdfs::path target = wt.worktree_path_ / rel;
        // The error is not looked at here: a folder that could not be made shows up as a failed
        // write.
        stdfs::create_directories(target.parent_path(), ec);
        if (auto w = fs::write_file_nofollow(target, content); !w)
            return fail(format_worktree_sync_error(rel, w.error().message()));
        wt.digests_[rel] = digest_of(content);
    }
    // Moving into the result marks `wt` as removed, so its destructor leaves the worktree alone.
    return wt;
}

DependencyLinks::DependencyLinks(const stdfs::path& workspace, const stdfs::path& copy) {
    for (std::string_view name : kDependencyFolders) {
        std::error_code ec;
        const stdfs::path source = workspace / name, link = copy / name;
        // symlink_status does not follow links, so even a dangling link in the copy counts as
        // present and is kept.
        if (!stdfs::is_directory(source, ec) || stdfs::exists(stdfs::symlink_status(link, ec))) continue;
        stdfs::create_directory_symlink(source, link, ec);
        // Only links made here are remembered; a folder the copy already had is not touched later.
        if (!ec) links_.push_back(link);
    }
}

DependencyLinks::~DependencyLinks() {
    for (const auto& link : links_) {
        std::error_code ec;
        // Checked again because a run in the copy may have put a real folder in the link's place.
        // Removing a symlink leaves its target alone.
        if (stdfs::is_symlink(stdfs::symlink_status(link, ec))) stdfs::remove(link, ec);
    }
}

// The private folder is exchanged for an empty path because a moved-from path has no promised
// value and the destructor tests it for emptiness. The moved-from worktree is already marked
// removed.
ScratchCopy::ScratchCopy(ScratchCopy&& other) noexcept
    : worktree_(std::move(other.worktree_)),
      private_dir_(std::exchange(other.private_dir_, {})),
      root_(std::move(other.root_)),
      links_(std::move(other.links_)) {}

ScratchCopy::~ScratchCopy() {
    // Reset by hand: members are destroyed after this body, which would be after the folders are
    // deleted.
    links_.reset();
    if (worktree_) worktree_->release();
    if (!private_dir_.empty()) {
        std::error_code ec;
        stdfs::remove_all(private_dir_, ec);
    }
}

Result<ScratchCopy> make_scratch_copy(const stdfs::path& workspace, std::stop_token stop) {
    std::error_code ec;
    const stdfs::path root = stdfs::canonical(workspace, ec);
    if (ec)
        return fail(fmt::format("Cannot canonicalize workspace {}: {} (os error {})", quoted_path(workspace),
                                ec.message(), ec.value()));
    ScratchCopy copy;
    auto top = run_git(root, {"rev-parse", "--show-toplevel"}, stop);
    // Only the repository's top qualifies: a worktree holds the whole repository, so for a
    // subfolder its root would not match the workspace. equivalent() compares the folders
    // themselves, not their spelling.
    const bool at_top = top && top->exit_code == 0 &&
                        stdfs::equivalent(stdfs::path(std::string(utf8::trim(utf8::lossy(top->stdout_text)))), root, ec);
    // A failed creation is not an error here; the plain copy below takes over.
    if (at_top)
        if (auto wt = create_isolated_worktree(root, stop)) {
            // Copied before the move below empties `wt`.
            copy.root_ = wt->worktree_path();
            copy.worktree_.emplace(std::move(*wt));
        }
    if (!copy.worktree_) {
        BW_ASSIGN_OR_RETURN(copy.private_dir_, fs::make_private_temp_dir("brenwick_scratch_"));
        copy.root_ = copy.private_dir_ / "workspace";
        CaptureOptions unbounded;
        unbounded.time_budget = std::nullopt;
        BW_ASSIGN_OR_RETURN(auto files, capture_workspace_files(root, unbounded));
        for (const auto& [rel, content] : files) {
            if (stop.stop_requested()) return fail(ErrorKind::Cancelled, "Scratch copy cancelled");
            const stdfs::path target = copy.root_ / rel;
            stdfs::create_directories(target.parent_path(), ec);
            if (auto w = fs::write_file_nofollow(target, content); !w)
                return fail(format_worktree_sync_error(rel, w.error().message()));
        }
        // With no captured files the loop creates nothing, yet the root must exist.
        stdfs::create_directories(copy.root_, ec);
    }
    // Comes after the files, so that a folder the copy already holds wins over a link.
    copy.links_ = std::make_unique<DependencyLinks>(root, copy.root_);
    return copy;
}

}  // namespace brenwick
