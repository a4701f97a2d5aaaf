#pragma once
// `mcp serve`: the program as an MCP server on its standard input and output.
// It offers the built-in tools as MCP tools and runs each tools/call through
// the dispatcher against the workspace, with no console prompts.
//
// Wire: a message is one line, or a body framed by "Content-Length:" headers;
// each reply takes the form of its request. One message at a time: the next
// is read only after the reply to the current one has been flushed.
//
// Read-only mode lists only read and sandbox tools and refuses, per call,
// every tool that writes, executes, mutates git or reaches the network, and
// the sandbox calls that would run code with file-system or network access
// (run_selkra with allow_fs/allow_net, simulate_trajectory with a test
// command).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "telemetry/session_telemetry.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace brenwick::mcp {

inline constexpr std::string_view kServerName = "brenwick-vestrel";
inline constexpr std::string_view kServerVersion = "1.3.0";
inline constexpr size_t kMaxFramedBody = 16u << 20;

// Runs one tool: (trimmed tool name, arguments) -> the outcome text.
using ServeToolRunner = std::function<std::string(const std::string& tool, const json::Json& arguments)>;

struct ServeContext {
    bool read_only = false;
    ServeToolRunner run_tool;
};

// The dispatcher-backed runner for a workspace: autonomy Auto, nothing asked
// on the console, one telemetry record shared by the run. Tools change the
// workspace unless the user asked for a dry run (the global `--dry-run`):
// then writes and mutating commands are previewed as in any other dry run,
// and `test_cmd` (the global `--test-cmd`) is the test command such a dry
// run still runs where the kernel cannot hold test runs. A read-only runner
// also skips the network steps inside read tools.
ServeToolRunner dispatcher_tool_runner(const std::filesystem::path& workspace, uint64_t timeout_secs,
                                       telemetry::SharedTelemetry telemetry, bool read_only, bool dry_run = false,
                                       std::optional<std::string> test_cmd = std::nullopt);

// The reply to one message, or none when nothing is to be written.
std::optional<json::Json> handle_mcp_request(std::string_view message, const ServeContext& context);

// The tool descriptions of tools/list, in table order.
json::Json mcp_server_tool_list(bool read_only);

// The loop over `in_fd`/`out_fd` until end of input; fails with the first
// read or write error.
Status serve_mcp(int in_fd, int out_fd, const ServeContext& context);

// `mcp serve` on standard input and output.
Status run_mcp_serve_command(const std::filesystem::path& workspace, uint64_t timeout_secs, bool read_only,
                             bool dry_run, std::optional<std::string> test_cmd = std::nullopt);

}  // namespace brenwick::mcp
