#include "streaming/gateway_client.hpp"

#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "streaming/routes.hpp"

namespace brenwick::streaming {
namespace {

using namespace std::chrono_literals;
using testing::ClientFixture;
using testing::FakeReply;
using testing::openai_delta;
using testing::sse_reply;
using testing::status_reply;

const std::vector<ChatMessage> kConvo = {{"system", "sys"}, {"user", "fix the failing test please"}};
constexpr const char* kChat = "/v1/chat/completions";

GatewayChatRequest request(ClientFixture& f, std::string model = "brenwick-core",
                           std::optional<std::string> step = std::nullopt) {
    GatewayChatRequest r;
    r.base_url = f.server.base_url() + "//";
    r.model = std::move(model);
    r.conversation = kConvo;
    r.gateway_key = "gw-key";
    r.step_class = std::move(step);
    return r;
}

class Gateway : public ::testing::Test {
protected:
    void SetUp() override { store_continuation_token(std::nullopt); }
};

TEST_F(Gateway, StreamsAndFoldsUsageAndQuotaIntoTelemetry) {
    ClientFixture f;
    FakeReply r = sse_reply({openai_delta("Fixed "), openai_delta("it."),
                             R"({"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":9}})"},
                            3);
    r.headers = {{"x-ratelimit-limit-5h", "120"}, {"x-ratelimit-remaining-5h", "90"}, {"x-ratelimit-limit", "500"},
                 {"x-ratelimit-remaining", "499"}, {"x-brenwick-context-max", "65536"},
                 {"x-brenwick-model", "brenwick-vantor-high"}};
    f.server.script(kChat, {r});
    auto reply = stream_gateway_chat(request(f, "  Brenwick-Maralith-Low "), f.env);
    ASSERT_TRUE(reply) << reply.error().report();
    EXPECT_EQ(*reply, "Fixed it.");

    const auto t = f.telemetry.snapshot();
    EXPECT_EQ(t.last_prompt_tokens, 100u);
    EXPECT_EQ(t.context_window, 65'536u);
    EXPECT_EQ(t.session_request_limit, 120u);
    EXPECT_EQ(t.session_requests_remaining, 90u);
    EXPECT_EQ(t.daily_request_limit, 500u);
    EXPECT_EQ(t.daily_requests_remaining, 499u);
    EXPECT_EQ(t.weekly_requests_remaining, 119u);
    EXPECT_EQ(t.account_tier, "vantor");  // from the 5-hour limit of 120

    const auto reqs = f.server.requests_to(kChat);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer gw-key");
    EXPECT_EQ(reqs[0].header("x-brenwick-client"), "cli");
    bool present = true;
    reqs[0].header("x-brenwick-step-class", &present);
    EXPECT_FALSE(present);
    const auto body = *json::parse(reqs[0].body);
    EXPECT_EQ(body["max_tokens"], 8192);
    EXPECT_EQ(body["model"], "Brenwick-Maralith-Low");
    EXPECT_EQ(body["temperature"], 0.2);
    EXPECT_EQ(body["tool_choice"], "auto");
    EXPECT_TRUE(reqs[0].body.starts_with("{\"max_tokens\":8192,\"messages\":"));
}

TEST_F(Gateway, ChatUrls) {
    EXPECT_EQ(gateway_chat_url("https://g.example//"), "https://g.example/v1/chat/completions");
    EXPECT_EQ(gateway_chat_url("https://g.example/chat/completions/"), "https://g.example/chat/completions/");
    EXPECT_EQ(backup_chat_url("https://aws.example/"), "https://aws.example/chat/completions");
    EXPECT_EQ(backup_chat_url("https://aws.example/chat/completions"), "https://aws.example/chat/completions");
}

TEST_F(Gateway, SilentServerGetsThreeAttemptsThenFails) {
    ClientFixture f;
    FakeReply slow = sse_reply({openai_delta("late")});
    slow.delay_before_headers = 4000ms;
    f.server.script(kChat, {slow});
    auto reply = stream_gateway_chat(request(f), f.env);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "Failed to connect to Brenwick Cloud Gateway (no AWS backup endpoint active)");
    ASSERT_FALSE(reply.error().causes().empty());
    EXPECT_EQ(reply.error().causes()[0], "Timed out waiting 45s for upstream response headers");
    EXPECT_EQ(f.pauses(), (std::vector<std::chrono::milliseconds>{150ms, 300ms}));
    EXPECT_EQ(f.server.requests_to(kChat).size(), 3u);
}

TEST_F(Gateway, ErrorStatusWithoutBackupIsNotRetried) {
    ClientFixture f;
    f.server.script(kChat, {status_reply(503, "busy")});
    auto reply = stream_gateway_chat(request(f), f.env);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "Brenwick Cloud Gateway error (503 Service Unavailable): busy");
    EXPECT_EQ(f.server.requests().size(), 1u);
}

TEST_F(Gateway, FailoverToTheBackupEndpoint) {
    ClientFixture f;
    f.server.script(kChat, {status_reply(503, "busy")});
    f.server.script("/aws/chat/completions", {sse_reply({openai_delta("from backup")}), status_reply(503, "down too")});
    auto req = request(f);
    req.backup_url = f.server.base_url() + "/aws/";
    auto reply = stream_gateway_chat(req, f.env);
    ASSERT_TRUE(reply) << reply.error().report();
    EXPECT_EQ(*reply, "from backup");
    EXPECT_NE(f.out().find("[FAILOVER] Gateway degraded."), std::string::npos);
    const auto backup = f.server.requests_to("/aws/chat/completions");
    ASSERT_EQ(backup.size(), 1u);
    EXPECT_EQ(backup[0].header("authorization"), "Bearer gw-key");
    bool present = true;
    backup[0].header("x-brenwick-client", &present);
    EXPECT_FALSE(present);

    auto again = stream_gateway_chat(req, f.env);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(),
              "Both Brenwick Cloud Gateway and AWS Backup failed. AWS status 503 Service Unavailable: down too");
}

