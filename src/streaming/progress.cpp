/*
 * Produces the status texts shown while a model request waits and streams, and runs the spinner
 * that displays them. Starting a request shows a phase message, takes one snapshot of the
 * telemetry figures and launches a thread that changes the message over time. That thread ends
 * when the reply is marked as received or the spinner is cleared; clearing also joins it, so it
 * does not outlive its object. The text functions work from the elapsed time and numbers passed
 * in, and a request number or seed shifts which tip comes first.
 */
#include "streaming/progress.hpp"

#include <array>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "telemetry/gauges.hpp"
#include "util/utf8.hpp"

namespace brenwick::streaming {
namespace {

// The size is written out, so adding a tip means raising the 8 as well; lowering the number of
// texts alone would leave empty tips at the end.
constexpr std::array<std::string_view, 8> kTips = {
    "Tip: Run /diff to inspect all uncommitted workspace changes",
    "Tip: Run /undo to roll back the last file modification",
    "Tip: Run /usage to inspect your 5-hour quota & token efficiency",
    "Tip: Run /compact to compress long conversation context",
    "Tip: Run /status for a full cockpit view of workspace & git state",
    "Tip: Run /doctor to verify gateway latency & local toolchains",
    "Tip: Run /mcp to manage Model Context Protocol tool servers",
    "Tip: Press Ctrl+C at any time to interrupt an active stream or command"};

std::atomic<bool> g_display_suppressed{false};
// Gives each spinner in the process the next number, from 0, so successive requests start on
// different tips.
std::atomic<uint64_t> g_request_counter{0};

// The string test must come before get_ref, which requires that type. An absent key, a null and an
// empty string all give false.
bool non_empty_string(const json::Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

std::string_view spinner_tip(uint64_t index) { return kTips[index % kTips.size()]; }

void set_stream_display_suppressed(bool on) { g_display_suppressed.store(on); }
bool stream_display_suppressed() { return g_display_suppressed.load(); }

std::string request_phase_message(std::optional<std::string_view> step_class,
                                  std::span<const ChatMessage> conversation) {
    // Only the last user message is examined, as a trimmed view into the conversation. Tool
    // results are recognised there by their prefix, so they are found even when no step class is
    // given.
    std::string_view last_user;
    size_t users = 0;
    for (const auto& m : conversation)
        if (m.role == "user") {
            last_user = utf8::trim(m.content);
            ++users;
        }
    // An absent step class compares unequal to both names, so the choice then rests on the
    // messages alone. This test precedes the user count, since tool results also arrive as user
    // messages and would otherwise read as a follow-up prompt.
    if (step_class == std::optional<std::string_view>("tool_continuation") ||
        last_user.starts_with("[TOOL EXECUTION RESULTS]") || last_user.starts_with("[OBSERVATION"))
        return "Evaluating tool execution output & verifying workspace state...";
    if (step_class == std::optional<std::string_view>("lightweight_followup"))
        return "Synthesizing final verification summary...";
    if (users > 1) return "Analyzing follow-up prompt & updating execution plan...";
    return "Analyzing prompt & mapping workspace context...";
}

SpinnerLines compose_spinner_lines(std::string_view route, std::span<const ChatMessage> conversation,
                                   const telemetry::SharedTelemetry& telemetry) {
    const uint64_t estimate = telemetry::estimate_messages_tokens(conversation);
    return telemetry.with([&](telemetry::SessionTelemetry& t) {
        // Zero in these telemetry fields is taken as not known yet: the estimate stands in for the
        // last request, 128,000 for the window and 1 for the limit, which also avoids dividing by
        // zero. With 32,000 tokens used the line reads "32.0k / 128k tok (25%)".
        const uint64_t used = t.last_request_tokens != 0 ? t.last_request_tokens : estimate;
        const uint64_t window = t.context_window == 0 ? 128'000 : t.context_window;
        const uint32_t ctx = telemetry::rounded_percent(static_cast<double>(used) / static_cast<double>(window) * 100.0);
        const uint32_t limit = t.session_request_limit == 0 ? 1 : t.session_request_limit;
        const uint32_t quota = telemetry::rounded_percent(static_cast<double>(t.session_requests_remaining) /
                                                          static_cast<double>(limit) * 100.0);
        SpinnerLines lines;
        lines.context_line = fmt::format(
            "Context: {:.1f}k / {:.0f}k tok ({}%) \xC2\xB7 5h Quota: {}% \xC2\xB7 Route: {}",
            static_cast<double>(used) / 1000.0, static_cast<double>(window) / 1000.0, ctx, quota, route);
        // Left unset when nothing was pruned; tips_message_at then shows a reasoning line in its
        // place.
        if (t.pruned_tokens != 0)
            lines.savings_line = fmt::format("AST token surgery active \xC2\xB7 ~{} tokens ({} lines) saved this session",
                                             t.pruned_tokens, t.pruned_lines);
        return lines;
    });
}

std::optional<std::string> tips_message_at(double t, uint64_t ticks, uint64_t request_number, std::string_view route,
                                           const SpinnerLines& lines) {
    auto reasoning = [&](uint64_t tip) {
        return fmt::format("Reasoning deeply via {} ({:.1f}s) \xC2\xB7 {}", route, t, spinner_tip(tip));
    };
    if (t < 2.2) return std::nullopt;
    if (t < 4.4) return lines.context_line;
    if (t < 6.6) return lines.savings_line ? *lines.savings_line : reasoning(request_number);
    // Ticks come about every 0.4 s, so the tip changes every 2.4 s. For request 5, tick 17 (about
    // 6.8 s) gives 5 + 2 = 7, the last tip, and tick 18 gives 8, which wraps to the first.
    return reasoning(request_number + ticks / 6);
}

RequestSpinner::RequestSpinner(tui::Spinner spinner, uint64_t number)
    : spinner_(std::move(spinner)), request_number_(number) {}

// The thread must be joined before the members it uses are destroyed, and destroying a joinable
// std::thread would end the program.
RequestSpinner::~RequestSpinner() { clear(); }

// A message that arrives after clearing is dropped.
void RequestSpinner::set_message(std::string message) {
    if (!spinner_.is_finished()) spinner_.set_message(std::move(message));
}

bool RequestSpinner::cleared() const { return spinner_.is_finished(); }

void RequestSpinner::clear() {
    {
        // The flag is set under the mutex so the thread cannot test it, miss the notification and
        // then sleep a full interval. The lock is released before the join, because the thread
        // must take it again to leave its wait.
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    wake_.notify_all();
    // Joining first means no tip can be drawn after the line is cleared. A repeated call finds
    // nothing to join, and the id test keeps the thread from joining itself.
    if (tips_.joinable() && tips_.get_id() != std::this_thread::get_id()) tips_.join();
    spinner_.finish_and_clear();
}

void RequestSpinner::run_tips(std::string route, SpinnerLines lines) {
    const auto begin = std::chrono::steady_clock::now();
    uint64_t ticks = 0;
    std::unique_lock lock(mu_);
    for (;;) {
        // Returns true as soon as stop_ is set, so clearing does not wait out the 400 ms. Outside
        // this wait the mutex is held, also while a message is set.
        if (wake_.wait_for(lock, std::chrono::milliseconds(400), [&] { return stop_; })) return;
        // Once the reply has started the thread ends for good and leaves the message to the
        // client.
        if (spinner_.is_finished() || received_->load()) return;
        ++ticks;
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (auto msg = tips_message_at(t, ticks, request_number_, route, lines)) spinner_.set_message(*msg);
    }
}

std::unique_ptr<RequestSpinner> start_request_spinner(std::string_view route,
                                                      std::optional<std::string_view> step_class,
                                                      std::span<const ChatMessage> conversation,
                                                      const telemetry::SharedTelemetry& telemetry) {
    const uint64_t number = g_request_counter.fetch_add(1);
    auto spinner = tui::start_spinner(request_phase_message(step_class, conversation));
    // Uses new because the constructor is private and make_unique could not reach it.
    std::unique_ptr<RequestSpinner> rs(new RequestSpinner(std::move(spinner), number));
    SpinnerLines lines = compose_spinner_lines(route, conversation, telemetry);
    // Started last, when everything run_tips reads is in place. The raw pointer stays valid when
    // the unique_ptr is moved, and clear() joins before the object goes. The route is copied,
    // since the view may not live as long as the thread.
    rs->tips_ = std::thread([raw = rs.get(), r = std::string(route), l = std::move(lines)]() mutable {
        raw->run_tips(std::move(r), std::move(l));
    });
    return rs;
}

std::string thinking_progress_line(uint64_t tokens, double seconds, uint64_t seed) {
    if (seconds < 2.5)
        return fmt::format("Thinking deeply ({} tok \xC2\xB7 {:.1f}s) \xC2\xB7 Formulating execution plan...", tokens,
                           seconds);
    // The early return keeps the difference from being negative, so the unsigned conversion is
    // valid. The tip changes every 3 s: at 9.0 s, 6.5 / 3 gives 2 steps, and seed 7 leads to index
    // 9, the second tip.
    const auto steps = static_cast<uint64_t>(std::floor((seconds - 2.5) / 3.0));
    return fmt::format("Thinking ({} tok \xC2\xB7 {:.1f}s) \xC2\xB7 {}", tokens, seconds, spinner_tip(seed + steps));
}

// Searches the whole reply so far, so the order of the tests decides and not the order in the
// text: a view_file call followed by apply_patch shows the patch line. A name in plain prose
// matches too.
std::string stream_progress_line(std::string_view raw, uint64_t tokens, double seconds, uint64_t seed) {
    auto has = [&](std::string_view w) { return raw.find(w) != std::string_view::npos; };
    if (has("apply_patch") || has("edit_file"))
        return fmt::format("Streaming surgical code patch (apply_patch \xC2\xB7 {} tok \xC2\xB7 {:.1f}s)...", tokens,
                           seconds);
    if (has("write_file"))
        return fmt::format("Streaming file update (write_file \xC2\xB7 {} tok \xC2\xB7 {:.1f}s)...", tokens, seconds);
    if (has("run_command"))
        return fmt::format("Preparing command execution (run_command \xC2\xB7 {} tok \xC2\xB7 {:.1f}s)...", tokens,
                           seconds);
    if (has("view_file") || has("search_code") || has("find_files"))
        return fmt::format("Inspecting workspace source ({} tok \xC2\xB7 {:.1f}s)...", tokens, seconds);
    // Reached while a call has opened but none of the names above has appeared yet.
    if (has("<tool_call"))
        return fmt::format("Streaming tool call ({} tok \xC2\xB7 {:.1f}s)...", tokens, seconds);
    return thinking_progress_line(tokens, seconds, seed);
}

bool is_reasoning_delta(const json::Json& chunk) {
    if (!chunk.is_object()) return false;
    auto c = chunk.find("choices");
    if (c == chunk.end() || !c->is_array() || c->empty() || !(*c)[0].is_object()) return false;
    auto d = (*c)[0].find("delta");
    if (d == (*c)[0].end() || !d->is_object()) return false;
    if (auto s = d->find("brenwick_status"); s != d->end() && s->is_string() && *s == "thinking") return true;
    // When reasoning_content is present it decides alone, even if null or empty; "reasoning" is
    // read only when that key is absent.
    if (d->contains("reasoning_content")) return non_empty_string(*d, "reasoning_content");
    return non_empty_string(*d, "reasoning");
}

}  // namespace brenwick::streaming
