/*
 * Runs stream_ollama_chat against a scripted server and checks the returned text or error, the
 * printed output, the telemetry and the requests the server saw. A chat test builds a
 * ClientFixture, scripts replies by path before the call and reads the recorded requests after it.
 * The reply streams from /api/chat, while the context window comes from a separate /api/show
 * request. The last two tests call the window readers directly, without a chat.
 */
#include "streaming/ollama_client.hpp"

#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "streaming/stream_common.hpp"

namespace brenwick::streaming {
namespace {

using namespace std::chrono_literals;
using testing::ClientFixture;
using testing::FakeReply;
using testing::status_reply;

// Gives one stream line as JSON without a line feed of its own. dump escapes the content, so a
// line feed inside it cannot split the line.
std::string line(std::string_view content, bool done = false) {
    json::Json j = {{"message", {{"role", "assistant"}, {"content", std::string(content)}}}, {"done", done}};
    return j.dump();
}

// A piece of 0 sends the body whole; any other size cuts it every that many bytes, so one JSON
// line can reach the client over several reads.
FakeReply ndjson(std::vector<std::string> lines, size_t piece = 0) {
    FakeReply r;
    r.content_type = "application/x-ndjson";
    std::string body = testing::ndjson_body(lines);
    r.pieces = piece == 0 ? std::vector<std::string>{body} : testing::split_every(body, piece);
    return r;
}

const std::vector<ChatMessage> kConvo = {{"system", "sys"}, {"user", "hello there, list files"}};

TEST(OllamaClient, StreamsUntilDoneAndAsksForTheContextWindow) {
    ClientFixture f;
    // Two-byte pieces force the client to join bytes before parsing. The line that is not JSON is
    // skipped, the fourth line ends the reply and brings the token counts, and the text after it
    // must not appear: "Hi " plus "there" gives "Hi there".
    f.server.script("/api/chat", {ndjson({line("Hi "), "not json at all", line("there"),
                                          R"({"message":{"content":""},"done":true,"prompt_eval_count":20,"eval_count":4})",
                                          line("after done")},
                                         2)});
    // Three windows compete: 512 and 32768 from the parameter text and 8192 from model_info. The
    // expected 32768 is the largest, and reaching it needs the key to match in capitals and the
    // number to be read past its plus sign.
    f.server.script("/api/show", {status_reply(200, R"({"parameters":"stop x\nnum_ctx 512\nNUM_CTX +32768\n",
                                                       "model_info":{"llama.context_length":8192}})")});
    // The host ends in a slash here, yet the request must still arrive at exactly /api/chat.
    auto reply = stream_ollama_chat({f.server.base_url() + "/", "qwen2.5-coder:7b", kConvo}, f.env);
    ASSERT_TRUE(reply) << reply.error().report();
    EXPECT_EQ(*reply, "Hi there");
    EXPECT_TRUE(f.out().starts_with("Hi there\n")) << f.out();
    const auto t = f.telemetry.snapshot();
    EXPECT_EQ(t.context_window, 32'768u);
    EXPECT_EQ(t.last_prompt_tokens, 20u);
    EXPECT_EQ(t.last_completion_tokens, 4u);

    const auto chat = f.server.requests_to("/api/chat");
    ASSERT_EQ(chat.size(), 1u);
    const auto body = *json::parse(chat[0].body);
    EXPECT_EQ(body["options"], (json::Json{{"num_predict", 2048}, {"temperature", 0.2}}));
    EXPECT_EQ(body["model"], "qwen2.5-coder:7b");
    EXPECT_TRUE(body.contains("tools"));
    EXPECT_FALSE(body.contains("tool_choice"));
    // Starts as true so that the check passes only if header() itself reports the header as
    // absent.
    bool has_auth = true;
    chat[0].header("authorization", &has_auth);
    EXPECT_FALSE(has_auth);
    const auto show = f.server.requests_to("/api/show");
    ASSERT_EQ(show.size(), 1u);
    EXPECT_EQ(show[0].body, "{\"name\":\"qwen2.5-coder:7b\"}");
}

TEST(OllamaClient, LastLineWithoutLineFeedAndNativeToolCalls) {
    ClientFixture f;
    FakeReply r;
    r.content_type = "application/x-ndjson";
    // The second object has no line feed, so it can only be handled once the body ends. The call's
    // arguments arrive as a JSON object and come back inside a tool_call block with sorted keys,
    // arguments before name.
    r.pieces = {R"({"message":{"content":"","tool_calls":[{"function":{"name":"list_files","arguments":{"path":"."}}}]},"done":false})"
                "\n",
                R"({"message":{"content":""},"done":true})"};
    f.server.script("/api/chat", {r});
    f.server.script("/api/show", {status_reply(404, "no")});
    auto reply = stream_ollama_chat({f.server.base_url(), "llama3:8b", kConvo}, f.env);
    ASSERT_TRUE(reply) << reply.error().report();
    EXPECT_EQ(*reply, "<tool_call>\n{\"arguments\":{\"path\":\".\"},\"name\":\"list_files\"}\n</tool_call>");
    EXPECT_EQ(f.telemetry.snapshot().context_window, 8'192u);  // table value for a small model
}

TEST(OllamaClient, NotRunningIsNotRetried) {
    ClientFixture f;
    const std::string host = "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port());
    auto reply = stream_ollama_chat({host, "m", kConvo}, f.env);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "Failed to connect to Ollama at " + host + " \xE2\x80\x94 is Ollama running?");
    // No recorded pause means no wait for another try, unlike the OpenAI client, which pauses five
    // times when refused.
    EXPECT_TRUE(f.pauses().empty());
}

TEST(OllamaClient, ToolsRefusedThenResentWithout) {
    ClientFixture f;
    // Replies on one path are used in order: the first request gets the refusal, the second gets
    // the stream.
    f.server.script("/api/chat", {status_reply(400, R"({"error":"registry.ollama.ai/x does not support tools"})"),
                                  ndjson({line("plain answer", true)})});
    f.server.script("/api/show", {status_reply(500, "")});
    auto reply = stream_ollama_chat({f.server.base_url(), "x", kConvo}, f.env);
    ASSERT_TRUE(reply) << reply.error().report();
    const auto chat = f.server.requests_to("/api/chat");
    ASSERT_EQ(chat.size(), 2u);
    EXPECT_FALSE(json::parse(chat[1].body)->contains("tools"));
}

TEST(OllamaClient, UnknownModelError) {
    ClientFixture f;
    f.server.script("/api/chat", {status_reply(404, R"({"error":"model 'x' not found"})")});
    auto reply = stream_ollama_chat({f.server.base_url(), "x", kConvo}, f.env);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(),
              "Ollama error (404 Not Found) at " + f.server.base_url() + ": {\"error\":\"model 'x' not found\"}");
}

TEST(OllamaClient, SilenceFromTheStartAndMidReply) {
    {
        ClientFixture f;
        FakeReply r;
        r.content_type = "application/x-ndjson";
        r.stall_after = 5000ms;
        f.server.script("/api/chat", {r});
        auto reply = stream_ollama_chat({f.server.base_url(), "x", kConvo}, f.env);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().message(), "Ollama stream timed out waiting for response (60s inactivity)");
    }
    {
        ClientFixture f;
        FakeReply r = ndjson({line("<tool_call>{\"name\":\"run_command\",")});
        r.stall_after = 5000ms;
        f.server.script("/api/chat", {r});
        auto reply = stream_ollama_chat({f.server.base_url(), "x", kConvo}, f.env);
        ASSERT_FALSE(reply);  // a call cut off mid-way is never handed on
        EXPECT_NE(reply.error().message().find("incomplete output"), std::string::npos);
    }
}

TEST(OllamaClient, EmptyReply) {
    ClientFixture f;
    // The stream ends properly with done set, but its only text is a think block. That block is
    // not part of the reply, so the call fails instead of returning an empty string.
    f.server.script("/api/chat", {ndjson({line("<think>hmm</think>", true)})});
    f.server.script("/api/show", {status_reply(404, "")});
    auto reply = stream_ollama_chat({f.server.base_url(), "tiny", kConvo}, f.env);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "Ollama model 'tiny' returned an empty response.");
}

TEST(OllamaShowReply, ContextWindowReading) {
    using W = std::optional<uint64_t>;
    // The largest of 512, 131072 and 1000 wins, whichever field it stands in.
    EXPECT_EQ(context_window_from_show_reply(*json::parse(R"({"parameters":"num_ctx 512",
        "model_info":{"b.context_length":131072,"a.context_length":1000}})")),
              W(131072));
    // 4096.0 parses as a floating-point number, which is not accepted as a window although it is
    // whole.
    EXPECT_EQ(context_window_from_show_reply(*json::parse(R"({"model_info":{"x.context_length":4096.0}})")), W());
    EXPECT_EQ(context_window_from_show_reply(*json::parse(R"({"parameters":7,"model_info":{"x.context_length":2048}})")),
              W(2048));
}

TEST(OllamaShowReply, SlowServerLeavesTheTableValue) {
    testing::FakeModelServer server;
    FakeReply slow = status_reply(200, R"({"parameters":"num_ctx 65536"})");
    // The headers come ten times later than the 400 ms limit, so the 65536 is never seen and the
    // caller gets no value.
    slow.delay_before_headers = 4000ms;
    server.script("/api/show", {slow});
    streaming::ModelTransport transport;
    EXPECT_EQ(ask_ollama_context_window(transport.plain(), server.base_url(), "m", 400ms), std::nullopt);
}

}  // namespace
}  // namespace brenwick::streaming
