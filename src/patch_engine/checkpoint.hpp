#pragma once
// Workspace checkpoints: an in-memory copy of the workspace's source files,
// taken before edits, to list changes since or to roll back to.
//
// Promises: the capture is bounded (80 ms by default, 1,500 files, 24 MiB in
// all, 512 KiB per file, 8 levels deep), never follows links, never reads
// build, cache, dependency or VCS folders, and never reads .env files, *.pem
// or *.key. A checkpoint also remembers every path it saw but left out (too
// large, unreadable), so a rollback never deletes such a file, even one that
// has since shrunk below the cap, and the links it met, so that a link made
// since (which a rollback neither follows nor deletes) is named.
// A rollback writes only inside the workspace: a folder or file that became a
// link since the checkpoint is not followed, and no folder is made through
// one. It writes every saved file back before it deletes anything, and
// deletes the files created since only once every write succeeded, so a file
// a turn moved away (the only copy of the user's text, perhaps) is never
// deleted while its old place cannot be restored. A folder or link found
// where a saved file goes is moved aside, never removed or followed. It goes
// on past a file it cannot restore and reports every such path; it never
// reports success for a partial restore. Files left out for their size are
// never restored or deleted; `rollback_gaps` names those that changed.
//
// The walk's limits would leave out files the model's own file tools write
// (deep folders, dot-folders, vendor, large files), so a checkpoint that is
// open in an `OpenCheckpoints` also takes each such file's bytes just before
// a tool first writes it, up to `kMaxToolCaptureFileBytes` a file and
// `kMaxToolCaptureBytes` a checkpoint. Secret files (.env, *.pem, *.key) are
// never copied; they, files over those caps and large files that changed
// outside the tools are what `rollback_gaps` names as not restored.
//
// Thread-safety: plain synchronous file work on the calling thread; no state
// is shared between calls, except that `OpenCheckpoints` adds to the open
// checkpoints under its own lock (a checkpoint is read by its owner only
// while no tool of its unit of work runs). The clock is injectable so the
// time budget can be tested without relying on the machine's speed.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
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
    // False: list the files only (`seen`, `oversized`), reading no content.
    bool read_contents = true;
};

// A file's size and change time, to tell later whether it changed.
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

struct Capture {
    FileMap files;
    // Every regular file the walk met and was allowed to consider, including
    // those left out for size or a failed read.
    std::set<std::filesystem::path> seen;
    // The files left out for their size, as they were.
    std::map<std::filesystem::path, FileStamp> oversized;
    // The links the walk met (never followed).
    std::set<std::filesystem::path> links;
};

// What a file tool may copy into one checkpoint before its writes.
inline constexpr std::uint64_t kMaxToolCaptureFileBytes = 16u << 20;
inline constexpr std::uint64_t kMaxToolCaptureBytes = 64u << 20;

struct WorkspaceCheckpoint {
    std::filesystem::path root;  // canonical
    FileMap files;
    std::set<std::filesystem::path> seen;  // see Capture::seen
    std::map<std::filesystem::path, FileStamp> oversized;  // see Capture::oversized
    std::set<std::filesystem::path> links;  // see Capture::links
    // Why the walk copied nothing (a budget, named with its value, the home
    // folder...); then the checkpoint holds only what the file tools captured.
    std::optional<std::string> walk_error;
    // Files the walk did not copy, as they were just before a file tool first
    // wrote them: their bytes, or none when there was no file.
    std::map<std::filesystem::path, std::optional<std::string>> before_write;
    std::uint64_t before_write_bytes = 0;
    // Files a tool wrote without a copy being taken, and why.
    std::map<std::filesystem::path, std::string> not_captured;
    // A command ran while the checkpoint was open: it may have changed files
    // the checkpoint holds no copy of.
    bool commands_ran = false;
};

// Error texts are the ones shown to users ("Workspace snapshot exceeded
// fast-path time budget", "Refusing to snapshot filesystem root directory", ...).
Result<WorkspaceCheckpoint> checkpoint_workspace(const std::filesystem::path& workspace,
                                                 const CaptureOptions& options = {});
Result<FileMap> capture_workspace_files(const std::filesystem::path& root, const CaptureOptions& options = {});
// A checkpoint for work whose file tools capture before writing (see
// OpenCheckpoints): where the walk fails (a budget, the home folder, a
// filesystem root, an unreadable folder) the checkpoint starts empty with
// `walk_error` set instead. Fails only when the folder cannot be
// canonicalised.
Result<WorkspaceCheckpoint> checkpoint_for_tools(const std::filesystem::path& workspace,
                                                 const CaptureOptions& options = {});
Result<Capture> capture_workspace(const std::filesystem::path& root, const CaptureOptions& options = {});

// A file a rollback cannot put back (or, in `RollbackReport::kept`, a file it
// did not delete).
struct NotRestored {
    std::filesystem::path path;  // relative to the checkpoint's root
    std::string reason;
};

// Something that stood where a saved file goes (a folder, a FIFO...), moved
// to a sibling named "<name>.moved-aside" (or "<name>.moved-aside-<n>", the
// first such name that was free) so the file could be written back.
struct MovedAside {
    std::filesystem::path from;  // relative to the checkpoint's root
    std::filesystem::path to;
    bool was_link = false;  // a link, moved as it is (what it names is left alone)
};

