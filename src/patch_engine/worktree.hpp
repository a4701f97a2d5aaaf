#pragma once
// Isolated trial runs: a detached git worktree of the workspace's HEAD,
// brought to the working tree's state (uncommitted edits, new and deleted
// files) by copying the workspace capture over it.
//
// Promises:
// - The worktree lives inside a private folder made with mkdtemp (0700), so
//   no other user can predict or pre-create its path.
// - Releasing (destruction) removes the worktree from git and from disk, at
//   most once, on every path: a failed creation removes what it added, and a
//   cancelled or failed trial leaves nothing behind. Git's own worktree list
//   is never pruned wholesale: only our own leftovers (by name) whose owning
//   process is gone are removed, one by one, with `git worktree remove --force`.
// - Git commands run as children that are killed as a whole tree
//   on cancellation or deadline.
// Not thread-safe per object; distinct objects may be used from any thread.
#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>
#include <string>
#include <string_view>

#include "platform/process.hpp"
#include "util/error.hpp"

namespace brenwick {

class IsolatedWorktree {
public:
    IsolatedWorktree(IsolatedWorktree&& other) noexcept;
    IsolatedWorktree& operator=(IsolatedWorktree&&) = delete;
    IsolatedWorktree(const IsolatedWorktree&) = delete;
    ~IsolatedWorktree();

    const std::filesystem::path& source_root() const { return source_root_; }
    const std::filesystem::path& worktree_path() const { return worktree_path_; }
    // SHA-256 of every file copied in, keyed by relative path.
    const std::map<std::filesystem::path, std::array<unsigned char, 32>>& baseline_digests() const {
        return digests_;
    }
    // Removes the worktree now (idempotent; never fails).
    void release();

private:
    friend Result<IsolatedWorktree> create_isolated_worktree(const std::filesystem::path&, std::stop_token);
    IsolatedWorktree() = default;

    std::filesystem::path source_root_;
    std::filesystem::path private_dir_;  // the mkdtemp folder holding the worktree
    std::filesystem::path worktree_path_;
    std::map<std::filesystem::path, std::array<unsigned char, 32>> digests_;
    bool removed_ = true;
};

Result<IsolatedWorktree> create_isolated_worktree(const std::filesystem::path& workspace, std::stop_token stop = {});

// "Failed to sync \"a.txt\" to worktree: <error>"
std::string format_worktree_sync_error(const std::filesystem::path& rel, std::string_view error);

// The dependency folders a trial copy links to the workspace's own instead of
// copying (the capture leaves them out, and the tests need them).
inline constexpr std::string_view kDependencyFolders[] = {"node_modules", ".venv", "venv"};

// Links each dependency folder of `workspace` into `copy` (where the copy has
// none), and removes those links again before the copy goes, so that its
// removal can never reach through them. Not thread-safe per object.
class DependencyLinks {
public:
    DependencyLinks(const std::filesystem::path& workspace, const std::filesystem::path& copy);
    DependencyLinks(const DependencyLinks&) = delete;
    DependencyLinks& operator=(const DependencyLinks&) = delete;
    ~DependencyLinks();

private:
    std::vector<std::filesystem::path> links_;
};

// A scratch copy of the workspace to run its tests in, never the workspace
// itself: the isolated worktree where the workspace is a git repository's
// top with a commit, else the workspace capture written into a private
// folder (0700). Dependency folders are linked in. Everything it made is
// removed when it goes, links first. Not thread-safe per object.
class ScratchCopy {
public:
    ScratchCopy(ScratchCopy&&) noexcept;
    ScratchCopy& operator=(ScratchCopy&&) = delete;
    ~ScratchCopy();
    const std::filesystem::path& root() const { return root_; }

private:
    friend Result<ScratchCopy> make_scratch_copy(const std::filesystem::path&, std::stop_token);
    ScratchCopy() = default;
    std::optional<IsolatedWorktree> worktree_;
    std::filesystem::path private_dir_;  // the copy's own folder when there is no worktree
    std::filesystem::path root_;
    std::unique_ptr<DependencyLinks> links_;
};

Result<ScratchCopy> make_scratch_copy(const std::filesystem::path& workspace, std::stop_token stop = {});

// Removes our own worktrees left behind by processes that are gone (their
// folders and their git registrations). Never touches other worktrees.
void remove_stale_isolated_worktrees(const std::filesystem::path& source_root);

}  // namespace brenwick