TEST_F(Gateway, TierDenialSwitchesToTheCoreRoute) {
    ClientFixture f;
    f.server.script(kChat, {status_reply(403, R"({"error":"required_tier: maralith"})"),
                            sse_reply({openai_delta("core answer")})});
    auto reply = stream_gateway_chat(request(f, "brenwick-maralith-high"), f.env);
    ASSERT_TRUE(reply) << reply.error().report();
    const auto reqs = f.server.requests_to(kChat);
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ((*json::parse(reqs[1].body))["model"], "brenwick-core");
    EXPECT_EQ((*json::parse(reqs[1].body))["max_tokens"], 8192);  // the body keeps its limit
    EXPECT_EQ(f.telemetry.snapshot().account_tier, "core");
}

TEST_F(Gateway, ForbiddenOtherwise) {
    {
        ClientFixture f;
        f.server.script(kChat, {status_reply(403, "required_tier")});
        auto reply = stream_gateway_chat(request(f, "brenwick-core"), f.env);  // not an upper tier
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().message(), "Brenwick Cloud Gateway error (403 Forbidden): required_tier");
    }
    {
        ClientFixture f;
        f.server.script(kChat, {status_reply(403, "forbidden")});
        auto reply = stream_gateway_chat(request(f, "brenwick-vantor"), f.env);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().message(), "Cloudflare Worker error (403 Forbidden): forbidden");
    }
}

TEST_F(Gateway, BurstRetriesAndTheirPauses) {
    ClientFixture f;
    f.server.script(kChat, {status_reply(429, "{}", {{"Retry-After", "3"}}), status_reply(429, "{}", {{"Retry-After", "0"}}),
                            sse_reply({openai_delta("ok")})});
    auto reply = stream_gateway_chat(request(f), f.env);
    ASSERT_TRUE(reply) << reply.error().report();
    EXPECT_EQ(f.pauses(), (std::vector<std::chrono::milliseconds>{3000ms, 1000ms}));
}

