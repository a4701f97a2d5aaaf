#pragma once
// Child processes without a shell in between: an argv vector started with
// posix_spawn, close-on-exec pipes, and a pidfd for every child so that waits
// and kills always reach the process that was started, never a later owner of
// the same pid. Every blocking call takes a deadline and a stop token.
//
// A shell runs only when the caller asks for one explicitly (`shell_argv`).
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/unique_fd.hpp"
#include "util/error.hpp"

namespace brenwick::platform {

using Clock = std::chrono::steady_clock;
// No value means "no deadline".
using Deadline = std::optional<Clock::time_point>;
Deadline deadline_after(std::chrono::milliseconds timeout);

// What ends a blocking wait early: the deadline passing or the token stopping.
struct WaitOptions {
    Deadline deadline;
    std::stop_token stop;
    // How long a read first checks for data without sleeping. A thread that
    // sleeps in poll() pays the scheduler's (on a virtual machine, the
    // hypervisor's) wake-up latency when the data comes, often tens of
    // microseconds; a reply expected within microseconds is met sooner by
    // looking, at the price of at most this much CPU. Zero sleeps at once.
    std::chrono::microseconds spin{0};
};

// How one standard stream of the child is connected.
class Stdio {
public:
    enum class Kind { Inherit, Null, Pipe, Fd };
    static Stdio inherit() { return Stdio(Kind::Inherit, -1); }
    static Stdio null() { return Stdio(Kind::Null, -1); }
    static Stdio pipe() { return Stdio(Kind::Pipe, -1); }
    // The child gets a duplicate of `fd`; the caller keeps (and closes) its own.
    static Stdio fd(int fd) { return Stdio(Kind::Fd, fd); }

    Kind kind() const { return kind_; }
    int raw_fd() const { return fd_; }

private:
    Stdio(Kind k, int fd) : kind_(k), fd_(fd) {}
    Kind kind_;
    int fd_;
};

enum class ProcessGroup {
    Inherit,     // stays in our process group (receives the terminal's Ctrl+C)
    NewGroup,    // leads a group of its own: the whole group can be killed at once
    NewSession,  // a new session without a controlling terminal
};

// One environment change: a value sets the variable, no value removes it.
struct EnvOverride {
    std::string name;
    std::optional<std::string> value;
};

struct SpawnOptions {
    // argv[0] is the program: a path when it holds a '/', otherwise looked up
    // in PATH (the child's PATH when the overrides set one). Empty and relative
    // PATH entries are skipped, so nothing runs from the current folder by accident.
    std::vector<std::string> argv;
    std::optional<std::filesystem::path> cwd;
    bool clear_env = false;          // start from an empty environment
    std::vector<EnvOverride> env;    // applied in order over the inherited one
    // Standard input defaults to the null device: a child in a group of its
    // own that read the terminal would be stopped by the kernel.
    Stdio std_in = Stdio::null();
    Stdio std_out = Stdio::inherit();
    Stdio std_err = Stdio::inherit();
    ProcessGroup group = ProcessGroup::NewGroup;
    // With NewGroup: the child's group takes this terminal's foreground before
    // the program starts (shell lines that share the terminal). Give it back
    // afterwards with `reclaim_terminal_foreground` (terminal.hpp).
    int foreground_tty = -1;
    // When the Child is dropped before it was reaped: kill its whole tree and
    // reap it (true), or let it run on and reap it in the background (false).
    bool kill_on_drop = true;
    // Start the program in a read-only view of the file systems: a mount
    // namespace of its own (inside a user namespace of its own that maps
    // the caller's user and group onto themselves, unless the caller is
    // root) in which every mount is read-only, recursively, so the kernel
    // refuses every write the program and its children try, scratch files
    // in /tmp included. The program is the first process of a process
    // namespace of its own, with a fresh read-only /proc that shows only
    // its own tree: no /proc path (`/proc/1/root`, another process's `cwd`
    // or `fd`) leads to a file outside the view, and when the program ends
    // the kernel ends every process it started, a daemon that left its
    // group included. Being the first of its namespace, it receives from
    // outside only the signals it handles, and SIGKILL and SIGSTOP: end it
    // with `Child::kill_tree`, not SIGTERM. As root it keeps only the
    // capabilities of an ordinary root in a container (none to mount,
    // trace, load modules, set the clock or reboot), so it cannot lift the
    // view. Spawning fails, naming the step, where the kernel offers no such
    // namespace; `read_only_view_available` tells beforehand.
    bool read_only_view = false;
    // With `read_only_view`: folders that stay writable through a throwaway
    // layer, and a private /tmp. Each listed folder is overlaid, inside the
    // view, with a layer in memory: the program reads the folder as it is,
    // its writes land in the layer, and the kernel drops the layers with
    // the view when its last process ends, so nothing it wrote is left on
    // disk. /tmp becomes an empty folder in memory of the same lifetime
    // (a listed folder below /tmp is kept at its place in it), unless /tmp
    // itself is listed: then it is a layer over the real /tmp like any
    // other, read as it is and written to the layer. The root
    // folder and names that are not folders are left read-only. Spawning
    // fails, naming the step, where the kernel mounts no such layer over
    // these folders (as a user who is not root, over a folder with a mount
    // point below it); `scratch_layers_problem` tells beforehand.
    std::vector<std::filesystem::path> scratch_layers;
    // With `read_only_view`: the program reaches no other process. It gets
    // a network namespace of its own (only its loopback, up: no listener
    // of the host, no abstract socket), System V IPC of its own, an empty
    // read-only /run and a private /tmp as above (so no socket, FIFO or
    // shared memory of another process's there); the working folder and
    // `kept_folders` that lie below /tmp keep their places in it as they
    // are (read-only, unless a layer covers them). Its /dev holds only
    // null, zero, full, random, urandom and tty (no disk to write as
    // root), its own pseudo-terminals and its own shared memory.
    bool isolate_peers = false;
    std::vector<std::filesystem::path> kept_folders;
};

// How a child ended.
struct ExitStatus {
    int code = 0;    // the exit code when it exited normally; -1 when unknown
    int signal = 0;  // the signal that killed it, 0 when it exited normally
    bool core_dumped = false;

