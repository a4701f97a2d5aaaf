#pragma once
// One chat turn on a local Ollama server, streamed as one JSON object per
// line: no retries, one resend without tools when the server refuses them,
// visible text printed as it arrives, native tool calls returned as
// "<tool_call>" blocks, and the model's context window asked of the server
// when the stream is over.
#include <span>
#include <string>

#include "streaming/client_env.hpp"
#include "telemetry/chat_message.hpp"
#include "util/error.hpp"

namespace brenwick::streaming {

struct OllamaChatRequest {
    std::string host;   // as configured
    std::string model;  // used unchanged
    std::span<const ChatMessage> conversation;
};

Result<std::string> stream_ollama_chat(const OllamaChatRequest& request, const ClientEnv& env);

}  // namespace brenwick::streaming
