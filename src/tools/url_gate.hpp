#pragma once
// The outbound URL gate and the tools' HTTP fetches.
//
// Promises: `validate_outbound_url` admits only http/https URLs to public
// hosts and is pure text work (no resolution). Every fetch made here goes
// further: the address each connection is actually opened to is checked
// against the same blocked ranges (so a public name that resolves to a
// private or loopback address, now or after a DNS rebinding, is refused),
// redirects are followed by hand and re-checked hop by hop (at most 4), an
// Authorization or Cookie header never follows a redirect to another origin,
// and a body is capped at 512 KiB. Every refusal text begins "Security Gate: ".
// All functions are thread-safe; a client may be shared by concurrent fetches.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"
#include "util/error.hpp"

namespace brenwick::tools {

inline constexpr std::size_t kFetchBodyCap = 524288;
inline constexpr int kMaxRedirectChain = 5;  // URLs requested, the first included
inline constexpr std::string_view kToolUserAgent = "brenwick-cli/1.3.0";

// Success: the normalised host. Failure: the refusal message.
struct GateResult {
    bool allowed = false;
    std::string host_or_message;
};

GateResult validate_outbound_url(std::string_view url);

bool is_blocked_ipv4(std::array<std::uint8_t, 4> address);
bool is_blocked_ipv6(const std::array<std::uint8_t, 16>& address);
// The connect-time check over raw address bytes (4 or 16): a refusal text or none.
std::optional<std::string> vet_connect_address(std::span<const unsigned char> address);

// The redirect policy: "follow" (nullopt) or the error text.
std::optional<std::string> check_redirect_attempt(std::string_view next_url, const std::vector<std::string>& visited);

// The HTTP client of one tool call: whole-request time-out, our user agent,
// no automatic redirects (fetches below follow them through the gate).
http::HttpClient build_http_client(unsigned timeout_seconds);

struct FetchedText {
    std::uint16_t status = 0;
    std::string text;  // at most 512 KiB of the body, lossy UTF-8
};

// One GET through the gate: the final response, or an error whose message is
// the gate's refusal ("Security Gate: ...", kind Refused), "Too many HTTP
// redirects", or the transport failure.
Result<FetchedText> fetch_gated(const http::HttpClient& client, std::string_view url, const http::Headers& headers,
                                std::stop_token stop = {});
// The same, with every failure folded into "absent".
std::optional<FetchedText> fetch_capped_text(const http::HttpClient& client, std::string_view url,
                                             const http::Headers& headers, std::stop_token stop = {});

// Runs three fetches concurrently and hands back their answers in request order.
using PendingFetch = std::function<std::optional<FetchedText>()>;
std::array<std::optional<FetchedText>, 3> join_developer_source_fetches(PendingFetch a, PendingFetch b,
                                                                        PendingFetch c);

// One query-string value: unreserved bytes kept, space as '+', the rest %XX.
std::string encode_query_component(std::string_view text);

}  // namespace brenwick::tools