TEST_F(Gateway, ThirdBurstEndsInTheRateLimitCard) {
    ClientFixture f;
    f.server.script(kChat, {status_reply(429, "Burst limit hit", {{"x-ratelimit-reset-5h", "1750000000000"}})});
    auto reply = stream_gateway_chat(request(f), f.env);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().message().starts_with("Usage quota exhausted. 5-hour window refills in "));
    EXPECT_EQ(f.pauses(), (std::vector<std::chrono::milliseconds>{2000ms, 2000ms}));
    EXPECT_NE(f.out().find("RATE LIMITED: Burst Concurrency Ceiling"), std::string::npos) << f.out();
    EXPECT_NE(f.out().find("Session Window (5h):"), std::string::npos);
    const auto t = f.telemetry.snapshot();
    EXPECT_EQ(t.quota_kind, "burst_limit_reached");
    EXPECT_EQ(t.session_reset_at, 1'750'000'000u);  // milliseconds read as such
    EXPECT_EQ(t.daily_requests_remaining, 0u);
}

TEST_F(Gateway, QuotaReasonsAreNeverRetried) {
    ClientFixture f;
    f.server.script(kChat, {status_reply(429,
                                         R"({"reason":"weekly_limit_reached","message":" Weekly pool used up ",
                                             "quota_5h":{"remaining":3,"limit":20}})",
                                         {{"Retry-After", "1"}})});
    auto reply = stream_gateway_chat(request(f), f.env);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(f.pauses().empty());
    const auto t = f.telemetry.snapshot();
    EXPECT_EQ(t.weekly_requests_remaining, 0u);
    EXPECT_EQ(t.session_requests_remaining, 3u);
    EXPECT_EQ(t.quota_message, "Weekly pool used up");
    EXPECT_NE(f.out().find("QUOTA EXHAUSTED: Weekly Limit Reached"), std::string::npos);
}

TEST_F(Gateway, LongRetryAfterIsQuotaNotBurst) {
    ClientFixture f;
    f.server.script(kChat, {status_reply(429, "{}", {{"Retry-After", "120"}})});
    auto reply = stream_gateway_chat(request(f), f.env);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(f.pauses().empty());
    EXPECT_EQ(f.server.requests().size(), 1u);
}

TEST_F(Gateway, QuotaPanelChoicesAndJsonOutput) {
    {
        ClientFixture f;
        f.env.panel_allowed = [] { return true; };
        f.env.quota_panel = [](const telemetry::SessionTelemetry& t) -> Result<telemetry::QuotaAction> {
            EXPECT_EQ(t.quota_kind, "session_limit_reached");
            return telemetry::QuotaAction::SwitchToOllama;
        };
        f.server.script(kChat, {status_reply(429, R"({"reason":"session_limit_reached"})")});
        auto reply = stream_gateway_chat(request(f), f.env);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().message(), "Quota exhausted. Switched backend preference to Ollama local inference.");
        EXPECT_EQ(f.err(), "Backend switch requested. Restart or run with `--backend ollama`.\n");
        EXPECT_EQ(f.out(), "");
    }
    {
        ClientFixture f(true);
        f.env.json_output = true;
        f.server.script(kChat, {status_reply(429, R"({"reason":"daily_limit_reached"})")});
        auto reply = stream_gateway_chat(request(f), f.env);
        ASSERT_FALSE(reply);
        EXPECT_EQ(f.out(), "");  // standard output stays for the JSON document
        EXPECT_NE(f.err().find("QUOTA EXHAUSTED: Daily Request Cap Reached"), std::string::npos);
    }
}

TEST_F(Gateway, ContentPolicyRefusalFromTheGateway) {
    ClientFixture f;
    f.server.script(kChat, {status_reply(451, R"({"category":"GAMBLING","message":"Not allowed.\u001b]0;owned\u0007"})")});
    auto reply = stream_gateway_chat(request(f), f.env);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "Content Policy Violation [GAMBLING]: Not allowed.\x1b]0;owned\x07");
    EXPECT_NE(f.out().find("SECURITY: CONTENT POLICY BLOCK"), std::string::npos);
    // The server's text is drawn, its escape sequence is not.
    EXPECT_NE(f.out().find("Not allowed."), std::string::npos) << f.out();
    EXPECT_EQ(f.out().find("\x1b]0;"), std::string::npos) << f.out();
}

