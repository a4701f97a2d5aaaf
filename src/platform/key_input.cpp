#include "platform/key_input.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>

#include "util/unique_fd.hpp"

namespace brenwick::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left for poll: -1 waits without limit.
int poll_budget(std::optional<Clock::time_point> deadline) {
    if (!deadline) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
}

}  // namespace

KeyRead read_keys(int fd, std::optional<std::chrono::milliseconds> timeout, std::size_t max_bytes,
                  std::stop_token stop) {
    KeyRead out;
    if (stop.stop_requested()) {
        out.kind = KeyRead::Kind::Cancelled;
        return out;
    }
    // The eventfd turns a stop request into something poll can see.
    UniqueFd wake;
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    if (stop.stop_possible()) {
        wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (wake) {
            const int wfd = wake.get();
            on_stop.emplace(stop, std::function<void()>([wfd] {
                                std::uint64_t one = 1;
                                [[maybe_unused]] auto n = ::write(wfd, &one, sizeof one);
                            }));
        }
    }
    const std::optional<Clock::time_point> deadline =
        timeout ? std::optional<Clock::time_point>(Clock::now() + *timeout) : std::nullopt;
    while (true) {
        if (stop.stop_requested()) {
            out.kind = KeyRead::Kind::Cancelled;
            return out;
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake ? wake.get() : -1, POLLIN, 0}};
        const int ready = ::poll(fds, 2, poll_budget(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            out.kind = KeyRead::Kind::WaitFailed;
            out.error = errno;
            return out;
        }
        if (fds[1].revents & POLLIN) {
            out.kind = KeyRead::Kind::Cancelled;
            return out;
        }
        if (ready == 0) {
            out.kind = KeyRead::Kind::TimedOut;
            return out;
        }
        if (fds[0].revents & POLLNVAL) {
            out.kind = KeyRead::Kind::WaitFailed;
            out.error = EBADF;
            return out;
        }
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        out.bytes.resize(max_bytes > 0 ? max_bytes : 1);
        const ssize_t n = ::read(fd, out.bytes.data(), out.bytes.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            out.kind = KeyRead::Kind::ReadFailed;
            out.error = errno;
            out.bytes.clear();
            return out;
        }
        if (n == 0) {
            out.kind = KeyRead::Kind::Closed;
            out.bytes.clear();
            return out;
        }
        out.bytes.resize(static_cast<std::size_t>(n));
        out.kind = KeyRead::Kind::Bytes;
        return out;
    }
}

}  // namespace brenwick::platform
