/*
 * Drives stream_openai_chat against a scripted server, from the request it sends, through retries
 * and refusals, to the text it returns and prints. A test scripts the replies, calls the client
 * once per fixture and then inspects the result, the recorded pauses, the requests and the
 * telemetry. Two settings outlive a fixture, the display suppression and the colour mode, so the
 * tests that change them must put them back.
 */
#include "streaming/openai_client.hpp"

#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "streaming/progress.hpp"
#include "tui/style.hpp"
#include "util/json.hpp"

namespace brenwick::streaming {
namespace {

using testing::ClientFixture;
using testing::FakeReply;
using testing::openai_delta;
using testing::sse_reply;
using testing::status_reply;

std::vector<ChatMessage> convo(std::string user = "explain the build") {
    return {{"system", "You are a test."}, {"user", std::move(user)}};
}

// The key is padded with blanks on purpose: the header check for "Bearer sk-test" passes only if
// the client trims it.
OpenAiChatRequest request_for(ClientFixture& f, const std::vector<ChatMessage>& c, std::string base_suffix = "/v1") {
    return OpenAiChatRequest{f.server.base_url() + base_suffix, "  sk-test  ", "gpt-4o-mini", c};
}

TEST(OpenAiClient, StreamsTextAndSendsTheRequestShape) {
    ClientFixture f;
    // Three-byte pieces split every event over many reads. The last chunk has usage but an empty
    // choices list, so the client must take the counts 12 and 3 from it without expecting any text
    // there.
    f.server.script("/v1/chat/completions",
                    {sse_reply({openai_delta("Hello"), openai_delta(", world"),
                                R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":3}})"},
                               3)});
    const auto c = convo();
    // With "/v1/" the base ends in a slash, and the path must still come out as
    // /v1/chat/completions.
    auto reply = stream_openai_chat(request_for(f, c, "/v1/"), f.env);
    ASSERT_TRUE(reply) << reply.error().report();
    EXPECT_EQ(*reply, "Hello, world");
    // The shown reply, then its footer line.
    EXPECT_TRUE(f.out().starts_with("Hello, world\n\xE2\x97\x88 ")) << f.out();
    EXPECT_TRUE(f.out().ends_with("\n")) << f.out();
    EXPECT_EQ(f.out().find('\x1b'), std::string::npos) << f.out();  // not a terminal: no colour

    const auto reqs = f.server.requests_to("/v1/chat/completions");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-test");
    EXPECT_EQ(reqs[0].header("x-brenwick-client"), "cli");
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    auto body = json::parse(reqs[0].body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["max_tokens"], 4096);
    EXPECT_EQ((*body)["model"], "gpt-4o-mini");
    EXPECT_EQ((*body)["stream"], true);
    EXPECT_EQ((*body)["tool_choice"], "auto");
    EXPECT_TRUE((*body)["tools"].is_array());
    EXPECT_EQ((*body)["messages"][1]["role"], "user");
    // Keys go out in byte order.
    EXPECT_TRUE(reqs[0].body.starts_with("{\"max_tokens\":4096,\"messages\":[{\"content\":"));

    const auto t = f.telemetry.snapshot();
    EXPECT_EQ(t.last_prompt_tokens, 12u);
    EXPECT_EQ(t.last_completion_tokens, 3u);
    EXPECT_EQ(t.daily_requests_remaining, 19u);  // no rate-limit headers: one request counted
}

}  // namespace
}  // namespace brenwick::streaming

