#include "util/fs.hpp"
#include "util/file_lock.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "util/hash.hpp"
#include "util/unique_fd.hpp"

namespace brenwick::fs {
namespace {

// ---- In-flight temporary files ---------------------------------------------
// A fixed table of slots so the exit path can unlink without taking a lock or
// allocating. When every slot is taken the write simply goes unregistered.
enum SlotState : int { kFree = 0, kFilling = 1, kActive = 2 };
struct TempSlot {
    std::atomic<int> state{kFree};
    char path[PATH_MAX];
};
constexpr std::size_t kTempSlots = 64;
std::array<TempSlot, kTempSlots> g_temp_slots;

class InflightTemp {
public:
    explicit InflightTemp(const stdfs::path& p) {
        const std::string& s = p.native();
        if (s.size() >= PATH_MAX) return;
        for (auto& slot : g_temp_slots) {
            int expected = kFree;
            if (slot.state.compare_exchange_strong(expected, kFilling)) {
                std::memcpy(slot.path, s.c_str(), s.size() + 1);
                slot.state.store(kActive, std::memory_order_release);
                slot_ = &slot;
                return;
            }
        }
    }
    ~InflightTemp() {
        if (slot_) slot_->state.store(kFree, std::memory_order_release);
    }
    InflightTemp(const InflightTemp&) = delete;
    InflightTemp& operator=(const InflightTemp&) = delete;

private:
    TempSlot* slot_ = nullptr;
};

// ---- Locks that tell a live writer from a dead one ------------------------------

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool names_same_file(int dir_fd, const char* name, int fd) {
    struct stat mine {}, named {};
    return ::fstat(fd, &mine) == 0 && ::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(mine, named);
}

// Locks `fd`, just created as `name` in `dir_fd`. False when another start's
// sweep got there first: it owns that file (and deletes it); the caller takes
// a fresh name. A file system without locks is written as before.
bool lock_new_file(int dir_fd, const char* name, int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;
    return names_same_file(dir_fd, name, fd);
}

// Opens the regular file `name` in `dir_fd` (never through a link) and locks
// it exclusively without waiting: a descriptor only when nobody holds a lock
// on it and the name still leads to the locked file, so the caller may delete
// it. The lock is held until the descriptor closes.
UniqueFd lock_abandoned(int dir_fd, const char* name) {
    UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return {};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !names_same_file(dir_fd, name, fd.get())) return {};
    return fd;
}

// The folder a write's temporary file goes into, as an absolute path.
stdfs::path absolute_folder(const stdfs::path& dir) {
    std::error_code ec;
    stdfs::path abs = stdfs::absolute(dir, ec);
    return ec ? dir : abs.lexically_normal();
}

// This process's note of the folders its temporary files went into. The path
// is kept in a fixed buffer too, so the exit path can unlink it without a lock.
struct TempFolderNotes {
    std::mutex mutex;
    UniqueFd fd;
    std::unordered_set<std::string> noted;
};
TempFolderNotes& temp_folder_notes() {
    static auto* notes = new TempFolderNotes;  // leaked: writes may run during exit
    return *notes;
}
std::atomic<bool> g_notes_active{false};
char g_notes_path[PATH_MAX];

constexpr std::string_view kNotesSuffix = ".notes";
// A note names folders, one per line; anything bigger is not ours.
constexpr std::size_t kNotesCap = 16u << 20;

// Notes `dir` before a temporary file is made in it. A folder whose name holds
// a line break cannot be noted (and so is not swept later).
void note_temp_folder(const stdfs::path& dir) {
    if (!g_notes_active.load(std::memory_order_acquire)) return;
    std::string folder = absolute_folder(dir).native();
    if (folder.find('\n') != std::string::npos) return;
    TempFolderNotes& notes = temp_folder_notes();
    std::lock_guard lock(notes.mutex);
    if (!notes.fd || notes.noted.contains(folder)) return;
    std::string line = folder + "\n";
    // One append: the line is in the file before the temporary file exists,
    // and a SIGKILL cannot lose what the kernel already has.
    if (::write(notes.fd.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size()))
        notes.noted.insert(std::move(folder));
}

Status write_all(int fd, std::string_view data, const stdfs::path& shown) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(fmt::format("Failed to write {}", shown.string()), errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Follows links at the last component so a write through a link replaces the
// file it names and keeps the link. A relative link is taken from the link's folder.
Result<stdfs::path> resolve_write_target(const stdfs::path& path) {
    constexpr int kMaxLinks = 40;
    stdfs::path current = path;
    for (int i = 0; i < kMaxLinks; ++i) {
        struct stat st{};
        if (::lstat(current.c_str(), &st) != 0) {
            if (errno == ENOENT) return current;
            return fail(os_error(fmt::format("Failed to inspect {}", current.string()), errno));
        }
        if (!S_ISLNK(st.st_mode)) return current;
        char buf[PATH_MAX];
        ssize_t n = ::readlink(current.c_str(), buf, sizeof buf - 1);
        if (n < 0) return fail(os_error(fmt::format("Failed to read link {}", current.string()), errno));
        stdfs::path next(std::string(buf, static_cast<std::size_t>(n)));
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    return fail(os_error(fmt::format("Failed to resolve {}", path.string()), ELOOP));
}

Error not_regular(const stdfs::path& path) {
    return Error(ErrorKind::Refused, fmt::format("Refusing to write {}: it exists and is not a regular file", path.string()));
}

// The mode a rewritten file gets: explicit, else the existing file's.
// No value means "let the umask decide" (a new file created with 0666).
struct TargetInfo {
    bool exists = false;
    std::optional<unsigned> keep_mode;
};

Result<TargetInfo> inspect_target(const stdfs::path& target) {
    struct stat st{};
    if (::stat(target.c_str(), &st) != 0) {
        if (errno == ENOENT) return TargetInfo{};
        return fail(os_error(fmt::format("Failed to inspect {}", target.string()), errno));
    }
    if (!S_ISREG(st.st_mode)) return fail(not_regular(target));
    return TargetInfo{true, static_cast<unsigned>(st.st_mode & 07777)};
}

void fsync_folder(const stdfs::path& dir) {
    UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd) ::fsync(dfd.get());
}

// What a read does with a file longer than its cap.
enum class OverCap { Refuse, StopAtCap };

Result<std::string> read_open_file(UniqueFd fd, const stdfs::path& shown, std::size_t max_bytes,
                                   OverCap over_cap = OverCap::Refuse) {
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail(os_error(fmt::format("Failed to read {}", shown.string()), errno));
    if (!S_ISREG(st.st_mode)) {
        return fail(ErrorKind::InvalidData, fmt::format("Failed to read {}: it is not a regular file", shown.string()));
    }
    auto too_large = [&](std::uint64_t size) {
        return fail(ErrorKind::InvalidData, fmt::format("Failed to read {}: the file is too large ({} bytes; the limit is {} bytes)",
                                                        shown.string(), size, max_bytes));
    };
    const bool refuse = over_cap == OverCap::Refuse;
    if (refuse && static_cast<std::uint64_t>(st.st_size) > max_bytes)
        return too_large(static_cast<std::uint64_t>(st.st_size));
    // The descriptor was opened non-blocking so a FIFO could not hang the open;
    // a regular file reads the same either way.
    std::string out;
    out.reserve(std::min(static_cast<std::size_t>(st.st_size), max_bytes));
    char buf[65536];
    for (;;) {
        const std::size_t want = refuse ? sizeof buf : std::min(sizeof buf, max_bytes - out.size());
        if (want == 0) break;
        ssize_t n = ::read(fd.get(), buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(fmt::format("Failed to read {}", shown.string()), errno));
        }
        if (n == 0) break;
        // The file may grow while it is read; the cap holds for what is read.
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) return too_large(out.size() + static_cast<std::size_t>(n));
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

std::string temp_name_for(std::string_view target_name) {
    // NAME_MAX is 255: a dot, at most 200 bytes of the name, a dot, 12 hex
    // digits and ".tmp" always fit.
    constexpr std::size_t kNameKeep = 200;
    std::string_view kept = target_name.substr(0, kNameKeep);
    // Do not cut a UTF-8 sequence in two.
    while (kept.size() < target_name.size() && !kept.empty() &&
           (static_cast<unsigned char>(target_name[kept.size()]) & 0xC0) == 0x80) {
        kept.remove_suffix(1);
    }
    return fmt::format(".{}.{}.tmp", kept, hash::to_hex(hash::random_bytes(6)));
}

Status atomic_write(const stdfs::path& path, std::string_view data, std::optional<unsigned> mode) {
    BW_ASSIGN_OR_RETURN(stdfs::path target, resolve_write_target(path));
    BW_ASSIGN_OR_RETURN(TargetInfo info, inspect_target(target));
    stdfs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    note_temp_folder(dir);
    UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) return fail(os_error(fmt::format("Failed to open folder {}", dir.string()), errno));

    // The temporary file is locked before anything is written and stays
    // locked until it has been renamed: a start that finds it unlocked knows
    // its writer is gone. A sweep that took the lock of a fresh file first
    // owns it; the write then takes another name.
    constexpr int kNameAttempts = 8;
    stdfs::path tmp;
    std::optional<InflightTemp> registered;
    UniqueFd fd;
    for (int attempt = 0; attempt < kNameAttempts && !fd; ++attempt) {
        const std::string name = temp_name_for(target.filename().string());
        tmp = dir / name;
        registered.reset();
        registered.emplace(tmp);
        // 0666 lets the umask decide for a new file; fchmod below sets what must be exact.
        fd.reset(::openat(dir_fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          mode.value_or(0666)));
        if (!fd) return fail(os_error(fmt::format("Failed to create {}", tmp.string()), errno));
        if (!lock_new_file(dir_fd.get(), name.c_str(), fd.get())) fd.reset();
    }
    if (!fd) return fail(Error(ErrorKind::Busy, fmt::format("Failed to create a temporary file beside {}", path.string())));
    auto cleanup_fail = [&](Error e) -> Status {
        // Unlinked while still locked, so no sweep can take the name meanwhile.
        ::unlink(tmp.c_str());
        fd.reset();
        return fail(std::move(e));
    };
    std::optional<unsigned> exact = mode ? mode : info.keep_mode;
    if (exact && ::fchmod(fd.get(), *exact) != 0) {
        return cleanup_fail(os_error(fmt::format("Failed to set the mode of {}", tmp.string()), errno));
    }
    if (auto w = write_all(fd.get(), data, tmp); !w) return cleanup_fail(std::move(w.error()));
    if (::fsync(fd.get()) != 0) return cleanup_fail(os_error(fmt::format("Failed to flush {}", tmp.string()), errno));
    // The target may have changed kind since it was inspected; a rename over a
    // folder fails by itself, over a device it would not, so look once more.
    if (auto again = inspect_target(target); !again) return cleanup_fail(std::move(again.error()));
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        return cleanup_fail(os_error(fmt::format("Failed to replace {}", path.string()), errno));
    }
    // The data was flushed above: closing only drops the lock.
    fd.reset();
    fsync_folder(dir);
    return {};
}

