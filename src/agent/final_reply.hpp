#pragma once
// How a turn's outcome is printed when the turn runs quiet: the cleaned
// answer, or under --json one JSON document with the status, the answer, the
// turn count, the latest request's token counts and the session's last
// repair record. And the tool-turn limit report: one more request for a
// short grounded summary, with a fixed summary when the model gives none.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_context.hpp"
#include "telemetry/chat_message.hpp"
#include "telemetry/session_telemetry.hpp"

namespace brenwick::agent {

std::optional<std::string> final_reply_output(std::string_view answer, bool json,
                                              const telemetry::SharedTelemetry& telemetry, bool grounded);

std::string fallback_turn_limit_summary(std::span<const std::string> actions, std::optional<std::string_view> last_error,
                                        uint64_t limit);

// Asks once more (no tools, nothing streamed), prints the summary (its quiet
// form when `quiet_output`) and appends it as the assistant message. Never
// fails.
void report_tool_turn_limit(std::vector<ChatMessage>& conversation, const AgentContext& ctx, uint64_t limit,
                            std::span<const std::string> actions, std::optional<std::string_view> last_error,
                            bool quiet_output);

}  // namespace brenwick::agent