namespace brenwick::streaming {
namespace {

using namespace std::chrono_literals;

// Keeps what was printed before the footer mark, so that runs can be compared by their reply text
// alone. Output without the mark is returned whole.
std::string before_footer(const std::string& out) {
    const size_t at = out.find("\xE2\x97\x88");
    return at == std::string::npos ? out : out.substr(0, at);
}

TEST(OpenAiClient, RefusedConnectionsAreTriedSixTimes) {
    ClientFixture f;
    const auto c = convo();
    // The key is empty, which must not stop the attempt: the error has to come from the refused
    // connection.
    OpenAiChatRequest req{"http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/v1", "", "m", c};
    auto reply = stream_openai_chat(req, f.env);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "Failed to connect to OpenAI-compatible inference server");
    EXPECT_FALSE(reply.error().causes().empty());
    // Six tries have five gaps between them, hence five equal pauses of two seconds and none after
    // the last failure.
    EXPECT_EQ(f.pauses(), std::vector<std::chrono::milliseconds>(5, 2000ms));
}

TEST(OpenAiClient, RateLimitDelays) {
    ClientFixture f;
    // Each refusal tests one source of the delay. A header of 7 gives 7 s, while a header of 1 is
    // raised to 2 s. The text "1.2s" gives 3 s, and a text without any time also gives 3 s. The
    // fifth reply succeeds, so four pauses are expected.
    f.server.script("/v1/chat/completions",
                    {status_reply(429, "{}", {{"retry-after", "7"}}), status_reply(429, "{}", {{"Retry-After", "1"}}),
                     status_reply(429, "Rate limit. Please try again in 1.2s. Thanks"), status_reply(429, "slow down"),
                     sse_reply({openai_delta("ok")})});
    const auto c = convo();
    auto reply = stream_openai_chat(request_for(f, c), f.env);
    ASSERT_TRUE(reply) << reply.error().report();
    EXPECT_EQ(f.pauses(), (std::vector<std::chrono::milliseconds>{7000ms, 2000ms, 3000ms, 3000ms}));
    // A negative time in the text must give one second; turned straight into an unsigned number it
    // would become a huge wait.
    EXPECT_EQ(openai_rate_limit_delay({}, "Please try again in -4s"), 1u);
}

TEST(OpenAiClient, SixRateLimitsEndWithTheHttpError) {
    ClientFixture f;
    // One scripted reply serves all six requests, since the last one on a path is repeated.
    f.server.script("/v1/chat/completions", {status_reply(429, "too many")});
    const auto c = convo();
    auto reply = stream_openai_chat(request_for(f, c), f.env);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "Inference backend returned HTTP 429 Too Many Requests: too many");
    EXPECT_EQ(f.server.requests().size(), 6u);
}

TEST(OpenAiClient, ToolsRefusedOnceThenSentWithout) {
    ClientFixture f;
    // The same refusal comes twice. The first makes the client resend without tools; the second
    // has nothing left to drop, so it becomes the error and the requests stop at two.
    f.server.script("/v1/chat/completions", {status_reply(400, "{\"error\":\"model does not support tools\"}"),
                                             status_reply(400, "{\"error\":\"model does not support tools\"}")});
    const auto c = convo();
    auto reply = stream_openai_chat(request_for(f, c), f.env);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().message().starts_with("Inference backend returned HTTP 400 Bad Request: "));
    const auto reqs = f.server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_TRUE(json::parse(reqs[0].body)->contains("tools"));
    EXPECT_FALSE(json::parse(reqs[1].body)->contains("tools"));
    // tool_choice has to go together with tools, as it refers to a list that is no longer sent.
    EXPECT_FALSE(json::parse(reqs[1].body)->contains("tool_choice"));
}

TEST(OpenAiClient, FailureHints) {
    // An empty hint marks the status that gets the plain message, which is compared in full. For
    // the others only the added hint is searched for.
    for (auto [status, hint] : std::vector<std::pair<int, std::string>>{
             {404, "Model `gpt-4o-mini` was not found"}, {401, "(HTTP 401 Unauthorized)"}, {500, ""}}) {
        ClientFixture f;
        f.server.script("/v1/chat/completions", {status_reply(status, "nope")});
        const auto c = convo();
        auto reply = stream_openai_chat(request_for(f, c), f.env);
        ASSERT_FALSE(reply);
        if (hint.empty())
            EXPECT_EQ(reply.error().message(), "Inference backend returned HTTP 500 Internal Server Error: nope");
        else
            EXPECT_NE(reply.error().message().find(hint), std::string::npos) << reply.error().message();
    }
}

