#pragma once
// The one file layer. Every file the program writes goes through here, and
// every file that comes from outside is read through `read_regular_file`.
//
// Promises:
// - `atomic_write` leaves either the old file whole or the new one whole: the
//   data goes to a temporary file in the target's folder, is flushed, renamed
//   over the target and the folder is flushed. The temporary file is removed on
//   every failure, and on SIGTERM/SIGHUP while the write is in flight.
// - A target that exists and is not a regular file (a device, a FIFO, a
//   folder) is refused, never replaced. A link is written through: the regular
//   file it names is replaced and the link stays.
// - Modes: an explicit mode is applied exactly (0600 for secrets, whatever the
//   umask says). Without one, an existing file keeps its mode and a new file
//   gets 0666 minus the umask.
// - Reads of outside files open only regular files (after following links),
//   never block on a FIFO, and refuse files above the caller's cap with a
//   clear error instead of exhausting memory.
//
// Thread-safety: every function may be called from any thread. The in-flight
// temporary-file registry is lock-free so the signal path can read it.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace brenwick::fs {

namespace stdfs = std::filesystem;

// Mode for files that hold secrets (tokens, keys, credentials).
inline constexpr unsigned kPrivateMode = 0600;

// Size caps for files read from outside, by kind.
inline constexpr std::size_t kSettingsFileCap = 4u << 20;    // config.toml, .brenwick.toml, trust store
inline constexpr std::size_t kStateFileCap = 256u << 20;     // session files, fix records
inline constexpr std::size_t kInputFileCap = 1024u << 20;    // --in packs and other user-named inputs
inline constexpr std::size_t kSourceFileCap = 64u << 20;     // workspace source files read whole

// Writes `data` to `path` as described above. Creates no parent folders.
Status atomic_write(const stdfs::path& path, std::string_view data, std::optional<unsigned> mode = std::nullopt);

// Moves a file that was prepared (written and checked) beside `target` over
// it in one step, then flushes the folder. For callers that must check the new
// file before it replaces the old one; everything else uses `atomic_write`.
Status rename_into_place(const stdfs::path& prepared, const stdfs::path& target);

// Renames `from` (a file, folder or link; a link is moved, not followed) to
// `to` in one step, never replacing anything: false when something already
// exists at `to`. Both must be on one filesystem.
Result<bool> move_no_replace(const stdfs::path& from, const stdfs::path& to);

// A plain (not crash-safe) write that never follows a link at the last path
// component and refuses a target that is not a regular file. Truncates an
// existing file and keeps its mode; a new file gets `mode` or 0666 minus the umask.
Status write_file_nofollow(const stdfs::path& path, std::string_view data, std::optional<unsigned> mode = std::nullopt);

// Appends `data` to a regular file in one write, creating it with `mode` when
// missing (an existing file keeps its mode). Never follows a link at the last
// path component; refuses a target that is not a regular file.
Status append_file_nofollow(const stdfs::path& path, std::string_view data, unsigned mode = 0600);

// Reads a regular file whole (links are followed). A FIFO, device, socket or
// folder is refused with "<path> is not a regular file"; a file above `max_bytes`
// with "<path> is too large (N bytes; the limit is M bytes)", kind InvalidData.
// A missing file gives kind NotFound.
Result<std::string> read_regular_file(const stdfs::path& path, std::size_t max_bytes);

// The first `max_bytes` bytes of a regular file (all of it when shorter),
// however large the file is: for a look at a file's head. Same checks and
// errors as read_regular_file otherwise.
Result<std::string> read_regular_file_head(const stdfs::path& path, std::size_t max_bytes);

// Reads `name` relative to an open folder descriptor, with the same checks.
// Used by walks that open many files in one folder. With `follow_link` false a
// link at `name` itself is refused (a walk that listed a regular file must not
// be sent elsewhere by a link swapped in since).
Result<std::string> read_regular_file_at(int dir_fd, const char* name, std::size_t max_bytes,
                                         bool follow_link = true);

// Creates the folder and its parents with `mode` for the folders it creates.
Status create_dirs(const stdfs::path& path, unsigned mode = 0755);

// Creates the folder `rel` below the existing folder `root`, and its missing
// parents, one component at a time relative to the folder above it, so no
// link below `root` is ever followed: a component that is a link (or anything
// but a folder) is refused, kind Refused, "<path below root> is a link" or
// "... is not a folder", before anything is made below it. `rel` is relative
// and holds no ".."; `root` itself is opened as given (links followed).
Status create_dirs_below(const stdfs::path& root, const stdfs::path& rel, unsigned mode = 0755);

// Creates one folder (not its parents) with exactly `mode`. False when
// something already exists at the path; other failures are "<what>: <reason>".
Result<bool> create_dir_exclusive(const stdfs::path& path, unsigned mode, std::string_view what);

// Creates a new file with exactly `mode` and writes `data` to it. Never opens
// an existing file and never follows a link at the last component. Failures
// are "<create_what>: <reason>" or "<write_what>: <reason>".
Status write_new_file(const stdfs::path& path, std::string_view data, unsigned mode, std::string_view create_what,
                      std::string_view write_what);

// Creates a fresh private folder (0700, unpredictable name) below the system's
// temporary folder, named "<prefix>XXXXXX".
Result<stdfs::path> make_private_temp_dir(std::string_view prefix);

// The name `atomic_write` gives its temporary file for `target_name`: hidden,
// ending in ".tmp", and short enough for any valid target name.
std::string temp_name_for(std::string_view target_name);

// Removes the temporary files of writes still in flight. Async-signal-safe:
// the process's exit clean-up calls it on SIGTERM/SIGHUP.
void remove_inflight_temp_files() noexcept;

}  // namespace brenwick::fs
