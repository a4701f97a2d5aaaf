/*
 * Runs the HTTP transport against a scripted loopback server, then the chat client and the context
 * probe on top of it. Sending returns an outcome, either a response or an error classed as
 * retryable or fatal, as soon as the headers are settled. The body is then pulled from the
 * response in steps, each with its own time limit, so silence, excess size and normal end show up
 * while reading and not while sending. The interrupt test needs a second thread, because the
 * client call blocks until the stream ends.
 */
#include "streaming/transport.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "client_fixture.hpp"
#include "support/wait.hpp"
#include "streaming/context_probe.hpp"
#include "streaming/openai_client.hpp"

namespace brenwick::streaming {
namespace {

using namespace std::chrono_literals;
using testing::FakeModelServer;
using testing::FakeReply;

TEST(Transport, HeadersThenBodyPieces) {
    FakeModelServer server;
    FakeReply r;
    r.status = 201;
    r.headers = {{"X-Custom", "  v1 "}};
    r.pieces = {"ab", "cd"};
    r.delay_between_pieces = 50ms;
    server.script("/x", {r});
    ModelTransport t;
    auto sent = t.send_chat_request({server.base_url() + "/x", {{"X-Brenwick-Client", "cli"}}},
                                    json::Json{{"k", 1}}, 2s, {});
    ASSERT_EQ(sent.kind, SendOutcome::Kind::Response);
    EXPECT_EQ(sent.response->status(), 201);
    // Header names come back in lower case and values trimmed, so "X-Custom" with "  v1 " is read
    // as x-custom and v1.
    EXPECT_EQ(sent.response->headers().back(), (std::pair<std::string, std::string>{"x-custom", "v1"}));
    std::string body;
    // The network may split or join pieces, so only the joined bytes are compared. Any step other
    // than a chunk leaves the loop, and it must be the normal end.
    for (;;) {
        auto step = sent.response->next(2s);
        if (step.kind != StreamStep::Kind::Chunk) {
            EXPECT_EQ(step.kind, StreamStep::Kind::Ended);
            break;
        }
        body += step.bytes;
    }
    EXPECT_EQ(body, "abcd");
    const auto req = server.requests().at(0);
    EXPECT_EQ(req.body, "{\"k\":1}");
    // The caller passed only its own client header; the transport adds this one for the JSON body.
    EXPECT_EQ(req.header("content-type"), "application/json");
}

TEST(Transport, BodyAboveTheLimitFailsInsteadOfGrowing) {
    FakeModelServer server;
    FakeReply r;
    // Each piece is below the limit of 5000, so only the running total of 6000 can exceed it. The
    // headers arrive normally, which is why sending still succeeds and the failure appears in
    // read_text.
    r.pieces = {std::string(3000, 'a'), std::string(3000, 'b')};
    server.script("/big", {r});
    server.script("/fits", {r});
    TransportOptions options;
    options.max_body_bytes = 5000;
    ModelTransport t(options);
    auto sent = t.send_chat_request({server.base_url() + "/big", {}}, json::Json::object(), 2s, {});
    ASSERT_EQ(sent.kind, SendOutcome::Kind::Response);
    auto text = sent.response->read_text(2s);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind(), ErrorKind::InvalidData);
    EXPECT_NE(text.error().message().find("too large"), std::string::npos) << text.error().message();

