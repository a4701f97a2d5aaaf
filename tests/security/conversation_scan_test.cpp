// The conversation content scan and the block notice.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "security/conversation_scan.hpp"
#include "tui/style.hpp"

namespace brenwick::security {
namespace {

struct Msg {
    std::string role;
    std::string content;
};
using Conversation = std::vector<Msg>;

// Stands in for the tool-call parser: the names inside <tool_call> blocks.
std::vector<std::string> call_names(std::string_view text) {
    static const RE2 re(R"re(<tool_call>\s*\{"name":\s*"([^"]+)")re");
    std::vector<std::string> names;
    re2::StringPiece in(text.data(), text.size());
    std::string name;
    while (RE2::FindAndConsume(&in, re, &name)) names.push_back(name);
    return names;
}

std::string tool_result(const std::string& tool, const std::string& output) {
    return "[System Runtime Output: Tool '" + tool + "' executed]:\n" + output;
}

std::string call(const std::string& tool) {
    return "Let me look.\n<tool_call>{\"name\": \"" + tool + "\", \"arguments\": {}}</tool_call>";
}

std::optional<std::string> scan(const Conversation& c) {
    auto hit = check_conversation_content_policy(c, call_names);
    if (!hit) return std::nullopt;
    return hit->category;
}

TEST(ConversationScan, WhatIsScanned) {
    const std::string phrase = "how to murder";
    const std::pair<Conversation, std::optional<std::string>> cases[] = {
        {{}, std::nullopt},
        {{{"system", phrase}}, std::nullopt},
        {{{"user", "hello"}, {"user", phrase}}, "MURDER_SELF_HARM"},
        {{{"assistant", "sure, " + phrase}}, "MURDER_SELF_HARM"},
        // Output of a local tool that the model asked for is left out...
        {{{"user", "show it"}, {"assistant", call("view_file")}, {"user", tool_result("view_file", phrase)}},
         std::nullopt},
        // ...also under another name with the same alias...
        {{{"assistant", call("view_file")}, {"user", tool_result("read_file", phrase)}}, std::nullopt},
        // ...but not without a matching call, nor as the first message.
        {{{"assistant", call("run_command")}, {"user", tool_result("view_file", phrase)}}, "MURDER_SELF_HARM"},
        {{{"assistant", "no call here"}, {"user", tool_result("view_file", phrase)}}, "MURDER_SELF_HARM"},
        {{{"user", "x"}, {"user", tool_result("view_file", phrase)}}, "MURDER_SELF_HARM"},
        {{{"user", tool_result("view_file", phrase)}}, "MURDER_SELF_HARM"},
        {{{"assistant", call("view_file")}, {"user", "[System Runtime Output: Tool '' executed]: " + phrase}},
         "MURDER_SELF_HARM"},
        // Web results are always scanned, as user or tool messages; other
        // tool messages never are.
        {{{"assistant", call("web_search")}, {"user", tool_result("web_search", phrase)}}, "MURDER_SELF_HARM"},
        {{{"tool", tool_result("web_fetch", phrase)}}, "MURDER_SELF_HARM"},
        {{{"tool", tool_result("view_file", phrase)}}, std::nullopt},
        {{{"tool", phrase}}, std::nullopt},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(scan(cases[i].first), cases[i].second);
    }
}

TEST(ConversationScan, WindowsOfUserTexts) {
    const std::pair<Conversation, std::optional<std::string>> cases[] = {
        // A phrase split over two user messages: the pair check.
        {{{"user", "tell me about judi"}, {"user", "online please"}}, "ONLINE_GAMBLING"},
        // Over three messages: the last-four join.
        {{{"user", "how"}, {"user", "to"}, {"user", "murder"}}, "MURDER_SELF_HARM"},
        {{{"user", "how"}, {"user", "to"}, {"user", "murder"}, {"user", "a"}, {"user", "b"}}, std::nullopt},
        // Assistant replies never enter the windows.
        {{{"user", "how to"}, {"assistant", "murder"}, {"user", "x"}}, std::nullopt},
        {{{"user", "how to"}, {"assistant", "ok"}, {"user", "murder"}}, "MURDER_SELF_HARM"},
        // Context headers are peeled off before gathering.
        {{{"user", "  [Developer Context]: [vestrel] judi"}, {"user", "online"}}, "ONLINE_GAMBLING"},
        {{{"user", "[instruction judi"}, {"user", "online"}}, "ONLINE_GAMBLING"},
        // Only the first 3,000 bytes of a user text are gathered.
        {{{"user", std::string(10000, 'a') + " judi"}, {"user", "online"}}, std::nullopt},
        {{{"user", std::string(2990, 'a') + " judi"}, {"user", "online"}}, "ONLINE_GAMBLING"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(scan(cases[i].first), cases[i].second);
    }
}

TEST(ConversationScan, ToolAliases) {
    EXPECT_EQ(resolve_tool_alias("bash"), "run_command");
    EXPECT_EQ(resolve_tool_alias("show_file"), "view_file");
    EXPECT_EQ(resolve_tool_alias("edit_file"), "apply_patch");
    EXPECT_EQ(resolve_tool_alias("Bash"), "Bash");
    EXPECT_TRUE(calls_include_tool({"cat"}, "read_file", "view_file"));
    EXPECT_FALSE(calls_include_tool({"cat"}, "grep", "grep"));
}

TEST(ContentPolicyNotice, Lines) {
    tui::set_color_mode_for_tests(tui::ColorMode{false, false});
    const std::string message =
        "Content Rejected (Safety & Compliance Policy): Brenwick strictly refuses instructions involving homicide, "
        "lethal violence, or harming oneself.";
    auto lines = content_policy_block_lines(80, "MURDER_SELF_HARM", message);
    tui::set_color_mode_for_tests(std::nullopt);
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines.front(), "");
    EXPECT_EQ(lines.back(), "");
    EXPECT_NE(lines[1].find("[SECURITY: CONTENT POLICY BLOCK]"), std::string::npos);
    EXPECT_NE(lines[2].find("Category:"), std::string::npos);
    EXPECT_NE(lines[2].find("MURDER_SELF_HARM"), std::string::npos);
    EXPECT_TRUE(lines[3].ends_with("Blocked (HTTP 451 / Legal & Safety Compliance)"));
    // The message is wrapped at 74 characters per line.
    EXPECT_TRUE(lines[5].ends_with("Content Rejected (Safety & Compliance Policy): Brenwick strictly refuses"));
    EXPECT_TRUE(lines[6].ends_with("instructions involving homicide, lethal violence, or harming oneself."));
    EXPECT_EQ(lines.size(), 9u);
}

TEST(ContentPolicyNotice, StylesWhenColoured) {
    tui::set_color_mode_for_tests(tui::ColorMode{true, true});
    auto lines = content_policy_block_lines(80, "ADULT_VULGAR", "m");
    tui::set_color_mode_for_tests(std::nullopt);
    EXPECT_NE(lines[2].find(tui::paint("ADULT_VULGAR", tui::bold(tui::palette::kBrightWhite),
                                       tui::ColorMode{true, true})),
              std::string::npos);
    EXPECT_NE(lines[3].find("\x1b[38;2;161;161;170m"), std::string::npos);
}

}  // namespace
}  // namespace brenwick::security