Status rename_into_place(const stdfs::path& prepared, const stdfs::path& target) {
    if (::rename(prepared.c_str(), target.c_str()) != 0) {
        return fail(os_error(fmt::format("Failed to move {} to {}", prepared.string(), target.string()), errno));
    }
    stdfs::path dir = target.parent_path();
    fsync_folder(dir.empty() ? stdfs::path(".") : dir);
    return {};
}

Result<bool> move_no_replace(const stdfs::path& from, const stdfs::path& to) {
    // RENAME_NOREPLACE decides in the kernel: a name taken between a check and
    // a plain rename would otherwise be replaced (an empty folder silently).
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) return false;
        return fail(os_error(fmt::format("Failed to move {} to {}", from.string(), to.string()), errno));
    }
    stdfs::path dir = to.parent_path();
    fsync_folder(dir.empty() ? stdfs::path(".") : dir);
    return true;
}

// Opens a regular file for writing without following a link at the last
// component. O_NONBLOCK keeps a FIFO from blocking the open; it is refused
// right after.
static Result<UniqueFd> open_regular_for_write(const stdfs::path& path, int extra_flags, unsigned mode) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | extra_flags, mode));
    if (!fd) {
        if (errno == ELOOP) return fail(ErrorKind::Refused, fmt::format("Refusing to write {}: it is a link", path.string()));
        return fail(os_error(fmt::format("Failed to open {}", path.string()), errno));
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail(os_error(fmt::format("Failed to inspect {}", path.string()), errno));
    if (!S_ISREG(st.st_mode)) return fail(not_regular(path));
    return fd;
}

