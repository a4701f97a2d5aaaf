#include "platform/process.hpp"

#include "util/list_helpers.hpp"

#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <netinet/in.h>
// This glibc header lacks C linkage markers of its own.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <utility>
#include <mutex>
#include <thread>
#include <fmt/format.h>

#include "platform/internal/procfs.hpp"
#include "platform/process_tree.hpp"

extern char** environ;

namespace brenwick::platform {
namespace {

constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";
constexpr std::size_t kReadChunk = 64 * 1024;
// Without a wake-up descriptor a cancellable wait re-checks its token this often.
constexpr int kFallbackSliceMs = 50;

// Wakes a poll() when a stop token stops: the token's callback writes to an
// eventfd that sits in the poll set.
class CancelWake {
public:
    explicit CancelWake(const std::stop_token& token) {
        if (!token.stop_possible()) return;
        fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (fd_) callback_.emplace(token, Poke{fd_.get()});
    }
    int fd() const { return fd_.get(); }

private:
    struct Poke {
        int fd;
        void operator()() const noexcept {
            std::uint64_t one = 1;
            ssize_t r = ::write(fd, &one, sizeof one);
            (void)r;
        }
    };
    UniqueFd fd_;
    // Declared after fd_: the callback is unregistered before the fd closes.
    std::optional<std::stop_callback<Poke>> callback_;
};

bool deadline_passed(const Deadline& d) { return d && Clock::now() >= *d; }

// Milliseconds poll() may sleep: until the deadline (or `until`, whichever is
// sooner); short slices when cancellation cannot wake the poll by itself.
int poll_timeout(const Deadline& d, bool needs_slices, Deadline until = std::nullopt) {
    Deadline end = d;
    if (until && (!end || *until < *end)) end = until;
    long long ms = -1;
    if (end) {
        auto now = Clock::now();
        ms = *end <= now ? 0 : std::chrono::ceil<std::chrono::milliseconds>(*end - now).count();
        ms = std::min<long long>(ms, INT_MAX);
    }
    if (needs_slices && (ms < 0 || ms > kFallbackSliceMs)) ms = kFallbackSliceMs;
    return static_cast<int>(ms);
}

ExitStatus status_from(const siginfo_t& info) {
    ExitStatus st;
    switch (info.si_code) {
        case CLD_EXITED: st.code = info.si_status; break;
        case CLD_DUMPED: st.core_dumped = true; [[fallthrough]];
        case CLD_KILLED: st.signal = info.si_status; break;
        default: st.code = -1; break;
    }
    return st;
}

bool is_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK);
}

// write() that can never raise SIGPIPE, whatever the process-wide setting:
// SIGPIPE is blocked for this thread and a signal it caused is consumed.
ssize_t write_quietly(int fd, const char* data, std::size_t len) {
    // Nothing to guard against while the process ignores the signal (the
    // program does from its start): one call to ask instead of three.
    struct sigaction current{};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
        return ::write(fd, data, len);
    sigset_t pipe_set, old_mask, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    ssize_t n = ::write(fd, data, len);
    int err = errno;
    if (n < 0 && err == EPIPE && !was_pending) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    errno = err;
    return n;
}

// Pipe ends must not land on 0..2: the spawn's dup2 onto the same number would
// keep their close-on-exec flag.
void lift_above_std(UniqueFd& fd) {
    if (fd.valid() && fd.get() < 3) {
        int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
        if (moved >= 0) fd.reset(moved);
    }
}

struct PipePair {
    UniqueFd read;
    UniqueFd write;
};

Result<PipePair> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error("Failed to create a pipe", errno));
    PipePair p{UniqueFd(fds[0]), UniqueFd(fds[1])};
    lift_above_std(p.read);
    lift_above_std(p.write);
    return p;
}

Result<std::vector<std::string>> build_env(const SpawnOptions& o) {
    std::vector<std::string> env;
    if (!o.clear_env) {
        for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    }
    for (const auto& ov : o.env) {
        if (ov.name.empty() || ov.name.find('=') != std::string::npos || ov.name.find('\0') != std::string::npos)
            return fail(fmt::format("Invalid environment variable name: \"{}\"", ov.name));
        std::string prefix = ov.name + "=";
        std::erase_if(env, [&](const std::string& kv) { return kv.compare(0, prefix.size(), prefix) == 0; });
        if (ov.value) env.push_back(prefix + *ov.value);
    }
    return env;
}

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
    for (const auto& kv : env) {
        if (kv.size() > name.size() && kv.compare(0, name.size(), name) == 0 && kv[name.size()] == '=')
            return kv.substr(name.size() + 1);
    }
    return std::nullopt;
}

