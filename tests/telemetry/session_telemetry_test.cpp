/*
 * Covers token estimates, the defaults of a new record, and how each finished request updates the
 * shared record. The recording calls take reported usage where it is usable and estimates
 * otherwise, then apply rate headers or count one request down. Tests read the outcome through
 * snapshot(), a copy that must be taken again after each call. Later calls build on the totals
 * left by earlier ones, so their order matters.
 */
#include "telemetry/session_telemetry.hpp"

#include <gtest/gtest.h>

#include "telemetry/context_window.hpp"

namespace brenwick::telemetry {
namespace {

TEST(Estimates, TextAndMessages) {
    EXPECT_EQ(estimate_text_tokens("  \n "), 0u);
    EXPECT_EQ(estimate_text_tokens("hello world"), 3u);  // 11 chars, 2 words
    // The larger of a length estimate and a word estimate wins: 4 * 1.35 = 5.4 rounds up to 6,
    // well above what 7 characters give.
    EXPECT_EQ(estimate_text_tokens("a b c d"), 6u);      // 4 words * 1.35
    EXPECT_EQ(estimate_text_tokens("x"), 2u);  // one word * 1.35, rounded up
    const std::vector<ChatMessage> m = {{"user", "hello world"}, {"assistant", ""}};
    // Each message costs 4 tokens on top of its text, even an empty one, so the sum is 11.
    EXPECT_EQ(estimate_messages_tokens(m), 3u + 4u + 0u + 4u);
    EXPECT_EQ(estimate_messages_tokens({}), 0u);
}

TEST(Telemetry, NewRecordResetsAtNextUtcMidnight) {
    EXPECT_EQ(next_utc_midnight_at(86'400 * 10 + 86'399), 86'400 * 11);
    const SessionTelemetry t = new_session_telemetry();
    EXPECT_EQ(t.context_window, 32'768u);
    EXPECT_EQ(t.weekly_request_limit, 120u);
    // The session window is 18,000 seconds and the weekly one 604,800, both counted from the same
    // moment.
    EXPECT_EQ(t.session_reset_at + 604'800 - 18'000, t.weekly_reset_at);
}

TEST(RecordRequestUsage, EstimatesAndRateHeaders) {
    SharedTelemetry shared;
    const std::vector<ChatMessage> msgs = {{"user", "hello world"}};
    // Reported prompt 0 falls back to the estimate; the window below 1024 is ignored.
    auto c = record_request_usage(shared, msgs, "reply", std::nullopt, ReportedUsage{0, 57}, 1023);
    EXPECT_EQ(c, (TokenCounts{7, 57}));
    auto t = shared.snapshot();
    EXPECT_EQ(t.context_window, 32'768u);
    EXPECT_EQ(t.daily_requests_remaining, 19u);
    EXPECT_EQ(t.session_requests_remaining, 19u);
    EXPECT_EQ(t.weekly_requests_remaining, 119u);

    RequestRateHeaders h;
    h.limit = 0;         // keeps the old limit
    h.remaining = 50;    // capped at the limit in force
    h.reset_at = 1'900'000'000;
    // No usage is reported here, so the prompt estimate of 7 is added again for a total of 14, and
    // the blank reply counts as 0. A window of exactly 1024 is the smallest accepted.
    record_request_usage(shared, msgs, "  ", h, std::nullopt, 1024);
    t = shared.snapshot();
    EXPECT_EQ(t.daily_request_limit, 20u);
    EXPECT_EQ(t.daily_requests_remaining, 20u);
    EXPECT_EQ(t.daily_reset_at, 1'900'000'000u);
    EXPECT_EQ(t.context_window, 1024u);
    EXPECT_EQ(t.last_completion_tokens, 0u);
    EXPECT_EQ(t.total_prompt_tokens, 14u);
}

// Taking one from an unsigned zero would wrap to a huge count, so an exhausted quota has to stay
// at 0.
TEST(RecordRequestUsage, CountsNeverGoBelowZero) {
    SessionTelemetry init = new_session_telemetry();
    init.daily_requests_remaining = 0;
    init.session_requests_remaining = 0;
    SharedTelemetry shared(init);
    record_request_usage(shared, {}, "x", std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(shared.snapshot().daily_requests_remaining, 0u);
    EXPECT_EQ(shared.snapshot().session_requests_remaining, 0u);
}

TEST(RecordGatewayUsage, TokenBudgetAndWindows) {
    SharedTelemetry shared;
    GatewayQuotaHeaders h;
    h.token_limit = 1000;
    // Used tokens are 1000 - 400 = 600 plus the 30 of the completion, which makes 630; the 5
    // prompt tokens are not added.
    h.token_remaining = 400;
    h.session_limit = 50;
    // More than the limit of 50 sent along with it, so the new limit has to be in force before the
    // cap is applied.
    h.session_remaining = 70;
    h.weekly_remaining = 3;
    record_gateway_request_usage(shared, {}, "x", h, ReportedUsage{5, 30}, std::nullopt);
    auto t = shared.snapshot();
    EXPECT_EQ(t.daily_token_budget, 1000u);
    EXPECT_EQ(t.daily_tokens_used, 630u);
    EXPECT_EQ(t.session_request_limit, 50u);
    EXPECT_EQ(t.session_requests_remaining, 50u);
    EXPECT_EQ(t.weekly_requests_remaining, 3u);
    EXPECT_EQ(t.daily_requests_remaining, 19u);  // absent header counts one request

    // Without headers a known budget keeps counting prompt and completion.
    record_gateway_request_usage(shared, {}, "x", std::nullopt, ReportedUsage{10, 20}, std::nullopt);
    EXPECT_EQ(shared.snapshot().daily_tokens_used, 630u);  // no record: only the remaining counts move
    // An empty header record differs from none at all: the known budget now grows by 10 + 20, from
    // 630 to 660.
    record_gateway_request_usage(shared, {}, "x", GatewayQuotaHeaders{}, ReportedUsage{10, 20}, std::nullopt);
    EXPECT_EQ(shared.snapshot().daily_tokens_used, 660u);
}

TEST(ContextWindow, FamilyTable) {
    struct Case {
        const char* backend;
        const char* model;
        uint64_t window;
    };
    // Names match whatever their case and outer spaces, and the same unknown name can get a
    // different window from another backend.
    const Case cases[] = {
        {"ollama", "LLAMA3:7B", 8'192},          {"cloudflare", "narrel", 32'768},
        {"ollama", "narrel", 16'384},            {"openai", "openai/gpt-4o-mini", 128'000},
        {"openai", "some-unknown-model", 32'768}, {"openai", "gemini-1.5-pro", 1'048'576},
        {"cloudflare", "brenwick-maralith-low", 100'000}, {"ollama", "qwen-coder", 32'768},
        {"openai", "deepseek-chat", 65'536},      {"openai", " Claude-Sonnet-4 ", 200'000},
    };
    for (const auto& c : cases) EXPECT_EQ(context_window_for_model(c.backend, c.model), c.window) << c.model;
}

}  // namespace
}  // namespace brenwick::telemetry