    // What a caller reads as "the exit code": 128 + signal for a killed child
    // (SIGKILL -> 137, SIGSEGV -> 139, SIGABRT -> 134).
    int exit_code() const { return signal != 0 ? 128 + signal : code; }
    bool success() const { return signal == 0 && code == 0; }
};

// A shared handle on one process: its pid plus a pidfd and its start time,
// which pin its identity. Copies share the descriptor. A handle whose process
// could not be opened keeps the pid but is not `valid()` and signals nothing.
class ProcessRef {
public:
    ProcessRef() = default;
    // Opens a pidfd on a live (or not yet reaped) process. Pids 0 and 1 are
    // never opened.
    static ProcessRef open(pid_t pid);
    // Remembers a pid without any handle: such a ref signals nothing.
    static ProcessRef pid_only(pid_t pid);

    pid_t pid() const { return pid_; }
    bool valid() const { return fd_ && fd_->valid(); }
    int pidfd() const { return valid() ? fd_->get() : -1; }
    unsigned long long start_time() const { return start_time_; }
    // Same pid and same start time: the very same process, not a pid reuse.
    bool same_process(const ProcessRef& other) const;
    // Sends `sig` through the pidfd; false when invalid or already reaped.
    bool signal(int sig) const;
    // True until the process has been reaped (a zombie still counts).
    bool alive() const;

private:
    pid_t pid_ = 0;
    std::shared_ptr<UniqueFd> fd_;
    unsigned long long start_time_ = 0;
};

// This process (pid and start time), for records that must tell later
// whether their owner is still running.
ProcessRef current_process();

struct WaitResult {
    enum class Outcome { Exited, TimedOut, Cancelled };
    Outcome outcome = Outcome::Exited;
    ExitStatus status;  // meaningful when outcome == Exited
    bool exited() const { return outcome == Outcome::Exited; }
};

// A started child. Move-only. Dropping it unreaped kills its tree and reaps it
// (or, with kill_on_drop off, leaves it running and reaps it in the background),
// so no zombie and no stray pid is left behind.
class Child {
public:
    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return process_.pid(); }
    const ProcessRef& process() const { return process_; }
    bool valid() const { return process_.valid(); }

    // Our ends of the pipes; invalid when that stream is not a pipe. Close or
    // move them out freely (closing stdin sends the child end-of-file).
    UniqueFd& stdin_pipe() { return stdin_; }
    UniqueFd& stdout_pipe() { return stdout_; }
    UniqueFd& stderr_pipe() { return stderr_; }

    // Reaps the child if it has ended, without blocking.
    std::optional<ExitStatus> try_wait();
    // Blocks until the child ends, the deadline passes or the token stops.
    // Timing out or being cancelled leaves the child running.
    WaitResult wait(const WaitOptions& options = {});
    // The status once reaped.
    std::optional<ExitStatus> status() const { return status_; }

    bool signal(int sig) const { return process_.signal(sig); }
    // Kills the child's whole tree (see process_tree.hpp) and reaps the child.
    ExitStatus kill_tree();
    void set_kill_on_drop(bool on) { kill_on_drop_ = on; }

private:
    friend Result<Child> spawn(const SpawnOptions& options);
    void dispose();
    std::optional<ExitStatus> reap(bool block);

