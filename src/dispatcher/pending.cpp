/*
 * Answers email, web search and page fetch calls with a final error naming the called tool, and
 * gives MCP calls fixed answers without touching the registry.
 */
#include <fmt/format.h>

#include "dispatcher/arms.hpp"

namespace brenwick::dispatcher {

ArmOutput send_email_arm(const ArmInput& in) {
    return ArmOutput::final(fmt::format("error: Tool '{}' is not available in this build.", in.call.name));
}
ArmOutput web_search_arm(const ArmInput& in) {
    return ArmOutput::final(fmt::format("error: Tool '{}' is not available in this build.", in.call.name));
}
ArmOutput fetch_web_page_arm(const ArmInput& in) {
    return ArmOutput::final(fmt::format("error: Tool '{}' is not available in this build.", in.call.name));
}
std::optional<McpTarget> resolve_mcp_call(std::string_view, const ToolCallContext&, McpClientRegistry&) {
    // No name resolves to an MCP target here, whatever servers are configured.
    return std::nullopt;
}
ToolOutcome execute_mcp_call(std::string_view, const McpTarget&, const json::Json&, const ToolCallContext&,
                             McpClientRegistry&) {
    // Returned as the outcome's text; nothing is called.
    return "MCP Error: not built yet";
}

}  // namespace brenwick::dispatcher
