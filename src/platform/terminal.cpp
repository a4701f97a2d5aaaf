/*
 * Switches a terminal between its normal and raw mode, answers size and tty queries, moves the
 * foreground between process groups and turns SIGWINCH into pipe bytes. Raw mode goes through one
 * process-wide record: entering saves the old settings there and registers the restore as an exit
 * clean-up, leaving puts them back. Resize notices travel from the signal handler through a
 * self-pipe to whoever polls it, until the drain call empties it.
 */
#include "platform/terminal.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/signals.hpp"

#include "util/unique_fd.hpp"

namespace brenwick::platform {
namespace {

// The mode before raw mode: plain static storage, readable from a signal
// handler without taking a lock.
struct SavedMode {
    std::mutex mutex;  // serialises enter/leave among ordinary threads
    std::atomic<bool> active{false};
    int fd = -1;
    termios original{};
};

SavedMode g_saved;

}  // namespace

bool stdin_is_tty() { return ::isatty(STDIN_FILENO) == 1; }
bool stdout_is_tty() { return ::isatty(STDOUT_FILENO) == 1; }
bool stderr_is_tty() { return ::isatty(STDERR_FILENO) == 1; }

std::optional<WindowSize> window_size_of(int fd) {
    winsize ws{};
    if (fd < 0 || ::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
    return WindowSize{ws.ws_col, ws.ws_row};
}

std::optional<WindowSize> window_size() {
    // Tried first, so the size is found even with standard output redirected.
    UniqueFd tty(::open("/dev/tty", O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (tty) {
        if (auto size = window_size_of(tty.get())) return size;
    }
    return window_size_of(STDOUT_FILENO);
}

Status enter_raw_mode(int fd, RawModeOptions options) {
    std::lock_guard lock(g_saved.mutex);
    // A second entry must stop here: tcgetattr would now return the raw mode, and saving that
    // would lose the original.
    if (g_saved.active.load()) return {};
    termios original{};
    if (::tcgetattr(fd, &original) != 0) return fail(os_error("Failed to read the terminal mode", errno));
    termios raw = original;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    if (!options.keep_output_processing) raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // Typed-ahead input is kept: TCSANOW, not TCSAFLUSH.
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) return fail(os_error("Failed to set raw terminal mode", errno));
    // Descriptor and mode are stored before the flag, since leave_raw_mode reads both without the
    // mutex as soon as it sees the flag set.
    g_saved.fd = fd;
    g_saved.original = original;
    g_saved.active.store(true);
    // Whatever ends the process (exit, SIGTERM, a crash) gives the mode back,
    // wherever standard output points.
    static std::once_flag cleanup_once;
    std::call_once(cleanup_once, [] { add_exit_cleanup(&leave_raw_mode, CleanupStage::Terminal); });
    return {};
}

void leave_raw_mode() {
    // The exchange lets just one of several callers restore, so the exit clean-up does nothing
    // after a normal leave.
    if (g_saved.active.exchange(false)) ::tcsetattr(g_saved.fd, TCSANOW, &g_saved.original);
}

bool in_raw_mode() { return g_saved.active.load(); }

int terminal_fd() {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        if (::isatty(fd) == 1) return fd;
    return -1;
}

Status set_terminal_foreground(int tty_fd, pid_t pgrp) {
    // From a background group tcsetpgrp() raises SIGTTOU unless it is blocked.
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, &old);
    int rc = ::tcsetpgrp(tty_fd, pgrp);
    // Kept before the mask is restored, so the error reported is the one from tcsetpgrp.
    int err = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) return fail(os_error("Failed to hand over the terminal", err));
    return {};
}

Status reclaim_terminal_foreground(int tty_fd) { return set_terminal_foreground(tty_fd, ::getpgrp()); }

namespace {

std::atomic<int> g_resize_write{-1};
int g_resize_read = -1;

void on_sigwinch(int) {
    // The handler can interrupt code between a failed call and its errno check, so errno is put
    // back at the end.
    const int saved = errno;
    const int fd = g_resize_write.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const char one = 1;
        [[maybe_unused]] auto n = ::write(fd, &one, 1);
    }
    errno = saved;
}

}  // namespace

int resize_notify_fd() {
    static std::once_flag once;
    std::call_once(once, [] {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return;
        // Both ends are in place before the handler is installed; if pipe2 fails, the read end
        // stays -1 and no handler is set.
        g_resize_read = fds[0];
        g_resize_write.store(fds[1]);
        struct sigaction sa{};
        sa.sa_handler = &on_sigwinch;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGWINCH, &sa, nullptr);
    });
    return g_resize_read;
}

bool drain_resize_notifications() {
    const int fd = resize_notify_fd();
    if (fd < 0) return false;
    bool any = false;
    char buf[64];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            any = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // On this non-blocking pipe an empty read fails with EAGAIN, which ends the loop. Several
        // resizes thus fold into one true.
        return any;
    }
}

}  // namespace brenwick::platform
