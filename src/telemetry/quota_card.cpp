/*
 * Builds the card from top to bottom as finished lines: title, optional message, a gauge and a
 * countdown for each window, a hint and a closing rule. The headline comes from quota_headline,
 * which the panel uses too, so both show the same wording. No state is kept between calls, but the
 * countdowns depend on the clock.
 */
#include "telemetry/quota_card.hpp"

#include "telemetry/gauges.hpp"
#include "telemetry/quota_panel.hpp"
#include "tui/box_helper.hpp"
#include "util/terminal_text.hpp"

namespace brenwick::telemetry {

std::vector<std::string> quota_card_lines(const SessionTelemetry& t, size_t w) {
    std::vector<std::string> lines;
    auto add = [&](std::vector<std::string> more) {
        for (auto& l : more) lines.push_back(std::move(l));
    };
    lines.push_back(tui::card_title_line(w, quota_headline(t.quota_kind, t.weekly_requests_remaining)));
    if (t.quota_message) add(tui::card_paragraph_lines(w, text::terminal_safe(*t.quota_message)));
    // The width of 20 meets the minimum of 16 in format_quota_gauge, so an exhausted window shows
    // its countdown when the reset time is known.
    add(tui::card_field_lines(w, "Session Window (5h):",
                              format_quota_gauge(t.session_requests_remaining, t.session_request_limit,
                                                 t.session_reset_at, 20)));
    add(tui::card_field_lines(w, "Session Refill in:", format_time_until(t.session_reset_at)));
    add(tui::card_field_lines(w, "Weekly Budget Pool:",
                              format_quota_gauge(t.weekly_requests_remaining, t.weekly_request_limit,
                                                 t.weekly_reset_at, 20)));
    add(tui::card_field_lines(w, "Weekly Reset in:", format_time_until(t.weekly_reset_at)));
    add(tui::card_paragraph_lines(w, "\xE2\x80\xA2 Or switch to local inference: brenwick --backend ollama"));
    lines.push_back(tui::card_rule_line(w));
    return lines;
}

}  // namespace brenwick::telemetry
