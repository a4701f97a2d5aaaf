#include "main/exit.hpp"

#include "platform/process_registry.hpp"
#include "platform/signals.hpp"
#include "tui/plain_output.hpp"
#include "tui/spinner.hpp"
#include "tui/term.hpp"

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

void run_exit_cleanup() {
    restore_console();
    kill_children();
}

void exit_after_cleanup(int code) { platform::exit_process(code); }

}  // namespace brenwick
