#pragma once
// What the back ends say about the caller's allowance: rate-limit reply
// headers, the gateway's quota and model headers, and the JSON report of the
// gateway's usage endpoint, merged into the session telemetry.
#include <cstdint>
#include <optional>
#include <string_view>

#include "http/client.hpp"
#include "streaming/credentials.hpp"
#include "telemetry/session_telemetry.hpp"
#include "util/json.hpp"

namespace brenwick::streaming {

using telemetry::GatewayQuotaHeaders;
using telemetry::RequestRateHeaders;

struct ModelUsageHeaders {
    std::optional<uint64_t> context_window;
    std::optional<telemetry::ReportedUsage> usage;
    friend bool operator==(const ModelUsageHeaders&, const ModelUsageHeaders&) = default;
};

// Numeric headers count only when visible ASCII, untrimmed, an optional '+'
// and digits that fit the field.
RequestRateHeaders parse_rate_limit_headers(const http::Headers& headers);
// Absent when none of the three headers is present.
std::optional<RequestRateHeaders> rate_limit_record(const http::Headers& headers);
GatewayQuotaHeaders parse_gateway_quota_headers(const http::Headers& headers);
ModelUsageHeaders parse_model_usage_headers(const http::Headers& headers);

// Retry-After in seconds (visible ASCII, trimmed, '+' and digits); else none.
std::optional<uint64_t> parse_retry_after(const http::Headers& headers);

// A reset time above 100,000,000,000 is milliseconds.
uint64_t normalise_reset_time(uint64_t value);

// Merges the usage report and the quota headers under the telemetry lock.
void apply_usage_report(const telemetry::SharedTelemetry& telemetry, const GatewayQuotaHeaders& headers,
                        const std::optional<json::Json>& report);

inline constexpr std::string_view kClientHeader = "cli";
inline constexpr std::string_view kUserAgent = "brenwick-cli/1.3.0";

// GET <base>/v1/usage (5-second limit) with the given credential, else the
// stored login (refreshed when due); on a 2xx reply applies the report.
// True for a 2xx reply; never fails otherwise.
bool fetch_gateway_usage(std::string_view base_url, const std::optional<std::string>& credential,
                         const http::HttpClient& client, const telemetry::SharedTelemetry& telemetry,
                         const CredentialSource& credentials = default_credential_source());

}  // namespace brenwick::streaming
