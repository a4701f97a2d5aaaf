#pragma once
// Whether the configured model back end answers: one GET to a cheap endpoint
// (gateway /health, Ollama /api/tags, OpenAI-compatible /models), retried
// once 250 ms after a transport failure, timed, and reduced to a status word.
// No model is called. The check never fails; every problem is a status.
//
// Cancellation: the stop token ends a request or the retry pause at once;
// the result is then "offline" and the caller, which raced Ctrl+C, drops it.
// Thread-safety: the client is shared; nothing else is.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "cli/cli.hpp"
#include "http/client.hpp"

namespace brenwick::doctor {

struct BackendCheck {
    std::string status;  // "online", "degraded", "maintenance", "offline", "unknown"
    std::string detail;
    std::uint64_t latency_ms = 0;
    std::optional<std::string> notice;
    bool operator==(const BackendCheck&) const = default;
};

struct GatewayHealth {
    std::string detail;
    std::string status;  // "online", "degraded" or "maintenance"
    std::optional<std::string> notice;
    bool operator==(const GatewayHealth&) const = default;
};

// Time source and pause, injectable so tests see exact latencies.
struct CheckClock {
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    // Returns false when the stop token ended the pause early.
    std::function<bool(std::chrono::milliseconds, std::stop_token)> pause;
};

inline constexpr std::chrono::milliseconds kRetryPause{250};

BackendCheck check_backend_connectivity(const http::HttpClient& client, const Cli& settings,
                                        std::stop_token stop = {}, const CheckClock& clock = {});

GatewayHealth read_gateway_health(std::uint16_t status, std::string_view body, std::string_view success_detail);

// The OpenAI-compatible probe's headers: "Authorization: Bearer <key>" when a
// key is known (used as stored, also when blank).
http::Headers models_probe_headers(const std::optional<std::string>& key);

// The /models endpoint base and key of an OpenAI-compatible back end:
// "openai" and the providers reached through the same protocol ("gemini",
// "deepseek", "openrouter", "aws"), with their resolved URL and key. None for
// other back ends.
struct ModelsEndpoint {
    std::string base;
    std::optional<std::string> key;
};
std::optional<ModelsEndpoint> models_endpoint(const Cli& settings);

}  // namespace brenwick::doctor