// What a rollback left undone, and what it moved out of the way.
struct RollbackReport {
    // Saved files that could not be written back; reason like "write failed:
    // Not a directory (os error 20)".
    std::vector<NotRestored> not_restored;
    // Files created since the checkpoint that are still there: all of them
    // when a saved file could not be written back, else those whose deletion
    // failed.
    std::vector<NotRestored> kept;
    std::vector<MovedAside> moved_aside;
    // One error text per failure, in the order they happened.
    std::vector<std::string> messages;
    bool complete() const { return not_restored.empty() && kept.empty(); }
    // The failures as one error text (Rollback write failed for "a.txt": ...,
    // or Rollback failed for 2 files: ...; ...), naming the files kept.
    // Empty when complete.
    std::string failure_text() const;
};

struct RollbackOptions {
    // Which files created since the checkpoint (found by the walk) a complete
    // rollback deletes; every one when unset. Files a file tool created where
    // the walk does not reach are always deleted.
    std::function<bool(const std::filesystem::path& rel)> may_delete;
};

// Writes every checkpointed file back (anything in a file's place that is not
// a regular file, a link included, is moved aside), then, only when
// every write succeeded, deletes the files created since. Fails only when the
// workspace cannot be captured (nothing is changed then); otherwise every
// file is attempted and the report names what was not done.
Result<RollbackReport> roll_back(const WorkspaceCheckpoint& checkpoint, const RollbackOptions& options = {});
// `roll_back` for callers that only need to know whether it was complete: the
// error is the capture's or `RollbackReport::failure_text`.
Status rollback_to_checkpoint(const WorkspaceCheckpoint& checkpoint, const RollbackOptions& options = {});
// "<path> (<reason>)" lines for what a rollback left undone: the files not
// written back, then the files kept.
std::vector<std::string> describe_rollback_failures(const RollbackReport& report);
// "Moved aside <from> to <to> (...)", one per entry, the paths as plain text.
std::vector<std::string> describe_moved_aside(const RollbackReport& report);
// "A <path>", "M <path>" lines in path order, then "D <path>" lines. Files
// captured before a tool's write count as well as the walked ones.
Result<std::vector<std::string>> changed_files_since_checkpoint(const WorkspaceCheckpoint& checkpoint);

struct RollbackGaps {
    std::vector<NotRestored> files;
    // Set when commands ran: which of their changes no rollback reaches.
    std::optional<std::string> commands_note;
    bool empty() const { return files.empty() && !commands_note; }
};
// "<path> (<reason>)", the path as plain text.
std::string describe_not_restored(const NotRestored& file);
// What rolling back to `checkpoint` now would leave as it is.
RollbackGaps rollback_gaps(const WorkspaceCheckpoint& checkpoint);

// Whether there is anything to tell the user about on undo: a change the
// checkpoint can restore, or one it cannot.
bool checkpoint_has_changes(const WorkspaceCheckpoint& checkpoint);

// Where the walk copied nothing (`walk_error`) and commands ran, the line that
// says so, naming why, and that /undo will not restore what they changed;
// none otherwise. Said once at the end of the turn and again by /undo.
std::optional<std::string> uncovered_commands_notice(const WorkspaceCheckpoint& checkpoint);

// The checkpoints of the units of work in progress (a session turn, an agent
// turn, one batch of tool calls). The file tools call `before_write` ahead of
// each write, so every open checkpoint that holds no copy of the file takes
// one first; tools that run commands call `note_command`.
// Thread-safety: every member may be called from any thread.
class OpenCheckpoints {
public:
    // Keeps `checkpoint` open until destroyed. The checkpoint must stay where
    // it is (not moved or reassigned) meanwhile.
    class Scope {
    public:
        Scope() = default;
        Scope(Scope&& other) noexcept;
        Scope& operator=(Scope&&) = delete;
        Scope(const Scope&) = delete;
        ~Scope();

    private:
        friend class OpenCheckpoints;
        Scope(OpenCheckpoints* owner, WorkspaceCheckpoint* checkpoint) : owner_(owner), checkpoint_(checkpoint) {}
        OpenCheckpoints* owner_ = nullptr;
        WorkspaceCheckpoint* checkpoint_ = nullptr;
    };

    // A scope that does nothing when there is no checkpoint.
    [[nodiscard]] Scope open(std::optional<WorkspaceCheckpoint>& checkpoint);
    [[nodiscard]] Scope open(WorkspaceCheckpoint& checkpoint);

    // `target` is the absolute path a tool is about to write.
    void before_write(const std::filesystem::path& target);
    void note_command();

private:
    void close(WorkspaceCheckpoint* checkpoint);
    std::mutex mu_;
    std::vector<WorkspaceCheckpoint*> open_;
};

// Takes the bytes of the file at `target` into `checkpoint` before a tool's
// first write to it, where the checkpoint holds no copy yet.
void capture_before_write(WorkspaceCheckpoint& checkpoint, const std::filesystem::path& target);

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