TEST_F(Gateway, ContinuationTokenPassesToTheNextContinuation) {
    ClientFixture f;
    FakeReply first = sse_reply({openai_delta("step one"), R"({"brenwick_continuation_token":" tok-2 "})"});
    first.headers = {{"X-Brenwick-Continuation-Token", "tok-1"}};
    f.server.script(kChat, {first, sse_reply({openai_delta("step two")}), sse_reply({openai_delta("three")})});
    ASSERT_TRUE(stream_gateway_chat(request(f), f.env));
    ASSERT_TRUE(stream_gateway_chat(request(f, "brenwick-core", "tool_continuation"), f.env));
    ASSERT_TRUE(stream_gateway_chat(request(f), f.env));
    const auto reqs = f.server.requests_to(kChat);
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1].header("x-brenwick-continuation-token"), "tok-2");
    EXPECT_EQ(reqs[1].header("x-brenwick-step-class"), "tool_continuation");
    bool present = true;
    reqs[2].header("x-brenwick-continuation-token", &present);
    EXPECT_FALSE(present);
}

TEST_F(Gateway, ReconnectsOnceBeforeTheFirstToken) {
    ClientFixture f;
    f.server.script(kChat, {sse_reply({R"({"error":{"message":"cold start"}})"}), sse_reply({openai_delta("warm")})});
    auto reply = stream_gateway_chat(request(f), f.env);
    ASSERT_TRUE(reply) << reply.error().report();
    EXPECT_EQ(*reply, "warm");
    EXPECT_EQ(f.pauses(), (std::vector<std::chrono::milliseconds>{200ms}));

    ClientFixture g;
    g.server.script(kChat, {sse_reply({openai_delta("<think>only hidden</think>")})});
    auto empty = stream_gateway_chat(request(g), g.env);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(),
              "Brenwick Cloud Gateway returned an empty response (0 tokens received). Please retry.");
    EXPECT_EQ(g.server.requests_to(kChat).size(), 2u);
}

TEST_F(Gateway, StallAfterVisibleTextIsFatal) {
    ClientFixture f;
    FakeReply r = sse_reply({openai_delta("partial answer")}, 0, false);
    r.stall_after = 5000ms;
    f.server.script(kChat, {r});
    auto reply = stream_gateway_chat(request(f), f.env);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "Stream timed out mid-response after 45 s inactivity (incomplete output)");
    EXPECT_EQ(f.server.requests_to(kChat).size(), 1u);
    EXPECT_EQ(f.out(), "partial answer\n");
}

TEST_F(Gateway, ErrorChunkAfterOutputIsFatal) {
    ClientFixture f;
    f.server.script(kChat, {sse_reply({openai_delta("some text"), R"({"error":"overloaded"})"})});
    auto reply = stream_gateway_chat(request(f), f.env);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "Upstream gateway stream interrupted mid-stream: overloaded");
    EXPECT_EQ(f.server.requests_to(kChat).size(), 1u);
}

TEST_F(Gateway, LightweightFollowupsCarryNoToolsAndLongConversationsAreCapped) {
    ClientFixture f;
    f.server.script(kChat, {sse_reply({openai_delta("ok")})});
    std::vector<ChatMessage> long_convo = {{"system", "sys"}};
    for (int i = 0; i < 48; ++i) long_convo.push_back({i % 2 ? "assistant" : "user", "turn " + std::to_string(i)});
    auto req = request(f, "brenwick-core", "lightweight_followup");
    req.conversation = long_convo;
    ASSERT_TRUE(stream_gateway_chat(req, f.env));
    const auto body = *json::parse(f.server.requests_to(kChat)[0].body);
    EXPECT_FALSE(body.contains("tools"));
    EXPECT_FALSE(body.contains("tool_choice"));
    ASSERT_EQ(body["messages"].size(), 48u);
    EXPECT_EQ(body["messages"][1]["content"],
              "[Context Compaction: 2 older messages omitted to stay within gateway 50-message ceiling]");
}

TEST_F(Gateway, StoredLoginIsUsedWithoutAGatewayKey) {
    ClientFixture f;
    f.env.credentials.load_access_token = [] { return std::optional<std::string>("stored-token"); };
    f.server.script(kChat, {sse_reply({openai_delta("ok")})});
    auto req = request(f);
    req.gateway_key.reset();
    ASSERT_TRUE(stream_gateway_chat(req, f.env));
    EXPECT_EQ(f.server.requests_to(kChat)[0].header("authorization"), "Bearer stored-token");
}

}  // namespace
}  // namespace brenwick::streaming
