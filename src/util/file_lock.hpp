#pragma once
// Telling a live writer from a dead one, and clearing what a dead one left.
//
// Promises:
// - `atomic_write` (util/fs.hpp) locks its temporary file before writing to
//   it and keeps the lock until the file has been renamed into place. A
//   temporary file nobody holds a lock on is therefore litter of a process
//   that died in the middle of a write (SIGKILL, power loss), never a write
//   in flight, whatever process, PID namespace or container made it.
// - Clean-ups here delete only files whose lock they could take themselves,
//   and delete them while holding it; they never follow a link.
// - Cost: a clean-up lists the folders it is given, one level deep; nothing
//   else is walked. A start looks only where an earlier run noted it wrote.
//
// Thread-safety: every function may be called from any thread;
// `end_temp_folder_notes` is also async-signal-safe.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace brenwick::fs {

// An advisory whole-file lock (flock) on a file or folder, held until the
// object goes away or its process ends in any way: the kernel drops it when
// the holder dies, SIGKILL included. It names no process id, so it tells a
// live holder from a dead one across PID namespaces and containers sharing a
// folder. A second open of the same file conflicts with it, in this process
// too. Child processes do not inherit it (the descriptor is close-on-exec).
class FileLock {
public:
    enum class Mode { Shared, Exclusive };

    FileLock() = default;
    // Opens `path` (a regular file or a folder; a link at the last component is
    // refused) and locks it. With `wait` false a conflicting holder gives kind
    // Busy at once; a missing path gives kind NotFound.
    static Result<FileLock> acquire(const std::filesystem::path& path, Mode mode, bool wait);

    bool held() const { return fd_.valid(); }

private:
    explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// What tells one write of a file from another: a write in place changes its
// times, a replacement its inode, and the change time is set by the kernel
// alone (no program can put an old one back).
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};
// The identity of the file `path` names (links followed).
Result<FileIdentity> file_identity(const std::filesystem::path& path);

// True for the names `temp_name_for` gives: ".<name>.<12 hex digits>.tmp".
bool is_temp_name(std::string_view name);

// Deletes, directly in `dir` (never below it, never through a link), the
// regular files that `is_leftover` accepts and whose writer is gone: a file
// someone holds a lock on (a write in flight in a live process) is kept.
// Returns how many were deleted; failures delete nothing and say nothing.
std::size_t remove_abandoned_files(const std::filesystem::path& dir,
                                   const std::function<bool(std::string_view)>& is_leftover);

// Where the temporary files of a process killed outright can be: once this
// is started, every folder `atomic_write` puts a temporary file in is noted,
// before the file is made, in a note file of this process in `dir`, locked
// for the process's life. Creates `dir` (0700). Writes before it are not noted.
Status start_temp_folder_notes(const std::filesystem::path& dir);
// Drops this process's note: nothing is in flight any more (the exit
// clean-up, after the in-flight temporary files are gone).
void end_temp_folder_notes() noexcept;
// For each note file in `dir` whose process is gone: deletes the abandoned
// `atomic_write` temporary files in the folders it names, then the note.
// Notes of live processes (this one included) are left alone.
void sweep_temp_folder_notes(const std::filesystem::path& dir);

}  // namespace brenwick::fs
