/*
 * Checks how usage figures from response headers and JSON bodies are read and combined into the
 * shared telemetry. Parsing comes first and yields optional values, so an unreadable figure is
 * simply absent. Merging then applies what is present over the values already held, and the fetch
 * test runs both stages against a loopback server.
 */
#include "streaming/usage_headers.hpp"

#include <gtest/gtest.h>

#include "client_fixture.hpp"

namespace brenwick::streaming {
namespace {

TEST(UsageHeaders, NumericReadingRules) {
    using O32 = std::optional<uint32_t>;
    auto limit = [](std::string v) { return parse_rate_limit_headers({{"X-RateLimit-Limit", v}}).limit; };
    EXPECT_EQ(limit("20"), O32(20));
    EXPECT_EQ(limit("+20"), O32(20));
    // A plus sign is accepted but a blank is not: rate-limit values are not trimmed, unlike the
    // context-max header in the next test.
    EXPECT_EQ(limit(" 20"), O32());
    EXPECT_EQ(limit("20.0"), O32());
    // This is 2^32, one more than a 32-bit limit can hold, and it is dropped instead of wrapping
    // to 0. The reset time below is wider and keeps the same number.
    EXPECT_EQ(limit("4294967296"), O32());
    EXPECT_EQ(limit("2\xC3\xA9"), O32());
    EXPECT_EQ(parse_rate_limit_headers({{"x-ratelimit-reset", "4294967296"}}).reset_at, 4294967296u);
    EXPECT_FALSE(rate_limit_record({{"content-type", "x"}}));
    // The presence of a rate-limit header is enough for a record, even when its value cannot be
    // read.
    EXPECT_TRUE(rate_limit_record({{"x-ratelimit-remaining", "bogus"}}));
}

TEST(UsageHeaders, ModelHeaders) {
    auto m = parse_model_usage_headers({{"x-brenwick-context-max", "1000"}, {"x-brenwick-model", "brenwick-maralith"}});
    EXPECT_EQ(m.context_window, 100'000u);  // 1000 is ignored; the model decides
    m = parse_model_usage_headers({{"x-brenwick-context-max", " 200000 "}, {"x-brenwick-model", "brenwick-maralith"}});
    EXPECT_EQ(m.context_window, 200'000u);
    m = parse_model_usage_headers({{"x-brenwick-prompt-tokens", "0"}, {"x-brenwick-completion-tokens", "0"}});
    EXPECT_FALSE(m.usage);
    m = parse_model_usage_headers({{"x-brenwick-prompt-tokens", "12"}});
    EXPECT_FALSE(m.usage);
    // Usage needs both counts and at least one above zero: 12 and 0 pass, while 0 and 0, or 12
    // alone, give none.
    m = parse_model_usage_headers({{"x-brenwick-prompt-tokens", "12"}, {"x-brenwick-completion-tokens", "0"}});
    EXPECT_EQ(m.usage, (telemetry::ReportedUsage{12, 0}));
}

TEST(UsageReport, MergeRules) {
    telemetry::SessionTelemetry init = telemetry::new_session_telemetry();
    init.daily_request_limit = 100;
    telemetry::SharedTelemetry t(init);
    GatewayQuotaHeaders h;
    h.token_limit = 1000;
    // More remaining than the limit would make the used count 1000 - 1500 = -500.
    h.token_remaining = 1500;
    h.session_remaining = 0;
    apply_usage_report(t, h, json::parse(R"({"limit":0,"maxRequests":50,"remaining":900,"resetAt":1750000000000,
        "tier":"  Vantor ","token_budget":{"used":7},"quota_5h":{"remaining":9,"limit":40,"reset_at":1750000001},
        "quota_weekly":{"limit":-1,"remaining":2}})").value());
    const auto s = t.snapshot();
    EXPECT_EQ(s.daily_request_limit, 100u);  // a zero limit does not fall back to maxRequests
    // The reported 900 is capped at the limit of 100.
    EXPECT_EQ(s.daily_requests_remaining, 100u);
    // resetAt came in milliseconds, 1750000000000, and is stored in seconds.
    EXPECT_EQ(s.daily_reset_at, 1'750'000'000u);
    EXPECT_EQ(s.account_tier, "vantor");
    EXPECT_EQ(s.daily_token_budget, 1000u);
    EXPECT_EQ(s.daily_tokens_used, 7u);  // never made negative by the headers
    EXPECT_EQ(s.session_request_limit, 40u);
    EXPECT_EQ(s.session_requests_remaining, 0u);  // the header wins over the JSON
    EXPECT_EQ(s.session_reset_at, 1'750'000'001u);
    // A limit of -1 is not taken, so the earlier value stays, while the remaining count next to it
    // is still applied.
    EXPECT_EQ(s.weekly_request_limit, 120u);
    EXPECT_EQ(s.weekly_requests_remaining, 2u);
}

TEST(UsageReport, FetchAgainstTheGateway) {
    testing::ClientFixture f;
    // The first reply has an unusable body but a readable header, and that is enough for success.
    // The second is a 401, so its limit of 3 must not reach the telemetry, where 20 remains.
    f.server.script("/v1/usage", {testing::status_reply(200, "not json", {{"x-ratelimit-limit-5h", "80"}}),
                                  testing::status_reply(401, "{\"limit\":3}")});
    const std::string base = f.server.base_url() + "//";
    EXPECT_TRUE(fetch_gateway_usage(base, std::string(R"({"access_token":"tok-1","token_type":"Bearer","expires_at":9999999999})"), f.transport.plain(),
                                    f.telemetry, f.env.credentials));
    EXPECT_EQ(f.telemetry.snapshot().session_request_limit, 80u);
    EXPECT_FALSE(fetch_gateway_usage(base, std::nullopt, f.transport.plain(), f.telemetry, f.env.credentials));
    EXPECT_EQ(f.telemetry.snapshot().daily_request_limit, 20u);
    const auto reqs = f.server.requests_to("/v1/usage");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok-1");
    EXPECT_EQ(reqs[0].header("user-agent"), "brenwick-cli/1.3.0");
    EXPECT_EQ(reqs[0].header("x-brenwick-client"), "cli");
    bool has_auth = true;
    reqs[1].header("authorization", &has_auth);
    EXPECT_FALSE(has_auth);  // nothing stored, nothing sent
}

}  // namespace
}  // namespace brenwick::streaming