static void blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

Status write_file_nofollow(const stdfs::path& path, std::string_view data, std::optional<unsigned> mode) {
    BW_ASSIGN_OR_RETURN(UniqueFd fd, open_regular_for_write(path, 0, mode.value_or(0666)));
    if (mode && ::fchmod(fd.get(), *mode) != 0) {
        return fail(os_error(fmt::format("Failed to set the mode of {}", path.string()), errno));
    }
    if (::ftruncate(fd.get(), 0) != 0) return fail(os_error(fmt::format("Failed to truncate {}", path.string()), errno));
    blocking(fd.get());
    BW_TRY(write_all(fd.get(), data, path));
    if (::close(fd.release()) != 0) return fail(os_error(fmt::format("Failed to write {}", path.string()), errno));
    return {};
}

Status append_file_nofollow(const stdfs::path& path, std::string_view data, unsigned mode) {
    BW_ASSIGN_OR_RETURN(UniqueFd fd, open_regular_for_write(path, O_APPEND, mode));
    blocking(fd.get());
    BW_TRY(write_all(fd.get(), data, path));
    if (::close(fd.release()) != 0) return fail(os_error(fmt::format("Failed to write {}", path.string()), errno));
    return {};
}

Result<std::string> read_regular_file(const stdfs::path& path, std::size_t max_bytes) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return fail(os_error(fmt::format("Failed to read {}", path.string()), errno));
    return read_open_file(std::move(fd), path, max_bytes);
}

