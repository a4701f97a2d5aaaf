/*
 * Checks the lines of the session card and the usage card. Time is passed to the session card as
 * an argument, so durations are exact, while the usage card's reset time is set from the current
 * clock and only the start of its countdown is compared. Rows are matched whole where the padding
 * matters and as fragments of the joined text elsewhere.
 */
#include "telemetry/telemetry_cards.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "telemetry/gauges.hpp"
#include "tui/style.hpp"

namespace brenwick::telemetry {
namespace {

using namespace std::chrono_literals;

class TelemetryCards : public ::testing::Test {
protected:
    void SetUp() override { tui::set_color_mode_for_tests(tui::ColorMode{false, false}); }
    void TearDown() override { tui::set_color_mode_for_tests(std::nullopt); }
};

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string all(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

TEST_F(TelemetryCards, SessionCardRows) {
    SessionTelemetry t;
    const auto start = std::chrono::steady_clock::time_point{} + 1h;
    t.started_at = start;
    t.turns = 3;
    t.tool_calls = 7;
    t.patches_applied = 2;
    t.files_created = 1;
    t.total_prompt_tokens = 1234567;
    t.total_completion_tokens = 890;
    t.last_completion_tokens = 12;
    t.pruned_lines = 4000;
    t.pruned_tokens = 1'500'000;
    auto lines = session_telemetry_card_lines(t, 80, start + 125min + 7s);
    EXPECT_EQ(lines[0], "");
    std::string rule;
    // The rule character takes several bytes in UTF-8, so it is appended as a string. The title
    // part is 31 columns wide, which leaves 49 for the rule.
    for (int i = 0; i < 80 - 31; ++i) rule += "─";
    EXPECT_EQ(lines[1], "▎ [FINOPS & SESSION TELEMETRY] " + rule);
    // Border and indent take 3 columns, the label 17 and the value 8, so 52 spaces fill the 80.
    // Minutes do not roll over into hours.
    EXPECT_TRUE(has_line(lines, "▎  Session Duration:" + std::string(80 - 17 - 8 - 3, ' ') + "125m 07s"));
    EXPECT_NE(all(lines).find("2 patches · 1 files created"), std::string::npos);
    EXPECT_NE(all(lines).find("1,234,567 in / 890 out (last: +12)"), std::string::npos);
    // The saving works out at 3 dollars per million tokens: 1.5 million gives $4.5000.
    EXPECT_NE(all(lines).find("4,000 lines (~1,500,000 tok · ~$4.5000)"), std::string::npos);
    // One shell command is enough to switch the row to its shorter wording.
    t.shell_commands = 1;
    EXPECT_NE(all(session_telemetry_card_lines(t, 80, start)).find("2 patches · 1 files · 1 shell"), std::string::npos);
    EXPECT_TRUE(lines[lines.size() - 2].starts_with("▎─"));
    EXPECT_EQ(lines.back(), "");
    EXPECT_FALSE(telemetry_has_activity(SessionTelemetry{}));
    EXPECT_TRUE(telemetry_has_activity(t));
}

TEST_F(TelemetryCards, UsageCardRows) {
    SessionTelemetry t;
    t.last_request_tokens = 0;
    // A window of 0 falls back to 32,768, and a last request of 0 to an estimate from the
    // messages: 400 characters give 100 tokens, plus 4 for the message, so 104.
    t.context_window = 0;
    t.session_requests_remaining = 0;
    t.session_reset_at = unix_now() + 3600;
    t.daily_token_budget = 1000;
    t.daily_tokens_used = 1200;
    const std::vector<ChatMessage> messages = {{"user", std::string(400, 'x')}};
    const auto lines = usage_quota_card_lines(messages, t, "  ", 60);
    const std::string text = all(lines);
    EXPECT_EQ(text.find("Active Model Route:"), std::string::npos);
    EXPECT_NE(text.find("(Refills in"), std::string::npos) << text;  // width 16 even on the narrowest card
    EXPECT_NE(text.find("(104 / 32768 tok)"), std::string::npos) << text;  // the estimate against 32,768
    EXPECT_NE(text.find("1,200 / 1,000 tok (0 left)"), std::string::npos) << text;
    EXPECT_NE(text.find("TOKEN EXPENDITURE"), std::string::npos);
    EXPECT_NE(all(usage_quota_card_lines(messages, t, "route-x", 80)).find("route-x"), std::string::npos);
}

}  // namespace
}  // namespace brenwick::telemetry
