#pragma once
// How the process ends. Every way out restores the terminal (unless plain
// output is in force) and kills the children the program started.
#include <utility>

#include "platform/signals.hpp"
#include "util/error.hpp"

namespace brenwick {

// Exit statuses the routes use.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;

// Console restore (unless plain output), then every tracked child killed,
// through the hooks `install_cleanup_hooks` put in place. Never fails; runs
// once however often and from whichever threads it is called.
void run_exit_cleanup();

// Installs the clean-up for crashes, fatal signals and uncaught exceptions,
// and ignores SIGPIPE. Called once, first thing at start-up.
void install_cleanup_hooks();

// Runs the clean-up, makes sure standard output reached its target, and ends
// the process at once. A write to standard output that failed (a full disk,
// `> /dev/full`) is reported as "Error: …" and turns a status of 0 into 1; a
// reader that went away (a closed pipe) ends the run quietly with `code`.
[[noreturn]] void exit_after_cleanup(int code);

// The status to end with once standard output has been flushed: `code`, or 1
// when the flush or an earlier write failed for any reason but a closed pipe
// (reported on standard error first).
int finish_standard_output(int code);

// Prints "Error: " and the error's report on standard error. The report may
// echo outside input, so it is neutralised for the terminal.
void print_error_report(const Error& error);

// Runs a one-shot operation raced against Ctrl+C. When the interrupt wins,
// the operation's result is dropped, the clean-up runs and the process ends
// with status 130, printing nothing.
template <typename Fn>
auto run_one_shot_raced(Fn&& fn) {
    auto outcome = platform::race_ctrl_c(std::forward<Fn>(fn));
    if (!outcome) exit_after_cleanup(kExitInterrupted);
    return std::move(*outcome);
}

}  // namespace brenwick