Result<std::string> read_regular_file_head(const stdfs::path& path, std::size_t max_bytes) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return fail(os_error(fmt::format("Failed to read {}", path.string()), errno));
    return read_open_file(std::move(fd), path, max_bytes, OverCap::StopAtCap);
}

Result<std::string> read_regular_file_at(int dir_fd, const char* name, std::size_t max_bytes, bool follow_link) {
    UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_link ? 0 : O_NOFOLLOW)));
    if (!fd) return fail(os_error(fmt::format("Failed to read {}", name), errno));
    return read_open_file(std::move(fd), stdfs::path(name), max_bytes);
}

Status create_dirs(const stdfs::path& path, unsigned mode) {
    if (path.empty()) return {};
    std::error_code ec;
    if (stdfs::is_directory(path, ec)) return {};
    auto parent = path.parent_path();
    if (!parent.empty() && parent != path) BW_TRY(create_dirs(parent, mode));
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        return fail(os_error(fmt::format("Failed to create folder {}", path.string()), errno));
    }
    return {};
}

Status create_dirs_below(const stdfs::path& root, const stdfs::path& rel, unsigned mode) {
    UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail(os_error(fmt::format("Failed to open folder {}", root.string()), errno));
    stdfs::path below;  // the part of `rel` walked so far
    for (const stdfs::path& part : rel) {
        const std::string& name = part.native();
        if (name.empty() || name == ".") continue;
        below /= part;
        if (name == ".." || part.is_absolute())
            return fail(ErrorKind::Refused, fmt::format("{} leaves the folder it is made in", below.string()));
        if (::mkdirat(dir.get(), name.c_str(), mode) != 0 && errno != EEXIST)
            return fail(os_error(fmt::format("Failed to create folder {}", (root / below).string()), errno));
        UniqueFd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            const int err = errno;
            struct stat st{};
            if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISLNK(st.st_mode)) return fail(ErrorKind::Refused, fmt::format("{} is a link", below.string()));
                if (!S_ISDIR(st.st_mode))
                    return fail(ErrorKind::Refused, fmt::format("{} is not a folder", below.string()));
            }
            return fail(os_error(fmt::format("Failed to open folder {}", (root / below).string()), err));
        }
        dir = std::move(next);
    }
    return {};
}

