/*
 * Turns a telemetry record into two framed text cards, one on the session's activity and one on
 * quotas, context load and token spending. Each card has a function that returns its lines for a
 * given width and a print function that looks up the card width and writes those lines to standard
 * output. The functions work on a plain SessionTelemetry and take no lock, so callers pass a copy
 * of the shared record or already hold its lock.
 */
#include "telemetry/telemetry_cards.hpp"

#include <fmt/format.h>

#include "telemetry/gauges.hpp"
#include "tui/box_helper.hpp"
#include "tui/output_lock.hpp"
#include "tui/style.hpp"
#include "util/utf8.hpp"

namespace brenwick::telemetry {
namespace {

using tui::paint;
namespace pal = tui::palette;

// Three dollars per million tokens, used for the savings estimate: 10,000 pruned tokens show as
// ~$0.0300.
constexpr double kDollarsPerToken = 0.000003;

std::string label(std::string_view l) { return paint(l, tui::dimmed()); }
std::string bright_bold(std::string_view v) { return paint(v, tui::bold(pal::kBrightWhite)); }
std::string bright(std::string_view v) { return paint(v, tui::fg(pal::kBrightWhite)); }
std::string white_bold(std::string_view v) { return paint(v, tui::bold(pal::kWhite)); }
std::string white(std::string_view v) { return paint(v, tui::fg(pal::kWhite)); }

// Collects the lines of one card at a fixed width. A single field may add several lines, so the
// number of lines does not follow from the number of fields.
struct Card {
    size_t width;
    std::vector<std::string> lines;
    void field(std::string_view l, const std::string& value) {
        for (auto& line : tui::card_field_lines(width, label(l), value)) lines.push_back(std::move(line));
    }
};

void print_all(const std::vector<std::string>& lines) {
    for (const auto& l : lines) tui::write_stdout_line(l);
}

}  // namespace

// Created files and pruning do not count as activity by themselves; one of the counters tested
// here must be non-zero.
bool telemetry_has_activity(const SessionTelemetry& t) {
    return t.turns || t.tool_calls || t.patches_applied || t.shell_commands || t.total_prompt_tokens ||
           t.total_completion_tokens;
}

std::string format_session_duration(std::chrono::steady_clock::time_point started,
                                     std::chrono::steady_clock::time_point now) {
    // A start that is not before now gives 0, so no negative time is shown. Minutes do not roll
    // over into hours: 3,725 seconds become "62m 05s".
    const auto secs = now > started ? std::chrono::duration_cast<std::chrono::seconds>(now - started).count() : 0;
    return fmt::format("{:02}m {:02}s", secs / 60, secs % 60);
}

std::vector<std::string> session_telemetry_card_lines(const SessionTelemetry& t, size_t width,
                                                      std::chrono::steady_clock::time_point now) {
    Card c{width, {""}};
    c.lines.push_back(tui::card_title_line(width, "FINOPS & SESSION TELEMETRY"));
    c.field("Session Duration:", bright_bold(format_session_duration(t.started_at, now)));
    c.field("Conversation Turns:", bright(fmt::format("{} turns · {} tool calls", t.turns, t.tool_calls)));
    // The shell count appears only when a command has run; otherwise the shorter wording is used.
    c.field("Workspace Changes:",
            bright_bold(t.shell_commands != 0
                            ? fmt::format("{} patches · {} files · {} shell", t.patches_applied, t.files_created,
                                          t.shell_commands)
                            : fmt::format("{} patches · {} files created", t.patches_applied, t.files_created)));
    c.field("Token Usage (In / Out):",
            bright_bold(fmt::format("{} in / {} out (last: +{})", format_thousands(t.total_prompt_tokens),
                                    format_thousands(t.total_completion_tokens),
                                    format_thousands(t.last_completion_tokens))));
    c.field("Vestrel Pruned:", white_bold(fmt::format("{} lines (~{} tok · ~${:.4f})", format_thousands(t.pruned_lines),
                                                      format_thousands(t.pruned_tokens),
                                                      static_cast<double>(t.pruned_tokens) * kDollarsPerToken)));
    c.lines.push_back(tui::card_rule_line(width));
    c.lines.push_back("");
    return c.lines;
}

// The console width and the clock are read here and passed in, so the line builder can be run with
// fixed values.
void print_session_telemetry_card(const SessionTelemetry& t) {
    print_all(session_telemetry_card_lines(t, tui::card_width(), std::chrono::steady_clock::now()));
}

std::vector<std::string> usage_quota_card_lines(std::span<const ChatMessage> messages, const SessionTelemetry& t,
                                                std::string_view route, size_t width) {
    // The gauge gets what is left after 36 columns, at most 28: width 50 gives 14 and width 80
    // gives 28. Testing the width first matters because the subtraction is unsigned and would wrap
    // on a narrow console.
    const unsigned g = static_cast<unsigned>(std::min<size_t>(width > 36 ? width - 36 : 0, 28));
    // Same scheme for the context gauge, with 48 columns set aside and at most 20 used: width 60
    // gives 12.
    const unsigned k = static_cast<unsigned>(std::min<size_t>(width > 48 ? width - 48 : 0, 20));
    // Until a request has been recorded, the context load is estimated from the conversation
    // itself.
    const uint64_t used = t.last_request_tokens != 0 ? t.last_request_tokens : estimate_messages_tokens(messages);
    // A window of 0 is replaced by the same default the record starts with, so the gauge is never
    // given a limit of 0.
    const uint64_t limit = t.context_window != 0 ? t.context_window : 32'768;
    // With no requests left a fixed 16 is passed in place of the computed width, whatever the
    // console size; the weekly gauge below does the same.
    const auto session = format_quota_gauge(t.session_requests_remaining, t.session_request_limit, t.session_reset_at,
                                            t.session_requests_remaining != 0 ? g : 16);
    const auto weekly = format_quota_gauge(t.weekly_requests_remaining, t.weekly_request_limit, t.weekly_reset_at,
                                           t.weekly_requests_remaining != 0 ? g : 16);
    Card c{width, {""}};
    c.lines.push_back(tui::card_title_line(width, "TELEMETRY: Usage Quota & Context Window"));
    // A route that is empty or only whitespace gets no field at all.
    if (!utf8::trim(route).empty()) c.field("Active Model Route:", bright_bold(route));
    c.field("Session Window (5h):", session);
    c.field("Session Refill in:", white(format_time_until(t.session_reset_at) + " (rolling 5h)"));
    c.field("Weekly Budget Pool:", weekly);
    c.field("Weekly Reset in:", white(format_time_until(t.weekly_reset_at) + " (7-day pool)"));
    c.field("Context Window:", context_gauge(used, limit, k));
    c.lines.push_back(tui::card_heading_line(width, "TOKEN EXPENDITURE"));
    const uint64_t total = t.total_prompt_tokens + t.total_completion_tokens;
    c.field("Last Stream Output:", bright_bold(fmt::format("+{} tokens (prompt: {} tok)",
                                                           format_thousands(t.last_completion_tokens),
                                                           format_thousands(t.last_prompt_tokens))));
    c.field("Session Total Used:",
            bright(fmt::format("{} tokens (in: {}, out: {})", format_thousands(total),
                               format_thousands(t.total_prompt_tokens), format_thousands(t.total_completion_tokens))));
    // Both values stay 0 until the gateway reports a token limit, as the other recorder never
    // touches them, and then the card has no daily field.
    if (t.daily_tokens_used != 0 || t.daily_token_budget != 0) {
        // The daily counter can lag behind the session total, because record_request_usage adds to
        // the totals only; the larger of the two is shown.
        const uint64_t u = std::max(t.daily_tokens_used, total);
        if (t.daily_token_budget != 0) {
            // Spending may exceed the budget, so the rest is checked before subtracting: 1,200
            // used of 1,000 shows 0 left and not a wrapped number.
            c.field("Daily Token Budget:",
                    white(fmt::format("{} / {} tok ({} left)", format_thousands(u), format_thousands(t.daily_token_budget),
                                      format_thousands(t.daily_token_budget > u ? t.daily_token_budget - u : 0))));
        } else {
            c.field("Daily Tokens Used:", white(fmt::format("{} tok", format_thousands(u))));
        }
    }
    c.lines.push_back(tui::card_rule_line(width));
    c.lines.push_back("");
    return c.lines;
}

// The messages are needed only for the estimate made when no request has been recorded yet.
void print_usage_quota_card(std::span<const ChatMessage> messages, const SessionTelemetry& t, std::string_view route) {
    print_all(usage_quota_card_lines(messages, t, route, tui::card_width()));
}

}  // namespace brenwick::telemetry
