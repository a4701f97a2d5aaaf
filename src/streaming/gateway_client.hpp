#pragma once
// One chat turn on the hosted gateway ("cloudflare"; for "aws" the backup
// endpoint is passed as the base URL). The request carries the step class,
// the pending continuation token and the login; refusals are handled before
// the stream is read: a 403 for an upper-tier route switches to the core
// route, an unreachable or overloaded primary fails over to the backup
// endpoint, 429 bursts are retried and quota exhaustion is shown as a card
// or panel, 451 shows the content-policy block. A stream that breaks before
// its first token is reconnected once.
#include <optional>
#include <span>
#include <string>

#include "streaming/client_env.hpp"
#include "streaming/transport.hpp"
#include "telemetry/chat_message.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace brenwick::streaming {

struct GatewayChatRequest {
    std::string base_url;
    std::string model;  // route id; blank means the core route
    std::span<const ChatMessage> conversation;
    std::optional<std::string> backup_url;
    std::optional<std::string> gateway_key;
    std::optional<std::string> step_class;
};

Result<std::string> stream_gateway_chat(const GatewayChatRequest& request, const ClientEnv& env);

// The chat URL: a base ending in "/chat/completions" (or with a trailing
// '/') is used as it is; else trailing '/' go and "/v1/chat/completions" is
// appended.
std::string gateway_chat_url(std::string_view base_url);
// The backup endpoint's chat URL ("/chat/completions" appended, no "/v1").
std::string backup_chat_url(std::string_view backup_url);

// The gateway chat POST with up to three attempts for retryable failures
// (pauses of 150 and 300 ms).
Result<std::unique_ptr<ResponseStream>> post_gateway_chat(const std::string& url, const json::Json& body,
                                                          const std::optional<std::string>& step_class,
                                                          const std::optional<std::string>& continuation_token,
                                                          const std::optional<std::string>& credential,
                                                          const ClientEnv& env);

}  // namespace brenwick::streaming
