#pragma once
// Output relays of an elevated command: the child shares the operator's
// terminal for its password prompt, while its stdout and stderr are pipes
// whose chunks are echoed to the console as they arrive (prompts without a
// line feed show at once) and kept, up to a byte limit, for the tool result.
//
// Ownership: a relay owns its pipe end and a thread; the capture buffer is
// shared with the caller. The relay keeps reading and echoing past the limit,
// so the child never stalls on a full pipe. `abort` stops it at its next read.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "platform/process.hpp"
#include "util/unique_fd.hpp"

namespace brenwick::tools {

inline constexpr std::size_t kElevatedCaptureLimit = 524288;
inline constexpr std::chrono::milliseconds kRelayDrainWait{800};

struct CaptureBuffer {
    std::mutex mutex;
    std::string bytes;  // undecoded, as the child wrote them
};

// Where relayed chunks are echoed; the default writes the program's own
// stdout or stderr under the terminal output lock.
using EchoSink = std::function<void(std::string_view chunk)>;
EchoSink console_echo(bool to_stderr);

class OutputRelay {
public:
    OutputRelay() = default;
    OutputRelay(OutputRelay&&) = default;
    OutputRelay& operator=(OutputRelay&&) = default;
    ~OutputRelay();

    // Waits up to `timeout` for the relay to end; true when it has.
    bool await_for(std::chrono::milliseconds timeout);
    // Stops the relay at its next read and waits for its thread.
    void abort();

private:
    friend std::pair<std::shared_ptr<CaptureBuffer>, OutputRelay> spawn_output_relay(UniqueFd, std::size_t, EchoSink);
    struct State {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
    };
    std::shared_ptr<State> state_;
    std::jthread thread_;
};

// Starts a relay over `stream` (an invalid fd ends it at once).
std::pair<std::shared_ptr<CaptureBuffer>, OutputRelay> spawn_output_relay(UniqueFd stream, std::size_t limit,
                                                                          EchoSink echo);

// How an elevated session ended: its exit code and its standard output and
// error joined (a line feed between them when needed); no exit code when the
// wait ran out or was stopped, and the tree was killed.
struct ElevatedRun {
    std::optional<int> exit_code;
    std::string output;
};

// The whole elevated session after the child started: relays for both pipes,
// a wait bounded by `timeout` (and `stop`), 800 ms for each relay to drain.
ElevatedRun run_elevated_session(platform::Child& child, std::chrono::seconds timeout, std::stop_token stop = {},
                                 EchoSink out_echo = console_echo(false), EchoSink err_echo = console_echo(true));

}  // namespace brenwick::tools
