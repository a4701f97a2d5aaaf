/*
 * Asks the configured model back end for one cheap GET and reduces the outcome to a status word, a
 * detail text and a latency. check_backend_connectivity picks the URL, time limit and body cap
 * from the back-end name, and send_with_retry sends and times the request. A gateway reply is then
 * judged by read_gateway_health from its JSON body and HTTP code, other replies by status_only
 * from the code alone. No state is kept between calls.
 */
#include "doctor/backend.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "cli/defaults.hpp"
#include "config/settings.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::doctor {

namespace {

using std::chrono::milliseconds;

// These limits apply to each attempt, not to the whole check: a gateway that times out twice takes
// about 5000 + 250 + 5000 = 10250 ms.
constexpr milliseconds kGatewayLimit{5000};
constexpr milliseconds kOllamaLimit{3000};
constexpr milliseconds kModelsLimit{4000};
constexpr std::size_t kHealthBodyCap = 256 * 1024;

// Callers append a path that starts with a slash, so "base//" plus "/health" becomes "base/health"
// and not a path with three slashes.
std::string trim_trailing_slashes(std::string_view base) {
    while (base.ends_with('/')) base.remove_suffix(1);
    return std::string(base);
}

bool sleep_interruptible(milliseconds d, std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    return !cv.wait_for(lock, stop, d, [] { return false; });
}

struct Attempt {
    Result<http::HttpResponse> response;
    std::uint64_t latency_ms = 0;
};

// Sends once, and once more after the pause when no response came back.
Attempt send_with_retry(const http::HttpClient& client, const std::string& url, const http::Headers& headers,
                        milliseconds limit, std::size_t body_cap, std::stop_token stop, const CheckClock& clock) {
    http::RequestOptions options;
    options.total_timeout = limit;
    options.max_body_bytes = body_cap;
    auto once = [&]() -> Attempt {
        // Each attempt is timed on its own, so after a retry the latency covers the second request
        // only, without the first one or the pause.
        auto start = clock.now();
        auto response = client.request("GET", url, headers, {}, stop, options);
        auto end = clock.now();
        // Stays 0 when the clock did not advance, because a negative difference cast to unsigned
        // would become a huge number.
        std::uint64_t ms = 0;
        if (end > start)
            ms = static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(end - start).count());
        return {std::move(response), ms};
    };
    Attempt first = once();
    // Any HTTP reply counts as a response here, so a 500 is returned at once and not retried.
    if (first.response) return first;
    bool paused = clock.pause ? clock.pause(kRetryPause, stop) : sleep_interruptible(kRetryPause, stop);
    if (!paused) return first;
    return once();
}

BackendCheck offline(const Error& error) {
    return {"offline", fmt::format("Error: {}", error.message()), 0, std::nullopt};
}

// Needs an attempt that holds a response, so callers handle a failed one first. A 404 gives
// "degraded" with "HTTP 404".
BackendCheck status_only(const Attempt& a, std::string_view online_detail) {
    int code = a.response->status;
    if (code >= 200 && code <= 299) return {"online", std::string(online_detail), a.latency_ms, std::nullopt};
    return {"degraded", fmt::format("HTTP {}", code), a.latency_ms, std::nullopt};
}

struct ProviderPreset {
    std::string_view backend;
    std::string_view base_url;
    const char* key_variable;
};
constexpr ProviderPreset kPresets[] = {
    {"gemini", kGeminiBaseUrl, "GEMINI_API_KEY"},
    {"deepseek", kDeepSeekBaseUrl, "DEEPSEEK_API_KEY"},
    {"openrouter", kOpenRouterBaseUrl, "OPENROUTER_API_KEY"},
};

}  // namespace

// The preset providers share openai_url and openai_key with "openai". An empty URL falls back to
// the preset's, and the environment variable is read only when no key is set, so a key that is set
// but blank still wins.
std::optional<ModelsEndpoint> models_endpoint(const Cli& s) {
    if (s.backend == "openai") return ModelsEndpoint{s.openai_url, s.openai_key};
    if (s.backend == "aws") {
        if (!s.aws_url) return std::nullopt;
        return ModelsEndpoint{*s.aws_url, s.openai_key};
    }
    for (const auto& p : kPresets) {
        if (s.backend != p.backend) continue;
        std::string base = s.openai_url.empty() ? std::string(p.base_url) : s.openai_url;
        std::optional<std::string> key = s.openai_key;
        if (!key) key = env::get_nonblank(p.key_variable);
        return ModelsEndpoint{base, key};
    }
    return std::nullopt;
}

