#pragma once
// Gateway routes and the continuation token. A route id names a gateway
// model ("brenwick-core", "brenwick-maralith-low", ...); route tests work on
// the id trimmed and ASCII-lower-cased. The gateway may hand a continuation
// token with a reply; it is kept in one process-wide slot and offered back
// only to the very next request, and only when that request continues the
// same work ("tool_continuation" or "lightweight_followup").
//
// Threads: the token slot is a leaked process-wide singleton behind a mutex;
// storing and taking are atomic with respect to each other, so two requests
// never both receive one token. Everything else here is pure.
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"

namespace brenwick::streaming {

inline constexpr std::string_view kCoreRoute = "brenwick-core";
inline constexpr std::string_view kStepToolContinuation = "tool_continuation";
inline constexpr std::string_view kStepLightweightFollowup = "lightweight_followup";

// "Brenwick Maralith AWS Gateway", "Brenwick Vantor AWS Gateway" or
// "Brenwick Cloud Gateway".
std::string_view gateway_route_label(std::string_view route);
// 8192 for Maralith routes, else 4096.
unsigned route_max_tokens(std::string_view route);
bool is_upper_tier_route(std::string_view route);
// A 403 whose body says the caller's tier may not use the route.
bool is_refused_route_reply(int status, std::string_view body);

// X-Brenwick-Continuation-Token: visible ASCII, trimmed, not blank.
std::optional<std::string> continuation_token_from_headers(const http::Headers& headers);
void store_continuation_token(std::optional<std::string_view> token);
std::optional<std::string> take_continuation_token(std::optional<std::string_view> step_class);

}  // namespace brenwick::streaming
