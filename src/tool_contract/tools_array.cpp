/*
 * Turns tool table entries into the JSON list that a chat request carries, in a full or a
 * shortened form. Both public builders go through the same loop and the same per-tool function
 * with a flag, so the two forms hold the same tools in the same order. The specs are only read;
 * shortening works on a copy of the schema.
 */
#include "tool_contract/tools_array.hpp"

#include <array>
#include <utility>

namespace brenwick {

using json::Json;

std::string_view short_tool_description(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kShort{{
        {"run_command", "Run shell command."},
        {"view_file", "Read file lines/outline."},
        {"search_code", "Search code pattern."},
        {"find_files", "Find files by glob."},
        {"list_files", "List directory tree."},
        {"write_file", "Create/overwrite file."},
        {"apply_patch", "Patch file (original/replacement or edits)."},
        {"git_action", "Run git status/diff/branch/commit/push."},
        {"send_email", "Send email."},
        {"run_selkra", "Run code in Selkra VM."},
        {"scan_blast_radius", "Scan symbol callers/blast radius."},
        {"web_search", "Search web/docs."},
        {"fetch_web_page", "Fetch URL as Markdown."},
        {"lookup_crystal_memory", "Query local crystal memory."},
        {"simulate_trajectory", "Dry-run MCTS trajectory (0 disk edits)."},
    }};
    for (const auto& [tool, text] : kShort)
        if (tool == name) return text;
    // The views point at string literals, so callers may keep them; an empty result marks a name
    // without a short text.
    return {};
}

Json strip_property_descriptions(const Json& schema) {
    Json out = schema;
    if (!out.is_object()) return out;
    auto props = out.find("properties");
    if (props == out.end() || !props->is_object()) return out;
    // Only direct members of "properties" lose the key, so a description nested deeper stays. A
    // property that is itself named "description" also survives, because the erase happens inside
    // each member.
    for (auto& [key, member] : props->items())
        if (member.is_object()) member.erase("description");
    return out;
}

namespace {

Json tool_object(const ToolSpec& spec, bool compact) {
    Json fn = Json::object();
    fn["name"] = std::string(spec.name);
    std::string_view description = spec.description;
    if (compact) {
        // A tool without a short text keeps its full description.
        if (auto s = short_tool_description(spec.name); !s.empty()) description = s;
    }
    fn["description"] = std::string(description);
    fn["parameters"] = compact ? strip_property_descriptions(spec.parameters) : spec.parameters;
    Json tool = Json::object();
    tool["type"] = "function";
    tool["function"] = std::move(fn);
    return tool;
}

Json build(std::span<const ToolSpec> specs, bool compact) {
    Json arr = Json::array();
    for (const auto& s : specs) arr.push_back(tool_object(s, compact));
    return arr;
}

}  // namespace

Json tools_array_full(std::span<const ToolSpec> specs) { return build(specs, false); }
Json tools_array_compact(std::span<const ToolSpec> specs) { return build(specs, true); }

}  // namespace brenwick
