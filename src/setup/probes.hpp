#pragma once
// The two model-list probes: an OpenAI-compatible provider's GET /models
// (does the key work, which models are there) and an Ollama server's GET
// /api/tags (which models are installed). One request each, never retried,
// bounded by a whole-request time-out; every failure is a value.
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"
#include "util/error.hpp"

namespace brenwick::setup {

struct ModelProbeResult {
    enum class Kind { Connected, Rejected, Failed };
    Kind kind = Kind::Failed;
    int status = 0;                 // Connected, Rejected
    std::vector<std::string> ids;   // Connected
    uint64_t latency_ms = 0;        // Connected
    std::string message;            // Rejected, Failed
};

// GET "<base without trailing '/'>/models" with "Authorization: Bearer <key>"
// when the trimmed key is not empty; 6 seconds at most.
ModelProbeResult probe_provider_models(std::string_view base_url, std::string_view api_key,
                                       const http::HttpClient& client, std::stop_token stop = {});

struct OllamaModelInfo {
    std::string name;
    std::string size_label;  // "local", "{} MB" or "{:.1} GB"
    bool operator==(const OllamaModelInfo&) const = default;
};
struct OllamaProbe {
    std::vector<OllamaModelInfo> models;
    uint64_t latency_ms = 0;
};

// GET "<host without trailing '/'>/api/tags", 2.5 seconds at most. Fails with
// the transport error's text, "HTTP <status>" or "Invalid JSON: <why>".
Result<OllamaProbe> probe_ollama_models(std::string_view host, const http::HttpClient& client,
                                        std::stop_token stop = {});

std::string ollama_size_label(uint64_t bytes);

}  // namespace brenwick::setup
