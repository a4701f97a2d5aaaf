#include "selkra/vm_process.hpp"

#include <csignal>
#include <thread>

#include <fmt/format.h>

namespace brenwick::selkra {
namespace {

struct PipeRead {
    std::string bytes;
    bool eof = false;
    bool cancelled = false;
};

// Reads one pipe until end of stream, the deadline or cancellation. A read
// error ends the reading quietly with what was read so far.
PipeRead read_pipe_to_end(UniqueFd fd, const platform::WaitOptions& options) {
    PipeRead r;
    if (!fd) {
        r.eof = true;
        return r;
    }
    constexpr std::size_t kChunk = 64 * 1024;
    for (;;) {
        auto got = platform::read_some(fd.get(), r.bytes, kChunk, options);
        if (!got) {
            r.eof = true;  // nothing more will come from a broken pipe
            return r;
        }
        if (got->eof) {
            r.eof = true;
            return r;
        }
        if (got->cancelled) {
            r.cancelled = true;
            return r;
        }
        if (got->timed_out) return r;
    }
}

platform::Deadline deadline_in_seconds(std::uint64_t seconds) {
    // Far enough to be "never" without overflowing the clock.
    constexpr std::uint64_t kMaxSeconds = 100ull * 365 * 24 * 3600;
    return platform::Clock::now() + std::chrono::seconds(std::min(seconds, kMaxSeconds));
}

}  // namespace

Result<VmProcessOutput> wait_vm_process(platform::Child child, std::uint64_t limit_seconds, std::string_view label,
                                        std::stop_token stop) {
    const platform::WaitOptions options{deadline_in_seconds(limit_seconds), stop};
    auto timed_out = [&] {
        return fail(ErrorKind::Io,
                    fmt::format("{} timed out after {}s and was killed by OS watchdog", label, limit_seconds));
    };
    auto cancelled = [&] { return fail(ErrorKind::Cancelled, fmt::format("{} was interrupted", label)); };

    PipeRead out, err;
    {
        std::jthread out_reader([&out, fd = std::move(child.stdout_pipe()), &options]() mutable {
            out = read_pipe_to_end(std::move(fd), options);
        });
        std::jthread err_reader([&err, fd = std::move(child.stderr_pipe()), &options]() mutable {
            err = read_pipe_to_end(std::move(fd), options);
        });
    }

    if (out.cancelled || err.cancelled) {
        child.kill_tree();
        return cancelled();
    }
    if (!out.eof || !err.eof) {
        // Someone still held a pipe at the deadline. The child is not reaped
        // yet, so its group can still be found and killed as one; its status
        // then tells whether it had ended by itself in time.
        const platform::ExitStatus st = child.kill_tree();
        if (st.signal == SIGKILL || st.code < 0) return timed_out();
        return VmProcessOutput{std::move(out.bytes), std::move(err.bytes), static_cast<std::int32_t>(st.exit_code())};
    }
    const platform::WaitResult waited = child.wait(options);
    if (waited.outcome == platform::WaitResult::Outcome::Cancelled) {
        child.kill_tree();
        return cancelled();
    }
    if (waited.outcome == platform::WaitResult::Outcome::TimedOut) {
        child.kill_tree();
        return timed_out();
    }
    return VmProcessOutput{std::move(out.bytes), std::move(err.bytes),
                           static_cast<std::int32_t>(waited.status.exit_code())};
}

}  // namespace brenwick::selkra
