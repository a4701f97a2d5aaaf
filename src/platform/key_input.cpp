/*
 * Waits with poll for bytes on a descriptor, next to a second descriptor that can wake the wait
 * for another reason. read_keys returns the raw bytes and makes its own eventfd for a stop token
 * that can stop; TerminalInput::next feeds what it reads to its decoder and returns one event per
 * call, so undecoded or queued input carries over to later calls. Both fix an absolute deadline on
 * entry, so retries after a signal do not lengthen the wait.
 */
#include "platform/key_input.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>

#include "platform/terminal.hpp"
#include "util/unique_fd.hpp"

namespace brenwick::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left for poll: -1 waits without limit.
int poll_budget(std::optional<Clock::time_point> deadline) {
    if (!deadline) return -1;
    // The cast rounds down: with 0.9 ms left the budget is 0, and poll only checks what is ready.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
}

InputEvent as_input(TermEvent&& ev) {
    InputEvent out;
    out.kind = ev.kind == TermEvent::Kind::Paste ? InputEvent::Kind::Paste : InputEvent::Kind::Key;
    out.key = ev.key;
    out.paste = std::move(ev.paste);
    return out;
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
    // Declared after `wake` so that it is destroyed first: the callback is unregistered before its
    // descriptor closes.
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    if (stop.stop_possible()) {
        wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (wake) {
            const int wfd = wake.get();
            // If the stop came after the check above, emplace runs the callback at once and the
            // first poll finds the eventfd readable.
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
        // poll skips a negative descriptor and leaves its revents at 0, so -1 switches the second
        // slot off.
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake ? wake.get() : -1, POLLIN, 0}};
        const int ready = ::poll(fds, 2, poll_budget(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            out.kind = KeyRead::Kind::WaitFailed;
            out.error = errno;
            return out;
        }
        // Checked before the input, so bytes that arrived together with the stop stay unread for a
        // later call.
        if (fds[1].revents & POLLIN) {
            out.kind = KeyRead::Kind::Cancelled;
            return out;
        }
        if (ready == 0) {
            out.kind = KeyRead::Kind::TimedOut;
            return out;
        }
        // poll reports a closed descriptor as an event, not as a failure, so errno says nothing
        // and EBADF is set by hand.
        if (fds[0].revents & POLLNVAL) {
            out.kind = KeyRead::Kind::WaitFailed;
            out.error = EBADF;
            return out;
        }
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        // At least one byte is asked for, since a read of size 0 returns 0 and would pass for the
        // end of input.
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

TerminalInput::TerminalInput(int fd, bool watch_resize) : fd_(fd), watch_resize_(watch_resize) {
    if (watch_resize_) resize_notify_fd();
}

InputEvent TerminalInput::next(std::optional<std::chrono::milliseconds> timeout) {
    const std::optional<Clock::time_point> deadline =
        timeout ? std::optional<Clock::time_point>(Clock::now() + *timeout) : std::nullopt;
    while (true) {
        TermEvent ev;
        // Events already decoded go out before any wait, even with a time-out of 0.
        if (decoder_.next(ev)) {
            return as_input(std::move(ev));
        }
        // Held bytes (a lone ESC, half a character) get a short grace period.
        int wait = poll_budget(deadline);
        const bool pending = decoder_.waiting_for_more();
        // With 500 ms left and a lone ESC held, the wait is 40 ms; with 10 ms left it stays 10,
        // and the ESC is decided then.
        if (pending && (wait < 0 || wait > kEscapeWait.count())) wait = static_cast<int>(kEscapeWait.count());
        const int resize_fd = watch_resize_ ? resize_notify_fd() : -1;
        pollfd fds[2] = {{fd_, POLLIN, 0}, {resize_fd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return InputEvent{InputEvent::Kind::Failed, {}, {}, errno};
        }
        if (ready == 0) {
            // The silence settles the held bytes, and the next pass returns the resulting key,
            // even if the caller's deadline has passed too.
            if (pending) {
                decoder_.flush_pending();
                continue;
            }
            return InputEvent{InputEvent::Kind::TimedOut, {}, {}, 0};
        }
        if (fds[1].revents & POLLIN) {
            if (drain_resize_notifications()) return InputEvent{InputEvent::Kind::Resize, {}, {}, 0};
        }
        if (fds[0].revents & POLLNVAL) return InputEvent{InputEvent::Kind::Failed, {}, {}, EBADF};
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return InputEvent{InputEvent::Kind::Failed, {}, {}, errno};
        }
        // Keys still held at the end of input come out first, one per call; Closed follows once
        // the decoder has none left.
        if (n == 0) {
            decoder_.flush_pending();
            if (decoder_.next(ev)) {
                return as_input(std::move(ev));
            }
            return InputEvent{InputEvent::Kind::Closed, {}, {}, 0};
        }
        decoder_.feed(std::string_view(buf, static_cast<size_t>(n)));
    }
}

}  // namespace brenwick::platform
