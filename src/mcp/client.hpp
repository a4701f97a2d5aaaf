#pragma once
// The client of one configured MCP server: it opens the transport the entry
// asks for (a command wins over a url), performs the initialize handshake
// once per transport, lists the server's tools once (cached until a listing
// succeeds with tools) and calls tools, rendering every reply as text.
//
// Locking: whoever uses a client holds `mutex` for the whole operation, the
// wait for the reply included, so the requests of one client go out and come
// back one at a time. Different clients run in parallel.
//
// Time-outs: "initialize" and "tools/list" wait the entry's timeout_secs
// (at least 5; 15 without one); "tools/call" waits the caller's time-out (at
// least 10). A caller may add an outer `limit`; when it strikes, the
// operation stops where it stands and the next one continues from there.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/config.hpp"
#include "mcp/protocol.hpp"
#include "mcp/transport.hpp"
#include "util/error.hpp"

namespace brenwick::mcp {

struct McpClient {
    McpClient(std::string name, McpServerConfig config)
        : server_name(std::move(name)), server_config(std::move(config)) {}

    std::mutex mutex;  // held across every operation below
    std::string server_name;
    McpServerConfig server_config;
    McpTransportPtr active_transport;
    std::vector<McpTool> tools;
    bool initialized = false;
};

struct OperationLimits {
    platform::Deadline limit;
    std::stop_token stop;
};

// The caller holds client.mutex for each of these.
Status ensure_mcp_connection(McpClient& client, const std::filesystem::path& workspace,
                             const OperationLimits& limits = {});
Result<std::vector<McpTool>> list_mcp_tools(McpClient& client, const std::filesystem::path& workspace,
                                            const OperationLimits& limits = {});
Result<std::string> call_mcp_tool(McpClient& client, std::string_view tool, const json::Json& arguments,
                                  const std::filesystem::path& workspace, uint64_t timeout_secs,
                                  const OperationLimits& limits = {});

std::string render_mcp_tool_result(const McpToolCallResult& result);

// The text of a "tools/call" reply: its error as "MCP Error [code]: message",
// else the rendered result, else the fallbacks for results of other shapes.
std::string tool_call_reply_text(const JsonRpcResponse& reply);

}  // namespace brenwick::mcp
