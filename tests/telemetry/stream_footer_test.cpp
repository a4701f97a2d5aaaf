/*
 * Checks the one-line footer shown after a reply, which picks a shorter wording as the width
 * shrinks. Each test builds a shared record through the fixture and compares the result at a given
 * width, with colour off so the strings stay plain.
 */
#include "telemetry/stream_footer.hpp"

#include <gtest/gtest.h>

#include "tui/box_helper.hpp"
#include "tui/style.hpp"

namespace brenwick::telemetry {
namespace {

class Footer : public ::testing::Test {
protected:
    void SetUp() override { tui::set_color_mode_for_tests(tui::ColorMode{false, false}); }
    void TearDown() override { tui::set_color_mode_for_tests(std::nullopt); }

    SharedTelemetry with_saved(uint64_t saved) {
        SessionTelemetry t = new_session_telemetry();
        t.pruned_tokens = saved;
        // 40,000 of 32,768 tokens gives 122%, so the share is not capped at 100.
        t.last_request_tokens = 40'000;
        t.context_window = 32'768;
        t.session_requests_remaining = 15;
        return SharedTelemetry(t);
    }
};

TEST_F(Footer, RichestVariantWhenWide) {
    // The 0.04 seconds show as 0.1s, while the rate of 120.0 equals 120 tokens over one full
    // second.
    EXPECT_EQ(build_stream_footer(1200, 120, 0.04, with_saved(50), 200),
              "\xE2\x97\x88 0.1s \xC2\xB7 +120 tok (in: 1,200 \xC2\xB7 out: 120 \xC2\xB7 120.0 tok/s) "
              "\xC2\xB7 Ctx: 122% \xC2\xB7 5h Quota: 75% \xC2\xB7 saved ~50 tok");
}

TEST_F(Footer, SavedPieceOnlyFromFifty) {
    EXPECT_EQ(build_stream_footer(1200, 120, 2.0, with_saved(49), 200).find("saved"), std::string::npos);
}

TEST_F(Footer, NarrowWidthsFallBack) {
    const auto t = with_saved(0);
    EXPECT_EQ(build_stream_footer(10, 20, 2.0, t, 75),
              "\xE2\x97\x88 +20 tokens generated (prompt: 10 tok, output: 20 tok \xE2\x80\xA2 10.0 tok/s)");
    // This text is exactly 40 characters long, so an exact fit is kept whole.
    EXPECT_EQ(build_stream_footer(10, 20, 2.0, t, 40), "\xE2\x97\x88 +20 tok (in: 10, out: 20 \xE2\x80\xA2 10.0 tok/s)");
    const std::string cut = build_stream_footer(1234, 5678, 2.0, t, 30);
    EXPECT_LE(tui::display_width(cut), 30u);
    EXPECT_NE(cut.find("..."), std::string::npos);
}

}  // namespace
}  // namespace brenwick::telemetry
