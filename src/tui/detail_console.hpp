#pragma once
// Private: the few console facts and switches this module needs from the
// POSIX layer, in one place.
#include <cstddef>
#include <optional>

#include "util/error.hpp"

namespace brenwick::tui::detail {

bool stdout_is_terminal();
bool stderr_is_terminal();

struct ConsoleSize {
    size_t columns = 0;
    size_t rows = 0;
};
// The console window size, when the query works.
std::optional<ConsoleSize> console_size();
std::optional<size_t> console_columns();

Status enter_raw_mode();
void leave_raw_mode();

// Runs `hook` on the process's exit and fatal-signal clean-up path.
void add_exit_cleanup(void (*hook)());

}  // namespace brenwick::tui::detail
