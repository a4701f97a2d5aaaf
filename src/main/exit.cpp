#include "main/exit.hpp"

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/process_registry.hpp"
#include "platform/signals.hpp"
#include "tui/plain_output.hpp"
#include "tui/spinner.hpp"
#include "tui/output_lock.hpp"
#include "tui/term.hpp"
#include "util/terminal_text.hpp"

namespace brenwick {
namespace {

// Console first (so a crash report lands on a sane terminal), then children.
void restore_console() {
    if (tui::plain_output()) return;
    tui::restore_terminal();
    tui::stop_all_spinners();
}

void kill_children() {
    auto& registry = platform::ProcessRegistry::instance();
    registry.kill_all_tracked_processes();
    // Only matters when a child was registered in between.
    registry.kill_registered_children();
}

}  // namespace

void install_cleanup_hooks() {
    platform::install_process_signal_handling();
    platform::add_exit_cleanup(restore_console, platform::CleanupStage::Terminal);
    platform::add_exit_cleanup(kill_children, platform::CleanupStage::Processes);
}

// The hooks put in place at start-up do the work, so a crash, a fatal signal
// and an orderly exit all run the same steps in the same order, once.
void run_exit_cleanup() { platform::run_exit_cleanup_hooks(); }

void print_error_report(const Error& error) {
    std::string line = "Error: " + text::terminal_safe(error.report()) + "\n";
    // Whatever the run printed comes first, also when both streams share a file.
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

int finish_standard_output(int code) {
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    if (flushed && !std::ferror(stdout)) return code;
    const int err = errno != 0 ? errno : tui::first_stdout_failure();
    // The reader left: nothing more to say to it, and nothing went wrong here.
    if (err == EPIPE) return code;
    // A failure from an earlier write can leave errno unset by the flush.
    print_error_report(err != 0 ? os_error("Failed to write to standard output", err)
                                : Error(ErrorKind::Io, "Failed to write to standard output"));
    return code == kExitOk ? kExitFailure : code;
}

void exit_after_cleanup(int code) {
    // The terminal restore may still write to standard output, so the
    // clean-up runs before the final flush is checked.
    run_exit_cleanup();
    platform::exit_process(finish_standard_output(code));
}

}  // namespace brenwick
