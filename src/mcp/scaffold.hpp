#pragma once
// `mcp create`: writes a starter MCP server (Python, Node.js or Rust) that
// speaks JSON-RPC 2.0 one line at a time over stdio, a README beside it,
// registers it in the project or global mcp.json and prints a card.
//
// Promises: nothing is written for a bad name or language; an existing file
// that this command did not generate (a project's own Cargo.toml, main.rs or
// README) is never overwritten; an earlier generated file is replaced.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace brenwick::mcp {

struct McpCreateRequest {
    std::string name;
    std::string lang = "python";
    std::optional<std::string> dir;
    bool global = false;
};

enum class McpTemplateLanguage { Python, Node, Rust };

Result<std::string> validate_mcp_server_name(std::string_view name);
Result<McpTemplateLanguage> parse_mcp_template_language(std::string_view lang);
std::string mcp_tool_prefix(std::string_view name);

std::string python_server_template(std::string_view name);
std::string node_server_template(std::string_view name);
std::string rust_server_main_template(std::string_view name);
std::string rust_server_manifest_template(std::string_view name);

// Returns the entry-point path.
Result<std::string> run_mcp_create_command(const McpCreateRequest& request, const std::filesystem::path& workspace);

}  // namespace brenwick::mcp
