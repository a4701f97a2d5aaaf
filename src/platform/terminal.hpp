#pragma once
// The terminal: console-or-pipe checks, the window size, raw input mode and
// handing the terminal's foreground to a child process group.
//
// Thread-safety: the checks and size queries hold no state. Raw mode is
// process-wide: `enter_raw_mode` is serialised by a mutex, while
// `leave_raw_mode` and `in_raw_mode` only touch an atomic flag and the saved
// mode, so clean-up and crash paths may call them from any thread or a
// signal handler without taking a lock.
#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "util/error.hpp"

namespace brenwick::platform {

bool stdin_is_tty();
bool stdout_is_tty();
bool stderr_is_tty();

struct WindowSize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
};

// The size of the controlling terminal (/dev/tty), else of standard output;
// no value when neither is a terminal that knows its size.
std::optional<WindowSize> window_size();
std::optional<WindowSize> window_size_of(int fd);

struct RawModeOptions {
    // Keep output post-processing ("\n" still becomes "\r\n").
    bool keep_output_processing = false;
};

// Puts the terminal on `fd` in raw mode (no echo, no line editing, no
// signal keys, bytes one at a time) and remembers the mode it had. Entering
// again while raw changes nothing.
Status enter_raw_mode(int fd, RawModeOptions options = {});
// Restores the remembered mode; nothing to do when not raw. Safe to call from
// clean-up and crash paths.
void leave_raw_mode();
bool in_raw_mode();

// A descriptor of the controlling terminal among stdin, stdout, stderr; -1
// when none of them is a terminal.
int terminal_fd();
// Gives the terminal's foreground to process group `pgrp` (a child that
// shares the terminal), and takes it back for our own group.
Status set_terminal_foreground(int tty_fd, pid_t pgrp);
Status reclaim_terminal_foreground(int tty_fd);

}  // namespace brenwick::platform

namespace brenwick::platform {

// Window-size changes as something poll can wait on: the first call installs
// a SIGWINCH handler that only writes one byte to a non-blocking self-pipe.
// Thread-safety: any thread; the pipe is process-wide and lives for the
// process.
int resize_notify_fd();
// Empties the pipe; true when at least one change arrived since the last call.
bool drain_resize_notifications();

}  // namespace brenwick::platform
