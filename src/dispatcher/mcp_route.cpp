// The MCP branch of execute_tool: which configured server and tool a called
// name means, and the call itself with its gate, its one retry under the
// server's own tool name and the list of valid names on a miss. Every text of
// this path is redacted and capped at 16 KiB.
#include <fmt/format.h>

#include <algorithm>

#include "config/trust.hpp"
#include "dispatcher/arms.hpp"
#include "quillstrip/redact.hpp"
#include "security/approval.hpp"
#include "security/mcp_gate.hpp"
#include "tool_contract/markers.hpp"
#include "tool_contract/tool_aliases.hpp"
#include "tools/edit_apply.hpp"
#include "tools/output_cap.hpp"
#include "util/text.hpp"

namespace brenwick::dispatcher {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMcpOutputCap = 16384;
constexpr auto kRefreshLimit = 8000ms;

const McpServerEntry* find_server(const std::vector<McpServerEntry>& servers, std::string_view name) {
    for (const auto& s : servers)
        if (s.name == name) return &s;
    return nullptr;
}

bool usable(const std::vector<McpServerEntry>& servers, std::string_view name) {
    const McpServerEntry* s = find_server(servers, name);
    return s != nullptr && !s->disabled;
}

std::string normalized(std::string_view name) {
    std::string out = text::ascii_lower(name);
    std::replace(out.begin(), out.end(), '-', '_');
    return out;
}

// The server's own name for a requested tool: exact, then ignoring ASCII
// case, then normalised with the "<server>_" prefix dropped, then the one tool
// whose name ends the request after a "_"; the requested name when nothing
// matches.
std::string resolve_tool_name(std::string_view server, std::string_view requested,
                              const std::vector<McpToolInfo>& tools) {
    for (const auto& t : tools)
        if (t.name == requested) return t.name;
    std::string lower = text::ascii_lower(requested);
    for (const auto& t : tools)
        if (text::ascii_lower(t.name) == lower) return t.name;
    std::string want = normalized(requested);
    std::string prefix = normalized(server) + "_";
    if (want.starts_with(prefix)) want.erase(0, prefix.size());
    for (const auto& t : tools)
        if (normalized(t.name) == want) return t.name;
    const McpToolInfo* only = nullptr;
    int hits = 0;
    if (!want.empty())
        for (const auto& t : tools) {
            std::string n = normalized(t.name);
            // One way only: "demo_srv_echo" asked for reaches "echo", but
            // "echo" never reaches "demo_srv_echo" (that is another tool).
            if (want.ends_with("_" + n)) {
                only = &t;
                ++hits;
            }
        }
    if (hits == 1) return only->name;
    return std::string(requested);
}

std::optional<std::string> tool_description(const std::vector<McpToolInfo>& tools, std::string_view tool,
                                            std::string_view server) {
    std::string qualified = "mcp__" + std::string(server) + "__";
    std::string_view bare = tool.starts_with(qualified) ? tool.substr(qualified.size()) : tool;
    for (const auto& t : tools)
        if (t.name == bare) return t.description;
    return std::nullopt;
}

std::string finish(std::string text_value) {
    return tools::cap_tool_output(quillstrip::redacted(text_value), kMcpOutputCap);
}

// Whether a server's reply says it has no tool of the called name: our own
// wording, or the official SDKs' "Tool <name> not found". The bare
// invalid-params code is not enough: it also means bad arguments.
bool reports_unknown_tool(std::string_view reply, std::string_view tool) {
    return text::contains(reply, "Unknown tool") || text::contains(reply, fmt::format("Tool {} not found", tool));
}

std::string error_chain(const Error& e) {
    std::string out = e.message();
    for (const auto& c : e.causes()) out += ": " + c;
    return out;
}

}  // namespace