TEST(OpenAiClient, DoneEndsTheStreamAndOtherLinesAreSkipped) {
    ClientFixture f;
    FakeReply r;
    // A and B arrive in unusual forms: "data:" without a blank after it, and a bare JSON line with
    // no prefix. Both count, while the event line and the comment line are passed over. The text
    // after [DONE] is in the same piece, so it has been received but must still be ignored.
    r.pieces = {"event: message\n: keep-alive\n" + std::string("data:") + openai_delta("A") + "\n" +
                openai_delta("B") + "\ndata: [DONE]\ndata: " + openai_delta("never") + "\n"};
    f.server.script("/v1/chat/completions", {r});
    const auto c = convo();
    auto reply = stream_openai_chat(request_for(f, c), f.env);
    ASSERT_TRUE(reply) << reply.error().report();
    EXPECT_EQ(*reply, "AB");
}

TEST(OpenAiClient, ToolCallOnlyStreamPrintsNothing) {
    ClientFixture f;
    f.server.script(
        "/v1/chat/completions",
        {sse_reply({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"run_command","arguments":""}}]}}]})",
                    R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"command\":\"ls\"}"}}]}}]})"})});
    const auto c = convo();
    auto reply = stream_openai_chat(request_for(f, c), f.env);
    ASSERT_TRUE(reply) << reply.error().report();
    EXPECT_EQ(*reply, "<tool_call>\n{\"arguments\":{\"command\":\"ls\"},\"name\":\"run_command\"}\n</tool_call>");
    // Even the footer is left out when the reply holds no text to show.
    EXPECT_EQ(f.out(), "");
}

TEST(OpenAiClient, HiddenReasoningOnlyIsAnEmptyReply) {
    ClientFixture f;
    f.server.script("/v1/chat/completions", {sse_reply({openai_delta("<think>just thinking</think>")})});
    const auto c = convo();
    auto reply = stream_openai_chat(request_for(f, c), f.env);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(),
              "OpenAI-compatible backend returned an empty response (0 tokens received). Please retry.");
    EXPECT_EQ(f.telemetry.snapshot().daily_requests_remaining, 19u);  // usage still recorded
}

TEST(OpenAiClient, ErrorChunkEndsTheCallEvenAfterText) {
    ClientFixture f;
    f.server.script("/v1/chat/completions",
                    {sse_reply({openai_delta("partial\n"), R"({"error":{"message":" upstream overloaded "}})"})});
    const auto c = convo();
    auto reply = stream_openai_chat(request_for(f, c), f.env);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "Upstream stream reported error: upstream overloaded");
}

TEST(OpenAiClient, SilenceBeforeAndAfterActivity) {
    {
        ClientFixture f;
        FakeReply r;
        r.stall_after = 5000ms;
        f.server.script("/v1/chat/completions", {r});
        const auto c = convo();
        auto reply = stream_openai_chat(request_for(f, c), f.env);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().message(), "OpenAI stream timed out waiting for response (60s inactivity)");
    }
    {
        // A reply cut off mid-stream is an error, never handed on as complete.
        ClientFixture f;
        FakeReply r = sse_reply({openai_delta("half a repl")}, 0, false);
        r.stall_after = 5000ms;
        f.server.script("/v1/chat/completions", {r});
        const auto c = convo();
        auto reply = stream_openai_chat(request_for(f, c), f.env);
        ASSERT_FALSE(reply);
        EXPECT_NE(reply.error().message().find("incomplete output"), std::string::npos);
        // The printed part gets a line feed so that later output starts on a fresh line, and no
        // footer follows a failed reply.
        EXPECT_EQ(f.out(), "half a repl\n");
    }
}

TEST(OpenAiClient, SuppressedEchoAndQuietPrintNothing) {
    // Each round uses just one of the two ways to silence the output: suppression with a fixture
    // that is not quiet, then a quiet fixture without suppression.
    for (bool quiet : {false, true}) {
        ClientFixture f(quiet);
        f.server.script("/v1/chat/completions", {sse_reply({openai_delta("answer")})});
        set_stream_display_suppressed(!quiet);
        const auto c = convo();
        auto reply = stream_openai_chat(request_for(f, c), f.env);
        // Reset before the assertion, because a failing ASSERT_TRUE leaves the test at once and
        // would keep the display suppressed for later tests.
        set_stream_display_suppressed(false);
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, "answer");
        EXPECT_EQ(f.out(), "");
    }
}

