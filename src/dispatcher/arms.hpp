#pragma once
// Internal to the dispatcher: what every tool arm is given, what it hands
// back, and the arms themselves. Not part of the module's interface.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "dispatcher/dispatch.hpp"
#include "security/command_reading.hpp"
#include "tool_contract/tool_spec.hpp"
#include "util/json.hpp"
#include "util/json_args.hpp"

namespace brenwick::dispatcher {

struct ArmInput {
    const ParsedToolCall& call;
    const json::Json& args;
    const ToolCallContext& ctx;
    const ToolSpec& spec;
    // run_command: its line as `read_run_command_line` read it, when the
    // dispatcher already needed it; the arm reads it itself otherwise.
    const security::CommandReading* reading = nullptr;
};

// An arm's text. `final_text` texts skip the common output step (gate
// refusals, short status texts, and texts the arm capped itself).
struct ArmOutput {
    std::string text;
    bool final_text = false;

    static ArmOutput normal(std::string t) { return {std::move(t), false}; }
    static ArmOutput final(std::string t) { return {std::move(t), true}; }
};

// Whether a network step inside an arm (one the call's own kind did not
// cover) may run: always in Auto; otherwise only when the operator approves
// it, so a dry run, a read-only server or a console nobody can answer skips
// the step. `subject` is what the approval card shows.
bool network_step_allowed(const ArmInput& in, std::string_view subject);

// Lines of a text: "\n" ends a line, a "\r" before it belongs to the break, a
// final break opens no extra line, an empty text has none.
std::size_t count_text_lines(std::string_view text);

ArmOutput run_command_arm(const ArmInput& in);
// The line run_command runs for `args` (package commands made
// non-interactive), read once as its shell will start (the child
// environment, the workspace); none for a background action, which runs no
// line.
std::optional<security::CommandReading> read_run_command_line(const json::Json& args, const ToolCallContext& ctx);
// A failed command whose program is missing, rescued by running the workspace
// source file it names (local VM for Selkra, else the gateway's sandbox); no
// text when it does not apply or got no result. No exit code: never started.
// `reading`: the arm's one reading of the command.
std::optional<std::string> run_polyglot_fallback(std::optional<std::int32_t> exit_code,
                                                 const security::CommandReading& reading,
                                                 const std::filesystem::path& workspace, std::string_view output,
                                                 std::stop_token stop = {});
ArmOutput view_file_arm(const ArmInput& in);
ArmOutput write_file_arm(const ArmInput& in);
ArmOutput apply_patch_arm(const ArmInput& in);
ArmOutput list_files_arm(const ArmInput& in);
ArmOutput find_files_arm(const ArmInput& in);
ArmOutput search_code_arm(const ArmInput& in);
ArmOutput git_action_arm(const ArmInput& in);
ArmOutput send_email_arm(const ArmInput& in);
ArmOutput web_search_arm(const ArmInput& in);
ArmOutput fetch_web_page_arm(const ArmInput& in);
ArmOutput crystal_lookup_arm(const ArmInput& in);
ArmOutput run_selkra_arm(const ArmInput& in);
ArmOutput simulate_trajectory_arm(const ArmInput& in);
ArmOutput scan_blast_radius_arm(const ArmInput& in);

// MCP route: the server and tool a name means, or none.
struct McpTarget {
    std::string server;
    std::string tool;
};
std::optional<McpTarget> resolve_mcp_call(std::string_view name, const ToolCallContext& ctx,
                                          McpClientRegistry& registry);
ToolOutcome execute_mcp_call(std::string_view name, const McpTarget& target, const json::Json& args,
                             const ToolCallContext& ctx, McpClientRegistry& registry);

}  // namespace brenwick::dispatcher