bool is_executable_file(const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnPlan {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnPlan() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnPlan() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnPlan(const SpawnPlan&) = delete;
    SpawnPlan& operator=(const SpawnPlan&) = delete;
};

// ---- a child in a read-only view ------------------------------------------

// Where a child's standard stream comes from: inherited, the null device, or a descriptor.
constexpr int kInheritStream = -1;
constexpr int kNullStream = -2;

// The steps a child takes before its program starts, named in errors.
enum class ChildStep : int {
    Signals, Group, Streams, Folder, Namespace, Maps, Private, ReadOnly, LayerStore, PrivateTmp, Kept, Layer, Run,
    Devices, Proc, Network, Capabilities, Exec
};

const char* child_step_text(ChildStep step) {
    switch (step) {
        case ChildStep::Signals: return "resetting signals";
        case ChildStep::Group: return "its process group";
        case ChildStep::Streams: return "its standard streams";
        case ChildStep::Folder: return "its working folder";
        case ChildStep::Namespace: return "a private mount namespace";
        case ChildStep::Maps: return "the namespace's user and group maps";
        case ChildStep::Private: return "making the mounts private";
        case ChildStep::ReadOnly: return "making every mount read-only";
        case ChildStep::LayerStore: return "the throwaway layers' store in memory";
        case ChildStep::PrivateTmp: return "a private /tmp";
        case ChildStep::Kept: return "keeping a folder in the private /tmp";
        case ChildStep::Layer: return "a throwaway layer over a folder";
        case ChildStep::Run: return "an empty /run";
        case ChildStep::Devices: return "a /dev of its own";
        case ChildStep::Proc: return "a /proc of its own";
        case ChildStep::Network: return "its own loopback";
        case ChildStep::Capabilities: return "giving up root's other capabilities";
        case ChildStep::Exec: return "starting the program";
    }
    return "starting the program";
}

// What a failed child reports through its close-on-exec pipe.
struct ChildFailure {
    ChildStep step;
    int err;
};

// What a child's view holds besides the read-only mounts, made before it
// is forked. The throwaway layers (`scratch_layers`): the child opens each
// folder as it was (before any mount of its own, so that a layer never
// stacks on another; in its own namespace, which the kernel asks of a
// layer), mounts a store in memory on /tmp, makes each layer's folders in
// it, covers it with the private /tmp, and overlays each folder with its
// layer: the folder below, the store's folders above. Kept folders below
// /tmp are opened alike and bound, read-only, at their places in the
// private /tmp. The descriptors it opens take numbers held here, which the
// options name.
struct ViewPlan {
    std::vector<UniqueFd> lowers;  // their numbers, taken by the folders' descriptors in the child
    UniqueFd store;  // its number, taken by the store's descriptor in the child
    std::vector<std::string> tmp_folders;  // made in the private /tmp, outer first
    std::vector<std::string> targets;      // outer folders first
    std::vector<std::string> uppers;       // names in the store
    std::vector<std::string> works;
    std::vector<mode_t> modes;             // each folder's mode, for its layer's top
    std::vector<std::string> options;      // each overlay's mount options
    std::vector<UniqueFd> kept_fds;        // numbers for the kept folders' descriptors
    std::vector<std::string> kept;         // kept folders below /tmp, outer first
    std::vector<std::string> kept_sources; // "/proc/self/fd/<n>" of each
    bool private_tmp = false;
    bool empty_run = false;
    bool isolate = false;
    // With `isolate`: a /dev in memory holding only the devices below,
    // bound from the real ones (their numbers, taken by their descriptors
    // in the child), its own pseudo-terminals and shared memory.
    std::vector<UniqueFd> device_fds;
    std::vector<std::string> devices;  // "/dev/null", …
    std::vector<std::string> device_sources;
};

// The devices a program in an isolated view finds in its /dev: those every
// runtime opens; no disk, no console, no other terminal.
constexpr const char* kPrivateDevices[] = {"null", "zero", "full", "random", "urandom", "tty"};
// What else its /dev holds: links into its own /proc, and the folders of
// its pseudo-terminals and shared memory.
constexpr std::pair<const char*, const char*> kDeviceLinks[] = {
    {"/dev/fd", "/proc/self/fd"},     {"/dev/stdin", "/proc/self/fd/0"}, {"/dev/stdout", "/proc/self/fd/1"},
    {"/dev/stderr", "/proc/self/fd/2"}, {"/dev/ptmx", "pts/ptmx"}};
constexpr const char* kDevFolder = "/dev";
constexpr const char* kPtsFolder = "/dev/pts";
constexpr const char* kShmFolder = "/dev/shm";

constexpr const char* kTmpFolder = "/tmp";
constexpr const char* kRunFolder = "/run";
constexpr const char* kProcFolder = "/proc";
constexpr mode_t kStoreMode = 0700;
constexpr mode_t kMadeFolderMode = 0755;

// The capabilities root keeps in a view: those of an ordinary root in a
// container, enough to own, chmod and signal its own files and processes;
// none to mount, trace, load modules, reach raw devices by handle, set the
// clock or reboot.
constexpr int kKeptRootCapabilities[] = {CAP_CHOWN,  CAP_DAC_OVERRIDE, CAP_FOWNER,           CAP_FSETID,
                                         CAP_KILL,   CAP_SETGID,       CAP_SETUID,           CAP_SETPCAP,
                                         CAP_NET_BIND_SERVICE, CAP_NET_RAW, CAP_SYS_CHROOT, CAP_MKNOD,
                                         CAP_AUDIT_WRITE, CAP_SETFCAP};
// The bounding set has at most this many bits.
constexpr int kCapabilityBits = 64;

// Whether `inner` is `outer` or lies below it (both canonical).
bool lies_in(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
}

// The folders from `tmp` down to `path` (below it), each once, into `made`.
void add_folders_below(const std::filesystem::path& tmp, const std::filesystem::path& path,
                       std::vector<std::string>& made) {
    const auto [from, to] = std::mismatch(tmp.begin(), tmp.end(), path.begin(), path.end());
    if (from != tmp.end()) return;
    std::filesystem::path folder = tmp;
    for (auto it = to; it != path.end(); ++it) {
        if (it->empty()) continue;
        folder /= *it;
        if (std::find(made.begin(), made.end(), folder.native()) == made.end()) made.push_back(folder.native());
    }
}

// Each of `folders` that is a folder other than "/", canonical, once,
// outer folders first.
std::vector<std::filesystem::path> canonical_folders(const std::vector<std::filesystem::path>& folders) {
    namespace stdfs = std::filesystem;
    std::error_code ec;
    std::vector<stdfs::path> out;
    for (const auto& folder : folders) {
        stdfs::path canon = stdfs::canonical(folder, ec);
        if (ec || canon == canon.root_path() || !stdfs::is_directory(canon, ec)) continue;
        if (std::find(out.begin(), out.end(), canon) == out.end()) out.push_back(std::move(canon));
    }
    auto depth = [](const stdfs::path& p) { return std::distance(p.begin(), p.end()); };
    std::stable_sort(out.begin(), out.end(),
                     [&](const stdfs::path& a, const stdfs::path& b) { return depth(a) < depth(b); });
    return out;
}

Result<UniqueFd> reserve_descriptor() {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(os_error("Failed to reserve a descriptor for the view", errno));
    return fd;
}

// The plan of a view: its layers over `o.scratch_layers`, and with
// `o.isolate_peers` the private /tmp (keeping the working folder and the
// kept folders below it) and the empty /run. `temp_folder`: the child's
// TMPDIR; below /tmp it is made, empty, in the private /tmp, so that what
// the program makes there still has a place.
Result<ViewPlan> plan_view(const SpawnOptions& o, const std::optional<std::string>& temp_folder) {
    namespace stdfs = std::filesystem;
    ViewPlan plan;
    plan.isolate = o.isolate_peers;
    plan.private_tmp = o.isolate_peers || !o.scratch_layers.empty();
    if (!plan.private_tmp) return plan;
    std::error_code ec;
    const stdfs::path tmp = stdfs::canonical(kTmpFolder, ec);
    if (ec || !stdfs::is_directory(tmp, ec)) return fail(os_error("No /tmp folder for a private /tmp", ENOENT));
    const std::vector<stdfs::path> targets = canonical_folders(o.scratch_layers);
    if (!targets.empty()) {
        BW_ASSIGN_OR_RETURN(plan.store, reserve_descriptor());
    }
    for (size_t i = 0; i < targets.size(); ++i) {
        const stdfs::path& target = targets[i];
        struct stat st {};
        if (::stat(target.c_str(), &st) != 0)
            return fail(os_error(fmt::format("Failed to open {} for a throwaway layer", target.string()), errno));
        BW_ASSIGN_OR_RETURN(UniqueFd lower, reserve_descriptor());
        add_folders_below(tmp, target, plan.tmp_folders);
        plan.uppers.push_back(fmt::format("u{}", i));
        plan.works.push_back(fmt::format("w{}", i));
        plan.modes.push_back(st.st_mode & 07777);
        plan.options.push_back(fmt::format("lowerdir=/proc/self/fd/{},upperdir=/proc/self/fd/{}/{},workdir=/proc/self/fd/{}/{}",
                                           lower.get(), plan.store.get(), plan.uppers.back(), plan.store.get(),
                                           plan.works.back()));
        plan.targets.push_back(target.native());
        plan.lowers.push_back(std::move(lower));
    }
    std::vector<stdfs::path> wanted = o.kept_folders;
    if (o.cwd) wanted.push_back(*o.cwd);
    for (const stdfs::path& folder : canonical_folders(wanted)) {
        // Only below /tmp is a folder hidden by the private /tmp; one a
        // layer covers is there through its layer.
        if (folder == tmp || !lies_in(folder, tmp)) continue;
        if (std::any_of(targets.begin(), targets.end(), [&](const stdfs::path& t) { return lies_in(folder, t); }))
            continue;
        BW_ASSIGN_OR_RETURN(UniqueFd fd, reserve_descriptor());
        add_folders_below(tmp, folder, plan.tmp_folders);
        plan.kept_sources.push_back(fmt::format("/proc/self/fd/{}", fd.get()));
        plan.kept.push_back(folder.native());
        plan.kept_fds.push_back(std::move(fd));
    }
    if (temp_folder && temp_folder->starts_with('/')) {
        // Where /tmp is a link, TMPDIR may name it by either path.
        const stdfs::path named = stdfs::path(*temp_folder).lexically_normal();
        add_folders_below(tmp, named, plan.tmp_folders);
        add_folders_below(kTmpFolder, named, plan.tmp_folders);
    }
    if (o.isolate_peers) {
        for (const char* name : kPrivateDevices) {
            const std::string device = std::string(kDevFolder) + "/" + name;
            struct stat st {};
            if (::stat(device.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
            BW_ASSIGN_OR_RETURN(UniqueFd fd, reserve_descriptor());
            plan.device_sources.push_back(fmt::format("/proc/self/fd/{}", fd.get()));
            plan.devices.push_back(device);
            plan.device_fds.push_back(std::move(fd));
        }
        // /run is emptied unless the program works below it.
        const stdfs::path run = stdfs::canonical(kRunFolder, ec);
        plan.empty_run = !ec && stdfs::is_directory(run, ec);
        for (const auto& folder : canonical_folders(wanted)) plan.empty_run = plan.empty_run && !lies_in(folder, run);
        for (const auto& folder : targets) plan.empty_run = plan.empty_run && !lies_in(folder, run);
    }
    return plan;
}

// Everything the child needs, made before it is forked: after fork() a
// threaded parent's child may only make async-signal-safe calls.
struct ReadOnlyChild {
    const char* exe;
    char* const* argv;
    char* const* envp;
    int streams[3];
    const char* cwd;
    ProcessGroup group;
    int foreground_tty;
    bool own_users;       // in a user namespace of its own (set by the fork)
    std::string uid_map;  // "<uid> <uid> 1\n"
    std::string gid_map;
    const ViewPlan* plan = nullptr;
};

// Async-signal-safe: writes `text` to a file of /proc/self.
bool write_self_file(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
    return n == static_cast<ssize_t>(text.size());
}

// Async-signal-safe: opens `path` as it is now onto the descriptor number `slot`.
bool open_onto(const std::string& path, int slot) {
    const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool moved = ::dup3(fd, slot, O_CLOEXEC) >= 0;
    ::close(fd);
    return moved;
}

// Async-signal-safe: /dev in memory with only the plan's devices (bound
// from the real ones, which stay read-only mounts: a device is written
// through its driver, not its file system), links into the program's own
// /proc, its own pseudo-terminals and shared memory; /dev itself read-only.
bool make_private_dev(const ViewPlan& plan) {
    for (size_t i = 0; i < plan.devices.size(); ++i) {
        const int fd = ::open(plan.devices[i].c_str(), O_PATH | O_CLOEXEC);
        if (fd < 0 || ::dup3(fd, plan.device_fds[i].get(), O_CLOEXEC) < 0) return false;
        ::close(fd);
    }
    if (::mount("tmpfs", kDevFolder, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0) return false;
    for (size_t i = 0; i < plan.devices.size(); ++i) {
        const int made = ::open(plan.devices[i].c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
        if (made < 0) return false;
        ::close(made);
        if (::mount(plan.device_sources[i].c_str(), plan.devices[i].c_str(), nullptr, MS_BIND, nullptr) != 0)
            return false;
    }
    for (const auto& [link, target] : kDeviceLinks) {
        if (::symlink(target, link) != 0) return false;
    }
    if (::mkdir(kPtsFolder, kMadeFolderMode) != 0 || ::mkdir(kShmFolder, kMadeFolderMode) != 0) return false;
    if (::mount("devpts", kPtsFolder, "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620") != 0)
        return false;
    if (::mount("tmpfs", kShmFolder, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) return false;
    struct mount_attr attr {};
    attr.attr_set = MOUNT_ATTR_RDONLY;
    return ::syscall(SYS_mount_setattr, AT_FDCWD, kDevFolder, 0, &attr, sizeof attr) == 0;
}

// Async-signal-safe: the network namespace's loopback, up (it starts down).
bool loopback_up() {
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return false;
    struct ifreq ifr {};
    constexpr char kLoopback[] = "lo";
    std::memcpy(ifr.ifr_name, kLoopback, sizeof kLoopback);
    bool up = ::ioctl(sock, SIOCGIFFLAGS, &ifr) == 0;
    if (up) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        up = ::ioctl(sock, SIOCSIFFLAGS, &ifr) == 0;
    }
    ::close(sock);
    return up;
}

// Async-signal-safe: every capability but the kept ones out of the
// bounding set, so that exec grants no other one (root's file rights).
bool drop_capabilities() {
    for (int cap = 0; cap < kCapabilityBits; ++cap) {
        if (std::find(std::begin(kKeptRootCapabilities), std::end(kKeptRootCapabilities), cap) !=
            std::end(kKeptRootCapabilities))
            continue;
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return errno == EINVAL && cap > CAP_SYS_ADMIN;
    }
    return true;
}

// The child's side, async-signal-safe throughout; ends in exec or _exit.
// It is the first process of its process namespace.
[[noreturn]] void run_read_only_child(const ReadOnlyChild& c, int report) {
    constexpr int kChildFailed = 127;
    auto fail_at = [&](ChildStep step) {
        const ChildFailure f{step, errno};
        [[maybe_unused]] ssize_t n = ::write(report, &f, sizeof f);
        ::_exit(kChildFailed);
    };
    // No handler of the parent's runs here, and taking the terminal's
    // foreground from a background group raises no SIGTTOU while blocked.
    sigset_t all;
    sigfillset(&all);
    if (::sigprocmask(SIG_SETMASK, &all, nullptr) != 0) fail_at(ChildStep::Signals);
    if (c.group == ProcessGroup::NewGroup) {
        if (::setpgid(0, 0) != 0) fail_at(ChildStep::Group);
        if (c.foreground_tty >= 0 && ::tcsetpgrp(c.foreground_tty, ::getpgrp()) != 0) fail_at(ChildStep::Group);
    } else if (c.group == ProcessGroup::NewSession && ::setsid() < 0) {
        fail_at(ChildStep::Group);
    }
    for (int target = 0; target < 3; ++target) {
        int from = c.streams[target];
        if (from == kInheritStream) continue;
        if (from == kNullStream) from = ::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (from < 0 || ::dup2(from, target) < 0) fail_at(ChildStep::Streams);
    }
    if (c.cwd && ::chdir(c.cwd) != 0) fail_at(ChildStep::Folder);
    // The group map may only be written once setgroups is refused.
    if (c.own_users &&
        (!write_self_file("/proc/self/uid_map", c.uid_map) || !write_self_file("/proc/self/setgroups", "deny") ||
         !write_self_file("/proc/self/gid_map", c.gid_map)))
        fail_at(ChildStep::Maps);
    // Nothing done here may reach the mounts outside.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail_at(ChildStep::Private);
    struct mount_attr attr {};
    attr.attr_set = MOUNT_ATTR_RDONLY;
    if (::syscall(SYS_mount_setattr, AT_FDCWD, "/", AT_RECURSIVE, &attr, sizeof attr) != 0)
        fail_at(ChildStep::ReadOnly);
    const ViewPlan& plan = *c.plan;
    if (plan.private_tmp) {
        for (size_t i = 0; i < plan.targets.size(); ++i) {
            if (!open_onto(plan.targets[i], plan.lowers[i].get())) fail_at(ChildStep::Layer);
        }
        for (size_t i = 0; i < plan.kept.size(); ++i) {
            if (!open_onto(plan.kept[i], plan.kept_fds[i].get())) fail_at(ChildStep::Kept);
        }
        // New mounts are writable whatever the view below them is.
        if (!plan.targets.empty()) {
            if (::mount("tmpfs", kTmpFolder, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0)
                fail_at(ChildStep::LayerStore);
            const int store = ::open(kTmpFolder, O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (store < 0 || ::dup3(store, plan.store.get(), O_CLOEXEC) < 0) fail_at(ChildStep::LayerStore);
            ::close(store);
            for (size_t i = 0; i < plan.targets.size(); ++i) {
                if (::mkdirat(plan.store.get(), plan.uppers[i].c_str(), kStoreMode) != 0 ||
                    ::fchmodat(plan.store.get(), plan.uppers[i].c_str(), plan.modes[i], 0) != 0 ||
                    ::mkdirat(plan.store.get(), plan.works[i].c_str(), kStoreMode) != 0)
                    fail_at(ChildStep::LayerStore);
            }
        }
        if (::mount("tmpfs", kTmpFolder, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
            fail_at(ChildStep::PrivateTmp);
        for (const auto& folder : plan.tmp_folders) {
            if (::mkdir(folder.c_str(), kMadeFolderMode) != 0 && errno != EEXIST) fail_at(ChildStep::PrivateTmp);
        }
        for (size_t i = 0; i < plan.kept.size(); ++i) {
            if (::mount(plan.kept_sources[i].c_str(), plan.kept[i].c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
                ::syscall(SYS_mount_setattr, AT_FDCWD, plan.kept[i].c_str(), AT_RECURSIVE, &attr, sizeof attr) != 0)
                fail_at(ChildStep::Kept);
        }
        for (size_t i = 0; i < plan.targets.size(); ++i) {
            if (::mount("overlay", plan.targets[i].c_str(), "overlay", 0, plan.options[i].c_str()) != 0)
                fail_at(ChildStep::Layer);
        }
    }
    if (plan.empty_run &&
        ::mount("tmpfs", kRunFolder, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0)
        fail_at(ChildStep::Run);
    if (plan.isolate && !make_private_dev(plan)) fail_at(ChildStep::Devices);
    // The working folder as the program sees it: the layer on top, or the kept folder.
    if (c.cwd && ::chdir(c.cwd) != 0) fail_at(ChildStep::Folder);
    // The namespace's own processes only, and no path out through them.
    if (::mount("proc", kProcFolder, "proc", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        fail_at(ChildStep::Proc);
    if (plan.isolate && !loopback_up()) fail_at(ChildStep::Network);
    // As root (of the host, or of a namespace that maps it) the program
    // would keep the right to lift what was mounted here; without it in
    // the bounding set, exec leaves it none. Another user's program keeps
    // no capability past exec anyway.
    if (!drop_capabilities()) fail_at(ChildStep::Capabilities);
    // Nothing of ours leaks into the program (the report pipe closes at exec).
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    // Ignored signals and a blocked mask survive exec: back to the defaults.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t empty;
    sigemptyset(&empty);
    if (::sigprocmask(SIG_SETMASK, &empty, nullptr) != 0) fail_at(ChildStep::Signals);
    ::execve(c.exe, c.argv, c.envp);
    fail_at(ChildStep::Exec);
    ::_exit(kChildFailed);
}

// A fork into new namespaces: the child is the first process of its own
// process namespace. Returns the child's pid (0 in the child), or -1.
pid_t fork_into_namespaces(unsigned long namespaces) {
    return static_cast<pid_t>(::syscall(SYS_clone, namespaces | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

// Forks the child of `c` and waits until it runs its program or failed.
// As root a mount namespace alone keeps every file's owner as it is; where
// root may not make one (a container's root without the right), and for
// every other user, a user namespace of its own holds the others.
Result<pid_t> fork_read_only_child(const ReadOnlyChild& c, bool root, const std::string& program) {
    auto report = make_pipe();
    if (!report) return fail(std::move(report.error()).context(fmt::format("Failed to start {}", program)));
    ReadOnlyChild child = c;
    unsigned long namespaces = CLONE_NEWNS | CLONE_NEWPID;
    if (c.plan->isolate) namespaces |= CLONE_NEWNET | CLONE_NEWIPC;
    child.own_users = !root;
    pid_t pid = fork_into_namespaces(namespaces | (child.own_users ? CLONE_NEWUSER : 0));
    if (pid < 0 && root) {
        child.own_users = true;
        pid = fork_into_namespaces(namespaces | CLONE_NEWUSER);
    }
    if (pid < 0)
        return fail(os_error(fmt::format("Failed to start {} in a read-only view ({})", program,
                                         child_step_text(ChildStep::Namespace)),
                             errno));
    if (pid == 0) run_read_only_child(child, report->write.get());
    report->write.reset();
    ChildFailure failure{};
    ssize_t n;
    do {
        n = ::read(report->read.get(), &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof failure)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return fail(os_error(fmt::format("Failed to start {} in a read-only view ({})", program,
                                         child_step_text(failure.step)),
                             failure.err));
    }
    return pid;
}

}  // namespace

Deadline deadline_after(std::chrono::milliseconds timeout) { return Clock::now() + timeout; }

// ---- ProcessRef --------------------------------------------------------------

ProcessRef ProcessRef::pid_only(pid_t pid) {
    ProcessRef r;
    r.pid_ = pid;
    return r;
}

ProcessRef ProcessRef::open(pid_t pid) {
    ProcessRef r = pid_only(pid);
    if (pid <= 1) return r;
    // The stat read before and after opening must show the same process: if
    // the pid changed hands in between, the pidfd may not be the one we meant.
    auto before = procfs::read_stat(pid);
    if (!before) return r;
    int fd = ::pidfd_open(pid, 0);
    if (fd < 0) return r;
    auto owned = std::make_shared<UniqueFd>(fd);
    auto after = procfs::read_stat(pid);
    if (!after || after->start_time != before->start_time) return r;
    r.fd_ = std::move(owned);
    r.start_time_ = before->start_time;
    return r;
}

ProcessRef current_process() { return ProcessRef::open(::getpid()); }

bool ProcessRef::same_process(const ProcessRef& other) const {
    return pid_ == other.pid_ && start_time_ == other.start_time_;
}

bool ProcessRef::signal(int sig) const {
    if (!valid()) return false;
    return ::pidfd_send_signal(fd_->get(), sig, nullptr, 0) == 0;
}

bool ProcessRef::alive() const {
    if (!valid()) return false;
    // A zombie still accepts signal 0; only a reaped process answers ESRCH.
    return ::pidfd_send_signal(fd_->get(), 0, nullptr, 0) == 0 || errno == EPERM;
}

// ---- Child -------------------------------------------------------------------

Child::Child(Child&& other) noexcept
    : process_(std::move(other.process_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::exchange(other.status_, std::nullopt)),
      kill_on_drop_(other.kill_on_drop_) {
    other.process_ = ProcessRef();
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        dispose();
        process_ = std::move(other.process_);
        other.process_ = ProcessRef();
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        status_ = std::exchange(other.status_, std::nullopt);
        kill_on_drop_ = other.kill_on_drop_;
    }
    return *this;
}

Child::~Child() { dispose(); }

void Child::dispose() {
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    if (process_.valid() && !status_) {
        if (kill_on_drop_) kill_tree();
        else reap(false);
        if (!status_) {
            // Still running (a background task) or not yet gone after SIGKILL:
            // collect it in the background so it never stays a zombie.
            try {
                std::thread([proc = process_]() {
                    siginfo_t info{};
                    while (::waitid(P_PIDFD, static_cast<id_t>(proc.pidfd()), &info, WEXITED) != 0 && errno == EINTR) {
                    }
                }).detach();
            } catch (...) {
                // No thread to spare: the zombie lasts until we exit.
            }
        }
    }
    process_ = ProcessRef();
    status_.reset();
}

std::optional<ExitStatus> Child::reap(bool block) {
    if (status_) return status_;
    if (!process_.valid()) return std::nullopt;
    for (;;) {
        siginfo_t info{};
        int rc = ::waitid(P_PIDFD, static_cast<id_t>(process_.pidfd()), &info, WEXITED | (block ? 0 : WNOHANG));
        if (rc == 0) {
            if (info.si_pid == 0) return std::nullopt;  // still running
            status_ = status_from(info);
            return status_;
        }
        if (errno == EINTR) continue;
        // Reaped elsewhere (ECHILD): the status is lost.
        status_ = ExitStatus{-1, 0, false};
        return status_;
    }
}

std::optional<ExitStatus> Child::try_wait() { return reap(false); }

WaitResult Child::wait(const WaitOptions& options) {
    using O = WaitResult::Outcome;
    if (auto s = reap(false)) return {O::Exited, *s};
    if (!process_.valid()) return {O::Exited, ExitStatus{-1, 0, false}};
    CancelWake wake(options.stop);
    bool slices = options.stop.stop_possible() && wake.fd() < 0;
    for (;;) {
        if (auto s = reap(false)) return {O::Exited, *s};
        if (options.stop.stop_requested()) return {O::Cancelled, {}};
        if (deadline_passed(options.deadline)) return {O::TimedOut, {}};
        pollfd fds[2] = {{process_.pidfd(), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
        ::poll(fds, wake.fd() >= 0 ? 2 : 1, poll_timeout(options.deadline, slices));
    }
}

ExitStatus Child::kill_tree() {
    if (status_) return *status_;
    kill_process_tree(process_);
    // SIGKILL ends a process promptly unless it is stuck in the kernel; do not
    // hang on such a one; the owner's drop collects it later.
    WaitResult r = wait({deadline_after(std::chrono::seconds(10)), {}});
    if (r.exited()) return r.status;
    return ExitStatus{-1, 0, false};
}

// ---- spawn -------------------------------------------------------------------

std::optional<std::filesystem::path> find_program(std::string_view name, const std::optional<std::string>& path_env) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::filesystem::path p(name);
        if (is_executable_file(p)) return p;
        return std::nullopt;
    }
    std::string path;
    if (path_env) path = *path_env;
    else if (const char* p = std::getenv("PATH")) path = p;
    else path = kDefaultPath;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string_view dir(path.data() + start, end - start);
        if (!dir.empty() && dir.front() == '/') {
            std::filesystem::path candidate = std::filesystem::path(dir) / name;
            if (is_executable_file(candidate)) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

Result<Child> spawn(const SpawnOptions& o) {
    if (o.argv.empty() || o.argv.front().empty()) return fail("Cannot start a process without a program");
    const std::string& program = o.argv.front();
    auto start_error = [&](int err) { return fail(os_error(fmt::format("Failed to start {}", program), err)); };

    auto env = build_env(o);
    if (!env) return fail(env.error());

    std::string exe = program;
    if (program.find('/') == std::string::npos) {
        auto found = find_program(program, env_value(*env, "PATH").value_or(kDefaultPath));
        if (!found) return start_error(ENOENT);
        exe = found->string();
    }

    SpawnPlan plan;
    int stream_sources[3] = {kInheritStream, kInheritStream, kInheritStream};  // for a read-only view's child
    UniqueFd parent_ends[3];
    std::vector<UniqueFd> child_ends;  // closed in the parent once the child runs
    const Stdio* streams[3] = {&o.std_in, &o.std_out, &o.std_err};
    for (int target = 0; target < 3; ++target) {
        const Stdio& s = *streams[target];
        switch (s.kind()) {
            case Stdio::Kind::Inherit: break;
            case Stdio::Kind::Null:
                posix_spawn_file_actions_addopen(&plan.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
                stream_sources[target] = kNullStream;
                break;
            case Stdio::Kind::Pipe: {
                auto p = make_pipe();
                if (!p) return fail(std::move(p.error()).context(fmt::format("Failed to start {}", program)));
                UniqueFd& child_end = target == 0 ? p->read : p->write;
                posix_spawn_file_actions_adddup2(&plan.actions, child_end.get(), target);
                stream_sources[target] = child_end.get();
                child_ends.push_back(std::move(child_end));
                parent_ends[target] = std::move(target == 0 ? p->write : p->read);
                break;
            }
            case Stdio::Kind::Fd: {
                // A private copy above 2, so that swapping streams (out <-> err)
                // cannot overwrite a source before it is used.
                int copy = s.raw_fd() >= 0 ? ::fcntl(s.raw_fd(), F_DUPFD_CLOEXEC, 3) : -1;
                if (copy < 0) return start_error(s.raw_fd() >= 0 ? errno : EBADF);
                child_ends.emplace_back(copy);
                posix_spawn_file_actions_adddup2(&plan.actions, copy, target);
                stream_sources[target] = copy;
                break;
            }
        }
    }
    if (o.cwd) posix_spawn_file_actions_addchdir_np(&plan.actions, o.cwd->c_str());
    if (o.group == ProcessGroup::NewGroup && o.foreground_tty >= 0)
        posix_spawn_file_actions_addtcsetpgrp_np(&plan.actions, o.foreground_tty);
    // Nothing of ours leaks into the child, even a descriptor some library
    // opened without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&plan.actions, 3);

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    // Ignored signals survive exec: the child must not inherit our ignored
    // SIGPIPE and SIGXFSZ, so every disposition goes back to the default.
    posix_spawnattr_setsigmask(&plan.attr, &empty);
    posix_spawnattr_setsigdefault(&plan.attr, &all);
    if (o.group == ProcessGroup::NewGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&plan.attr, 0);
    } else if (o.group == ProcessGroup::NewSession) {
        flags |= POSIX_SPAWN_SETSID;
    }
    posix_spawnattr_setflags(&plan.attr, flags);

    std::vector<char*> argv;
    argv.reserve(o.argv.size() + 1);
    for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(env->size() + 1);
    for (auto& kv : *env) envp.push_back(kv.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    if (o.read_only_view) {
        auto view = plan_view(o, env_value(*env, "TMPDIR"));
        if (!view) return fail(std::move(view.error()).context(fmt::format("Failed to start {}", program)));
        ReadOnlyChild c{exe.c_str(), argv.data(), envp.data(), {stream_sources[0], stream_sources[1], stream_sources[2]},
                        o.cwd ? o.cwd->c_str() : nullptr, o.group, o.foreground_tty, false,
                        fmt::format("{0} {0} 1\n", ::geteuid()), fmt::format("{0} {0} 1\n", ::getegid()),
                        &*view};
        auto forked = fork_read_only_child(c, ::geteuid() == 0, program);
        if (!forked) return fail(std::move(forked.error()));
        pid = *forked;
    } else {
        int rc = ::posix_spawn(&pid, exe.c_str(), &plan.actions, &plan.attr, argv.data(), envp.data());
        if (rc != 0) return start_error(rc);
    }
    child_ends.clear();

    Child child;
    child.process_ = ProcessRef::open(pid);
    if (!child.process_.valid()) {
        // Still our unreaped child, so its pid cannot have been reused yet.
        int err = errno;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return fail(os_error(fmt::format("Failed to watch {}", program), err ? err : ESRCH));
    }
    child.stdin_ = std::move(parent_ends[0]);
    child.stdout_ = std::move(parent_ends[1]);
    child.stderr_ = std::move(parent_ends[2]);
    child.kill_on_drop_ = o.kill_on_drop;
    return child;
}

// ---- reading and writing -----------------------------------------------------

namespace {

// Nothing can end the wait early: a plain blocking call is the whole wait.
bool unbounded(const WaitOptions& options) { return !options.deadline && !options.stop.stop_possible(); }

// One read() of up to a chunk appended to `out`; the error number when it
// failed (EINTR and EAGAIN included: the caller decides what they mean).
std::expected<IoResult, int> read_chunk(int fd, std::string& out, std::size_t max) {
    const std::size_t old = out.size();
    const std::size_t want = std::min(max, kReadChunk);
    ssize_t got = 0;
    int err = 0;
    // The room for the read is not zero-filled first: only what read() put
    // there is kept.
    out.resize_and_overwrite(old + want, [&](char* data, std::size_t) {
        got = ::read(fd, data + old, want);
        err = errno;
        return old + (got > 0 ? static_cast<std::size_t>(got) : 0);
    });
    if (got < 0) return std::unexpected(err);
    IoResult res;
    res.bytes = static_cast<std::size_t>(got);
    res.eof = got == 0;
    return res;
}

// Looks for data on `fd` without sleeping until some is there (or the end, or
// an error: the read that follows reports those), the spin time is used up, or
// the wait is stopped.
void spin_until_readable(int fd, const WaitOptions& options) {
    // With one CPU the looking would only hold back the peer it waits for.
    static const bool several_cpus = std::thread::hardware_concurrency() > 1;
    if (!several_cpus) return;
    auto end = Clock::now() + options.spin;
    if (options.deadline) end = std::min(end, *options.deadline);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) != 0) return;
        if (options.stop.stop_requested() || Clock::now() >= end) return;
    }
}

}  // namespace

void set_nonblocking(int fd) {
    if (fd < 0) return;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

Result<IoResult> read_some(int fd, std::string& out, std::size_t max, const WaitOptions& options) {
    IoResult res;
    if (max == 0) return res;
    if (options.spin.count() > 0) spin_until_readable(fd, options);
    if (unbounded(options)) {
        // Read straight away; only a descriptor that would block needs poll().
        for (;;) {
            auto got = read_chunk(fd, out, max);
            if (got) return *got;
            if (got.error() == EINTR) continue;
            if (got.error() == EAGAIN) break;
            return fail(os_error("Failed to read output", got.error()));
        }
    }
    CancelWake wake(options.stop);
    bool slices = options.stop.stop_possible() && wake.fd() < 0;
    for (;;) {
        if (options.stop.stop_requested()) {
            res.cancelled = true;
            return res;
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
        int n = ::poll(fds, wake.fd() >= 0 ? 2 : 1, poll_timeout(options.deadline, slices));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error("Failed to wait for output", errno));
        }
        if (fds[0].revents & POLLNVAL) return fail(os_error("Failed to read output", EBADF));
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            auto got = read_chunk(fd, out, max);
            if (got) return *got;
            if (got.error() == EINTR || got.error() == EAGAIN) continue;
            return fail(os_error("Failed to read output", got.error()));
        }
        if (n == 0 && deadline_passed(options.deadline)) {
            res.timed_out = true;
            return res;
        }
    }
}

Result<IoResult> write_all(int fd, std::string_view data, const WaitOptions& options) {
    IoResult res;
    if (unbounded(options)) {
        // Write straight away; only a descriptor that would block needs poll().
        while (res.bytes < data.size()) {
            ssize_t put = write_quietly(fd, data.data() + res.bytes, data.size() - res.bytes);
            if (put >= 0) {
                res.bytes += static_cast<std::size_t>(put);
                continue;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN) break;
            if (errno == EPIPE) {
                res.eof = true;
                return res;
            }
            return fail(os_error("Failed to write input", errno));
        }
        if (res.bytes == data.size()) return res;
    }
    CancelWake wake(options.stop);
    bool slices = options.stop.stop_possible() && wake.fd() < 0;
    // On a blocking descriptor a pipe accepts PIPE_BUF bytes without blocking
    // once poll() says it is writable; larger writes could outlive the deadline.
    const bool nonblocking = is_nonblocking(fd);
    const std::size_t chunk = nonblocking ? kReadChunk : PIPE_BUF;
    // A non-blocking descriptor is written to straight away: it can never
    // hold us past the deadline, and a pipe with room (the usual case) needs
    // no poll() first.
    bool try_first = nonblocking;
    while (res.bytes < data.size()) {
        if (options.stop.stop_requested()) {
            res.cancelled = true;
            return res;
        }
        if (try_first) {
            ssize_t put = write_quietly(fd, data.data() + res.bytes, data.size() - res.bytes);
            if (put >= 0) {
                res.bytes += static_cast<std::size_t>(put);
                continue;
            }
            if (errno == EPIPE) {
                res.eof = true;
                return res;
            }
            if (errno != EINTR && errno != EAGAIN) return fail(os_error("Failed to write input", errno));
            if (errno == EAGAIN) try_first = false;
            continue;
        }
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wake.fd(), POLLIN, 0}};
        int n = ::poll(fds, wake.fd() >= 0 ? 2 : 1, poll_timeout(options.deadline, slices));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error("Failed to wait for input", errno));
        }
        if (fds[0].revents & POLLNVAL) return fail(os_error("Failed to write input", EBADF));
        if (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) {
            std::size_t len = std::min(chunk, data.size() - res.bytes);
            ssize_t put = write_quietly(fd, data.data() + res.bytes, len);
            if (put < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                if (errno == EPIPE) {
                    res.eof = true;
                    return res;
                }
                return fail(os_error("Failed to write input", errno));
            }
            res.bytes += static_cast<std::size_t>(put);
            try_first = nonblocking;
            continue;
        }
        if (n == 0 && deadline_passed(options.deadline)) {
            res.timed_out = true;
            return res;
        }
    }
    return res;
}

// ---- pump and capture ----------------------------------------------------------

namespace {

// Reads what one output pipe has now; closes our end at end-of-file or error.
// Returns the bytes taken.
std::size_t take_output(UniqueFd& fd, const OutputSink& sink, std::string& buf) {
    if (!fd) return 0;
    buf.resize(kReadChunk);
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n > 0) {
        if (sink) sink(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        return static_cast<std::size_t>(n);
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) fd.reset();
    return 0;
}

// Takes what is already buffered in a pipe, without waiting; bounded so that
// a descendant writing without pause cannot keep us here.
void drain_now(UniqueFd& fd, const OutputSink& sink, std::string& buf) {
    constexpr std::size_t kMaxDrain = 4 * 1024 * 1024;
    std::size_t taken = 0;
    while (fd && taken < kMaxDrain) {
        std::size_t n = take_output(fd, sink, buf);
        if (n == 0) break;
        taken += n;
    }
}

}  // namespace

PumpResult pump(Child& child, PumpOptions o) {
    PumpResult res;
    UniqueFd& in = child.stdin_pipe();
    UniqueFd& out = child.stdout_pipe();
    UniqueFd& err = child.stderr_pipe();
    set_nonblocking(in.get());
    set_nonblocking(out.get());
    set_nonblocking(err.get());
    std::string_view pending;
    if (o.input && in) pending = *o.input;
    else in.reset();
    if (pending.empty()) in.reset();

    CancelWake wake(o.stop);
    const bool slices = o.stop.stop_possible() && wake.fd() < 0;
    std::string buf;
    bool ended = false;  // the child has been reaped (by itself or by our kill)
    Deadline linger_until;
    auto mark_ended = [&](ExitStatus st) {
        ended = true;
        res.status = st;
        linger_until = Clock::now() + o.linger;
        in.reset();
    };

    for (;;) {
        if (!ended) {
            if (auto st = child.try_wait()) {
                mark_ended(*st);
            } else if (o.stop.stop_requested() || deadline_passed(o.deadline)) {
                (o.stop.stop_requested() ? res.cancelled : res.timed_out) = true;
                mark_ended(child.kill_tree());
            }
        }
        if (ended) {
            if (!out && !err) break;
            // Output after the child ended can only come from its leftover
            // descendants; do not wait for them for long.
            if (deadline_passed(linger_until) || (!res.timed_out && !res.cancelled && deadline_passed(o.deadline)))
                break;
        }

        pollfd fds[5];
        int n = 0;
        int i_out = -1, i_err = -1, i_in = -1;
        if (out) { i_out = n; fds[n++] = {out.get(), POLLIN, 0}; }
        if (err) { i_err = n; fds[n++] = {err.get(), POLLIN, 0}; }
        if (in) { i_in = n; fds[n++] = {in.get(), POLLOUT, 0}; }
        if (!ended) fds[n++] = {child.process().pidfd(), POLLIN, 0};
        if (!ended && wake.fd() >= 0) fds[n++] = {wake.fd(), POLLIN, 0};
        int timeout = ended ? poll_timeout(std::nullopt, false, linger_until) : poll_timeout(o.deadline, slices);
        int ready = ::poll(fds, static_cast<nfds_t>(n), timeout);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;

        const short readable = POLLIN | POLLHUP | POLLERR | POLLNVAL;
        if (i_out >= 0 && (fds[i_out].revents & readable)) take_output(out, o.on_stdout, buf);
        if (i_err >= 0 && (fds[i_err].revents & readable)) take_output(err, o.on_stderr, buf);
        if (i_in >= 0 && (fds[i_in].revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL))) {
            ssize_t put = write_quietly(in.get(), pending.data(), std::min(pending.size(), kReadChunk));
            if (put > 0) pending.remove_prefix(static_cast<std::size_t>(put));
            else if (put < 0 && errno != EAGAIN && errno != EINTR) pending = {};  // the child closed its stdin
            if (pending.empty()) in.reset();
        }
    }
    drain_now(out, o.on_stdout, buf);
    drain_now(err, o.on_stderr, buf);
    out.reset();
    err.reset();
    return res;
}

namespace {

// A probe's answer: none when the child ran as asked, else why not.
std::optional<std::string> probe_problem(const Result<CaptureResult>& run) {
    if (!run) return run.error().message();
    if (run->exit_code != 0)
        return fmt::format("the probe ended with exit status {}{}", run->exit_code,
                           run->stderr_text.empty() ? "" : ": " + run->stderr_text);
    return std::nullopt;
}

constexpr auto kProbeTime = std::chrono::seconds(10);

}  // namespace

std::optional<std::string> read_only_view_problem() {
    static const std::optional<std::string> problem = [] {
        SpawnOptions probe;
        probe.argv = {"true"};
        probe.read_only_view = true;
        probe.isolate_peers = true;
        CaptureOptions capture;
        capture.deadline = deadline_after(kProbeTime);
        return probe_problem(run_capture(probe, capture));
    }();
    return problem;
}

bool read_only_view_available() { return !read_only_view_problem(); }

std::optional<std::string> scratch_view_problem() {
    static const std::optional<std::string> problem = []() -> std::optional<std::string> {
        namespace stdfs = std::filesystem;
        std::error_code ec;
        std::string folder = (stdfs::temp_directory_path(ec) / "brenwick-layer-XXXXXX").native();
        if (ec || ::mkdtemp(folder.data()) == nullptr) return "no folder for the probe could be made in the temp folder";
        const stdfs::path written = stdfs::path(folder) / "probe";
        SpawnOptions probe;
        // The write must succeed inside and be gone outside.
        probe.argv = {"/bin/sh", "-c", ": > probe && test -f probe"};
        probe.cwd = folder;
        probe.read_only_view = true;
        probe.isolate_peers = true;
        probe.scratch_layers = {folder};
        CaptureOptions capture;
        capture.deadline = deadline_after(kProbeTime);
        std::optional<std::string> why = probe_problem(run_capture(probe, capture));
        if (!why && stdfs::exists(written, ec)) why = "a write over the throwaway layer reached the folder below it";
        stdfs::remove_all(folder, ec);
        return why;
    }();
    return problem;
}

bool scratch_view_available() { return !scratch_view_problem(); }

std::optional<std::string> scratch_layers_problem(const std::vector<std::filesystem::path>& folders) {
    static std::mutex lock;
    static std::map<std::vector<std::filesystem::path>, std::optional<std::string>> answers;
    const std::lock_guard<std::mutex> hold(lock);
    if (auto known = answers.find(folders); known != answers.end()) return known->second;
    auto try_layers = [&](const std::vector<std::filesystem::path>& over) {
        SpawnOptions probe;
        probe.argv = {"true"};
        probe.read_only_view = true;
        probe.isolate_peers = true;
        probe.scratch_layers = over;
        CaptureOptions capture;
        capture.deadline = deadline_after(kProbeTime);
        return probe_problem(run_capture(probe, capture));
    };
    // Where no layer holds at all, that is the answer for every folder.
    std::optional<std::string> problem = scratch_view_available() ? std::nullopt : scratch_view_problem();
    if (!problem && (problem = try_layers(folders))) {
        // The folder the layer cannot be made over, named.
        for (const auto& folder : folders) {
            if (auto alone = try_layers({folder})) {
                problem = fmt::format("{}: {}", folder.string(), *alone);
                break;
            }
        }
    }
    answers.emplace(folders, problem);
    return problem;
}

Result<CaptureResult> run_capture(SpawnOptions options, const CaptureOptions& capture) {
    options.std_out = Stdio::pipe();
    options.std_err = Stdio::pipe();
    if (capture.input) options.std_in = Stdio::pipe();
    auto child = spawn(options);
    if (!child) return fail(std::move(child.error()));

    CaptureResult r;
    auto keep = [&r, max = capture.max_bytes](std::string& dst) {
        return [&r, &dst, max](std::string_view chunk) {
            std::size_t room = max - std::min(max, dst.size());
            if (chunk.size() > room) r.truncated = true;
            dst.append(chunk.substr(0, std::min(room, chunk.size())));
        };
    };
    PumpOptions p;
    p.deadline = capture.deadline;
    p.stop = capture.stop;
    p.input = capture.input;
    p.on_stdout = keep(r.stdout_text);
    p.on_stderr = keep(r.stderr_text);
    PumpResult pr = pump(*child, std::move(p));
    r.status = pr.status;
    r.exit_code = pr.status.exit_code();
    r.timed_out = pr.timed_out;
    r.cancelled = pr.cancelled;
    return r;
}

// ---- shell lines ---------------------------------------------------------------

std::vector<std::string> shell_argv(const std::string& line) {
    const char* shell = is_executable_file("/bin/bash") ? "/bin/bash" : "/bin/sh";
    return {shell, "-c", line};
}

std::string translate_posix_command(std::string_view line) { return std::string(line); }

std::string shell_quote(std::string_view word) { return brenwick::shell_quote(word); }

std::vector<std::string> environment_with(const std::vector<EnvOverride>& overrides) {
    SpawnOptions o;
    for (const auto& ov : overrides) {
        if (!ov.name.empty() && ov.name.find('=') == std::string::npos && ov.name.find('\0') == std::string::npos)
            o.env.push_back(ov);
    }
    auto env = build_env(o);
    return env ? std::move(*env) : std::vector<std::string>{};
}

}  // namespace brenwick::platform
