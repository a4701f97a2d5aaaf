#include "streaming/markup_strip.hpp"

#include <gtest/gtest.h>

namespace brenwick::streaming {
namespace {

const std::string kBar = "\xEF\xBD\x9C";  // U+FF5C

TEST(MarkupStrip, Cases) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"unclosed reasoning empties the reply", "<think>never closed", ""},
        {"reasoning any case, tool tags kept", "<Think>x</THINK>Run:\n<tool_call>{}</tool_call>",
         "Run:\n<tool_call>{}</tool_call>"},
        {"fenced code untouched", "```\n[instruction: keep]\n<|dsml|x>\n```\n", "```\n[instruction: keep]\n<|dsml|x>\n```\n"},
        {"indented fence still toggles", "  ```\n[Instruction: keep]\n  ```\n", "  ```\n[Instruction: keep]\n  ```\n"},
        {"dsml block over lines", "before <" + kBar + "dsml" + kBar + "function_calls>\ninside\n</" + kBar + "dsml" +
                                      kBar + "function_calls> after\nend",
         "before  after\nend"},
        {"dsml block on one line", "a <|dsml|function_calls>x</|dsml|function_calls> b", "a  b"},
        {"lone dsml tags removed, content kept", "v: <|dsml|parameter name=\"p\">42</|dsml|parameter>", "v: 42"},
        {"marker line dropped", "ok\n  [INSTRUCTION: do x]\nmore", "ok\nmore"},
        {"marker line keeps a tool call", "[Instruction: x] <tool_call>{}</tool_call>\n", "<tool_call>{}</tool_call>\n"},
        {"template token in capitals", "a <|IM_END|> b", "a  b"},
        {"token-only line dropped after a removal", "x <|dsml|t>\n<|im_end|>\n\nend", "x \n\nend"},
        {"blank lines of the reply stay", "a\n\nb", "a\n\nb"},
        {"leading blank lines removed", "\n\r\nhello  ", "hello  "},
        {"trailing space removed after a removal", "<|dsml|x>hi  \n", "hi"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_model_markup(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace brenwick::streaming
