#pragma once
// The JSON-RPC 2.0 records of the Model Context Protocol as the client speaks
// them: the requests and the one notification it writes, and the replies, tool
// descriptions and tool results it reads.
//
// Promises:
//   - Writing never fails. Requests and notifications are compact JSON with
//     their members in declaration order; JSON values nested in them keep
//     their members in ascending byte order.
//   - Reading yields the whole record or one error with the reader's text
//     ("missing field `x`", "duplicate field `x`", "invalid type: ...");
//     unknown members are skipped, JSON null in an optional member is absent.
//   - Replies are parsed through the bounded parse (nesting budget 128).
// Plain value types: copy and share freely.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace brenwick::mcp {

inline constexpr std::string_view kProtocolVersion = "2024-11-05";
inline constexpr std::string_view kClientName = "brenwick";
inline constexpr std::string_view kClientVersion = "1.3.0";

// JSON-RPC error codes the program uses or answers with.
inline constexpr int64_t kParseError = -32700;
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;

struct JsonRpcRequest {
    std::string jsonrpc = "2.0";
    uint64_t id = 0;
    std::string method;
    std::optional<json::Json> params;
};

struct JsonRpcNotification {
    std::string jsonrpc = "2.0";
    std::string method;
    std::optional<json::Json> params;
};

struct JsonRpcError {
    int64_t code = 0;
    std::string message;
    std::optional<json::Json> data;
};

struct JsonRpcResponse {
    std::string jsonrpc;
    std::optional<json::Json> id;
    std::optional<json::Json> result;
    std::optional<JsonRpcError> error;
};

struct McpTool {
    std::string name;
    std::optional<std::string> description;
    json::Json input_schema;  // JSON null when the server sent none
};

struct McpContentItem {
    std::string type;
    std::optional<std::string> text;
    std::optional<std::string> data;
    std::optional<std::string> mime_type;
};

struct McpToolCallResult {
    std::vector<McpContentItem> content;
    bool is_error = false;
};

JsonRpcRequest new_json_rpc_request(uint64_t id, std::string method, json::Json params);
JsonRpcRequest build_initialize_request(uint64_t id);
JsonRpcRequest build_tools_list_request(uint64_t id);
JsonRpcRequest build_tools_call_request(uint64_t id, std::string_view tool, const json::Json& arguments);
JsonRpcNotification new_initialized_notification();

// Compact JSON text, no line feed.
std::string write_compact(const JsonRpcRequest& request);
std::string write_compact(const JsonRpcNotification& notification);

// One JSON value, then only white space. Errors from the text carry
// " at line N column M".
Result<JsonRpcResponse> parse_json_rpc_response(std::string_view bytes);
// The same record from a value already parsed (errors carry no position),
// taking the id and the result out of a value the caller gives up.
Result<JsonRpcResponse> read_json_rpc_response(json::Json&& value);
Result<std::vector<McpTool>> read_mcp_tools(const json::Json& value);
Result<McpToolCallResult> read_mcp_tool_call_result(const json::Json& value);

// Whether a reply's id answers the request id: a non-negative JSON integer
// equal to it, or a JSON text holding exactly its decimal digits.
bool response_id_matches(uint64_t request_id, const JsonRpcResponse& reply);

}  // namespace brenwick::mcp
