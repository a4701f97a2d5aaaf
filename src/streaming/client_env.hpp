#pragma once
// What every chat client needs from its surroundings: the transport, the
// session telemetry, the quiet and --json switches, cancellation, the
// time-outs, how to pause, where console output goes, the content-policy
// scan, the stored login and the quota panel. `default_client_env` wires the
// real ones; tests replace single members.
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "security/content_policy.hpp"
#include "streaming/credentials.hpp"
#include "streaming/transport.hpp"
#include "telemetry/chat_message.hpp"
#include "telemetry/quota_panel.hpp"
#include "telemetry/session_telemetry.hpp"

namespace brenwick::streaming {

struct StreamTimeouts {
    std::chrono::milliseconds header_wait{std::chrono::seconds(45)};
    // Silence allowed between two pieces of a body before / after activity.
    std::chrono::milliseconds idle_before_activity{std::chrono::seconds(60)};
    std::chrono::milliseconds idle_after_activity{std::chrono::seconds(45)};
    std::chrono::milliseconds model_detail{400};
};

struct ConsoleSink {
    // Bytes to standard output, flushed; false when the stream failed.
    std::function<bool(std::string_view)> out;
    // One line to standard error (a line feed is added).
    std::function<void(std::string_view)> err_line;
};

struct ClientEnv {
    const ModelTransport* transport = nullptr;
    telemetry::SharedTelemetry telemetry;
    bool quiet = false;
    // Under --json only the JSON document may reach standard output, so
    // cards and panels go to standard error and no terminal mode is touched.
    bool json_output = false;
    std::stop_token stop;
    StreamTimeouts timeouts;
    // Pauses between attempts; returns early when the token fires.
    std::function<void(std::chrono::milliseconds, std::stop_token)> sleep;
    ConsoleSink console;
    std::function<std::optional<security::ContentPolicyHit>(std::span<const ChatMessage>)> content_policy;
    CredentialSource credentials;
    // The full-screen quota panel, and whether it may open (both standard
    // input and output are terminals and plain output is not in force).
    std::function<Result<telemetry::QuotaAction>(const telemetry::SessionTelemetry&)> quota_panel;
    std::function<bool()> panel_allowed;
    // Whether the request spinner runs (never when quiet).
    bool spinner = true;
};

ClientEnv default_client_env(const ModelTransport& transport, telemetry::SharedTelemetry telemetry, bool quiet,
                             bool json_output = false);

// Writes card lines where cards go (standard output, or standard error under
// --json).
void print_card_lines(const ClientEnv& env, const std::vector<std::string>& lines);

// Pauses through env.sleep with env.stop.
void pause_for(const ClientEnv& env, std::chrono::milliseconds d);

}  // namespace brenwick::streaming
