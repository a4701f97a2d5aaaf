/*
 * Carries out the operations on one MCP server: connect, list tools, call a tool, and turn the
 * reply into text. Listing without a cached result and calling both pass through
 * ensure_mcp_connection, which replaces an ended transport and repeats the handshake where needed.
 * The client holds the state between operations, and its `initialized` flag speaks for the current
 * transport alone. After a request gets no reply, the code checks whether the server process has
 * ended, so the next operation can start afresh.
 */
#include "mcp/client.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "util/text.hpp"

namespace brenwick::mcp {

namespace {

// A configured 2 becomes 5, 40 stays 40, and an entry without a value gets 15. list_mcp_tools uses
// the same figure for its own request.
uint64_t handshake_timeout(const McpServerConfig& c) {
    return c.timeout_secs ? std::max<uint64_t>(*c.timeout_secs, 5) : 15;
}

ExchangeLimits exchange(uint64_t secs, const OperationLimits& limits) { return {secs, limits.limit, limits.stop}; }

// Drops a stdio transport whose server has ended, so the next operation
// starts a new one.
void release_if_exited(McpClient& client) {
    if (client.active_transport && mcp_stdio_child_exited(*client.active_transport)) {
        // Both fields change together: a new transport has had no handshake, and a leftover true
        // would make ensure_mcp_connection skip it.
        client.active_transport.reset();
        client.initialized = false;
    }
}

// The flag turns true after both steps, the answered initialize request and the notification. If
// the notification fails, the transport stays open with the flag still false, so the next
// operation repeats the handshake on it.
Status handshake(McpClient& client, const OperationLimits& limits) {
    uint64_t secs = handshake_timeout(client.server_config);
    if (!client.active_transport) return fail("Transport not available");
    auto& t = *client.active_transport;
    auto reply = send_mcp_request(t, build_initialize_request(next_request_id(t)), exchange(secs, limits));
    if (!reply) {
        client.initialized = false;
        // This may destroy the transport that `t` refers to, so `t` must not be used after it.
        release_if_exited(client);
        return fail(std::move(reply.error())
                        .context(fmt::format("Failed initialize handshake with MCP server '{}'", client.server_name)));
    }
    if (reply->error) {
        client.initialized = false;
        release_if_exited(client);
        return fail(fmt::format("MCP server '{}' rejected initialization: {}", client.server_name,
                                reply->error->message));
    }
    BW_TRY(send_mcp_notification(t, new_initialized_notification(), exchange(secs, limits)));
    client.initialized = true;
    return {};
}

}  // namespace

Status ensure_mcp_connection(McpClient& client, const std::filesystem::path& workspace,
                             const OperationLimits& limits) {
    // Checked before anything else, so a process that ended since the last operation is replaced
    // here instead of failing the coming request.
    release_if_exited(client);
    if (!client.active_transport) {
        const McpServerConfig& c = client.server_config;
        if (c.command) {
            BW_ASSIGN_OR_RETURN(client.active_transport,
                                open_mcp_stdio_transport(*expanded_server_command(c), expanded_server_args(c),
                                                         expanded_server_env(c), workspace));
        } else if (c.url) {
            // The transport label decides the last argument: "sse" passes true, every other label
            // false.
            BW_ASSIGN_OR_RETURN(client.active_transport,
                                open_mcp_http_transport(*expanded_server_url(c), expanded_server_headers(c),
                                                        mcp_transport_label(c) == "sse"));
        } else {
            return fail(fmt::format("MCP server '{}' has neither command nor url specified", client.server_name));
        }
        client.initialized = false;
    }
    // A transport kept from an earlier failed handshake gets past the block above and still needs
    // the handshake below.
    if (client.initialized) return {};
    return handshake(client, limits);
}

Result<std::vector<McpTool>> list_mcp_tools(McpClient& client, const std::filesystem::path& workspace,
                                            const OperationLimits& limits) {
    // The cache is returned without touching the connection, and it outlives a dropped transport
    // because release_if_exited leaves it alone. An empty list looks the same as no listing yet,
    // so a server without tools is asked again each time.
    if (!client.tools.empty()) return client.tools;
    BW_TRY(ensure_mcp_connection(client, workspace, limits));
    uint64_t secs = handshake_timeout(client.server_config);
    if (!client.active_transport) return fail("Transport not available");
    auto& t = *client.active_transport;
    auto reply = send_mcp_request(t, build_tools_list_request(next_request_id(t)), exchange(secs, limits));
    if (!reply) {
        release_if_exited(client);
        return fail(std::move(reply.error())
                        .context(fmt::format("Failed to list tools from MCP server '{}'", client.server_name)));
    }
    if (reply->error)
        return fail(fmt::format("MCP server '{}' tools/list error: {}", client.server_name, reply->error->message));
    if (!reply->result) return fail("Empty result in tools/list response");
    // A result that is no object, or has no "tools" member, is read as an empty array instead of
    // failing at this point.
    json::Json tools_value = json::Json::array();
    if (reply->result->is_object()) {
        if (auto it = reply->result->find("tools"); it != reply->result->end()) tools_value = *it;
    }
    auto tools = read_mcp_tools(tools_value);
    if (!tools) return fail(std::move(tools.error()).context("Failed to deserialize tools from MCP server"));
    client.tools = std::move(*tools);
    return client.tools;
}

Result<std::string> call_mcp_tool(McpClient& client, std::string_view tool, const json::Json& arguments,
                                  const std::filesystem::path& workspace, uint64_t timeout_secs,
                                  const OperationLimits& limits) {
    BW_TRY(ensure_mcp_connection(client, workspace, limits));
    // A caller's 3 becomes 10 and 60 stays 60. A handshake needed first runs under its own
    // time-out, not this one.
    uint64_t secs = std::max<uint64_t>(timeout_secs, 10);
    if (!client.active_transport) return fail("Transport not available");
    auto& t = *client.active_transport;
    auto reply = send_mcp_request(t, build_tools_call_request(next_request_id(t), tool, arguments),
                                  exchange(secs, limits));
    if (!reply) {
        release_if_exited(client);
        return fail(std::move(reply.error())
                        .context(fmt::format("Tool call '{}' failed on MCP server '{}'", tool, client.server_name)));
    }
    // An error the server itself reports comes back as ordinary text. The failures returned above
    // concern the connection or the exchange.
    return tool_call_reply_text(*reply);
}

std::string tool_call_reply_text(const JsonRpcResponse& reply) {
    if (reply.error) return fmt::format("MCP Error [{}]: {}", reply.error->code, reply.error->message);
    // A reply with neither error nor result is treated as a result with an empty content list.
    static const json::Json kNoResult{{"content", json::Json::array()}};
    const json::Json& value = reply.result ? *reply.result : kNoResult;
    if (auto result = read_mcp_tool_call_result(value)) return render_mcp_tool_result(*result);
    // These shapes are tried once the standard reading has failed: a plain string, then a string
    // under "output", then one under "message", and at last the whole value as JSON.
    if (value.is_string()) return value.get<std::string>();
    if (value.is_object()) {
        if (auto it = value.find("output"); it != value.end() && it->is_string()) return it->get<std::string>();
        if (auto it = value.find("message"); it != value.end() && it->is_string()) return it->get<std::string>();
    }
    return json::dump(value);
}

std::string render_mcp_tool_result(const McpToolCallResult& result) {
    std::vector<std::string> pieces;
    for (const auto& item : result.content) {
        // Text wins over data when an item has both, and an item with neither adds no piece.
        if (item.text) {
            pieces.push_back(*item.text);
        } else if (item.data) {
            // The size is the length of the data field as held in the item; nothing is decoded
            // here.
            pieces.push_back(fmt::format("[Data: {}, {} bytes]", item.mime_type.value_or("application/octet-stream"),
                                         item.data->size()));
        }
    }
    if (pieces.empty())
        return result.is_error ? "MCP Tool Error: execution returned error with no text content"
                               : "Tool executed successfully (empty output)";
    std::string joined = text::join(pieces, "\n");
    if (!result.is_error) return joined;
    // Five characters are enough to recognise both prefixes. "Error: no file" stays as it is,
    // while "no file" becomes "MCP Tool Error: no file".
    std::string lower = text::ascii_lower(std::string_view(joined).substr(0, 5));
    if (lower.starts_with("error") || lower.starts_with("mcp")) return joined;
    return "MCP Tool Error: " + joined;
}

}  // namespace brenwick::mcp