TEST(OpenAiClient, ContentPolicyHitSendsNothing) {
    ClientFixture f;
    // The hook reports a hit whatever the messages are, so the refusal has to come before any
    // request is made. The block notice is still printed.
    f.env.content_policy = [](std::span<const ChatMessage>) {
        return std::optional<security::ContentPolicyHit>(security::ContentPolicyHit{"TEST_CATEGORY", "Rejected."});
    };
    const auto c = convo();
    auto reply = stream_openai_chat(request_for(f, c), f.env);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "Content Policy Violation [TEST_CATEGORY]: Rejected.");
    EXPECT_TRUE(f.server.requests().empty());
    EXPECT_NE(f.out().find("SECURITY: CONTENT POLICY BLOCK"), std::string::npos);
}

TEST(OpenAiClient, PrintedTextIsTheSameWhateverTheNetworkChunks) {
    // Styled as on a colour terminal (the test's own output is not one).
    tui::set_color_mode_for_tests(tui::ColorMode{true, true});
    // Restores the colour mode in a destructor, which also runs when an ASSERT inside the loop
    // returns early.
    struct Unpin {
        ~Unpin() { tui::set_color_mode_for_tests(std::nullopt); }
    } unpin;
    // Mixes the cases where a cut could change the display: a hidden block, a heading, bold text,
    // a code fence, a bullet, and characters of two and three bytes.
    const std::string reply_text =
        "<think>plan</think># Plan\n\nRun **this** now:\n```sh\nmake test\n```\n* done \xC3\xA9t\xE2\x82\xAC\n";
    std::vector<std::string> payloads;
    // Cuts the text every five bytes and widens a cut that would fall inside a UTF-8 character,
    // since each payload is a JSON string of its own. Setting i to end - 5 cancels the loop's
    // step, so the next part starts at end. For the last part of the 79 bytes, i is 75 and end is
    // 79; i becomes 74, then 79, and the loop stops.
    for (size_t i = 0; i < reply_text.size(); i += 5) {
        size_t end = std::min(reply_text.size(), i + 5);
        while (end < reply_text.size() && (static_cast<unsigned char>(reply_text[end]) & 0xC0) == 0x80) ++end;
        payloads.push_back(openai_delta(reply_text.substr(i, end - i)));
        i = end - 5;
    }
    std::string first;
    // Unlike the payloads, these pieces may cut anywhere, even inside a character. The first size
    // sets the reference output and the others must match it.
    for (size_t piece : {1, 3, 64, 4096}) {
        ClientFixture f;
        f.server.script("/v1/chat/completions", {sse_reply(payloads, piece)});
        const auto c = convo();
        auto reply = stream_openai_chat(request_for(f, c), f.env);
        ASSERT_TRUE(reply) << reply.error().report();
        // The returned reply keeps its Markdown as received; only the printed text is styled.
        EXPECT_EQ(*reply, "# Plan\n\nRun **this** now:\n```sh\nmake test\n```\n* done \xC3\xA9t\xE2\x82\xAC\n");
        const std::string shown = before_footer(f.out());
        if (first.empty())
            first = shown;
        else
            EXPECT_EQ(shown, first) << "pieces of " << piece;
    }
    // The reasoning block took the line start, so "#" stays text here.
    EXPECT_TRUE(first.starts_with("# Plan\n\nRun \x1b[1mthis\x1b[0m now:\n  \x1b[2m")) << first;
    // The bullet is shown as "-" although the reply has "*".
    EXPECT_NE(first.find("\n- done \xC3\xA9t\xE2\x82\xAC\n"), std::string::npos) << first;
}

}  // namespace
}  // namespace brenwick::streaming
