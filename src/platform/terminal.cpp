#include "platform/terminal.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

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
    UniqueFd tty(::open("/dev/tty", O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (tty) {
        if (auto size = window_size_of(tty.get())) return size;
    }
    return window_size_of(STDOUT_FILENO);
}

Status enter_raw_mode(int fd, RawModeOptions options) {
    std::lock_guard lock(g_saved.mutex);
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
    g_saved.fd = fd;
    g_saved.original = original;
    g_saved.active.store(true);
    return {};
}

void leave_raw_mode() {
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
    int err = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) return fail(os_error("Failed to hand over the terminal", err));
    return {};
}

Status reclaim_terminal_foreground(int tty_fd) { return set_terminal_foreground(tty_fd, ::getpgrp()); }

}  // namespace brenwick::platform
