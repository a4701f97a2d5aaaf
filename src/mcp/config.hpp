#pragma once
// mcp.json: the MCP servers the client connects to, in a global file and a
// project file (<workspace>/.brenwick/mcp.json). Reading, merging, saving,
// value expansion, transport labels and the built-in presets.
//
// Promises:
//   - Reading never fails: a missing, unreadable or unparsable file gives no
//     servers. Unknown members of the file and of each server entry are kept
//     in the records and written back on save.
//   - Saving never damages a file: an existing file that cannot be read or
//     parsed, or that holds other top-level keys but no "mcpServers", is
//     refused with its path and the reason; the write goes through the one
//     atomic write with mode 0600.
//   - Stored values keep their "~" and "$" references; they are expanded only
//     by the expanded_* accessors, at each use.
// Stateless; every call reads the environment and the files anew.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace brenwick::mcp {

enum class McpConfigScope { Global, Project, Merged };

struct McpServerConfig {
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::optional<std::string> url;
    std::optional<std::string> transport;
    std::map<std::string, std::string> headers;
    bool disabled = false;
    std::optional<uint64_t> timeout_secs;
    // Members this program does not know, in file order; written back as they were.
    json::OrderedJson extra = json::OrderedJson::object();
    McpConfigScope scope = McpConfigScope::Merged;  // in memory only
};

using McpServerMap = std::map<std::string, McpServerConfig>;

struct McpConfig {
    McpServerMap servers;  // "mcpServers"
    json::OrderedJson extra = json::OrderedJson::object();  // other top-level members
};

std::filesystem::path global_mcp_config_path();
std::filesystem::path project_mcp_config_path(const std::filesystem::path& workspace);

// The file as it stands: none when it does not exist; an error (naming the
// path) when it exists but cannot be read or parsed.
Result<std::optional<McpConfig>> load_mcp_config_file(const std::filesystem::path& path);

McpServerMap read_mcp_config_file(const std::filesystem::path& path, McpConfigScope scope);
McpServerMap merge_mcp_server_files(const std::filesystem::path& global_path, const std::filesystem::path& workspace,
                                    bool include_project);
McpServerMap load_mcp_servers(const std::filesystem::path& workspace, bool include_project);

// Replaces the file's server map with `servers`, keeping the file's other
// top-level members. Refuses a file it could not read (see above).
Status save_mcp_config(const std::filesystem::path& path, const McpServerMap& servers);

// The pretty form: two-space indent, fields in declaration order, defaults
// left out, no line feed at the end.
std::string serialize_mcp_config(const McpConfig& config);

std::string expand_config_value(std::string_view value);
std::optional<std::string> expanded_server_command(const McpServerConfig& c);
std::vector<std::string> expanded_server_args(const McpServerConfig& c);
std::optional<std::string> expanded_server_url(const McpServerConfig& c);
std::map<std::string, std::string> expanded_server_env(const McpServerConfig& c);
std::map<std::string, std::string> expanded_server_headers(const McpServerConfig& c);

// "stdio", "sse" or "http".
std::string_view mcp_transport_label(const McpServerConfig& c);
bool mcp_server_config_equals(const McpServerConfig& a, const McpServerConfig& b);

// The entry of a built-in preset (name trimmed and lower-cased; "postgresql"
// is "postgres"), or none.
std::optional<McpServerConfig> mcp_preset_server(std::string_view name);
inline constexpr std::string_view kPresetNames = "postgres, github, linear, sentry, slack, playwright";

}  // namespace brenwick::mcp
