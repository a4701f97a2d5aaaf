#include "dispatcher/dispatch.hpp"

#include <fmt/format.h>

#include <array>
#include <exception>

#include "dispatcher/arms.hpp"
#include "quillstrip/redact.hpp"
#include "security/approval.hpp"
#include "security/mutating.hpp"
#include "tool_contract/markers.hpp"
#include "tool_contract/tool_aliases.hpp"
#include "tool_contract/validation.hpp"
#include "tools/edit_apply.hpp"
#include "tools/output_cap.hpp"
#include "util/json_args.hpp"

namespace brenwick::dispatcher {
namespace {

using ArmFn = ArmOutput (*)(const ArmInput&);

struct DispatchRow {
    std::string_view name;
    ArmFn arm;  // nullptr: the tool is not part of this build
};

// The names a call may carry to reach an arm, compared exactly. The second
// names of a tool run the same arm; validation gave them that tool's spec.
constexpr std::array kDispatchTable{
    DispatchRow{"run_command", run_command_arm},
    DispatchRow{"view_file", view_file_arm},
    DispatchRow{"search_code", search_code_arm},
    DispatchRow{"find_files", find_files_arm},
    DispatchRow{"list_files", list_files_arm},
    DispatchRow{"write_file", write_file_arm},
    DispatchRow{"apply_patch", apply_patch_arm},
    DispatchRow{"git_action", git_action_arm},
    DispatchRow{"send_email", send_email_arm},
    DispatchRow{"run_selkra", run_selkra_arm},
    DispatchRow{"scan_blast_radius", scan_blast_radius_arm},
    DispatchRow{"web_search", web_search_arm},
    DispatchRow{"fetch_web_page", fetch_web_page_arm},
    DispatchRow{"fetch_url", fetch_web_page_arm},
    DispatchRow{"read_url", fetch_web_page_arm},
    DispatchRow{"lookup_crystal_memory", crystal_lookup_arm},
    DispatchRow{"query_crystal_memory", crystal_lookup_arm},
    DispatchRow{"simulate_trajectory", simulate_trajectory_arm},
};

const DispatchRow* find_row(std::string_view name) {
    for (const auto& row : kDispatchTable)
        if (row.name == name) return &row;
    return nullptr;
}

bool needs_approval(AutonomyMode mode, ToolKind kind) {
    switch (mode) {
        case AutonomyMode::Auto:
            return false;
        case AutonomyMode::Supervised:
        case AutonomyMode::PlanFirst:
            return kind == ToolKind::Write || kind == ToolKind::Execute || kind == ToolKind::GitMutation ||
                   kind == ToolKind::Network;
        case AutonomyMode::Manual:
            return true;
    }
    return true;
}

// Whether the mode lets a step of `kind` run, asking the operator when the
// mode wants a person's decision.
bool operator_allows(const ToolCallContext& ctx, std::string_view tool, ToolKind kind, std::string_view subject) {
    if (!needs_approval(ctx.autonomy, kind)) return true;
    std::string_view label = tool_kind_name(kind);
    return ctx.approve ? ctx.approve(tool, label, subject)
                       : security::confirm_execution_if_tty(tool, label, subject, ctx.interactive_approval);
}

// The canonical tool a call name stands for: the name itself when it is a
// built-in tool, else the tool its alias row names.
std::string_view canonical_tool_name(std::string_view name) {
    if (find_tool_spec(name) != nullptr) return name;
    if (const tools::ToolAlias* alias = tools::find_tool_alias(name)) return alias->canonical;
    return name;
}

// Whether a command step may change files, as far as the mutating-command
// rules tell: a shell line they judge mutating, or a git change. `reading`:
// the line the step runs, already read.
bool may_change_files(const ParsedToolCall& call, ToolKind kind, const security::CommandReading* reading) {
    if (kind == ToolKind::GitMutation) return true;
    if (kind != ToolKind::Execute) return false;
    if (reading != nullptr) return security::is_mutating_command(*reading);
    auto command = json::string_member(call.arguments, "command");
    return !command || security::is_mutating_command(*command);
}

ToolOutcome run_call(const ParsedToolCall& call, const ToolCallContext& ctx) {
    // MCP first: only names that are not exactly a built-in tool.
    if (find_tool_spec(call.name) == nullptr) {
        std::shared_ptr<McpClientRegistry> registry = ctx.mcp ? ctx.mcp : mcp_client_registry();
        if (registry) {
            if (auto target = resolve_mcp_call(call.name, ctx, *registry)) {
                // A server's tool may change any file.
                if (ctx.checkpoints && !ctx.dry_run) ctx.checkpoints->note_command();
                return execute_mcp_call(call.name, *target, call.arguments, ctx, *registry);
            }
        }
    }

    auto validated = validate_tool_call(canonical_tool_name(call.name), call.arguments);
    if (!validated) {
        if (validated.error().starts_with("Unknown tool:"))
            return std::string(markers::kUnknownToolPrefix) + call.name;
        return std::string(markers::kErrorPrefix) + validated.error();
    }
    const ToolSpec& spec = *validated->spec;

    if (!ctx.dry_run &&
        !operator_allows(ctx, call.name, validated->kind, tools::tool_call_subject(call.name, call.arguments)))
        return fmt::format("{}Tool '{}' ({}) blocked under '{}' autonomy mode (operator approval required).",
                           markers::kApprovalGateLead, call.name, tool_kind_name(validated->kind),
                           autonomy_mode_text(ctx.autonomy));

    // A command that may change files may change some no checkpoint holds a
    // copy of. run_command's line is read for it as the arm reads it, and the
    // arm takes that reading.
    const DispatchRow* row = find_row(call.name);
    std::optional<security::CommandReading> reading;
    if (ctx.checkpoints && !ctx.dry_run) {
        if (row != nullptr && row->arm == run_command_arm) reading = read_run_command_line(call.arguments, ctx);
        if (may_change_files(call, validated->kind, reading ? &*reading : nullptr)) ctx.checkpoints->note_command();
    }

    ArmOutput out;
    if (row == nullptr) {
        out = ArmOutput::normal(std::string(markers::kUnknownToolPrefix) + call.name);
    } else {
        ctx.telemetry.with([](telemetry::SessionTelemetry& t) { ++t.tool_calls; });
        if (row->arm == nullptr)
            out = ArmOutput::final(fmt::format("{}Tool '{}' is not available in this build.",
                                               markers::kErrorPrefix, call.name));
        else
            out = row->arm(ArmInput{call, call.arguments, ctx, spec, reading ? &*reading : nullptr});
    }
    if (out.final_text) return std::move(out.text);
    return tools::cap_tool_output(quillstrip::redacted(out.text), spec.max_output_bytes);
}

}  // namespace

bool network_step_allowed(const ArmInput& in, std::string_view subject) {
    if (in.ctx.withhold_network) return false;
    if (in.ctx.dry_run) return !needs_approval(in.ctx.autonomy, ToolKind::Network);
    return operator_allows(in.ctx, in.call.name, ToolKind::Network, subject);
}

ToolOutcome execute_tool(const ParsedToolCall& call, const ToolCallContext& context) {
    try {
        return run_call(call, context);
    } catch (const std::exception& e) {
        return fmt::format("{}tool '{}' failed: {}", markers::kErrorPrefix, call.name,
                           quillstrip::redacted(e.what()));
    } catch (...) {
        return fmt::format("{}tool '{}' failed", markers::kErrorPrefix, call.name);
    }
}

ToolOutcome execute_tool_entry(const ParsedToolCall& call, const ToolCallContext& context) {
    ToolCallContext auto_context = context;
    auto_context.autonomy = AutonomyMode::Auto;
    return execute_tool(call, auto_context);
}

std::vector<std::string> number_lines(const std::vector<std::string_view>& lines, std::uint64_t first_index) {
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        out.push_back(fmt::format("{:>4} \u2502 {}", first_index + i + 1, lines[i]));
    return out;
}

std::size_t count_text_lines(std::string_view text) {
    if (text.empty()) return 0;
    std::size_t n = 0;
    for (char c : text)
        if (c == '\n') ++n;
    if (text.back() != '\n') ++n;
    return n;
}

}  // namespace brenwick::dispatcher
