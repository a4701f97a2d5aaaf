/*
 * Tests the full-screen quota panel from both ends: the frame it draws and the input it decodes.
 * Drawing fills the state's regions with the places of the choices, and the decoder needs those
 * same regions to turn a mouse click into an action, so a frame must be drawn before clicks are
 * tested. Keys are decoded without regions.
 */
#include "telemetry/quota_panel.hpp"

#include <gtest/gtest.h>

namespace brenwick::telemetry {
namespace {

QuotaPanelState state(std::optional<std::string> kind, std::optional<std::string> message) {
    SessionTelemetry t = new_session_telemetry();
    t.quota_kind = std::move(kind);
    t.quota_message = std::move(message);
    t.session_requests_remaining = 4;  // 20 %
    return quota_panel_state(t, PanelColors::TrueColor);
}

TEST(QuotaPanel, Headlines) {
    EXPECT_EQ(quota_headline(std::string("token_quota_exceeded"), 5), "QUOTA EXHAUSTED: Daily AST Token Cap Reached");
    EXPECT_EQ(quota_headline(std::string("something_else"), 5), "QUOTA EXHAUSTED: Session Limit Reached");
    EXPECT_EQ(quota_headline(std::nullopt, 0), "QUOTA EXHAUSTED: Weekly Limit Reached");
}

TEST(QuotaPanel, FrameRegistersChoiceRegionsAndColours) {
    auto s = state(std::string("session_limit_reached"), std::nullopt);
    const std::string frame = draw_quota_panel(80, 30, s);
    EXPECT_NE(frame.find("QUOTA EXHAUSTED: Session Limit Reached"), std::string::npos);
    EXPECT_NE(frame.find("\x1b[38;2;248;113;113m\xE2\xA3\xBF"), std::string::npos);  // 20 %: alert red
    ASSERT_EQ(s.regions.size(), 3u);
    // Panel 74 wide centred in 80 (left 3), inner area one column further in.
    EXPECT_EQ(s.regions[0].column, 3u + 2u);
    // The second choice starts 22 columns after the first, at zero-based column 27. Mouse reports
    // count from 1, so the click below is sent to column 28; the same column on row 1 misses the
    // region and gives no action.
    EXPECT_EQ(s.regions[1].column, 3u + 2u + 22u);
    EXPECT_EQ(decode_panel_input("\x1b[<0;" + std::to_string(s.regions[1].column + 1) + ";" +
                                     std::to_string(s.regions[1].row + 1) + "M",
                                 s.regions, false),
              QuotaAction::Refresh);
    EXPECT_EQ(decode_panel_input("\x1b[<0;" + std::to_string(s.regions[1].column + 1) + ";1M", s.regions, false),
              std::nullopt);
}

TEST(QuotaPanel, MessageMakesThePanelTaller) {
    auto plain = state(std::nullopt, std::nullopt);
    auto with_message = state(std::nullopt, std::string("Upgrade for more"));
    draw_quota_panel(80, 40, plain);
    draw_quota_panel(80, 40, with_message);
    // The expected heights are 22 and 24 rows, so on 40 rows the tops are 9 and 8. Inside the
    // panel the choices sit one row lower with a message, which leaves them on the same screen
    // row.
    EXPECT_EQ(plain.regions[0].row - (40 - 22) / 2, with_message.regions[0].row - (40 - 24) / 2 - 1);
    auto tiny = state(std::nullopt, std::nullopt);
    draw_quota_panel(9, 30, tiny);
    EXPECT_TRUE(tiny.regions.empty());
}

TEST(QuotaPanel, Keys) {
    EXPECT_EQ(decode_panel_input("O", {}, false), QuotaAction::SwitchToOllama);
    EXPECT_EQ(decode_panel_input("r", {}, false), QuotaAction::Refresh);
    EXPECT_EQ(decode_panel_input("\x03", {}, false), QuotaAction::Exit);
    // A lone escape byte may be the start of a longer sequence, so it means Exit only when the
    // last argument is true.
    EXPECT_EQ(decode_panel_input("\x1b", {}, false), std::nullopt);
    EXPECT_EQ(decode_panel_input("\x1b", {}, true), QuotaAction::Exit);
    EXPECT_EQ(decode_panel_input("\x1b[A", {}, true), std::nullopt);  // arrow keys are ignored
    EXPECT_EQ(decode_panel_input("\x1b[200~quit\x1b[201~", {}, true), std::nullopt);  // pasted text is no key
}

}  // namespace
}  // namespace brenwick::telemetry
