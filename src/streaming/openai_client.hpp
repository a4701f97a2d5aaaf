#pragma once
// One chat turn on an OpenAI-compatible service, streamed: send failures and
// rate-limit replies are retried (six attempts in all), a service that
// refuses tools is asked once more without them, the reply's visible text is
// printed live, native tool calls come back as "<tool_call>" blocks in the
// reply text, and usage is recorded.
#include <span>
#include <string>

#include "streaming/client_env.hpp"
#include "telemetry/chat_message.hpp"
#include "util/error.hpp"

namespace brenwick::streaming {

struct OpenAiChatRequest {
    std::string base_url;
    std::string api_key;  // may be empty
    std::string model;
    std::span<const ChatMessage> conversation;
    // The environment variable whose key was not sent because `base_url` is
    // not its provider's address (empty: none); a refusal names it, never
    // the key.
    std::string withheld_key_variable{};
};

Result<std::string> stream_openai_chat(const OpenAiChatRequest& request, const ClientEnv& env);

// The wait before retrying a 429: Retry-After, else "Please try again in
// <n>s" in the body (rounded up, plus one), else 3 seconds.
uint64_t openai_rate_limit_delay(const http::Headers& headers, std::string_view body);

}  // namespace brenwick::streaming
