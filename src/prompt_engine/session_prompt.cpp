/*
 * Builds the system prompt of a session by joining the chat prompt with a text block on what each
 * MCP server connection gave. The block renderer walks the servers in name order and prints either
 * their tools, with shortened descriptions and schemas, or a line saying the server is
 * unavailable; a call example follows when at least one tool was listed. The session builder makes
 * the chat prompt from the loaded agent instructions and hands both pieces on to be composed.
 */
#include "prompt_engine/session_prompt.hpp"

#include <algorithm>
#include <numeric>

#include "prompt_engine/agents.hpp"
#include "prompt_engine/chat_prompt.hpp"
#include "tool_contract/markers.hpp"
#include "util/utf8.hpp"

namespace brenwick {

namespace {

constexpr size_t kDescriptionBytes = 160;
constexpr size_t kSchemaBytes = 500;
constexpr size_t kErrorBytes = 180;
constexpr size_t kBlockBytes = 8000;

// Steps back from max to a UTF-8 character boundary, so a character that straddles the limit is
// left out whole and the result can be a little shorter than max.
std::string cut(std::string_view s, size_t max) { return std::string(s.substr(0, utf8::floor_boundary(s, max))); }

}  // namespace

std::optional<std::string> render_mcp_tools_block(const std::vector<McpServerOutcome>& servers) {
    if (servers.empty()) return std::nullopt;
    std::vector<size_t> order(servers.size());
    std::iota(order.begin(), order.end(), 0);
    // Sorts indices, since the list is const and copying the outcomes would duplicate their
    // schemas. Stability keeps servers with equal names in the caller's order.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return servers[a].server < servers[b].server; });

    std::string out(markers::kMcpBlockHeading);
    out += "\nYou have direct access to the following external MCP servers and tools:\n\n";
    size_t tools = 0;
    std::string example;
    for (size_t i : order) {
        const McpServerOutcome& s = servers[i];
        out += "* Server `" + s.server + "` (transport: " + s.transport_label + "):\n";
        if (const auto* list = std::get_if<std::vector<McpToolInfo>>(&s.result)) {
            if (list->empty()) {
                out += "  - Status: Connected (0 tools exposed). Do NOT invent non-existent tools for `" + s.server +
                       "`.\n";
            }
            for (const McpToolInfo& t : *list) {
                std::string qualified = "mcp__" + s.server + "__" + t.name;
                std::string description =
                    t.description ? cut(*t.description, kDescriptionBytes) : std::string("No description provided");
                std::string schema = json::dump(t.input_schema);
                // A 900-byte schema ends as at most 500 bytes plus the three dots. The cut text is
                // no longer valid JSON and serves only for reading.
                if (schema.size() > kSchemaBytes) schema = cut(schema, kSchemaBytes) + "...";
                out += "  - `" + qualified + "` (raw MCP tool `" + t.name + "` on `" + s.server + "`): " +
                       description + "\n    Arguments Schema: " + schema + "\n";
                // The first tool listed supplies the name for the call example; later ones leave
                // it alone.
                if (example.empty()) example = qualified;
                ++tools;
            }
        } else {
            const std::string error = cut(std::get<std::string>(s.result), kErrorBytes);
            out += "  - Status: UNAVAILABLE (" + error + "). Ignore unless the user specifically asks about `" +
                   s.server + "`; NEVER troubleshoot, mention, search the web for `" + s.server +
                   "`, invent packages/registries, or run `/mcp` via `run_command`.\n";
        }
    }
    if (tools > 0) {
        out +=
            "\nTo invoke a connected MCP tool listed above, emit `<tool_call>` using its exact canonical identifier "
            "(`mcp__<server>__<tool>` \xE2\x80\x94 do NOT duplicate the server prefix):\n";
        // Dumping the name as JSON quotes and escapes it, so an odd tool name can't break the
        // example object.
        out += "<tool_call>\n{\"name\": " + json::dump(json::Json(example)) + ", \"arguments\": {}}\n</tool_call>\n";
    }
    if (out.size() > kBlockBytes) out = cut(out, kBlockBytes) + std::string(markers::kMcpSchemasTruncated);
    return out;
}

std::string build_session_system_prompt(const std::filesystem::path& workspace, bool trusted,
                                        const std::vector<McpServerOutcome>& mcp_servers) {
    std::string base = build_chat_system_prompt(workspace, load_agents_instructions(workspace, trusted));
    return compose_system_prompt_with_mcp(base, render_mcp_tools_block(mcp_servers));
}

}  // namespace brenwick
