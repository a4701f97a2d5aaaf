/*
 * Starts from the default client environment, built over the fixture's own transport and
 * telemetry, then replaces its output, sleep, panel and credential hooks. The output and sleep
 * hooks write into one CapturedConsole under its mutex, and the accessors take the same lock and
 * return copies, so a test may read while another thread writes. sse_reply builds the scripted
 * answers.
 */
#pragma once
// A chat-client environment for tests: console output captured, pauses
// recorded instead of waited, time-outs shortened, no spinner, and a fresh
// telemetry record.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "streaming/client_env.hpp"
#include "streaming/transport.hpp"
#include "support/fake_model/fake_model.hpp"

namespace brenwick::testing {

struct CapturedConsole {
    std::mutex mu;
    std::string out;
    std::string err;
    std::vector<std::chrono::milliseconds> pauses;
};

struct ClientFixture {
    FakeModelServer server;
    streaming::ModelTransport transport;
    telemetry::SharedTelemetry telemetry;
    // The hooks capture a copy of this pointer instead of the fixture, so one that is still held
    // after the fixture is gone writes to a live object.
    std::shared_ptr<CapturedConsole> console = std::make_shared<CapturedConsole>();
    streaming::ClientEnv env;

    explicit ClientFixture(bool quiet = false) {
        // Declared before env, transport and telemetry already exist here and are destroyed after
        // it.
        env = streaming::default_client_env(transport, telemetry, quiet);
        env.spinner = false;
        // Short enough for quick tests, long enough for a busy machine; the
        // stalls and pauses the tests script are well beyond them.
        env.timeouts.header_wait = std::chrono::milliseconds(1000);
        env.timeouts.idle_before_activity = std::chrono::milliseconds(1500);
        env.timeouts.idle_after_activity = std::chrono::milliseconds(800);
        env.timeouts.model_detail = std::chrono::milliseconds(400);
        auto c = console;
        env.console.out = [c](std::string_view s) {
            std::lock_guard lock(c->mu);
            c->out.append(s);
            return true;
        };
        env.console.err_line = [c](std::string_view s) {
            std::lock_guard lock(c->mu);
            c->err.append(s).append("\n");
        };
        // Returns at once and ignores the stop token, so pauses lists the requested waits in call
        // order.
        env.sleep = [c](std::chrono::milliseconds d, std::stop_token) {
            std::lock_guard lock(c->mu);
            c->pauses.push_back(d);
        };
        env.panel_allowed = [] { return false; };
        env.credentials.load_auth_tokens = [] { return std::optional<AuthTokens>(); };
        env.credentials.load_access_token = [] { return std::optional<std::string>(); };
    }

    std::string out() {
        std::lock_guard lock(console->mu);
        return console->out;
    }
    std::string err() {
        std::lock_guard lock(console->mu);
        return console->err;
    }
    std::vector<std::chrono::milliseconds> pauses() {
        std::lock_guard lock(console->mu);
        return console->pauses;
    }
};

// A piece of 0 sends the whole body at once; other values go through split_every, so a test can
// have an event arrive cut in the middle.
inline FakeReply sse_reply(const std::vector<std::string>& payloads, size_t piece = 0, bool done = true) {
    FakeReply r;
    const std::string body = sse_body(payloads, done);
    r.pieces = piece == 0 ? std::vector<std::string>{body} : split_every(body, piece);
    return r;
}

}  // namespace brenwick::testing
