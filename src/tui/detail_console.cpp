/*
 * Forwards the module's terminal queries and raw-mode switches to the platform layer, converting
 * window sizes to the module's own type.
 */
#include "tui/detail_console.hpp"

#include <unistd.h>

#include "platform/signals.hpp"
#include "platform/terminal.hpp"

namespace brenwick::tui::detail {

bool stdout_is_terminal() { return platform::stdout_is_tty(); }
bool stderr_is_terminal() { return platform::stderr_is_tty(); }

std::optional<ConsoleSize> console_size() {
    const auto size = platform::window_size();
    if (!size) return std::nullopt;
    return ConsoleSize{size->cols, size->rows};
}

std::optional<size_t> console_columns() {
    const auto size = platform::window_size();
    if (!size) return std::nullopt;
    return size->cols;
}

Status enter_raw_mode() {
    // Raw input belongs to the terminal we read keys from.
    const int fd = platform::stdin_is_tty() ? STDIN_FILENO : platform::terminal_fd();
    if (fd < 0) return fail("No terminal to read keys from");
    return platform::enter_raw_mode(fd);
}

void leave_raw_mode() { platform::leave_raw_mode(); }

// Registers the hook for the clean-up stage named Terminal.
void add_exit_cleanup(void (*hook)()) { platform::add_exit_cleanup(hook, platform::CleanupStage::Terminal); }

}  // namespace brenwick::tui::detail