    ProcessRef process_;
    UniqueFd stdin_, stdout_, stderr_;
    std::optional<ExitStatus> status_;
    bool kill_on_drop_ = true;
};

// The environment a child started with `overrides` (and an inherited
// environment) receives, as NAME=value entries; overrides with an invalid
// name are left out, as spawning would refuse them.
std::vector<std::string> environment_with(const std::vector<EnvOverride>& overrides);

// Starts a child. Errors name the program and the OS reason
// ("Failed to start git: No such file or directory (os error 2)").
Result<Child> spawn(const SpawnOptions& options);

// Whether a child can be started with `read_only_view` (and
// `isolate_peers`, as a dry run starts its lines) here: tried once per
// process (a few milliseconds) and the answer kept. The problem is the
// spawn's own error, naming the step; none when it can. Thread-safe.
bool read_only_view_available();
std::optional<std::string> read_only_view_problem();
// Whether a child can be started with `scratch_layers` as well, and why
// not (none when it can): tried once per process on a folder of its own (a
// write inside must not reach it) and the answer kept. Thread-safe.
bool scratch_view_available();
std::optional<std::string> scratch_view_problem();
// Why a child cannot be started over throwaway layers on exactly these
// folders (the spawn's own error, naming the step); none when it can.
// Tried once per list of folders in a process (a few milliseconds) and
// the answer kept; a folder the overlay cannot take as its lower layer
// (as a user who is not root, one with a mount point below it: a
// bind-mounted ~/.cache, sshfs or NFS under the home) answers here, while
// `scratch_view_available` may hold. Thread-safe.
std::optional<std::string> scratch_layers_problem(const std::vector<std::filesystem::path>& folders);

// Looks a program up the way `spawn` does. `path_env` stands in for $PATH.
std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  const std::optional<std::string>& path_env = std::nullopt);

// ---- Reading and writing with deadlines -----------------------------------

struct IoResult {
    std::size_t bytes = 0;
    bool eof = false;        // read: the writer closed; write: the reader closed
    bool timed_out = false;
    bool cancelled = false;
};

// Appends at most `max` bytes that are available from `fd` to `out`, waiting
// until some arrive, end-of-file, the deadline or cancellation.
Result<IoResult> read_some(int fd, std::string& out, std::size_t max, const WaitOptions& options = {});
// Writes all of `data` unless the deadline passes, the token stops or the
// reader goes away (eof). Never raises SIGPIPE. A non-blocking descriptor
// with a deadline is written to at once and waited on only when full.
Result<IoResult> write_all(int fd, std::string_view data, const WaitOptions& options = {});
// Sets O_NONBLOCK on a descriptor this process owns (a pipe end from
// `spawn`, say), so that write_all with a deadline need not poll first.
void set_nonblocking(int fd);

using OutputSink = std::function<void(std::string_view)>;

struct PumpOptions {
    Deadline deadline;
    std::stop_token stop;
    // Written to the child's stdin pipe, which is then closed. Without input a
    // stdin pipe is closed at once.
    std::optional<std::string> input;
    OutputSink on_stdout;  // receives the stdout pipe's bytes as they come
    OutputSink on_stderr;
    // After the child ended, output of its leftover descendants that still
    // hold the pipes is taken for this long after the last byte, then dropped.
    std::chrono::milliseconds linger{100};
};

struct PumpResult {
    ExitStatus status;
    bool timed_out = false;
    bool cancelled = false;
};

// Feeds input, reads both output pipes together (no pipe can fill up and
// stall the child) and waits for the child. On the deadline or cancellation
// the child's whole tree is killed and reaped; the result says which one won.
PumpResult pump(Child& child, PumpOptions options);

struct CaptureOptions {
    Deadline deadline;
    std::stop_token stop;
    std::optional<std::string> input;  // stdin becomes a pipe carrying this
    // Bytes kept per stream; the rest is read and dropped (`truncated`).
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
};

struct CaptureResult {
    int exit_code = 0;  // status.exit_code()
    ExitStatus status;
    std::string stdout_text;
    std::string stderr_text;
    bool timed_out = false;
    bool cancelled = false;
    bool truncated = false;
};

// Runs argv to completion with stdout and stderr captured through pipes.
// Fails only when the child cannot be started.
Result<CaptureResult> run_capture(SpawnOptions options, const CaptureOptions& capture = {});

// ---- Shell lines -----------------------------------------------------------

// {"/bin/bash", "-c", line}, or /bin/sh when bash is missing.
std::vector<std::string> shell_argv(const std::string& line);
// Command lines are already POSIX here: returned unchanged.
std::string translate_posix_command(std::string_view line);
// One shell word that the shell reads back as exactly `word` (single quotes).
std::string shell_quote(std::string_view word);

}  // namespace brenwick::platform
