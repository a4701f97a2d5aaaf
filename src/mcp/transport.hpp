#pragma once
// The two ways the client reaches an MCP server: a child process spoken to
// one JSON line at a time over its standard input and output, or an HTTP
// endpoint that takes one POST per message and answers with JSON or with
// server-sent events.
//
// Ownership: a transport is owned alone by one client (mcp/client.hpp).
// Releasing a stdio transport kills the server's process tree and withdraws
// it from the process registry; its standard-error collector then ends.
//
// Deadlines: every exchange waits at most its time-out in whole seconds, and
// never past `limit` when one is given; the write of a request counts against
// the same time-out. A stdio request whose write times out leaves a stream
// that may hold half a line, so the server's tree is killed and the transport
// reports itself as ended. A read time-out leaves the server running; its
// late reply is discarded by the next exchange.
//
// Server requests: a message that carries "method" is never taken as a reply.
// "ping" is answered with an empty result, "roots/list" with no roots, and
// every other server request with method-not-found; notifications are
// skipped.
//
// Thread-safety: the owning client serialises exchanges (its lock is held
// across each one); the stderr tail has its own lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/protocol.hpp"
#include "platform/process.hpp"
#include "util/error.hpp"

namespace brenwick::mcp {

struct ExchangeLimits {
    uint64_t timeout_secs = 15;
    platform::Deadline limit;  // an outer limit of the caller, if any
    std::stop_token stop;
};

class McpTransport;
// Releasing a transport: a stdio server's tree is killed and reaped.
struct McpTransportDeleter {
    void operator()(McpTransport* transport) const;
};
using McpTransportPtr = std::unique_ptr<McpTransport, McpTransportDeleter>;

// Opens the stdio kind: starts `command` with `args`, the program's own
// environment overlaid with `env`, in `cwd`.
Result<McpTransportPtr> open_mcp_stdio_transport(const std::string& command,
                                                               const std::vector<std::string>& args,
                                                               const std::map<std::string, std::string>& env,
                                                               const std::filesystem::path& cwd);

// Opens the HTTP kind. Headers with an invalid name or value are skipped.
// `legacy_sse` adds a hint to 404/405 failures that the old SSE transport is
// not spoken.
Result<McpTransportPtr> open_mcp_http_transport(const std::string& url,
                                                              const std::map<std::string, std::string>& headers,
                                                              bool legacy_sse = false);

// Takes the next request id (the first on a new transport is 1).
uint64_t next_request_id(McpTransport& transport);

Result<JsonRpcResponse> send_mcp_request(McpTransport& transport, const JsonRpcRequest& request,
                                         const ExchangeLimits& limits);
// Stdio: a failed write is returned. HTTP: the outcome is not examined.
Status send_mcp_notification(McpTransport& transport, const JsonRpcNotification& notification,
                             const ExchangeLimits& limits);

// True when the stdio server has ended (or was killed after a broken write,
// or asking failed); always false for HTTP.
bool mcp_stdio_child_exited(McpTransport& transport);

// The server's process id for a stdio transport.
// Test seam: McpClient tests in tests/mcp/client_test.cpp kill the server by it.
std::optional<int> mcp_transport_pid(McpTransport& transport);

// The program to start for a configured command: the command unchanged when
// it holds a slash or an extension or PATH is unset; otherwise the first
// existing file named after it in an absolute PATH entry ("python3" falls
// back to "python"); unchanged when none is found.
std::string resolve_command_on_path(const std::string& command, const std::optional<std::string>& path_env);

// The reply to a request the server sent us mid-exchange, or none for a
// notification. Exposed for tests.
std::optional<std::string> answer_server_request(const json::Json& message);

// Finds the reply to `request_id` in an event-stream body. Exposed for tests.
std::optional<JsonRpcResponse> find_reply_in_event_stream(std::string_view body, uint64_t request_id);

// The last standard-error lines of a stdio server joined by " | ", cut to
// 300 bytes; none when it wrote nothing. Exposed for tests.
std::optional<std::string> stderr_tail_text(McpTransport& transport);

}  // namespace brenwick::mcp