    // The limit is inclusive: a body of exactly 6000 bytes is read whole.
    options.max_body_bytes = 6000;
    ModelTransport exact(options);
    auto fits = exact.send_chat_request({server.base_url() + "/fits", {}}, json::Json::object(), 2s, {});
    ASSERT_EQ(fits.kind, SendOutcome::Kind::Response);
    auto whole = fits.response->read_text(2s);
    ASSERT_TRUE(whole) << whole.error().report();
    EXPECT_EQ(whole->size(), 6000u);
}

TEST(Transport, OutcomeClasses) {
    ModelTransport t;
    // Nothing listens on this port, and a connection that fails this way may succeed later, so it
    // is retryable.
    auto refused = t.send_chat_request(
        {"http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/", {}}, json::Json::object(), 2s, {});
    EXPECT_EQ(refused.kind, SendOutcome::Kind::Retryable);

    // No retry can make an unsupported scheme work, so the outcome is fatal.
    auto bad = t.send_chat_request({"ftp://127.0.0.1/", {}}, json::Json::object(), 2s, {});
    EXPECT_EQ(bad.kind, SendOutcome::Kind::Fatal);

    FakeModelServer server;
    FakeReply slow;
    // The server holds its headers back for 1500 ms while the call allows 200 ms, so the time
    // limit is reached before any response exists.
    slow.delay_before_headers = 1500ms;
    server.script("/slow", {slow});
    auto late = t.send_chat_request({server.base_url() + "/slow", {}}, json::Json::object(), 200ms, {});
    EXPECT_EQ(late.kind, SendOutcome::Kind::Retryable);
    EXPECT_EQ(late.error.message(), "Timed out waiting 45s for upstream response headers");
}

TEST(Transport, SilenceBetweenPiecesUsesTheCallersTimeout) {
    FakeModelServer server;
    FakeReply r;
    r.pieces = {"a", "b"};
    // The pause lies between the two windows tried below: 200 ms gives up during it, 3 s outlasts
    // it and receives "b".
    r.delay_between_pieces = 700ms;
    server.script("/x", {r});
    ModelTransport t;
    {
        // The inner scope destroys the response that timed out before the same transport sends
        // again.
        auto sent = t.send_chat_request({server.base_url() + "/x", {}}, json::Json::object(), 2s, {});
        ASSERT_EQ(sent.kind, SendOutcome::Kind::Response);
        EXPECT_EQ(sent.response->next(2s).bytes, "a");
        EXPECT_EQ(sent.response->next(200ms).kind, StreamStep::Kind::TimedOut);
    }
    auto sent = t.send_chat_request({server.base_url() + "/x", {}}, json::Json::object(), 2s, {});
    EXPECT_EQ(sent.response->next(2s).bytes, "a");
    EXPECT_EQ(sent.response->next(3s).bytes, "b");  // a longer window waits the pause out
}

TEST(Transport, CtrlCEndsAStalledStreamAtOnce) {
    testing::ClientFixture f;
    // A whole line is echoed at once: its arrival on the console shows the
    // stream has begun.
    FakeReply r = testing::sse_reply({testing::openai_delta("thinking...\n")}, 0, false);
    r.stall_after = 60s;
    f.server.script("/v1/chat/completions", {r});
    std::stop_source interrupt;
    f.env.stop = interrupt.get_token();
    f.env.timeouts.idle_after_activity = 10min;  // only the interrupt can end this wait
    // Ctrl+C once the stream has begun and stalls (or at the wait's limit).
    std::thread presser([&] {
        ::brenwick::testing::eventually([&] {
            // The client writes to the console on the main thread while this one polls it, so the
            // text is read under the console's mutex.
            std::lock_guard lock(f.console->mu);
            return f.console->out.find("thinking...") != std::string::npos;
        });
        interrupt.request_stop();
    });
    const std::vector<ChatMessage> c = {{"user", "go"}};
    auto reply = stream_openai_chat({f.server.base_url() + "/v1", "", "m", c}, f.env);
    // The join comes before the assertions because a failing ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the process. The thread also refers to
    // locals that must outlive it.
    presser.join();
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().is(ErrorKind::Cancelled)) << reply.error().message();
    ASSERT_FALSE(reply.error().causes().empty()) << reply.error().message();
    EXPECT_EQ(reply.error().causes()[0], "Request cancelled");

    // Ctrl+C before the request is sent ends it as cancelled too.
    std::stop_source early;
    early.request_stop();
    f.env.stop = early.get_token();
    auto before = stream_openai_chat({f.server.base_url() + "/v1", "", "m", c}, f.env);
    ASSERT_FALSE(before);
    EXPECT_TRUE(before.error().is(ErrorKind::Cancelled)) << before.error().message();
}

TEST(ContextProbe, TableForHostedBackEndsAndServerForOllama) {
    FakeModelServer server;
    // The window size sits inside a free-text "parameters" string, from which the probe has to
    // pick the number after num_ctx.
    server.script("/api/show", {testing::status_reply(200, R"({"parameters":"num_ctx 24576"})")});
    ModelTransport t;
    telemetry::SharedTelemetry tel;
    Cli settings;
    settings.backend = "openai";
    settings.openai_model = "gpt-4o";
    EXPECT_EQ(probe_model_context_window(settings, t.plain(), tel), "gpt-4o");
    EXPECT_EQ(tel.snapshot().context_window, 128'000u);
    // The hosted model's window was found without asking the server.
    EXPECT_TRUE(server.requests().empty());

    settings.backend = "ollama";
    settings.ollama_model = "llama3:8b";
    // The extra slashes must be dropped before the path is added; the request is expected at
    // exactly /api/show.
    settings.ollama_host = server.base_url() + "//";
    EXPECT_EQ(probe_model_context_window(settings, t.plain(), tel), "llama3:8b");
    EXPECT_EQ(tel.snapshot().context_window, 24'576u);
    EXPECT_EQ(server.requests().at(0).path, "/api/show");

    // With no server to answer, the probe stores 8,192 and does not leave the 24,576 from the
    // previous call in place.
    settings.ollama_host = "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port());
    probe_model_context_window(settings, t.plain(), tel);
    EXPECT_EQ(tel.snapshot().context_window, 8'192u);
}

}  // namespace
}  // namespace brenwick::streaming
