// Display width, truncation and colour-preserving word wrap.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/box_helper.hpp"
#include "tui/style.hpp"

namespace brenwick::tui {
namespace {

using Lines = std::vector<std::string>;
constexpr const char* kReset = "\x1b[0m";

TEST(DisplayWidth, CountsColumnsAndSkipsEscapesAndControls) {
    struct Case {
        const char* text;
        size_t width;
    };
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"\x1b[31m", 0},                             // one colour sequence
        {"\x1b[1;38;2;1;2;3mhi\x1b[0m", 2},          // styled piece
        {"\xE6\xBC\xA2", 2},                         // CJK ideograph
        {"\t", 0},                                   // C0 control
        {"\x7f", 0},                                 // DEL
        {"\xC2\x85", 0},                             // C1 control
        {"e\xCC\x81", 1},                            // combining acute accent
        {"\xE2\x9D\xA4\xEF\xB8\x8F", 1},             // heart + VS16: selector counts 0
        {"\xF0\x9F\x98\x80", 2},                     // emoji
        {"\xE2\x96\x8E\xE2\x94\x80", 2},             // frame bar and rule
        {"ab\x1b[31", 2},                            // unterminated: swallows the rest
        {"ab\x1b]8;;x\x1b\\cd", 3},                  // each ESC runs to the next letter: "x", then "c"
        {"\xff", 1},                                 // invalid byte reads as U+FFFD
    };
    for (const Case& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.text;
}

// With colour on, a cut ends in the reset; with colour off (NO_COLOR, a pipe)
// the same cut ends in the bare ellipsis: no escape reaches a plain screen.
TEST(TruncateToWidth, CutsAtWordsAndEndsWithEllipsisAndResetOnlyWithColour) {
    struct Case {
        std::string text;
        size_t max;
        std::string expected;
    };
    const std::string r = kReset;
    const Case cases[] = {
        {"hello", 10, "hello"},                                 // fits: unchanged, no reset
        {"hello world foo", 10, "hello..." + r},                // boundary 5 >= 7/2
        {"a bcdefghijkl", 10, "a bcdef..." + r},                // boundary 1 < 3: cut mid-word
        {"hello   world", 10, "hello..." + r},                  // trailing white space goes
        {"abcdefghij", 6, "abc..." + r},                        // no boundary at all
        {"  abcdefghij", 6, "  a..." + r},                      // leading space records nothing
        {"\x1b[31mhello world foo\x1b[0m", 10, "\x1b[31mhello..." + r},
        {"abcdefgh\x1b[31mX", 6, "abc..." + r},                 // escapes past the cut dropped
        {"\xE6\xBC\xA2\xE5\xAD\x97\xE6\xBC\xA2\xE5\xAD\x97", 7, "\xE6\xBC\xA2\xE5\xAD\x97..." + r},
        {"hello world", 3, "..."},
        {"hello world", 2, ".."},
        {"hello world", 0, ""},
        {"abc\xE3\x80\x80" "defghij", 9, "abc..." + r},          // ideographic space is a boundary
    };
    for (const bool colour : {true, false}) {
        set_color_mode_for_tests(ColorMode{colour, colour});
        for (const Case& c : cases) {
            std::string expected = c.expected;
            if (!colour && expected.ends_with(r)) expected.resize(expected.size() - r.size());
            const std::string got = truncate_to_width(c.text, c.max);
            EXPECT_EQ(got, expected) << c.text << " / " << c.max << " colour " << colour;
            EXPECT_LE(display_width(got), c.max) << c.text;
        }
    }
    set_color_mode_for_tests(std::nullopt);
}

TEST(UpdateActiveSgr, CollectsColourSequencesUntilReset) {
    ActiveSgr s;
    update_active_sgr("\x1b[31mred", s);
    EXPECT_EQ(s.sequences, "\x1b[31m");
    update_active_sgr("\x1b[1mbold\x1b[2K\x1b[31", s);  // erase-line and unfinished sequences ignored
    EXPECT_EQ(s.sequences, "\x1b[31m\x1b[1m");
    update_active_sgr("x\x1b[m", s);
    EXPECT_TRUE(s.empty());
    update_active_sgr("\x1b[32m\x1b[0m\x1b[33m", s);
    EXPECT_EQ(s.sequences, "\x1b[33m");
    update_active_sgr("\x1b[00m", s);  // not exactly a reset: kept
    EXPECT_EQ(s.sequences, "\x1b[33m\x1b[00m");
}

TEST(WrapToWidth, LaysOutWordsGreedily) {
    struct Case {
        std::string text;
        size_t max;
        Lines expected;
    };
    const Case cases[] = {
        {"", 10, {""}},
        {"  hi  ", 10, {"  hi  "}},                         // fits: kept whole
        {"a\n", 10, {"a", ""}},
        {"a\r\r\nb", 10, {"a", "b"}},
        {"\n\n", 10, {"", "", ""}},
        {"   x", 2, {"x"}},                                 // leading white space dropped
        {"hello world", 5, {"hello", "world"}},
        {"one two three", 7, {"one two", "three"}},
        {"one two  ", 3, {"one", "two"}},
        {"abcdefghij", 4, {"abcd", "efgh", "ij"}},          // long word split by characters
        {"ab abcdefghij", 4, {"ab", "abcd", "efgh", "ij"}},
        {"\xE6\xBC\xA2\xE6\xBC\xA2", 1, {"\xE6\xBC\xA2", "\xE6\xBC\xA2"}},  // wider than max: alone
        {"a\tb c", 3, {"a\tb", "c"}},                       // a tab is white space of width 0
        {"first line\nsecond one", 6, {"first", "line", "second", "one"}},
    };
    for (const Case& c : cases) EXPECT_EQ(wrap_to_width(c.text, c.max), c.expected) << c.text << " / " << c.max;
}

TEST(WrapToWidth, CarriesColoursAcrossBreaks) {
    // The first line closes with the reset; the next reopens the colour.
    EXPECT_EQ(wrap_to_width("\x1b[31mhello world\x1b[0m", 5),
              (Lines{"\x1b[31mhello\x1b[0m", "\x1b[31mworld\x1b[0m"}));
    // Every active sequence is replayed, in order.
    EXPECT_EQ(wrap_to_width("\x1b[1m\x1b[31mab cd", 2), (Lines{"\x1b[1m\x1b[31mab\x1b[0m", "\x1b[1m\x1b[31mcd"}));
    // A colour that ended before the break is not replayed.
    EXPECT_EQ(wrap_to_width("\x1b[31mab\x1b[0m cd", 2), (Lines{"\x1b[31mab\x1b[0m", "cd"}));
    // A colour inside a split long word continues on the next piece.
    EXPECT_EQ(wrap_to_width("\x1b[32mabcdef", 3), (Lines{"\x1b[32mabc\x1b[0m", "\x1b[32mdef"}));
}

TEST(WrapToWidth, ResetInDroppedLeadingSpaceStillEndsTheColour) {
    // The reset sits in white space that starts the second line; dropping the
    // space must not drop the reset, or "plain" would show red.
    const Lines got = wrap_to_width("\x1b[31mred words \x1b[0m plain", 9);
    EXPECT_EQ(got, (Lines{"\x1b[31mred words\x1b[0m", "\x1b[31m\x1b[0mplain"}));
}

TEST(WrapToWidth, LinesNeverExceedTheWidthForOrdinaryWords) {
    const std::string text =
        "The quick brown fox jumps over the lazy dog while \x1b[1mbold words\x1b[0m and "
        "\xE6\xBC\xA2\xE5\xAD\x97 wide ones mix with plain ASCII text of various lengths.";
    for (size_t max : {8u, 13u, 21u, 40u}) {
        for (const std::string& line : wrap_to_width(text, max)) EXPECT_LE(display_width(line), max) << line;
    }
}

}  // namespace
}  // namespace brenwick::tui
