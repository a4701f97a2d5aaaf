#pragma once
// The tools array of a chat request: every built-in tool in the compact form,
// or, for the staged repair prompt, only the tools of its stage; and the test
// for a reply that refuses requests with tools.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "telemetry/chat_message.hpp"
#include "tool_contract/tool_spec.hpp"
#include "util/json.hpp"

namespace brenwick::streaming {

// Copies of the named tools' specs, in list order; unknown names are skipped.
std::vector<ToolSpec> select_tool_specs(std::span<const std::string_view> names);

// Sets `tools` (and `tool_choice` "auto" when asked) when any tool is chosen;
// returns how many bytes shorter the chosen compact array is than the full
// array of every tool (0 when not shorter).
uint64_t attach_request_tools(json::Json& body, std::span<const ChatMessage> conversation, bool tool_choice);

// 400/404/422 whose body says tools are not supported.
bool is_tools_unsupported_reply(int status, std::string_view body);

}  // namespace brenwick::streaming
