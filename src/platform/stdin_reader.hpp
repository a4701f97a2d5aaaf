#pragma once
// Reading all of standard input when it is a pipe or a file. The read waits
// in short polls so a caller can tell the user that nothing has arrived yet
// (an inherited pipe nobody writes to would otherwise hang silently) and so
// Ctrl+C ends the wait.
//
// Blocking, on the calling thread; nothing is shared.
#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>

#include "util/error.hpp"

namespace brenwick::platform {

struct StdinReadOptions {
    // `on_quiet` runs once when nothing at all has arrived after this long.
    std::chrono::milliseconds quiet_after{2000};
    std::function<void()> on_quiet;
    // The most bytes kept; more is an InvalidData error.
    std::size_t max_bytes = 64u << 20;
    std::stop_token stop;
};

// Everything up to end-of-file; Cancelled when `stop` fires first.
Result<std::string> read_all_stdin(const StdinReadOptions& options);
// The same on any readable descriptor (tests use a pipe).
Result<std::string> read_all_fd(int fd, const StdinReadOptions& options);

}  // namespace brenwick::platform