Result<bool> create_dir_exclusive(const stdfs::path& path, unsigned mode, std::string_view what) {
    if (::mkdir(path.c_str(), mode) != 0) {
        if (errno == EEXIST) return false;
        return fail(os_error(std::string(what), errno));
    }
    // mkdir applies the umask; the caller asked for exactly `mode`.
    if (::chmod(path.c_str(), mode) != 0) return fail(os_error(std::string(what), errno));
    return true;
}

Status write_new_file(const stdfs::path& path, std::string_view data, unsigned mode, std::string_view create_what,
                      std::string_view write_what) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return fail(os_error(std::string(create_what), errno));
    if (::fchmod(fd.get(), mode) != 0) return fail(os_error(std::string(create_what), errno));
    while (!data.empty()) {
        ssize_t n = ::write(fd.get(), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(std::string(write_what), errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd.release()) != 0) return fail(os_error(std::string(write_what), errno));
    return {};
}

Result<stdfs::path> make_private_temp_dir(std::string_view prefix) {
    std::error_code ec;
    stdfs::path base = stdfs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string templ = (base / fmt::format("{}XXXXXX", prefix)).string();
    // mkdtemp creates the folder 0700 with an unpredictable name.
    if (::mkdtemp(templ.data()) == nullptr) {
        return fail(os_error(fmt::format("Failed to create a private folder in {}", base.string()), errno));
    }
    return stdfs::path(templ);
}

void remove_inflight_temp_files() noexcept {
    for (auto& slot : g_temp_slots) {
        if (slot.state.load(std::memory_order_acquire) == kActive) ::unlink(slot.path);
    }
}

Result<FileIdentity> file_identity(const stdfs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(os_error(fmt::format("Failed to inspect {}", path.string()), errno));
    constexpr std::int64_t kNanos = 1'000'000'000;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::uint64_t>(st.st_size),
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * kNanos + st.st_mtim.tv_nsec,
                        static_cast<std::int64_t>(st.st_ctim.tv_sec) * kNanos + st.st_ctim.tv_nsec};
}

