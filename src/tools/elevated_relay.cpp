/*
 * Copies a child's two output pipes to the console while keeping a limited amount of each, then
 * folds both into one result. Each pipe has its own thread, so a quiet stream does not hold up the
 * other. Thread and caller share a capture buffer and a done flag, each under its own mutex. A
 * session waits for the child first, then for the relays, and takes the buffers last.
 */
#include "tools/elevated_relay.hpp"

#include <fmt/format.h>

#include <condition_variable>

#include "tui/output_lock.hpp"
#include "util/utf8.hpp"

namespace brenwick::tools {
namespace {

constexpr std::size_t kRelayReadSize = 4096;
constexpr int kStdoutFd = 1;
constexpr int kStderrFd = 2;

std::string take(CaptureBuffer& buffer) {
    std::lock_guard lock(buffer.mutex);
    return std::exchange(buffer.bytes, {});
}

}  // namespace

EchoSink console_echo(bool to_stderr) {
    return [to_stderr](std::string_view chunk) {
        if (!to_stderr) {
            tui::write_stdout(chunk);
            return;
        }
        std::lock_guard lock(tui::terminal_output_mutex());
        (void)platform::write_all(kStderrFd, chunk);
    };
}

OutputRelay::~OutputRelay() {
    if (thread_.joinable()) abort();
}

bool OutputRelay::await_for(std::chrono::milliseconds timeout) {
    // A default-constructed or moved-from relay has no state and counts as ended.
    if (!state_) return true;
    std::unique_lock lock(state_->mutex);
    // The predicate covers a relay that finished before this wait began, as well as spurious
    // wakeups.
    return state_->done_cv.wait_for(lock, timeout, [&] { return state_->done; });
}

void OutputRelay::abort() {
    if (!thread_.joinable()) return;
    // The thread hands this same stop token to its read, so the request can reach a relay that is
    // waiting for bytes.
    thread_.request_stop();
    thread_.join();
}

std::pair<std::shared_ptr<CaptureBuffer>, OutputRelay> spawn_output_relay(UniqueFd stream, std::size_t limit,
                                                                          EchoSink echo) {
    auto buffer = std::make_shared<CaptureBuffer>();
    OutputRelay relay;
    // The state lives on the heap because the relay object is moved to the caller while the thread
    // is already running; the thread holds its own reference.
    relay.state_ = std::make_shared<OutputRelay::State>();
    relay.thread_ = std::jthread([fd = std::move(stream), buffer, limit, echo = std::move(echo),
                                  state = relay.state_](std::stop_token stop) mutable {
        if (fd.valid()) {
            std::string chunk;
            chunk.reserve(kRelayReadSize);
            for (;;) {
                chunk.clear();
                auto got = platform::read_some(fd.get(), chunk, kRelayReadSize, {std::nullopt, stop});
                if (!got || got->eof || got->cancelled || got->bytes == 0) break;
                // Echo first, then capture: the console shows everything even
                // after the capture is full.
                if (echo) echo(chunk);
                std::lock_guard lock(buffer->mutex);
                // With a limit of 10 and 8 bytes held, a 5-byte chunk adds 2. Checking the size
                // first keeps the subtraction from wrapping below zero.
                if (buffer->bytes.size() < limit)
                    buffer->bytes.append(chunk, 0, std::min(chunk.size(), limit - buffer->bytes.size()));
            }
        }
        // The pipe end is closed before done is set, so a waiter that sees done knows the
        // descriptor is released.
        fd.reset();
        std::lock_guard lock(state->mutex);
        state->done = true;
        state->done_cv.notify_all();
    });
    return {buffer, std::move(relay)};
}

ElevatedRun run_elevated_session(platform::Child& child, std::chrono::seconds timeout, std::stop_token stop,
                                 EchoSink out_echo, EchoSink err_echo) {
    auto [out_buf, out_relay] =
        spawn_output_relay(std::move(child.stdout_pipe()), kElevatedCaptureLimit, std::move(out_echo));
    auto [err_buf, err_relay] =
        spawn_output_relay(std::move(child.stderr_pipe()), kElevatedCaptureLimit, std::move(err_echo));
    platform::WaitResult waited = child.wait({platform::deadline_after(timeout), stop});
    if (!waited.exited()) {
        // Both threads are joined before the tree is killed, and whatever they captured is
        // dropped: the result has neither exit code nor text.
        out_relay.abort();
        err_relay.abort();
        child.kill_tree();
        return {};
    }
    // A background process may still hold a pipe: give each relay a bounded
    // time to drain, then stop it.
    if (!out_relay.await_for(kRelayDrainWait)) out_relay.abort();
    // The two waits run one after the other, so two held pipes can cost 1600 ms. Afterwards
    // neither thread appends any more, and the buffers are final.
    if (!err_relay.await_for(kRelayDrainWait)) err_relay.abort();
    std::string out = utf8::lossy(take(*out_buf));
    std::string err = utf8::lossy(take(*err_buf));
    std::string joined = out;
    if (!out.empty() && out.back() != '\n' && !err.empty()) joined.push_back('\n');
    joined += err;
    return {waited.status.exit_code(), std::move(joined)};
}

}  // namespace brenwick::tools