std::optional<McpTarget> resolve_mcp_call(std::string_view name, const ToolCallContext& ctx,
                                          McpClientRegistry& registry) {
    const auto& ws = ctx.workspace_root;
    std::vector<McpServerEntry> servers = registry.configured_servers(ws, is_workspace_trusted(ws));
    if (servers.empty()) return std::nullopt;
    std::vector<std::string> enabled = enabled_mcp_server_names(servers);
    // A longer server name is tried before a shorter one that is its prefix.
    std::stable_sort(enabled.begin(), enabled.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    auto target = [&](std::string_view server, std::string_view tool) {
        return McpTarget{std::string(server), resolve_tool_name(server, tool, registry.cached_tools(ws, server))};
    };

    // A built-in tool's other names belong to the built-in tool unless a
    // server offers a tool of exactly that name.
    const bool builtin_alias = tools::find_tool_alias(name) != nullptr;
    if (!builtin_alias) {
        if (name.starts_with("mcp__")) {
            std::string_view rest = name.substr(5);
            if (auto sep = rest.find("__"); sep != std::string_view::npos && usable(servers, rest.substr(0, sep)))
                return target(rest.substr(0, sep), rest.substr(sep + 2));
            for (const auto& s : enabled)
                if (rest.starts_with(s + "_")) return target(s, rest.substr(s.size() + 1));
        }
        if (auto colon = name.find(':'); colon != std::string_view::npos && usable(servers, name.substr(0, colon)))
            return target(name.substr(0, colon), name.substr(colon + 1));
        for (const auto& s : enabled)
            for (char sep : {'_', '-'}) {
                std::string prefix = s + sep;
                if (name.starts_with(prefix) && name.size() > prefix.size())
                    return target(s, name.substr(prefix.size()));
            }
    }
    for (const auto& s : enabled) {
        for (const auto& t : registry.cached_tools(ws, s))
            if (t.name == name) return McpTarget{s, std::string(name)};
    }
    return std::nullopt;
}

ToolOutcome execute_mcp_call(std::string_view name, const McpTarget& target, const json::Json& args,
                             const ToolCallContext& ctx, McpClientRegistry& registry) {
    const auto& ws = ctx.workspace_root;
    const std::string& server = target.server;
    std::vector<McpServerEntry> servers = registry.configured_servers(ws, is_workspace_trusted(ws));
    const McpServerEntry* entry = find_server(servers, server);
    if (entry == nullptr) return finish(fmt::format("MCP Error: Server '{}' is not configured", server));
    if (entry->disabled) return finish(fmt::format("MCP Error: Server '{}' is disabled", server));

    const security::McpGateSettings gate_settings{ctx.autonomy == AutonomyMode::Auto, ctx.interactive_approval,
                                                  ctx.dry_run};
    bool asked = false;
    // The gate of one tool name: a refusal text, or none to go ahead. In
    // Manual mode every call is put to the operator once; a mutating call is
    // asked about through the mutating-tool gate, any other through the
    // approval question.
    auto gate = [&](std::string_view tool, std::vector<McpToolInfo>& tools) -> std::optional<std::string> {
        if (asked) return std::nullopt;  // the operator already agreed to this call
        std::optional<std::string> description = tool_description(tools, tool, server);
        bool mutating = security::is_mutating_mcp_call(tool, description, args);
        if (!mutating && !description && !ctx.dry_run && tools.empty()) {
            if (auto listed = registry.refresh_tools(ws, server, kRefreshLimit, ctx.stop)) tools = *listed;
            description = tool_description(tools, tool, server);
            mutating = security::is_mutating_mcp_call(tool, description, args);
        }
        if (mutating) {
            asked = asked || ctx.autonomy != AutonomyMode::Auto;
            return security::gate_mutating_mcp_tool(name, true, args, gate_settings);
        }
        if (ctx.autonomy == AutonomyMode::Manual && !ctx.dry_run && !asked) {
            asked = true;
            std::string subject = tools::tool_call_subject(name, args);
            bool approved = ctx.approve ? ctx.approve(name, "mcp", subject)
                                        : security::confirm_execution_if_tty(name, "mcp", subject,
                                                                             ctx.interactive_approval);
            if (!approved)
                return fmt::format("{}MCP tool '{}' blocked under 'manual' autonomy mode (operator approval required).",
                                   markers::kApprovalGateLead, name);
        }
        return std::nullopt;
    };

    std::vector<McpToolInfo> tools = registry.cached_tools(ws, server);
    if (auto refusal = gate(target.tool, tools)) return finish(*refusal);
    const auto timeout = std::chrono::seconds(ctx.timeout_secs);
    auto reply = registry.call_tool(ws, server, target.tool, args, timeout, ctx.stop);
    if (!reply) return finish(fmt::format("MCP Execution Error [{}]: {}", target.tool, error_chain(reply.error())));
    std::string text_value = std::move(*reply);

    if (reports_unknown_tool(text_value, target.tool)) {
        if (tools.empty())
            if (auto listed = registry.refresh_tools(ws, server, std::nullopt, ctx.stop)) tools = *listed;
        const std::string prefix = server + "_";
        std::optional<std::string> shorter;
        if (target.tool.starts_with(prefix)) {
            std::string rest = target.tool.substr(prefix.size());
            for (const auto& t : tools)
                if (t.name == rest) shorter = rest;
        }
        if (shorter) {
            if (auto refusal = gate(*shorter, tools)) return finish(*refusal);
            if (auto second = registry.call_tool(ws, server, *shorter, args, timeout, ctx.stop))
                text_value = std::move(*second);
        } else if (!tools.empty()) {
            return finish(fmt::format("{} | Valid tools on `{}`: {}", text_value, server,
                                      text::join(qualified_mcp_tool_names(server, tools), ", ")));
        }
    }
    ctx.telemetry.with([](telemetry::SessionTelemetry& t) { ++t.tool_calls; });
    return finish(std::move(text_value));
}

}  // namespace brenwick::dispatcher
