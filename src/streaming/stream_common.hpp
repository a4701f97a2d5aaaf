#pragma once
// Pieces the three chat clients share while they read a streamed reply:
// payload extraction from a line, the live echo with its print batching,
// the throttled spinner status, and small texts.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "streaming/client_env.hpp"
#include "streaming/progress.hpp"
#include "telemetry/chat_message.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "tui/step_tree.hpp"
#include "util/terminal_text.hpp"

namespace brenwick::streaming {

using Clock = std::chrono::steady_clock;

// "data:" lines (at least 5 bytes) give their trimmed rest; a line that
// starts with '{' and ends with '}' is itself a payload; anything else none.
std::optional<std::string_view> sse_payload(std::string_view line);

// Display name of a tool in progress texts: the step tree's one rule.
using tui::canonical_tool_name;

double seconds_since(Clock::time_point start);
uint64_t raw_token_estimate(std::string_view raw);

// The visible text of one reply: what waits to be printed and what was.
struct LiveEcho {
    std::string pending;
    std::string printed;
    Clock::time_point last_print = Clock::now();

    void add(std::string_view visible) {
        pending += visible;
        printed += visible;
    }
    // Prints the pending text when `force`, when it holds a line feed or 16 ms
    // passed since the last print. False when standard output failed.
    bool print_if_due(const ClientEnv& env, bool force);
    bool print_pending(const ClientEnv& env);
    // A line feed when what was printed does not end with one.
    bool end_line(const ClientEnv& env);
};

// The spinner of one request (absent when quiet or turned off).
struct SpinnerSlot {
    std::unique_ptr<RequestSpinner> spinner;
    Clock::time_point last_status = Clock::now();

    explicit operator bool() const { return spinner && !spinner->cleared(); }
    // Messages may quote a model (a tool name) or a server: they are made
    // terminal-safe here, before the spinner styles them.
    void set(std::string_view message) {
        if (*this) spinner->set_message(text::terminal_safe(message));
    }
    void clear() {
        if (spinner) spinner->clear();
    }
    void mark_received() {
        if (spinner) spinner->received().store(true);
    }
    uint64_t tip_offset() const { return spinner ? spinner->request_number() : 0; }
    // At most every `gap`.
    bool status_due(std::chrono::milliseconds gap) const { return Clock::now() - last_status >= gap; }
};

SpinnerSlot start_spinner_for(const ClientEnv& env, std::string_view route, std::optional<std::string_view> step_class,
                              std::span<const ChatMessage> conversation);

// The content-policy gate every client runs first.
std::optional<Error> content_policy_refusal(const ClientEnv& env, std::span<const ChatMessage> conversation);

// Savings of message shaping and tool selection, added to the telemetry.
void record_shaping_savings(const ClientEnv& env, std::span<const ChatMessage> conversation,
                            std::span<const ChatMessage> outgoing, uint64_t saved_bytes, uint64_t tool_savings);

// Compact JSON of the request body, messages as role/content objects.
json::Json messages_json(std::span<const ChatMessage> messages);

// Context window reported by Ollama's /api/show reply body.
std::optional<uint64_t> context_window_from_show_reply(const json::Json& reply);

// POST <host>/api/show; the window when the reply names one in time.
std::optional<uint64_t> ask_ollama_context_window(const http::HttpClient& client, std::string_view host,
                                                  std::string_view model, std::chrono::milliseconds timeout);

std::string trim_trailing_slashes(std::string_view url);

}  // namespace brenwick::streaming
