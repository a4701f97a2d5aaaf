#pragma once
// The process-wide cache of MCP clients, one per (canonical workspace path,
// server name), so a server's connection and tool list survive from one call,
// turn or command to the next; the parallel connect of every enabled server;
// the MCP tools block of the system prompt; and the registry the dispatcher
// calls for MCP tools.
//
// Locks: one cache lock around the map, one lock per client (McpClient::mutex).
// The cache lock may be held while a client's lock is *tried*; it is never
// taken while a client's lock is held, and a client's lock is never waited
// for under the cache lock.
//
// The cache is created on first use and never destroyed (it is reachable from
// detached connect threads and exit handlers).
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher/dispatch.hpp"
#include "mcp/client.hpp"
#include "mcp/config.hpp"

namespace brenwick::mcp {

using McpClientHandle = std::shared_ptr<McpClient>;

struct McpConnectOutcome {
    std::vector<McpTool> tools;
    std::optional<std::string> error;
};

inline constexpr auto kConnectLimit = std::chrono::seconds(8);
inline constexpr std::string_view kConnectTimedOut = "Timed out after 8s during initialization/tools discovery";

// Trimmed, canonical when the path exists, lossily converted to text.
std::string canonical_path_string(std::string_view path);

// The cached client, replaced by a new unconnected one when an idle client
// holds a different entry.
McpClientHandle get_or_create_mcp_client(const std::filesystem::path& workspace, const std::string& server,
                                         const McpServerConfig& entry);
void clear_mcp_client_cache();

// Every enabled server in parallel, each bounded by 8 seconds once it holds
// its client; by server name.
std::map<std::string, McpConnectOutcome> connect_all_mcp_servers(const std::filesystem::path& workspace,
                                                                 bool include_project);
// The same with another limit per server (tests).
std::map<std::string, McpConnectOutcome> connect_all_mcp_servers(const std::filesystem::path& workspace,
                                                                 bool include_project,
                                                                 std::chrono::milliseconds limit);

// The MCP block of the system prompt, or none when no server is configured.
// Errors of unavailable servers are redacted before they enter the block.
std::optional<std::string> build_mcp_tools_prompt(const std::filesystem::path& workspace, bool include_project);

// The whole system prompt of a session: the chat prompt with the MCP block of
// the servers configured now (connected on the way). Never fails.
std::string build_session_system_prompt(const std::filesystem::path& workspace, bool trusted);

// The background warm-up of an interactive session: connects the configured
// servers and yields the MCP block. None when no enabled server is
// configured. Dropping the future detaches the work; it never blocks.
std::optional<std::future<std::optional<std::string>>> start_mcp_warmup_task(const std::filesystem::path& workspace,
                                                                             bool trusted);

// The message and its causes joined by ": ".
std::string error_chain_text(const Error& e);

// What the dispatcher uses to reach MCP servers.
std::shared_ptr<dispatcher::McpClientRegistry> make_mcp_client_registry();
// Installs it as the dispatcher's process-wide registry.
void install_mcp_client_registry();

}  // namespace brenwick::mcp
