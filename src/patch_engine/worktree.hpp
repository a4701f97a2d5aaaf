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
#include <stop_token>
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

// Removes our own worktrees left behind by processes that are gone (their
// folders and their git registrations). Never touches other worktrees.
void remove_stale_isolated_worktrees(const std::filesystem::path& source_root);

}  // namespace brenwick
