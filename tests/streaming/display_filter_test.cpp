#include "streaming/display_filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/utf8.hpp"

namespace brenwick::streaming {
namespace {

// The filter's output when the text arrives in pieces of about `size` bytes
// (cut at character boundaries, as content deltas always are), styled as for
// a colour terminal unless `colour` is false.
std::string shown(std::string_view text, size_t size, bool colour = true) {
    StreamDisplayFilter f(colour);
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t end = std::min(text.size(), i + size);
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
        out += f.filter(text.substr(i, end - i));
        i = end;
    }
    return out + f.flush();
}

const std::string kGutter = "\x1b[2m  \xE2\x94\x82 \x1b[0m\x1b[38;2;212;212;216m";
const std::string kLineEnd = "\x1b[0m\n";

struct Case {
    const char* name;
    std::string input;
    std::string expected;
};

std::vector<Case> cases() {
    return {
        {"plain", "Hello, world.", "Hello, world."},
        {"reasoning hidden", "<think>planning the change</think>Done.", "Done."},
        {"reasoning any case", "<THINK>a</Think>ok", "ok"},
        {"other tags shown", "a < b and <div>x</div>", "a < b and <div>x</div>"},
        {"thought and tool_call blocks", "<thought>x</thought>Hi <tool_call>{\"name\":\"ls\"}</tool_call> there",
         "Hi there"},
        {"fence ends a hidden block and its space", "<think>x```  next", "next"},
        {"leading blanks never shown", "  \n\n  Hi", "Hi"},
        {"json tool call hidden", "{\"name\":\"run_command\",\"arguments\":{\"command\":\"ls }\"}}  after", "after"},
        {"ordinary json shown", "{\"a\": 1}", "{\"a\": 1}"},
        {"fenced tool call hidden with its fence", "```json\n{\"name\":\"foo\",\"arguments\":{\"x\":1}}\n```\nDone",
         "Done"},
        {"template tokens vanish", "a<|im_start|>b<|IM_END|>c", "abc"},
        {"marker line hidden without a blank line", "Hi\n[Instruction: do the thing]\nBye", "Hi\nBye"},
        {"marker line turning into a block", "[Vestrel note] <tool_call>x</tool_call>\nok", "ok"},
        {"dsml block hidden",
         "x<\xEF\xBD\x9C" "DSML\xEF\xBD\x9C" "function_calls>\n<\xEF\xBD\x9C" "DSML\xEF\xBD\x9C" "invoke name=\"a\">"
         "</\xEF\xBD\x9C" "DSML\xEF\xBD\x9C" "function_calls>y",
         "xy"},
        {"stray dsml tag dropped", "a<|dsml|parameter name=\"p\">v", "av"},
        {"nul removed", std::string("a\0b", 3), "ab"},
        {"heading", "## Title\nText", "\x1b[1;37mTitle\x1b[0m\nText"},
        {"seven hashes are text", "####### x", "####### x"},
        {"bold", "**bold** text", "\x1b[1mbold\x1b[0m text"},
        {"triple asterisk", "***x***", "\x1b[1mx\x1b[0m"},
        {"bullet", "* item", "- item"},
        {"lone asterisk shown, emphasis hidden", "a * b *c*", "a * b c"},
        {"escaped quote", "say \\\"hi\\\" \\n", "say \"hi\" \\n"},
        {"blank lines collapse", "a\n\n\n\n\nb", "a\n\nb"},
        {"inline code", "use `ls` now", "use \x1b[38;2;212;212;216mls\x1b[0m now"},
        {"two backticks", "a``b", "a``b"},
        {"fenced code with label", "```diff\n+x\n```\nafter",
         "  \x1b[2m\xE2\x94\x82 [diff]\x1b[0m\n" + kGutter + "+x" + kLineEnd + "\nafter"},
        {"fence label after text on the same line", "see```py\nx\n```",
         "see\n  \x1b[2m\xE2\x94\x82 [py]\x1b[0m\n" + kGutter + "x" + kLineEnd},
        {"unclosed block stays hidden", "ok <think>never closed", "ok "},
        {"held tag shown at the end", "ok <thin", "ok <thin"},
        {"held dsml prefix dropped at the end", "ok <|dsml", "ok "},
        {"unclosed bold reset at the end", "**open", "\x1b[1mopen\x1b[0m"},
        {"backslash at the end", "end\\", "end\\"},
        // Outside text never drives the terminal; the stand-ins are visible.
        {"escape sequences shown as text", "a\x1b]0;title\x07" "b\x1b[2Jc",
         "a\xE2\x90\x9B]0;title\xE2\x90\x87" "b\xE2\x90\x9B[2Jc"},
        {"lone carriage return shown", "50%\r100%", "50%\xE2\x90\x8D" "100%"},
        {"crlf is one line end, also when split", "a\r\nb\r\n", "a\nb\n"},
        {"c1 control replaced", "x\xC2\x9By", "x\xEF\xBF\xBDy"},
        // A held JSON opening is decided by its first visible characters,
        // however much whitespace comes between.
        {"json call after much whitespace hidden", "{" + std::string(5000, ' ') + "\"name\":\"bash\",\"arguments\":{}} ok",
         "ok"},
        {"brace and whitespace released at the first other character", "{" + std::string(5000, ' ') + "x",
         "{" + std::string(5000, ' ') + "x"},
    };
}

TEST(DisplayFilter, OutputIsTheSameWhateverTheChunkSize) {
    for (const auto& c : cases()) {
        for (size_t size : {1, 3, 64, 4096}) {
            EXPECT_EQ(shown(c.input, size), c.expected) << c.name << " (chunks of " << size << ")";
        }
    }
}

// The SGR sequences (ESC "[" parameters "m") of a styled text removed.
std::string without_sgr(std::string_view styled) {
    std::string out;
    for (size_t i = 0; i < styled.size(); ++i) {
        if (styled[i] == '\x1b' && i + 1 < styled.size() && styled[i + 1] == '[') {
            size_t end = styled.find('m', i);
            if (end != std::string_view::npos) {
                i = end;
                continue;
            }
        }
        out += styled[i];
    }
    return out;
}

// Without colour the same text is shown, gutter bars and fence labels
// included, and no escape byte at all: a piped answer or one under NO_COLOR
// is clean.
TEST(DisplayFilter, WithoutColourTheTextIsTheSameWithNoEscapeSequence) {
    for (const auto& c : cases()) {
        for (size_t size : {1, 4096}) {
            const std::string plain = shown(c.input, size, false);
            EXPECT_EQ(plain, without_sgr(c.expected)) << c.name << " (chunks of " << size << ")";
            EXPECT_EQ(plain.find('\x1b'), std::string::npos) << c.name;
        }
    }
    EXPECT_EQ(shown("```py\nx = 1\n```\nuse `x`", 4096, false), "  \xE2\x94\x82 [py]\n  \xE2\x94\x82 x = 1\n\nuse x");
}

TEST(DisplayFilter, SplitOpenerHoldsBackUntilDecided) {
    StreamDisplayFilter f;
    EXPECT_EQ(f.filter("<thi"), "");
    EXPECT_EQ(f.filter("nk>secret</think> word"), "word");
    EXPECT_EQ(f.flush(), "");
}

TEST(DisplayFilter, LessThanFollowedBySpaceShowsAtOnce) {
    StreamDisplayFilter f;
    EXPECT_EQ(f.filter("a <"), "a ");
    EXPECT_EQ(f.filter(" b"), "< b");
}

TEST(DisplayFilter, OrdinaryJsonIsReleasedOnceTheTableRulesItOut) {
    StreamDisplayFilter f;
    EXPECT_EQ(f.filter("{\"na"), "");
    EXPECT_EQ(f.filter("x\""), "{\"nax\"");
}

TEST(DisplayFilter, FencedJsonWithAnotherSecondKeyIsShownAsCode) {
    const std::string out = shown("```json\n{\"name\":\"x\",\"value\":2}\n```", 5);
    EXPECT_NE(out.find("[json]"), std::string::npos);
    EXPECT_NE(out.find("\"value\":2"), std::string::npos);
}

TEST(DisplayFilter, ReplyEndingInsideCodeStillResets) {
    const std::string out = shown("```\ncode", 4096);
    EXPECT_EQ(out, kGutter + "code\x1b[0m");
}

TEST(JsonToolPrefix, Verdicts) {
    EXPECT_EQ(classify_json_tool_prefix("{\"name\": \"run_command\"", false), JsonPrefixVerdict::ToolCall);
    EXPECT_EQ(classify_json_tool_prefix("{ \"tool\" : \"mcp__x", false), JsonPrefixVerdict::ToolCall);
    // Unicode spaces (no-break, ideographic, line separator) count as whitespace too.
    EXPECT_EQ(classify_json_tool_prefix("{\xC2\xA0\"name\":\xE3\x80\x80\"run_\xE2\x80\xA8" "command\"", false),
              JsonPrefixVerdict::ToolCall);
    EXPECT_EQ(classify_json_tool_prefix("{\"na", false), JsonPrefixVerdict::Undecided);
    EXPECT_EQ(classify_json_tool_prefix("{\"nam\":", false), JsonPrefixVerdict::NotToolCall);
    EXPECT_EQ(classify_json_tool_prefix("{\"name\":\"custom\",\"arguments\":{", true), JsonPrefixVerdict::ToolCall);
    EXPECT_EQ(classify_json_tool_prefix("{\"name\":\"custom\",\"argu", true), JsonPrefixVerdict::Undecided);
    EXPECT_EQ(classify_json_tool_prefix("{\"name\":\"custom\",\"value", true), JsonPrefixVerdict::NotToolCall);
    EXPECT_EQ(classify_json_tool_prefix("{\"name\":\"custom\"}", true), JsonPrefixVerdict::NotToolCall);
    EXPECT_EQ(classify_json_tool_prefix("{\"name\":\"custom", true), JsonPrefixVerdict::Undecided);
}

TEST(TagText, Verdicts) {
    EXPECT_EQ(classify_tag_text("<think>", false), TagVerdict::BlockOpen);
    EXPECT_EQ(classify_tag_text("```tool", true), TagVerdict::BlockOpen);
    EXPECT_EQ(classify_tag_text("```json", false), TagVerdict::JsonFence);
    EXPECT_EQ(classify_tag_text("<|im_end|>", false), TagVerdict::DropToken);
    EXPECT_EQ(classify_tag_text("<|im_end|>", true), TagVerdict::NotATag);
    EXPECT_EQ(classify_tag_text("[instruction:", false), TagVerdict::HideLine);
    EXPECT_EQ(classify_tag_text("<|dsml|function_calls>", false), TagVerdict::DsmlBlockOpen);
    EXPECT_EQ(classify_tag_text("<|dsml|function_calls name=\"x\">", false), TagVerdict::DsmlBlockOpen);
    EXPECT_EQ(classify_tag_text("</|dsml|function_calls>", false), TagVerdict::DsmlStrayTag);
    EXPECT_EQ(classify_tag_text("<|dsml|invoke\n", false), TagVerdict::DsmlStrayTag);
    EXPECT_EQ(classify_tag_text("<th", false), TagVerdict::Pending);
    EXPECT_EQ(classify_tag_text("<b>", false), TagVerdict::NotATag);
}

}  // namespace
}  // namespace brenwick::streaming
