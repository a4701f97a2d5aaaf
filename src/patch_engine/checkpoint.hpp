#pragma once
// Workspace checkpoints: an in-memory copy of the workspace's source files,
// taken before edits, to list changes since or to roll back to.
//
// Promises: the capture is bounded (80 ms, 1,500 files, 24 MiB in all, 512 KiB
// per file, 8 levels deep), never follows links, never reads build, cache,
// dependency or VCS folders, and never reads .env files, *.pem or *.key.
// A rollback writes only inside the workspace: a folder or file that became a
// link since the checkpoint is not followed.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace brenwick {

// Relative path (operating-system form) -> file bytes, ordered component by
// component.
using FileMap = std::map<std::filesystem::path, std::string>;

struct WorkspaceCheckpoint {
    std::filesystem::path root;  // canonical
    FileMap files;
};

// Error texts are the ones shown to users ("Workspace snapshot exceeded
// fast-path time budget", "Refusing to snapshot filesystem root directory", ...).
Result<WorkspaceCheckpoint> checkpoint_workspace(const std::filesystem::path& workspace);
Result<FileMap> capture_workspace_files(const std::filesystem::path& root);
Status rollback_to_checkpoint(const WorkspaceCheckpoint& checkpoint);
// "A <path>", "M <path>" lines in path order, then "D <path>" lines.
Result<std::vector<std::string>> changed_files_since_checkpoint(const WorkspaceCheckpoint& checkpoint);

// Ties a checkpoint to a unit of work: unless committed, destruction rolls
// back (errors swallowed).
class RollbackGuard {
public:
    explicit RollbackGuard(std::optional<WorkspaceCheckpoint> checkpoint) : checkpoint_(std::move(checkpoint)) {}
    RollbackGuard(const RollbackGuard&) = delete;
    RollbackGuard& operator=(const RollbackGuard&) = delete;
    ~RollbackGuard();

    void commit() { committed_ = true; }
    Status rollback_now();
    bool committed() const { return committed_; }
    const std::optional<WorkspaceCheckpoint>& checkpoint() const { return checkpoint_; }

private:
    std::optional<WorkspaceCheckpoint> checkpoint_;
    bool committed_ = false;
};

// A path as Rust-style debug text: in double quotes, backslashes and quotes
// escaped, control characters escaped.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace brenwick
