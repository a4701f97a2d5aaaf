// The quota card carries the gateway's own message: it must never reach the
// terminal as control sequences, whatever the gateway sent.
#include <gtest/gtest.h>

#include "telemetry/quota_card.hpp"

namespace brenwick::telemetry {
namespace {

TEST(QuotaCard, GatewayMessageIsShownAsTextNotObeyed) {
    SessionTelemetry t = new_session_telemetry();
    t.quota_kind = "weekly_limit_reached";
    t.quota_message = "Limit hit\x1b]52;c;Y2xpcA==\x07\x1b[2J\rnow";
    std::string all;
    for (const auto& l : quota_card_lines(t, 80)) all += l + "\n";
    EXPECT_EQ(all.find("\x1b]"), std::string::npos);
    EXPECT_EQ(all.find("\x1b[2J"), std::string::npos);
    EXPECT_EQ(all.find('\a'), std::string::npos);
    EXPECT_EQ(all.find('\r'), std::string::npos);
    EXPECT_NE(all.find("Limit hit\xE2\x90\x9B]52;c;Y2xpcA=="), std::string::npos);
    EXPECT_NE(all.find("Weekly Budget Pool:"), std::string::npos);
}

}  // namespace
}  // namespace brenwick::telemetry
