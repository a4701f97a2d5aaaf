/*
 * Checks the text of thousands, percentage gauges and countdowns against exact strings. The
 * fixture fixes a plain colour mode so the expected strings need no escapes, and lifts it in
 * TearDown. Expected bars come from a helper built on the same cell constants as the gauges.
 */
#include "telemetry/gauges.hpp"

#include <gtest/gtest.h>

#include "telemetry/session_telemetry.hpp"
#include "tui/style.hpp"

namespace brenwick::telemetry {
namespace {

class Gauges : public ::testing::Test {
protected:
    void SetUp() override { tui::set_color_mode_for_tests(tui::ColorMode{false, false}); }
    void TearDown() override { tui::set_color_mode_for_tests(std::nullopt); }
};

std::string cells(std::string_view filled, size_t f, size_t e) {
    std::string s;
    for (size_t i = 0; i < f; ++i) s += filled;
    for (size_t i = 0; i < e; ++i) s += kGaugeEmpty;
    return s;
}

TEST_F(Gauges, Thousands) {
    EXPECT_EQ(format_thousands(0), "0");
    EXPECT_EQ(format_thousands(999), "999");
    EXPECT_EQ(format_thousands(1000), "1,000");
    EXPECT_EQ(format_thousands(1234567), "1,234,567");
}

// A zero limit gives 0% with nothing remaining but 100% with 5 remaining, and 30 of 20 stops at
// 100%. A requested width of 3 is raised to 10 cells, so half is 5 and 5.
TEST_F(Gauges, QuotaGauge) {
    EXPECT_EQ(quota_gauge(12, 20, 10), std::make_pair(cells(kGaugeFilled, 6, 4) + "  60%", 60u));
    EXPECT_EQ(quota_gauge(0, 0, 10).second, 0u);
    EXPECT_EQ(quota_gauge(5, 0, 10).second, 100u);
    EXPECT_EQ(quota_gauge(30, 20, 10).second, 100u);
    EXPECT_EQ(quota_gauge(1, 2, 3).first, cells(kGaugeFilled, 5, 5) + "  50%");
    EXPECT_EQ(quota_gauge(0, 1, 28).first, cells(kGaugeFilled, 0, 28) + "   0%");
}

TEST_F(Gauges, ContextGaugeShowsAnyUse) {
    EXPECT_EQ(context_gauge(1, 1'000'000, 20), cells(kGaugeFilled, 1, 19) + "   0% (1 / 1000000 tok)");
    EXPECT_EQ(context_gauge(0, 0, 10), cells(kGaugeFilled, 0, 10) + "   0% (0 / 1 tok)");
}

TEST_F(Gauges, TimeUntil) {
    EXPECT_EQ(format_time_until_at(100, 200), "00h 00m 00s");
    EXPECT_EQ(format_time_until(0), "00h 00m 00s");
    EXPECT_EQ(format_time_until_at(90'061, 0), "25h 01m 01s");
}

// With nothing left, the refill countdown needs width 16 and a known reset time; otherwise
// "(Exhausted)" is shown.
TEST_F(Gauges, ExhaustedSuffix) {
    const uint64_t reset = unix_now() + 3600;
    EXPECT_TRUE(format_quota_gauge(0, 20, reset, 15).ends_with(" (Exhausted)"));
    EXPECT_NE(format_quota_gauge(0, 20, reset, 16).find("(Refills in 0"), std::string::npos);
    EXPECT_TRUE(format_quota_gauge(0, 20, 0, 20).ends_with("(Exhausted)"));
    EXPECT_EQ(format_quota_gauge(3, 20, reset, 20), quota_gauge(3, 20, 20).first);
}

}  // namespace
}  // namespace brenwick::telemetry
