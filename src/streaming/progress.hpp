#pragma once
// The spinner line of a model request and the progress texts shown while a
// reply streams: a phase message, then (from a small tips task) a context and
// quota summary, a savings line and "Reasoning deeply" lines with rotating
// tips; while tool-call markup streams, lines naming the tool being written.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "telemetry/chat_message.hpp"
#include "telemetry/session_telemetry.hpp"
#include "tui/spinner.hpp"
#include "util/json.hpp"

namespace brenwick::streaming {

std::string_view spinner_tip(uint64_t index);  // index modulo 8

// Process-wide: while set, the clients do not echo the streamed answer.
void set_stream_display_suppressed(bool on);
bool stream_display_suppressed();

// The phase message for a request.
std::string request_phase_message(std::optional<std::string_view> step_class,
                                  std::span<const ChatMessage> conversation);

// The two texts the tips task shows after 2.2 s and 4.4 s.
struct SpinnerLines {
    std::string context_line;
    std::optional<std::string> savings_line;
};
SpinnerLines compose_spinner_lines(std::string_view route, std::span<const ChatMessage> conversation,
                                   const telemetry::SharedTelemetry& telemetry);

// The tips task's message at `t` seconds after `ticks` ticks; none keeps the
// current message.
std::optional<std::string> tips_message_at(double t, uint64_t ticks, uint64_t request_number,
                                           std::string_view route, const SpinnerLines& lines);

// A running request spinner with its tips task. Clearing it (or dropping it)
// finishes the spinner and stops the task.
class RequestSpinner {
public:
    RequestSpinner(const RequestSpinner&) = delete;
    RequestSpinner& operator=(const RequestSpinner&) = delete;
    ~RequestSpinner();

    void set_message(std::string message);
    void clear();
    bool cleared() const;
    uint64_t request_number() const { return request_number_; }
    // Set when the reply has started; the clients only set it.
    std::atomic<bool>& received() { return *received_; }
    tui::Spinner& spinner() { return spinner_; }

private:
    friend std::unique_ptr<RequestSpinner> start_request_spinner(std::string_view route,
                                                                 std::optional<std::string_view> step_class,
                                                                 std::span<const ChatMessage> conversation,
                                                                 const telemetry::SharedTelemetry& telemetry);
    RequestSpinner(tui::Spinner spinner, uint64_t number);
    void run_tips(std::string route, SpinnerLines lines);

    tui::Spinner spinner_;
    uint64_t request_number_ = 0;
    std::shared_ptr<std::atomic<bool>> received_ = std::make_shared<std::atomic<bool>>(false);
    std::mutex mu_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread tips_;
};

std::unique_ptr<RequestSpinner> start_request_spinner(std::string_view route,
                                                      std::optional<std::string_view> step_class,
                                                      std::span<const ChatMessage> conversation,
                                                      const telemetry::SharedTelemetry& telemetry);

// "Thinking deeply (...)" in the first 2.5 s, then "Thinking (...) · <tip>".
std::string thinking_progress_line(uint64_t tokens, double seconds, uint64_t seed);
// The tool being written, judged from the raw reply so far; else the
// thinking line.
std::string stream_progress_line(std::string_view raw, uint64_t tokens, double seconds, uint64_t seed);

// A chunk whose first delta reports reasoning ("thinking" status or a
// non-empty reasoning text).
bool is_reasoning_delta(const json::Json& chunk);

}  // namespace brenwick::streaming
