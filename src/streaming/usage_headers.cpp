/*
 * Turns reply headers and the JSON body of the usage endpoint into optional numbers and folds them
 * into the session telemetry. A missing or malformed header becomes an empty field, and the merge
 * then falls back to the JSON report or leaves the older value alone. fetch_gateway_usage drives
 * the whole path: it sends the request, parses headers and body, and hands both to
 * apply_usage_report. The telemetry is written inside one with() callback, where each limit is
 * stored before the remaining count that it caps.
 */
#include "streaming/usage_headers.hpp"

#include <algorithm>
#include <limits>

#include "streaming/http_support.hpp"
#include "streaming/reply_fields.hpp"
#include "telemetry/context_window.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::streaming {
namespace {

// Every failure gives an empty result instead of zero, so callers can tell an unusable header from
// a real 0. The trim flag decides whether blanks around the number are stripped before parsing.
std::optional<uint64_t> header_u64(const http::Headers& h, std::string_view name, bool trim) {
    const auto v = first_header(h, name);
    if (!v || !is_visible_ascii(*v)) return std::nullopt;
    const std::string_view s = trim ? text::trim_ascii(*v) : *v;
    if (s.empty()) return std::nullopt;
    const auto n = text::parse_u64(s);
    if (!n) return std::nullopt;
    return static_cast<uint64_t>(*n);
}

std::optional<uint32_t> header_u32(const http::Headers& h, std::string_view name) {
    const auto n = header_u64(h, name, false);
    // A value too large for the field is rejected, not cut: 4294967296 counts as absent instead of
    // turning into 0.
    if (!n || *n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return static_cast<uint32_t>(*n);
}

// Returns a reference in either case: into obj when the member exists, otherwise to one shared
// null constant. A reference into obj lasts only as long as obj does, so don't pass a temporary.
const json::Json& json_member(const json::Json& obj, const char* key) {
    static const json::Json null_value;
    if (!obj.is_object()) return null_value;
    auto it = obj.find(key);
    return it == obj.end() ? null_value : *it;
}

// Keeps the low 32 bits, so 4294967301 becomes 5. Limits from the JSON take this route; header
// limits go through header_u32 instead.
uint32_t low32(uint64_t v) { return static_cast<uint32_t>(v & 0xFFFF'FFFFu); }

// One of the 5-hour and weekly windows: headers first, then the JSON object.
void apply_window(uint32_t& limit, uint32_t& remaining, uint64_t& reset_at, std::optional<uint32_t> h_limit,
                  std::optional<uint32_t> h_remaining, std::optional<uint64_t> h_reset, const json::Json* obj) {
    // The choice of source rests on the header being present, not on its value: a header limit of
    // 0 keeps the old limit and the JSON is not asked.
    if (h_limit) {
        if (*h_limit != 0) limit = *h_limit;
    } else if (obj) {
        if (auto l = non_negative_field(*obj, "limit"); l && *l != 0) limit = low32(*l);
    }
    std::optional<uint64_t> rem = h_remaining ? std::optional<uint64_t>(*h_remaining) : std::nullopt;
    if (!rem && obj) rem = non_negative_field(*obj, "remaining");
    // Capped by the limit as it stands after the step above, so the order matters. A limit of 50
    // with 80 remaining stores 50; when no new limit arrived, the old one is the cap.
    if (rem) remaining = static_cast<uint32_t>(std::min<uint64_t>(*rem, limit));
    std::optional<uint64_t> reset = h_reset;
    if (!reset && obj) reset = non_negative_field(*obj, "reset_at");
    if (reset && *reset != 0) reset_at = normalise_reset_time(*reset);
}

}  // namespace

// 1700000000999 is above the bound and becomes 1700000000, losing the 999 milliseconds; 1700000000
// passes unchanged, as does the bound itself.
uint64_t normalise_reset_time(uint64_t value) { return value > 100'000'000'000ULL ? value / 1000 : value; }

RequestRateHeaders parse_rate_limit_headers(const http::Headers& h) {
    RequestRateHeaders r;
    r.limit = header_u32(h, "x-ratelimit-limit");
    r.remaining = header_u32(h, "x-ratelimit-remaining");
    r.reset_at = header_u64(h, "x-ratelimit-reset", false);
    return r;
}

std::optional<RequestRateHeaders> rate_limit_record(const http::Headers& h) {
    // Tests presence, not validity: a single header with an unusable value still yields a record,
    // with that field empty.
    if (!first_header(h, "x-ratelimit-limit") && !first_header(h, "x-ratelimit-remaining") &&
        !first_header(h, "x-ratelimit-reset"))
        return std::nullopt;
    return parse_rate_limit_headers(h);
}

GatewayQuotaHeaders parse_gateway_quota_headers(const http::Headers& h) {
    GatewayQuotaHeaders q;
    q.daily_limit = header_u32(h, "x-ratelimit-limit");
    q.daily_remaining = header_u32(h, "x-ratelimit-remaining");
    q.daily_reset_at = header_u64(h, "x-ratelimit-reset", false);
    q.session_limit = header_u32(h, "x-ratelimit-limit-5h");
    q.session_remaining = header_u32(h, "x-ratelimit-remaining-5h");
    q.session_reset_at = header_u64(h, "x-ratelimit-reset-5h", false);
    q.weekly_limit = header_u32(h, "x-ratelimit-limit-weekly");
    q.weekly_remaining = header_u32(h, "x-ratelimit-remaining-weekly");
    q.weekly_reset_at = header_u64(h, "x-ratelimit-reset-weekly", false);
    q.token_limit = header_u64(h, "x-ratelimit-tokens-limit", false);
    q.token_remaining = header_u64(h, "x-ratelimit-tokens-remaining", false);
    return q;
}

ModelUsageHeaders parse_model_usage_headers(const http::Headers& h) {
    ModelUsageHeaders m;
    // A reported size counts from 1024 up. A smaller or unusable one falls through to the lookup
    // by model name.
    if (auto cw = header_u64(h, "x-brenwick-context-max", true); cw && *cw >= 1024) {
        m.context_window = cw;
    } else if (auto model = first_header(h, "x-brenwick-model");
               model && is_visible_ascii(*model) && !text::trim_ascii(*model).empty()) {
        // The backend name affects the answer: the model "narrel" gets 32768 tokens with
        // "cloudflare" but 16384 with any other backend.
        m.context_window = telemetry::context_window_for_model("cloudflare", *model);
    }
    const auto p = header_u64(h, "x-brenwick-prompt-tokens", true);
    const auto c = header_u64(h, "x-brenwick-completion-tokens", true);
    // Both counts are needed, and a pair of zeros counts as no report; 0 and 12 is kept.
    if (p && c && (*p != 0 || *c != 0)) m.usage = telemetry::ReportedUsage{*p, *c};
    return m;
}

std::optional<uint64_t> parse_retry_after(const http::Headers& h) { return header_u64(h, "retry-after", true); }

void apply_usage_report(const telemetry::SharedTelemetry& telemetry, const GatewayQuotaHeaders& hd,
                        const std::optional<json::Json>& report) {
    // Stands in for a missing or non-object report, so j refers to an object either way. It has to
    // outlive the callback below, which uses j.
    const json::Json empty = json::Json::object();
    const json::Json& j = report && report->is_object() ? *report : empty;
    const bool has_report = report && report->is_object();
    telemetry.with([&](telemetry::SessionTelemetry& t) {
        if (has_report) {
            // The second key is read only when the first gives no number, so a "limit" of 0 hides
            // "maxRequests" and is then ignored itself. The remaining count is capped by the limit
            // stored just before it.
            std::optional<uint64_t> limit = non_negative_field(j, "limit");
            if (!limit) limit = non_negative_field(j, "maxRequests");
            if (limit && *limit != 0) t.daily_request_limit = low32(*limit);
            if (auto rem = non_negative_field(j, "remaining"))
                t.daily_requests_remaining = static_cast<uint32_t>(std::min<uint64_t>(*rem, t.daily_request_limit));
            std::optional<uint64_t> reset = non_negative_field(j, "resetAt");
            if (!reset) reset = non_negative_field(j, "resetsAt");
            if (reset && *reset != 0) t.daily_reset_at = normalise_reset_time(*reset);
            if (auto tier = j.find("tier"); tier != j.end() && tier->is_string()) {
                const std::string_view tt = utf8::trim(tier->get_ref<const std::string&>());
                if (!tt.empty()) t.account_tier = text::ascii_lower(tt);
            }
            // The nested object is asked first and the flat keys second, separately for each
            // figure, so the budget and the use may come from different places.
            const json::Json& budget = json_member(j, "token_budget");
            std::optional<uint64_t> b = non_negative_field(budget, "limit");
            if (!b) b = non_negative_field(j, "dailyTokenBudget");
            if (b && *b != 0) t.daily_token_budget = *b;
            std::optional<uint64_t> used = non_negative_field(budget, "used");
            if (!used) used = non_negative_field(j, "usedTokens");
            // Unlike the budget, a use of 0 is stored, so the report can lower the count.
            if (used) t.daily_tokens_used = *used;
        }
        if (hd.token_limit && *hd.token_limit != 0) {
            t.daily_token_budget = *hd.token_limit;
            if (hd.token_remaining) {
                // Use is derived from what is left: limit 1000 and remaining 400 give 600. A
                // remaining count above the limit gives 0 instead of wrapping round. The larger of
                // this and the stored count wins, so a stored 650 stays and the headers cannot
                // lower it.
                const uint64_t u = *hd.token_remaining > *hd.token_limit ? 0 : *hd.token_limit - *hd.token_remaining;
                t.daily_tokens_used = std::max(t.daily_tokens_used, u);
            }
        }
        // Both pointers lead into the report, or are null when the window's object is absent,
        // which leaves apply_window with the headers alone.
        const json::Json* q5 = has_report && json_member(j, "quota_5h").is_object() ? &json_member(j, "quota_5h")
                                                                                     : nullptr;
        const json::Json* qw =
            has_report && json_member(j, "quota_weekly").is_object() ? &json_member(j, "quota_weekly") : nullptr;
        apply_window(t.session_request_limit, t.session_requests_remaining, t.session_reset_at, hd.session_limit,
                     hd.session_remaining, hd.session_reset_at, q5);
        apply_window(t.weekly_request_limit, t.weekly_requests_remaining, t.weekly_reset_at, hd.weekly_limit,
                     hd.weekly_remaining, hd.weekly_reset_at, qw);
    });
}

bool fetch_gateway_usage(std::string_view base_url, const std::optional<std::string>& credential,
                         const http::HttpClient& client, const telemetry::SharedTelemetry& telemetry,
                         const CredentialSource& credentials) {
    std::optional<std::string> cred = credential;
    if (!cred) cred = fresh_access_token(credentials);
    std::string url(base_url);
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += "/v1/usage";
    http::Headers headers = {{"X-Brenwick-Client", std::string(kClientHeader)},
                             {"User-Agent", std::string(kUserAgent)}};
    if (cred) {
        const std::string token = access_token_from_credential(*cred);
        // Without a usable token the request still goes out, only without this header.
        if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    }
    http::RequestOptions opts;
    opts.total_timeout = std::chrono::seconds(5);
    auto reply = client.request("GET", url, headers, {}, {}, opts);
    // A failed request or a status outside 200 to 299 leaves the telemetry untouched.
    if (!reply || reply->status < 200 || reply->status > 299) return false;
    std::optional<json::Json> report;
    // A body that does not parse leaves the report empty; the quota headers are applied all the
    // same and the result is still true.
    if (auto parsed = json::parse(reply->body)) report = std::move(*parsed);
    apply_usage_report(telemetry, parse_gateway_quota_headers(reply->headers), report);
    return true;
}

}  // namespace brenwick::streaming
