#pragma once
// Circuit breakers: a model that gets stuck repeats itself (the same call
// again and again, a failing call retried unchanged, a refused call, one call
// duplicated inside a reply). These checks look at a reply's tool calls
// before they run and answer with an instruction text instead.
//
// Memory lives in the turn's tracker (call_history, recent_calls,
// repeat_streak are written only here; call_failures and blocked_calls are
// read). Single-threaded, like the tracker.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "grounding/tracker.hpp"
#include "telemetry/chat_message.hpp"
#include "tool_contract/parsed_call.hpp"
#include "util/json.hpp"

namespace brenwick::grounding {

// The consecutive-failure count of the call (0 when none). Read-only.
uint32_t repeat_count_of_call(const ToolCallTracker& t, std::string_view tool, const json::Json& args);

// Checks one call (the healing loop, and a batch of one).
std::optional<std::string> check_call_circuit_breaker(ToolCallTracker& t, std::string_view tool,
                                                      const json::Json& args);
// Checks a whole reply's calls (the agent turn loop).
std::optional<std::string> check_batch_circuit_breaker(ToolCallTracker& t, const std::vector<ParsedToolCall>& calls);

void record_recent_call(ToolCallTracker& t, std::string_view tool, std::string_view key);
// The "already failed" text when the key failed 2 or more times. Read-only.
std::optional<std::string> failed_call_notice(const ToolCallTracker& t, std::string_view tool, std::string_view key);

// Puts a breaker text into the conversation as the user's turn: a trailing
// assistant message (and an assistant/user pair before it) is removed, the
// text is appended to the last user message after a blank line unless that
// message already holds a breaker text, else a new user message is added.
void inject_circuit_breaker_notice(std::vector<ChatMessage>& messages, std::string_view notice);

}  // namespace brenwick::grounding