http::Headers models_probe_headers(const std::optional<std::string>& key) {
    http::Headers h;
    if (key) h.emplace_back("Authorization", fmt::format("Bearer {}", *key));
    return h;
}

// Maintenance outranks a bad HTTP code, which outranks the body's own status word. Code 200 with
// {"status":"Maintenance","message":" Back soon "} gives "maintenance", with the trimmed "Back
// soon" as both detail and notice.
GatewayHealth read_gateway_health(std::uint16_t status, std::string_view body, std::string_view success_detail) {
    std::optional<std::string> notice;
    bool maintenance = false;
    std::optional<std::string> reported;
    auto doc = json::parse(body);
    if (doc && doc->is_object()) {
        const json::Json& obj = *doc;
        auto notice_it = obj.find("notice");
        // "message" is consulted only when the "notice" key is absent; a blank or non-string
        // "notice" leaves the notice empty.
        if (notice_it == obj.end()) notice_it = obj.find("message");
        if (notice_it != obj.end() && notice_it->is_string()) {
            std::string_view t = utf8::trim(notice_it->get_ref<const std::string&>());
            if (!t.empty()) notice = std::string(t);
        }
        auto m = obj.find("maintenance");
        if (m != obj.end() && m->is_boolean() && m->get<bool>()) maintenance = true;
        auto st = obj.find("status");
        if (st != obj.end() && st->is_string()) {
            reported = text::ascii_lower(st->get_ref<const std::string&>());
            if (*reported == "maintenance") maintenance = true;
        }
    }
    if (status == 503 || maintenance)
        return {notice ? *notice : fmt::format("Gateway returned HTTP {} (maintenance)", status), "maintenance", notice};
    if (status < 200 || status > 299) return {fmt::format("HTTP {}", status), "degraded", notice};
    // A status word outside this list, such as "ok", still counts as online, as does a body
    // without one.
    if (reported && (*reported == "error" || *reported == "offline" || *reported == "degraded" ||
                     *reported == "unhealthy"))
        return {notice ? *notice : fmt::format("Gateway reported status: {}", *reported), "degraded", notice};
    return {std::string(success_detail), "online", notice};
}

BackendCheck check_backend_connectivity(const http::HttpClient& client, const Cli& s, std::stop_token stop,
                                        const CheckClock& clock) {
    if (s.backend == "cloudflare") {
        std::string base = s.cf_url ? *s.cf_url : std::string(kDefaultGatewayUrl);
        Attempt a = send_with_retry(client, trim_trailing_slashes(base) + "/health", {}, kGatewayLimit,
                                    kHealthBodyCap, stop, clock);
        if (!a.response) return offline(a.response.error());
        GatewayHealth h = read_gateway_health(static_cast<std::uint16_t>(a.response->status), a.response->body, base);
        // GatewayHealth holds detail before status and BackendCheck the reverse; both are strings,
        // so a swapped order would compile unnoticed.
        return {h.status, h.detail, a.latency_ms, h.notice};
    }
    if (s.backend == "ollama") {
        Attempt a = send_with_retry(client, trim_trailing_slashes(s.ollama_host) + "/api/tags", {}, kOllamaLimit,
                                    http::kApiReplyLimit, stop, clock);
        if (!a.response) return offline(a.response.error());
        return status_only(a, s.ollama_host);
    }
    if (auto endpoint = models_endpoint(s)) {
        Attempt a = send_with_retry(client, trim_trailing_slashes(endpoint->base) + "/models",
                                    models_probe_headers(endpoint->key), kModelsLimit, http::kApiReplyLimit, stop,
                                    clock);
        if (!a.response) return offline(a.response.error());
        return status_only(a, endpoint->base);
    }
    return {"unknown", "Unknown backend", 0, std::nullopt};
}

}  // namespace brenwick::doctor
