/*
 * Pins the exact text the watch command shows and the way it edits a single line. The diff tests
 * build numbered files, change one line and compare hunk header, context and markers. The others
 * cover small conversions: seconds to a clock, paths to forward slashes, a typed reply to yes or
 * no, and a line replacement that keeps line endings.
 */
#include "watch/cards.hpp"

#include <gtest/gtest.h>

#include "watch/fix_search.hpp"
#include "watch/watch.hpp"

namespace brenwick::watch {
namespace {

using K = DiffLine::Kind;

// Lines count from 1, so the default of 0 for `changed` matches none and leaves the file as it is.
std::string numbered_lines(int n, int changed = 0, std::string_view replacement = "") {
    std::string s;
    for (int i = 1; i <= n; ++i) s += (i == changed ? std::string(replacement) : "line" + std::to_string(i)) + "\n";
    return s;
}

TEST(WatchInlineDiff, OneHunkWithTwoLinesOfContext) {
    auto d = build_inline_diff("src/a.py", numbered_lines(40), numbered_lines(40, 10, "fixed"));
    std::vector<DiffLine> want{{"--- a/src/a.py", K::Header},   {"+++ b/src/a.py", K::Header},
                               {"@@ -8,5 +8,5 @@", K::Header},   {"   8  line8", K::Context},
                               {"   9  line9", K::Context},      {"  10- line10", K::Removed},
                               {"  10+ fixed", K::Added},        {"  11  line11", K::Context},
                               {"  12  line12", K::Context}};
    EXPECT_EQ(d, want);
}

TEST(WatchInlineDiff, EdgesOfTheFile) {
    auto one = build_inline_diff("a", "x\n", "y\n");
    ASSERT_EQ(one.size(), 5u);
    EXPECT_EQ(one[2].text, "@@ -1,1 +1,1 @@");

    auto first = build_inline_diff("a", numbered_lines(5), numbered_lines(5, 1, "new"));
    EXPECT_EQ(first[2].text, "@@ -1,3 +1,3 @@");
    EXPECT_EQ(first[3].kind, K::Removed);

    auto last = build_inline_diff("a", numbered_lines(5), numbered_lines(5, 5, "new"));
    EXPECT_EQ(last.back().text, "   5+ new");

    // A missing final newline, or CRLF against LF, is no change for the diff: it compares the
    // lines without their endings.
    EXPECT_TRUE(build_inline_diff("a", "x\ny", "x\ny\n").empty());
    EXPECT_TRUE(build_inline_diff("a", "x\r\ny\r\n", "x\ny\n").empty());

    // A number wider than four columns is printed in full, not cut.
    auto wide = build_inline_diff("a", numbered_lines(12345), numbered_lines(12345, 12345, "z"));
    EXPECT_EQ(wide[wide.size() - 1].text, "12345+ z");
}

TEST(WatchText, ClockSlashPathsAndAnswers) {
    EXPECT_EQ(utc_clock_text(0), "00:00:00");
    EXPECT_EQ(utc_clock_text(-5), "00:00:00");
    // Whole days drop out: of the total, 46800 + 240 + 5 seconds remain, which is 13:04:05.
    EXPECT_EQ(utc_clock_text(86400 * 3 + 3600 * 13 + 60 * 4 + 5), "13:04:05");

    std::vector<std::filesystem::path> six{"a\\b.py", "c.py", "d.py", "e.py", "f.py", "g.py"};
    EXPECT_EQ(slash_path_texts(six, 4), (std::vector<std::string>{"a/b.py", "c.py", "d.py", "e.py"}));
    EXPECT_EQ(slash_path_texts({"x"}, 4).size(), 1u);

    // Surrounding blanks and case are ignored, but the word must be complete: `ye` and `yess` are
    // both a no.
    for (std::string_view yes : {"y", "Y", "yes", " YeS \r", "\ty"}) EXPECT_TRUE(is_yes_answer(yes)) << yes;
    for (std::string_view no : {"", "ye", "no", "yess", "n"}) EXPECT_FALSE(is_yes_answer(no)) << no;
}

TEST(WatchText, ReplaceLineKeepsEveryEnding) {
    EXPECT_EQ(replace_line_keeping_ending("a\r\nb\r\nc\r\n", 1, "B"), "a\r\nB\r\nc\r\n");
    // The line index counts from 0, and a last line without a newline does not gain one.
    EXPECT_EQ(replace_line_keeping_ending("a\nb", 1, "B"), "a\nB");
    EXPECT_EQ(replace_line_keeping_ending("a\n", 0, ""), "\n");
    EXPECT_EQ(replace_line_keeping_ending("a\n", 1, "x"), std::nullopt);
    EXPECT_EQ(replace_line_keeping_ending("", 0, "x"), std::nullopt);
}

}  // namespace
}  // namespace brenwick::watch
