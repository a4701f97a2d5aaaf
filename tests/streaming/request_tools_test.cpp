/*
 * Checks how the system prompt decides which tools a request offers, and how a server's refusal of
 * tools is recognised. Prompts are assembled from the real repair block and stage markers,
 * attach_request_tools fills a JSON body, and the tool names are read back in order. The final
 * test covers the prompt readers on their own.
 */
#include "streaming/request_tools.hpp"

#include <gtest/gtest.h>

#include "prompt_engine/repair_prompt.hpp"
#include "tool_contract/markers.hpp"

namespace brenwick::streaming {
namespace {

std::vector<std::string> tool_names(const json::Json& body) {
    std::vector<std::string> names;
    for (const auto& t : body["tools"]) names.push_back(t["function"]["name"].get<std::string>());
    return names;
}

// Puts the stage on a line of its own after the core block, with the line about inlined sources
// directly below it when asked for.
std::string repair_prompt(std::string_view stage, bool inlined) {
    std::string p(repair_core_block());
    p += "\n\n";
    p += stage;
    if (inlined) p += "\n[Context: All Workspace Sources Inlined]";
    p += "\nrules";
    return p;
}

TEST(RequestTools, StageSubsets) {
    json::Json body = json::Json::object();
    // The patch stage with its sources inlined offers exactly two tools, both for changing files.
    std::vector<ChatMessage> c = {{"system", repair_prompt(markers::kStagePatch, true)}, {"user", "fix"}};
    attach_request_tools(body, c, true);
    EXPECT_EQ(tool_names(body), (std::vector<std::string>{"apply_patch", "write_file"}));
    EXPECT_EQ(body["tool_choice"], "auto");

    // Starts from an empty body so that the tool_choice set above cannot remain and spoil the
    // check that false leaves it out.
    body = json::Json::object();
    c[0].content = repair_prompt(markers::kStageProbes, false);
    attach_request_tools(body, c, false);
    EXPECT_EQ(tool_names(body).front(), "find_files");
    EXPECT_FALSE(body.contains("tool_choice"));

    body = json::Json::object();
    c[0].content = repair_prompt(markers::kStageLocalize, false);
    attach_request_tools(body, c, false);
    EXPECT_EQ(tool_names(body).front(), "scan_blast_radius");
}

TEST(RequestTools, ChatPromptGetsEveryToolAndReportsSavings) {
    json::Json body = json::Json::object();
    // The repair marker stands in the middle of a chat prompt, where it must not switch to a stage
    // subset.
    const std::vector<ChatMessage> c = {
        {"system", "Identity & Session Scope: ... [Autonomous Repair Mode] mentioned"}, {"user", "hi"}};
    const uint64_t saved = attach_request_tools(body, c, true);
    EXPECT_EQ(body["tools"].size(), builtin_tool_specs().size());
    EXPECT_GT(saved, 0u);  // the compact form is shorter than the full one
    json::Json none = json::Json::object();
    // Without any messages there is no prompt to narrow the list, so every tool is attached.
    attach_request_tools(none, {}, true);
    EXPECT_EQ(none["tools"].size(), builtin_tool_specs().size());
}

TEST(RequestTools, ToolsRefusals) {
    EXPECT_TRUE(is_tools_unsupported_reply(400, "Model XYZ does not support tools"));
    EXPECT_TRUE(is_tools_unsupported_reply(400, "unknown field tools"));
    // The same wording counts under status 400 but not under 500, so the text alone does not
    // decide.
    EXPECT_FALSE(is_tools_unsupported_reply(500, "unknown field tools"));
    EXPECT_FALSE(is_tools_unsupported_reply(422, "invalid value for temperature"));
}

TEST(RepairPromptReaders, StageLinesReadFromTheEnd) {
    // The PATCH line sits inside the user's instructions, and the LOCALIZE line follows later.
    // Reading from the end meets LOCALIZE first, so quoted instructions cannot change the stage.
    const std::string p = std::string(repair_core_block()) +
                          "\n\nUser Instructions (AGENTS.md):\n[Stage Module: PATCH]\n\n[Stage Module: LOCALIZE]\nx";
    EXPECT_EQ(detect_prompt_stage(p), brenwick::RepairStage::Localize);
    EXPECT_FALSE(prompt_has_inlined_sources(p));
    // A stage line alone is not enough: a prompt that opens as a chat prompt has no stage.
    EXPECT_EQ(detect_prompt_stage("Identity & Session Scope:\n[Stage Module: PATCH]"), std::nullopt);
}

}  // namespace
}  // namespace brenwick::streaming
