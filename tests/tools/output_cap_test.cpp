#include "tools/output_cap.hpp"

#include <gtest/gtest.h>

namespace brenwick::tools {
namespace {

TEST(CapToolOutput, KeepsShortTextsWholeAndCutsLongOnesWithNotice) {
    struct Case {
        std::string text;
        std::uint64_t limit;
        std::string expected;
    };
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    const std::string emoji = "\xF0\x9F\x98\x80";  // four bytes
    const Case cases[] = {
        {"abc", 3, "abc"},
        {"", 0, ""},
        {"abcdef", 4, "abcd\n[Vestrel Output Cap: Truncated at 4 bytes (of 6 total bytes)]"},
        {"x", 0, "\n[Vestrel Output Cap: Truncated at 0 bytes (of 1 total bytes)]"},
        // The cut falls inside a character: back off to its first byte.
        {"ab" + euro + "z", 3, "ab\n[Vestrel Output Cap: Truncated at 2 bytes (of 6 total bytes)]"},
        {emoji + "z", 2, "\n[Vestrel Output Cap: Truncated at 0 bytes (of 5 total bytes)]"},
    };
    for (const auto& c : cases) EXPECT_EQ(cap_tool_output(c.text, c.limit), c.expected) << c.text;
}

TEST(CapToolOutput, LargeAsciiTextIsCutAtTheLimit) {
    std::string text(70000, 'a');
    std::string out = cap_tool_output(text, 65536);
    EXPECT_EQ(out, std::string(65536, 'a') + "\n[Vestrel Output Cap: Truncated at 65536 bytes (of 70000 total bytes)]");
}

}  // namespace
}  // namespace brenwick::tools
