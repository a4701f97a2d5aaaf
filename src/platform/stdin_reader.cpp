/*
 * Collects a descriptor's bytes into one string by alternating a 100 ms poll with a read until
 * end-of-file, checking the stop token on every pass so that a cancel is noticed even while no
 * data comes.
 */
#include "platform/stdin_reader.hpp"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace brenwick::platform {

Result<std::string> read_all_fd(int fd, const StdinReadOptions& options) {
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    bool hinted = false;
    std::string out;
    char buf[65536];
    while (true) {
        if (options.stop.stop_requested()) return fail(ErrorKind::Cancelled, "Reading standard input was cancelled");
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, 100);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error("Failed to read standard input", errno));
        }
        if (ready == 0) {
            // Once a single byte has arrived the hint can no longer fire, however long later gaps
            // are.
            if (!hinted && out.empty() && options.on_quiet && Clock::now() - started >= options.quiet_after) {
                hinted = true;
                options.on_quiet();
            }
            continue;
        }
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(os_error("Failed to read standard input", errno));
        }
        if (n == 0) return out;
        // Checked before the append, so `out` never grows past max_bytes: with a limit of 10, 6
        // bytes then 4 are kept, 6 then 5 fail.
        if (out.size() + static_cast<size_t>(n) > options.max_bytes)
            return fail(ErrorKind::InvalidData, "Standard input is larger than the piped-text limit");
        out.append(buf, static_cast<size_t>(n));
    }
}

Result<std::string> read_all_stdin(const StdinReadOptions& options) { return read_all_fd(STDIN_FILENO, options); }

}  // namespace brenwick::platform
