#pragma once
// How the process ends. Every way out restores the terminal (unless plain
// output is in force) and kills the children the program started.

namespace brenwick {

// Exit statuses the routes use.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;

// Console restore (unless plain output), then every tracked child killed.
// Never fails; safe to call more than once and from any thread.
void run_exit_cleanup();

// Installs the clean-up for crashes, fatal signals and uncaught exceptions,
// and ignores SIGPIPE. Called once, first thing at start-up.
void install_cleanup_hooks();

// Runs the clean-up and ends the process with `code` at once.
[[noreturn]] void exit_after_cleanup(int code);

}  // namespace brenwick

#include <utility>

#include "platform/signals.hpp"

namespace brenwick {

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
