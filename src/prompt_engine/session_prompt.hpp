#pragma once
// The whole system prompt of a session: the chat prompt followed by the block
// that lists the MCP tools of the configured servers. Connecting to servers is
// not done here; the caller passes what the connections gave.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/json.hpp"

namespace brenwick {

struct McpToolInfo {
    std::string name;
    std::optional<std::string> description;
    json::Json input_schema;
};

// What connecting one server gave: its tools, or the error text.
struct McpServerOutcome {
    std::string server;
    std::string transport_label = "stdio";
    std::variant<std::vector<McpToolInfo>, std::string> result;
};

// The "Connected Model Context Protocol (MCP) Tools:" block, servers in
// ascending name order, tools as mcp__<server>__<tool>; none without servers.
// At most 8,000 bytes plus the truncation line.
std::optional<std::string> render_mcp_tools_block(const std::vector<McpServerOutcome>& servers);

// AGENTS.md (project files only when trusted), the chat prompt and the MCP
// block, composed under the prompt budgets. Never fails.
std::string build_session_system_prompt(const std::filesystem::path& workspace, bool trusted,
                                        const std::vector<McpServerOutcome>& mcp_servers);

}  // namespace brenwick