bool is_temp_name(std::string_view name) {
    constexpr std::size_t kHexDigits = 12;
    constexpr std::string_view kTail = ".tmp";
    // "." + at least one byte of the name + "." + hex + ".tmp"
    if (name.size() < 1 + 1 + 1 + kHexDigits + kTail.size() || name.front() != '.' || !name.ends_with(kTail))
        return false;
    name.remove_suffix(kTail.size());
    const std::string_view hex = name.substr(name.size() - kHexDigits);
    if (!std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return false;
    return name[name.size() - kHexDigits - 1] == '.';
}

Result<FileLock> FileLock::acquire(const stdfs::path& path, Mode mode, bool wait) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return fail(os_error(fmt::format("Failed to open {}", path.string()), errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(os_error(fmt::format("Failed to inspect {}", path.string()), errno));
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return fail(ErrorKind::Refused, fmt::format("Refusing to lock {}: not a regular file or folder", path.string()));
    const int op = (mode == Mode::Shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
    while (::flock(fd.get(), op) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return fail(ErrorKind::Busy, fmt::format("{} is locked by a running process", path.string()));
        return fail(os_error(fmt::format("Failed to lock {}", path.string()), errno));
    }
    return FileLock(std::move(fd));
}

std::size_t remove_abandoned_files(const stdfs::path& dir, const std::function<bool(std::string_view)>& is_leftover) {
    // The folder is opened once without following a link and every entry is
    // looked at and removed relative to that descriptor, so neither a linked
    // folder nor a folder swapped for a link during the walk reaches files
    // elsewhere.
    UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir_fd) return 0;
    UniqueFd listing_fd(::fcntl(dir_fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!listing_fd) return 0;
    DIR* listing = ::fdopendir(listing_fd.get());
    if (!listing) return 0;
    listing_fd.release();  // owned by the listing from here on
    std::vector<std::string> candidates;
    while (const dirent* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == ".." || !is_leftover(name)) continue;
        candidates.emplace_back(name);
    }
    ::closedir(listing);
    std::size_t removed = 0;
    for (const auto& name : candidates) {
        // Deleted while locked: a writer that is alive holds the lock itself.
        UniqueFd locked = lock_abandoned(dir_fd.get(), name.c_str());
        if (locked && ::unlinkat(dir_fd.get(), name.c_str(), 0) == 0) ++removed;
    }
    return removed;
}

Status start_temp_folder_notes(const stdfs::path& dir) {
    BW_TRY(create_dirs(dir, 0700));
    UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir_fd) return fail(os_error(fmt::format("Failed to open folder {}", dir.string()), errno));
    TempFolderNotes& notes = temp_folder_notes();
    std::lock_guard lock(notes.mutex);
    if (notes.fd) return {};
    constexpr int kNameAttempts = 8;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string name = hash::to_hex(hash::random_bytes(8)) + std::string(kNotesSuffix);
        const stdfs::path path = dir / name;
        if (path.native().size() >= PATH_MAX) return fail(fmt::format("The folder {} has too long a path", dir.string()));
        UniqueFd fd(::openat(dir_fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                             kPrivateMode));
        if (!fd) return fail(os_error(fmt::format("Failed to create {}", path.string()), errno));
        if (!lock_new_file(dir_fd.get(), name.c_str(), fd.get())) continue;
        std::memcpy(g_notes_path, path.c_str(), path.native().size() + 1);
        notes.fd = std::move(fd);
        g_notes_active.store(true, std::memory_order_release);
        return {};
    }
    return fail(Error(ErrorKind::Busy, fmt::format("Failed to start a note file in {}", dir.string())));
}

void end_temp_folder_notes() noexcept {
    // Async-signal-safe: the descriptor stays open (a late write lands in the
    // unlinked file) and only the name goes.
    if (g_notes_active.exchange(false)) ::unlink(g_notes_path);
}

void sweep_temp_folder_notes(const stdfs::path& dir) {
    UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir_fd) return;
    UniqueFd listing_fd(::fcntl(dir_fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!listing_fd) return;
    DIR* listing = ::fdopendir(listing_fd.get());
    if (!listing) return;
    listing_fd.release();
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name.ends_with(kNotesSuffix)) names.emplace_back(name);
    }
    ::closedir(listing);
    for (const auto& name : names) {
        UniqueFd locked = lock_abandoned(dir_fd.get(), name.c_str());
        if (!locked) continue;  // a live process (or not a note)
        auto text = read_regular_file_at(dir_fd.get(), name.c_str(), kNotesCap, false);
        if (text) {
            std::unordered_set<std::string_view> seen;
            std::string_view rest = *text;
            while (!rest.empty()) {
                const std::size_t end = rest.find('\n');
                // A line cut short by the kill is not a folder name.
                if (end == std::string_view::npos) break;
                const std::string_view folder = rest.substr(0, end);
                rest.remove_prefix(end + 1);
                if (folder.empty() || folder.front() != '/' || !seen.insert(folder).second) continue;
                remove_abandoned_files(stdfs::path(std::string(folder)), is_temp_name);
            }
        }
        ::unlinkat(dir_fd.get(), name.c_str(), 0);
    }
}

}  // namespace brenwick::fs
