#pragma once
// The one door through which every tool call runs: `execute_tool` takes a
// parsed call and hands back one text, the call's outcome. Order of a call:
// a name that is not exactly a built-in tool is offered to the MCP servers
// first; then the argument check, the approval gate of the autonomy mode, the
// tool's own arm, and the common output step (secret redaction, then the
// tool's byte cap).
//
// Promises:
// - Never fails and never throws: refusals, argument errors and tool
//   failures are all outcome texts; a refusal begins with its gate's prefix
//   (tool_contract/markers.hpp), so `tool_output_succeeded` can judge it.
// - Blocking. Cancellation: `ToolCallContext::stop` (and Ctrl+C through the
//   process-wide broker) ends a running child process, network request or
//   wait at its next blocking point; a child started by the call is killed
//   with its tree before the call returns. Background dev servers are the one
//   thing that outlives a call, on purpose.
// - Thread-safe: concurrent calls share only the session telemetry (one short
//   lock per counter update), the process registry and the MCP registry,
//   each behind its own lock.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/autonomy.hpp"
#include "patch_engine/checkpoint.hpp"
#include "telemetry/session_telemetry.hpp"
#include "tool_contract/parsed_call.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace brenwick::dispatcher {

// The result of one executed tool call: one UTF-8 text, no success flag.
using ToolOutcome = std::string;

// ---- MCP servers, as the dispatcher sees them ------------------------------

// One tool a server reported.
struct McpToolInfo {
    std::string name;
    std::optional<std::string> description;
    bool operator==(const McpToolInfo&) const = default;
};

// One configured server: its name and whether it is switched off.
struct McpServerEntry {
    std::string name;
    bool disabled = false;
    bool operator==(const McpServerEntry&) const = default;
};

// What the MCP client module provides to the dispatcher. Implementations keep
// the process-wide client cache (one client per canonical workspace path and
// server, created on first use, replaced when its configuration entry
// changed) and serialise the use of each client behind that client's own
// lock; every member must be safe to call from several threads at once.
// None of them may throw.
class McpClientRegistry {
public:
    virtual ~McpClientRegistry() = default;

    // The configured servers of the workspace: the global file, merged with
    // the workspace's project file only when `trusted` (a project entry
    // replaces a global one of the same name), ordered by name (byte order).
    // Missing or unreadable files add nothing.
    virtual std::vector<McpServerEntry> configured_servers(const std::filesystem::path& workspace,
                                                           bool trusted) = 0;

    // The tool list of this workspace's client of `server` as last listed,
    // making the (unconnected) client when the cache has none. Empty when the
    // server's tools were never listed.
    virtual std::vector<McpToolInfo> cached_tools(const std::filesystem::path& workspace,
                                                  std::string_view server) = 0;

    // Connects when needed and lists the server's tools afresh, replacing the
    // client's cached list. `timeout` bounds the whole step when given.
    virtual Result<std::vector<McpToolInfo>> refresh_tools(const std::filesystem::path& workspace,
                                                           std::string_view server,
                                                           std::optional<std::chrono::milliseconds> timeout,
                                                           std::stop_token stop) = 0;

    // Calls one tool (connecting when needed) and renders the reply as text.
    // A failure carries its cause chain (Error::causes), which the dispatcher
    // prints after the message.
    virtual Result<std::string> call_tool(const std::filesystem::path& workspace, std::string_view server,
                                          std::string_view tool, const json::Json& arguments,
                                          std::chrono::seconds timeout, std::stop_token stop) = 0;
};

// The process-wide registry used when a call's context names none. Until the
// MCP module installs one, no server is configured and every non-built-in
// name ends on the built-in path ("unknown tool: <name>").
void set_mcp_client_registry(std::shared_ptr<McpClientRegistry> registry);
std::shared_ptr<McpClientRegistry> mcp_client_registry();

// ---- One call ----------------------------------------------------------------

// Asks the operator whether a call may run: (tool name, kind label, subject).
// The default asks on the console only when standard input is a terminal.
using ExecutionApprover = std::function<bool(std::string_view tool, std::string_view kind_label,
                                             std::string_view subject)>;

// How long a dev server may take to fail (exit) before it counts as running.
inline constexpr std::chrono::milliseconds kDevServerGrace{3000};
// How long an external syntax checker (python3, node, bash) may take before
// its verdict is given up.
inline constexpr std::chrono::milliseconds kSyntaxCheckerLimit{3000};

struct ToolCallContext {
    std::filesystem::path workspace_root;
    // Time limit of commands and MCP calls, in seconds.
    std::uint64_t timeout_secs = 60;
    // The time budgets inside a call. Callers keep the defaults; tests on a
    // loaded machine widen them so an outcome never depends on its speed.
    std::chrono::milliseconds dev_server_grace = kDevServerGrace;
    std::chrono::milliseconds syntax_checker_limit = kSyntaxCheckerLimit;
    telemetry::SharedTelemetry telemetry;
    AutonomyMode autonomy = AutonomyMode::Supervised;
    // Whether the operator may be asked on the console.
    bool interactive_approval = false;
    // Preview only: no side effects, no approval prompts.
    bool dry_run = false;
    // The test command this run was given (`--test-cmd`), which stands in
    // for the workspace's configured one; unset: the configuration decides.
    std::optional<std::string> test_cmd;
    std::stop_token stop;
    // The approval gate's question; unset means the console prompt (which
    // answers no without asking when `interactive_approval` is off or
    // standard input is not a terminal).
    ExecutionApprover approve;
    // The MCP registry; unset means the process-wide one.
    std::shared_ptr<McpClientRegistry> mcp;
    // Whether an Auto-mode command that failed on a missing module may
    // install it and run again; off where nobody approved installs.
    bool auto_install = true;
    // A read-only server: the network steps of read tools (the crystal
    // memory's gateway query) are skipped rather than run unasked.
    bool withhold_network = false;
    // The checkpoints of the work this call belongs to: the file tools let
    // them copy a file before its first write, and commands are noted, so an
    // undo or rollback can say what it cannot restore. Unset: none.
    std::shared_ptr<OpenCheckpoints> checkpoints;
};

// Runs one call. See the promises at the top of this file.
ToolOutcome execute_tool(const ParsedToolCall& call, const ToolCallContext& context);

// The same call with the autonomy mode Auto, for callers outside an agent
// turn's approval policy (repair loop, delivery, single tool runs).
ToolOutcome execute_tool_entry(const ParsedToolCall& call, const ToolCallContext& context);

// ---- Small pieces other modules use ------------------------------------------

// The names of the entries that are not disabled, in the given order.
std::vector<std::string> enabled_mcp_server_names(const std::vector<McpServerEntry>& servers);

// "mcp__<server>__<tool>" for every tool, in list order.
std::vector<std::string> qualified_mcp_tool_names(std::string_view server, const std::vector<McpToolInfo>& tools);

// Each line as "<number right-aligned to 4> │ <line>", numbered from
// `first_index` + 1.
std::vector<std::string> number_lines(const std::vector<std::string_view>& lines, std::uint64_t first_index);

}  // namespace brenwick::dispatcher
