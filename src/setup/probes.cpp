/*
 * Asks a server which models it offers, with one GET per call, and turns the reply into values a
 * caller can branch on. Both probes build the URL from a cleaned base, time the request, sort the
 * reply by its status and then read the JSON list leniently, skipping entries of the wrong shape.
 * They differ on a 2xx reply whose body is not JSON: the provider probe still counts it as
 * connected, while the Ollama probe returns an error.
 */
#include "setup/probes.hpp"

#include <chrono>

#include <fmt/format.h>

#include "login/device_flow.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace brenwick::setup {
namespace {

using namespace std::chrono_literals;

std::string normalised(std::string_view url) { return std::string(login::trim_trailing_slashes(utf8::trim(url))); }

// Whole milliseconds since `start`, rounded down. A negative span gives 0, so the unsigned cast
// cannot wrap to a huge number.
uint64_t millis_since(std::chrono::steady_clock::time_point start) {
    auto d = std::chrono::steady_clock::now() - start;
    return d.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

ModelProbeResult probe_provider_models(std::string_view base_url, std::string_view api_key,
                                       const http::HttpClient& client, std::stop_token stop) {
    const std::string url = normalised(base_url) + "/models";
    http::Headers headers;
    // A blank key sends no Authorization header at all, rather than an empty bearer token.
    if (std::string_view key = utf8::trim(api_key); !key.empty())
        headers.emplace_back("Authorization", "Bearer " + std::string(key));
    http::RequestOptions options;
    options.total_timeout = 6s;
    const auto start = std::chrono::steady_clock::now();
    auto reply = client.request("GET", url, headers, {}, stop, options);
    // Starts as Kind::Failed, so a failure return below only has to set its message.
    ModelProbeResult r;
    if (!reply) {
        r.message = "Connection check failed: " + reply.error().message();
        return r;
    }
    r.latency_ms = millis_since(start);
    r.status = reply->status;
    if (reply->status == 401 || reply->status == 403) {
        r.kind = ModelProbeResult::Kind::Rejected;
        r.message = fmt::format("HTTP {} Unauthorized/Forbidden", reply->status);
        return r;
    }
    if (reply->status < 200 || reply->status > 299) {
        r.message = fmt::format("GET /models returned HTTP {} ({}ms)", reply->status, r.latency_ms);
        return r;
    }
    // The 2xx status alone decides this. The body only adds ids, and a missing or malformed list
    // leaves them empty.
    r.kind = ModelProbeResult::Kind::Connected;
    auto parsed = json::parse(reply->body);
    if (parsed && parsed->is_object()) {
        auto data = parsed->find("data");
        if (data != parsed->end() && data->is_array()) {
            for (const auto& el : *data) {
                if (!el.is_object()) continue;
                auto id = el.find("id");
                if (id != el.end() && id->is_string()) r.ids.push_back(id->get<std::string>());
            }
        }
    }
    return r;
}

// Units are powers of 1024: 734003200 bytes shift right by 20 to "700 MB", and 1610612736 bytes
// divide to "1.5 GB".
std::string ollama_size_label(uint64_t bytes) {
    constexpr uint64_t kGiB = 1ull << 30;
    if (bytes == 0) return "local";
    if (bytes < kGiB) return fmt::format("{} MB", bytes >> 20);
    return fmt::format("{:.1f} GB", static_cast<double>(bytes) / static_cast<double>(kGiB));
}

Result<OllamaProbe> probe_ollama_models(std::string_view host, const http::HttpClient& client, std::stop_token stop) {
    const std::string url = normalised(host) + "/api/tags";
    http::RequestOptions options;
    options.total_timeout = 2500ms;
    const auto start = std::chrono::steady_clock::now();
    auto reply = client.request("GET", url, {}, {}, stop, options);
    if (!reply) return fail(reply.error().message());
    OllamaProbe probe;
    probe.latency_ms = millis_since(start);
    if (reply->status < 200 || reply->status > 299) return fail(fmt::format("HTTP {}", reply->status));
    auto parsed = json::parse(reply->body);
    if (!parsed) return fail("Invalid JSON: " + parsed.error().message());
    // Valid JSON without a usable list counts as a reachable server with no models, not as an
    // error.
    if (!parsed->is_object()) return probe;
    auto models = parsed->find("models");
    if (models == parsed->end() || !models->is_array()) return probe;
    for (const auto& el : *models) {
        if (!el.is_object()) continue;
        auto name = el.find("name");
        if (name == el.end() || !name->is_string()) continue;
        // A size that is missing, negative or not an integer stays 0, which is labelled "local";
        // the model is still listed.
        uint64_t size = 0;
        if (auto s = el.find("size"); s != el.end()) {
            if (s->is_number_unsigned()) size = s->get<uint64_t>();
            else if (s->is_number_integer() && s->get<int64_t>() > 0) size = static_cast<uint64_t>(s->get<int64_t>());
        }
        probe.models.push_back({name->get<std::string>(), ollama_size_label(size)});
    }
    return probe;
}

}  // namespace brenwick::setup
