#pragma once
// Workspace checkpoints: an in-memory copy of the workspace's source files,
// taken before edits, to list changes since or to roll back to.
//
// Promises: the capture is bounded (80 ms by default, 1,500 files, 24 MiB in
// all, 512 KiB per file, 8 levels deep), never follows links, never reads
// build, cache, dependency or VCS folders, and never reads .env files, *.pem
// or *.key. A checkpoint also remembers every path it saw but left out (too
// large, unreadable), so a rollback never deletes such a file, even one that
// has since shrunk below the cap.
// A rollback writes only inside the workspace: a folder or file that became a
// link since the checkpoint is not followed. It goes on past a file it cannot
// restore and reports every such path; it never reports success for a partial
// restore.
//
// Thread-safety: plain synchronous file work on the calling thread; no state
// is shared between calls. The clock is injectable so the time budget can be
// tested without relying on the machine's speed.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace brenwick {

// Relative path (operating-system form) -> file bytes, ordered component by
// component.
using FileMap = std::map<std::filesystem::path, std::string>;

struct CaptureOptions {
    using Clock = std::chrono::steady_clock;
    // The time budget from the start of the capture; no value means none
    // (a rollback's own capture must not fail for a slow disk).
    std::optional<std::chrono::milliseconds> time_budget = std::chrono::milliseconds(80);
    // Source of monotonic time; tests replace it.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

struct Capture {
    FileMap files;
    // Every regular file the walk met and was allowed to consider, including
    // those left out for size or a failed read.
    std::set<std::filesystem::path> seen;
};

struct WorkspaceCheckpoint {
    std::filesystem::path root;  // canonical
    FileMap files;
    std::set<std::filesystem::path> seen;  // see Capture::seen
};

// Error texts are the ones shown to users ("Workspace snapshot exceeded
// fast-path time budget", "Refusing to snapshot filesystem root directory", ...).
Result<WorkspaceCheckpoint> checkpoint_workspace(const std::filesystem::path& workspace,
                                                 const CaptureOptions& options = {});
Result<FileMap> capture_workspace_files(const std::filesystem::path& root, const CaptureOptions& options = {});
Result<Capture> capture_workspace(const std::filesystem::path& root, const CaptureOptions& options = {});

// Restores every checkpointed file and deletes files created since. Stops only
// when the workspace cannot be captured; otherwise every file is attempted and
// a failure names each path that could not be restored ("Rollback failed for
// 2 file(s): ..."), the first reason per path.
Status rollback_to_checkpoint(const WorkspaceCheckpoint& checkpoint);
// "A <path>", "M <path>" lines in path order, then "D <path>" lines.
Result<std::vector<std::string>> changed_files_since_checkpoint(const WorkspaceCheckpoint& checkpoint);

// Ties a checkpoint to a unit of work: unless committed, destruction rolls
// back. A failed rollback at destruction is handed to the failure reporter
// (by default one warning line on standard error), never dropped silently.
class RollbackGuard {
public:
    using FailureReporter = std::function<void(const Error&)>;

    explicit RollbackGuard(std::optional<WorkspaceCheckpoint> checkpoint, FailureReporter reporter = {});
    RollbackGuard(const RollbackGuard&) = delete;
    RollbackGuard& operator=(const RollbackGuard&) = delete;
    ~RollbackGuard();

    void commit() { committed_ = true; }
    Status rollback_now();
    bool committed() const { return committed_; }
    const std::optional<WorkspaceCheckpoint>& checkpoint() const { return checkpoint_; }

private:
    std::optional<WorkspaceCheckpoint> checkpoint_;
    FailureReporter reporter_;
    bool committed_ = false;
};

// A path as Rust-style debug text: in double quotes, backslashes and quotes
// escaped, control characters escaped.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace brenwick
