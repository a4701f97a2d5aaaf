/*
 * Exercises the route lookups, which are plain functions of their arguments, and the continuation
 * token, which is state kept between calls. Storing fills a single slot and a take empties it,
 * even when the take returns nothing, so the steps of the token test depend on their order.
 */
#include "streaming/routes.hpp"

#include <gtest/gtest.h>

namespace brenwick::streaming {
namespace {

TEST(Routes, LabelsLimitsAndTiers) {
    // Surrounding blanks and capitals do not affect any of the three lookups.
    EXPECT_EQ(gateway_route_label(" Brenwick-Maralith-Low "), "Brenwick Maralith AWS Gateway");
    EXPECT_EQ(route_max_tokens(" Brenwick-Maralith-Low "), 8192u);
    EXPECT_TRUE(is_upper_tier_route(" Brenwick-Maralith-Low "));
    EXPECT_EQ(gateway_route_label("brenwick-core"), "Brenwick Cloud Gateway");
    EXPECT_EQ(route_max_tokens("brenwick-core"), 4096u);
    EXPECT_FALSE(is_upper_tier_route("brenwick-core"));
    EXPECT_EQ(gateway_route_label("vantor-maralith"), "Brenwick Maralith AWS Gateway");
    EXPECT_TRUE(is_upper_tier_route("lumbra-33b"));
}

TEST(Routes, RefusedRouteReplies) {
    EXPECT_TRUE(is_refused_route_reply(403, "Upgrade required"));
    // Status and text must both match: the same text under 401 or 429 does not count, nor does 403
    // with other text.
    EXPECT_FALSE(is_refused_route_reply(401, "Upgrade required"));
    EXPECT_FALSE(is_refused_route_reply(429, "Upgrade required"));
    EXPECT_FALSE(is_refused_route_reply(403, "forbidden"));
}

TEST(ContinuationToken, OfferedOnceToTheNextContinuation) {
    store_continuation_token("  tok-a ");
    EXPECT_EQ(take_continuation_token("tool_continuation"), "tok-a");
    EXPECT_EQ(take_continuation_token("tool_continuation"), std::nullopt);

    store_continuation_token("tok-b");
    EXPECT_EQ(take_continuation_token("  lightweight_followup "), "tok-b");

    store_continuation_token("tok-c");
    // The request kind is trimmed but compared case-sensitively, so this take gets nothing and
    // still spends the token.
    EXPECT_EQ(take_continuation_token("Tool_Continuation"), std::nullopt);
    EXPECT_EQ(take_continuation_token("tool_continuation"), std::nullopt);  // dropped by the other request

    store_continuation_token("tok-d");
    EXPECT_EQ(take_continuation_token(std::nullopt), std::nullopt);
    store_continuation_token("tok-e");
    // Storing a blank value clears the slot instead of leaving tok-e in it.
    store_continuation_token("   ");
    EXPECT_EQ(take_continuation_token("tool_continuation"), std::nullopt);
}

TEST(ContinuationToken, HeaderReading) {
    EXPECT_EQ(continuation_token_from_headers({{"x-brenwick-continuation-token", " abc "}}), "abc");
    EXPECT_EQ(continuation_token_from_headers({{"X-Brenwick-Continuation-Token", "   "}}), std::nullopt);
    EXPECT_EQ(continuation_token_from_headers({{"x-brenwick-continuation-token", "t\xC3\xA9"}}), std::nullopt);
}

}  // namespace
}  // namespace brenwick::streaming
