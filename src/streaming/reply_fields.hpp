#pragma once
// The chat message record's JSON form and the readers that take the reply
// text, the token usage and an error message out of one parsed reply chunk
// of any back end (OpenAI-compatible, gateway, Ollama).
#include <optional>
#include <span>
#include <string>

#include "telemetry/chat_message.hpp"
#include "telemetry/session_telemetry.hpp"
#include "util/json.hpp"

namespace brenwick::streaming {

using telemetry::ReportedUsage;

// {"content": ..., "role": ...} (keys in byte order).
json::Json chat_message_to_json(const ChatMessage& message);
json::Json chat_messages_to_json(std::span<const ChatMessage> messages);

// `response` (any JSON type rendered as text), else choices[0].delta.content,
// else choices[0].message.content; NUL characters removed.
std::string extract_reply_text(const json::Json& chunk);

// usage.prompt_tokens|inputTokens + completion_tokens|outputTokens, else
// Ollama's prompt_eval_count + eval_count; both non-negative integers and not
// both zero.
std::optional<ReportedUsage> extract_token_usage(const json::Json& chunk);

// A JSON integer that is not negative (counts, limits, indices, times).
std::optional<uint64_t> non_negative_int(const json::Json& v);
// The same for obj[key]; none when obj is no object or lacks the key.
std::optional<uint64_t> non_negative_field(const json::Json& obj, const char* key);

// error.message (object) or error (string), trimmed and non-blank.
std::optional<std::string> extract_error_message(const json::Json& chunk);

}  // namespace brenwick::streaming
