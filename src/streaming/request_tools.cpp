/*
 * Chooses which tools a request offers, writes them into its body and measures how much shorter
 * the result is than the full list. attach_request_tools takes the first system message, tests it
 * for a repair prompt and its stage, and copies that stage's specs through select_tool_specs;
 * other requests use the built-in table directly. is_tools_unsupported_reply works on the reply
 * side, from status and body text alone.
 */
#include "streaming/request_tools.hpp"

#include <array>

#include "prompt_engine/repair_prompt.hpp"
#include "tool_contract/tools_array.hpp"
#include "util/text.hpp"

namespace brenwick::streaming {
namespace {

// Measures the array as serialised without whitespace. The replace handler substitutes invalid
// UTF-8, which would otherwise make dump throw; if it throws all the same, the length counts as 0.
size_t json_length(const json::Json& j) {
    try {
        return j.dump(-1, ' ', false, json::Json::error_handler_t::replace).size();
    } catch (...) {
        return 0;
    }
}

}  // namespace

std::vector<ToolSpec> select_tool_specs(std::span<const std::string_view> names) {
    std::vector<ToolSpec> out;
    for (auto n : names)
        if (const ToolSpec* s = find_tool_spec(n)) out.push_back(*s);
    return out;
}

uint64_t attach_request_tools(json::Json& body, std::span<const ChatMessage> conversation, bool tool_choice) {
    const auto& all = builtin_tool_specs();
    // The baseline is the full form of the whole table, for repair requests too, so the result
    // covers both dropped tools and the compact form.
    const size_t full_len = json_length(tools_array_full(all));

    std::string_view system;
    for (const auto& m : conversation)
        if (m.role == "system") {
            system = m.content;
            break;
        }

    static constexpr std::array<std::string_view, 5> kProbes = {"find_files", "search_code", "view_file",
                                                                "run_command", "list_files"};
    static constexpr std::array<std::string_view, 4> kLocalize = {"scan_blast_radius", "search_code", "view_file",
                                                                  "find_files"};
    static constexpr std::array<std::string_view, 5> kPatch = {"apply_patch", "write_file", "view_file",
                                                               "search_code", "run_command"};
    static constexpr std::array<std::string_view, 2> kPatchInlined = {"apply_patch", "write_file"};

    // A chat request offers the table as it is; a repair request a stage's
    // selection.
    std::vector<ToolSpec> chosen;
    // offered only views its specs, so chosen is declared outside the branch to stay alive until
    // the array has been built.
    std::span<const ToolSpec> offered = all;
    if (is_repair_system_prompt(system)) {
        const auto stage = detect_prompt_stage(system);
        if (stage == brenwick::RepairStage::Probes)
            chosen = select_tool_specs(kProbes);
        else if (stage == brenwick::RepairStage::Localize)
            chosen = select_tool_specs(kLocalize);
        else if (prompt_has_inlined_sources(system))
            chosen = select_tool_specs(kPatchInlined);
        else
            chosen = select_tool_specs(kPatch);
        offered = chosen;
    }
    json::Json array = tools_array_compact(offered);
    // Measured before the array is moved into body, because its content can't be relied on after
    // the move.
    const size_t chosen_len = json_length(array);
    if (!array.empty()) {
        body["tools"] = std::move(array);
        if (tool_choice) body["tool_choice"] = "auto";
    }
    // Both lengths are unsigned, so the test prevents a wrap: 9000 against 2500 gives 6500, and
    // 2500 against 9000 gives 0.
    return full_len > chosen_len ? full_len - chosen_len : 0;
}

bool is_tools_unsupported_reply(int status, std::string_view body) {
    if (status != 400 && status != 404 && status != 422) return false;
    const std::string b = text::ascii_lower(body);
    if (b.find("does not support tools") != std::string::npos) return true;
    // Without the full phrase, the body must name "tools" and also hold one of the words below: an
    // unknown field "tools" matches, an invalid model name alone does not.
    if (b.find("tools") == std::string::npos) return false;
    for (auto w : {"unsupported", "not support", "unknown field", "invalid"})
        if (b.find(w) != std::string::npos) return true;
    return false;
}

}  // namespace brenwick::streaming
