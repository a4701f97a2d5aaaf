// Card widths and the exact bytes of card lines.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "tui/box_helper.hpp"
#include "tui/detail_console.hpp"

namespace brenwick::tui {
namespace {

using namespace testing;
using Lines = std::vector<std::string>;

// Three bytes but one column on screen, as is kDash, so widths are checked with display_width and
// not with the string's size.
const std::string kBar = "\xE2\x96\x8E";  // ▎
const std::string kDash = "\xE2\x94\x80";  // ─
const std::string kFrameTrue = "\x1b[38;2;82;82;91m";
const std::string kFrameBasic = "\x1b[90m";
const std::string kReset = "\x1b[0m";

// The result is the column count less 2, held between 60 and 110: 200 gives 198 and is cut to 110,
// while 50 gives 48 and is raised to 60.
TEST(CardWidth, FollowsConsoleThenColumnsAndClamps) {
    struct Case {
        std::optional<size_t> console;
        std::optional<std::string_view> columns;
        size_t expected;
    };
    // COLUMNS counts when it is all digits, with an optional leading plus; a minus, a space or a
    // lone plus makes it ignored. The largest 64-bit value still parses and is cut to 110, whereas
    // a longer number falls back to 78. Zero is a real value here and yields 60, so the
    // subtraction must not wrap below zero.
    const Case cases[] = {
        {std::nullopt, "200", 110},
        {std::nullopt, "50", 60},
        {std::nullopt, "0", 60},
        {std::nullopt, "word", 78},   // ignored: 80 - 2
        {std::nullopt, std::nullopt, 78},
        {100, "word", 98},
        {100, std::nullopt, 98},
        {100, "90", 88},              // COLUMNS wins over the console
        {100, "+90", 88},
        {std::nullopt, "-5", 78},
        {std::nullopt, "+", 78},
        {std::nullopt, "", 78},
        {std::nullopt, " 90", 78},
        {std::nullopt, "99999999999999999999999", 78},  // overflow
        {std::nullopt, "18446744073709551615", 110},
        {0, std::nullopt, 60},
        {1, std::nullopt, 60},
    };
    for (const Case& c : cases) {
        // 999 merely marks an absent console in the failure message.
        EXPECT_EQ(card_width_from(c.console, c.columns), c.expected)
            << c.console.value_or(999) << " / " << c.columns.value_or("<unset>");
    }
}

// The order is the reverse of card_width_from: the console comes first and COLUMNS second. Nothing
// is subtracted, and a COLUMNS value of 10 is raised to 20.
TEST(TerminalColumns, PrefersTheConsoleThenColumnsThen80) {
    struct Case {
        std::optional<size_t> console;
        std::optional<std::string_view> columns;
        size_t expected;
    };
    const Case cases[] = {
        {120, "10", 120},
        {std::nullopt, "10", 20},
        {std::nullopt, "word", 80},
        {std::nullopt, std::nullopt, 80},
        {0, "100", 100},  // a zero-width console does not count
        {std::nullopt, "+50", 50},
    };
    for (const Case& c : cases) EXPECT_EQ(terminal_columns_from(c.console, c.columns), c.expected);
}

TEST(CardWidth, ReadsColumnsFromTheEnvironment) {
    // Depends on where the test runs, so it is read once and the expectations below are worked out
    // from it.
    const std::optional<size_t> console = detail::console_columns();
    {
        // Each setting has its own block, so one ScopedEnv object is destroyed before the next is
        // created.
        ScopedEnv columns("COLUMNS", "200");
        // A valid COLUMNS beats the console for cards, so the expected width is a plain number.
        // terminal_columns prefers a nonzero console, so its expectation has to allow for one.
        EXPECT_EQ(card_width(), 110u);
        EXPECT_EQ(terminal_columns(), console && *console ? *console : 200u);
    }
    {
        ScopedEnv columns("COLUMNS", "10");
        EXPECT_EQ(card_width(), 60u);
        EXPECT_EQ(terminal_columns(), console && *console ? *console : 20u);
    }
    {
        ScopedEnv columns("COLUMNS", "word");
        // An unreadable COLUMNS must act exactly like an absent one.
        EXPECT_EQ(card_width(), card_width_from(console, std::nullopt));
        EXPECT_EQ(terminal_columns(), console && *console ? *console : 80u);
    }
    {
        ScopedEnv columns("COLUMNS", std::nullopt);
        EXPECT_EQ(card_width(), console ? card_width_from(console, std::nullopt) : 78u);
    }
}

// The bar uses one column of the width, so a rule of 5 has 4 dashes. The divider adds a space and
// has 3. Widths too small for any dash still give the bar, with no wrap below zero.
TEST(CardLines, RuleAndDivider) {
    ScopedColorMode mode(kTrueColor);
    EXPECT_EQ(card_rule_line(5), kFrameTrue + kBar + repeat(kDash, 4) + kReset);
    EXPECT_EQ(card_rule_line(0), kFrameTrue + kBar + kReset);
    EXPECT_EQ(card_divider_line(5), kFrameTrue + kBar + " " + repeat(kDash, 3) + kReset);
    EXPECT_EQ(card_divider_line(1), kFrameTrue + kBar + " " + kReset);
}

TEST(CardLines, TitleInTrueColour) {
    ScopedColorMode mode(kTrueColor);
    // Trimmed, own case, alert red; the rule fills 80 - 14 columns.
    EXPECT_EQ(card_title_line(80, "  error log "),
              kFrameTrue + kBar + " [" + kReset + "\x1b[1;38;2;248;113;113merror log" + kReset + kFrameTrue + "] " +
                  kReset + kFrameTrue + repeat(kDash, 66) + kReset);
}

TEST(CardLines, TitleInBasicColourAndWithoutColour) {
    {
        ScopedColorMode mode(kBasicColor);
        // The bar, space, brackets and trailing space take 5 columns and the title 2, leaving 20 -
        // 7 = 13 dashes. Every coloured piece closes with its own reset, so the frame colour is
        // opened again after the title and before the rule.
        EXPECT_EQ(card_title_line(20, "Hi"), kFrameBasic + kBar + " [" + kReset + "\x1b[1;97mHi" + kReset +
                                                 kFrameBasic + "] " + kReset + kFrameBasic + repeat(kDash, 13) +
                                                 kReset);
    }
    {
        ScopedColorMode mode(kNoColor);
        EXPECT_EQ(card_title_line(20, "Hi"), kBar + " [Hi] " + repeat(kDash, 13));
        // Too long for the card: no rule, runs past the width.
        EXPECT_EQ(card_title_line(10, "A rather long title"), kBar + " [A rather long title] ");
        EXPECT_EQ(display_width(card_title_line(80, "Status")), 80u);
    }
}

// Keywords are found anywhere in the title and without regard to case, while the title is printed
// in its own case. The order of the groups matters: a title with both Doctor and ERROR takes the
// alert style.
TEST(CardLines, TitleKeywordDecidesTheStyle) {
    ScopedColorMode mode(kTrueColor);
    struct Case {
        const char* title;
        const char* start;
    };
    const Case cases[] = {
        {"error log", "\x1b[1;38;2;248;113;113m"},
        {"Doctor found an ERROR", "\x1b[1;38;2;248;113;113m"},  // alert group is tested first
        {"Blast radius", "\x1b[1;38;2;248;113;113m"},
        {"Quota", "\x1b[1;38;2;248;113;113m"},
        {"research", "\x1b[1;38;2;212;212;216m"},  // RESEARCH contains SEARCH
        {"Doctor", "\x1b[1;38;2;212;212;216m"},
        {"sessions", "\x1b[1;38;2;245;244;240m"},
        {"Write file", "\x1b[1;38;2;245;244;240m"},
        {"Command Cockpit", "\x1b[1;38;2;245;244;240m"},
        {"Hello", "\x1b[1;97m"},
        {"writefile", "\x1b[1;97m"},  // "WRITE FILE" needs the space
    };
    for (const Case& c : cases) {
        const std::string line = card_title_line(60, c.title);
        // Looks for style, title and reset as one run, so the style must cover the title and
        // nothing else.
        EXPECT_NE(line.find(std::string(c.start) + c.title + kReset), std::string::npos) << c.title;
    }
}

// Error would be red as a title, but a heading ignores keywords. The text is trimmed to 5 columns,
// so 20 - 10 leaves 10 dashes.
TEST(CardLines, HeadingIsAlwaysBrightText) {
    ScopedColorMode mode(kTrueColor);
    EXPECT_EQ(card_heading_line(20, " Error "), kFrameTrue + kBar + " [" + kReset +
                                                    "\x1b[1;38;2;245;244;240mError" + kReset + kFrameTrue + "] " +
                                                    kReset + kFrameTrue + repeat(kDash, 10) + kReset);
}

TEST(CardFields, ValueEndsAtTheCardWidthWhenItFits) {
    ScopedColorMode mode(kNoColor);
    const Lines lines = card_field_lines(60, "Model", "x");
    ASSERT_EQ(lines.size(), 1u);
    // Bar, indent and label take 1 + 2 + 5 = 8 columns and the value 1, so 51 spaces push the
    // value to the right edge.
    EXPECT_EQ(lines[0], kBar + "  Model" + std::string(51, ' ') + "x");
    EXPECT_EQ(display_width(lines[0]), 60u);
}

TEST(CardFields, ColouredLabelAndValueCountZeroForTheirSequences) {
    ScopedColorMode mode(kTrueColor);
    const Lines lines = card_field_lines(40, "\x1b[1mKey\x1b[0m", "\x1b[32mvalue\x1b[0m");
    ASSERT_EQ(lines.size(), 1u);
    // Only visible characters count: 40 - 6 for bar, indent and Key, less 5 for value, gives 29
    // spaces. The caller's own sequences come through unchanged.
    EXPECT_EQ(lines[0], kFrameTrue + kBar + kReset + "  \x1b[1mKey\x1b[0m" + std::string(29, ' ') +
                            "\x1b[32mvalue\x1b[0m");
    EXPECT_EQ(display_width(lines[0]), 40u);
}

TEST(CardFields, LongValueWrapsUnderTheValueColumn) {
    ScopedColorMode mode(kNoColor);
    const std::string value =
        "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho sigma";
    // 50 is what remains of 60 after the bar, a 2-column indent, the 5-column label and a 2-column
    // gap.
    const Lines lines = card_field_lines(60, "Notes", value);  // R = 50
    const Lines wrapped = wrap_to_width(value, 50);
    // Expected text comes from wrap_to_width, so this test fixes the layout and not the choice of
    // break points. The check for two lines makes sure that wrapping really takes place.
    ASSERT_EQ(lines.size(), wrapped.size());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], kBar + "  Notes  " + wrapped[0]);
    // The 7 spaces stand in for the label and its gap, which lines up later lines with the first.
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i], kBar + "  " + std::string(7, ' ') + wrapped[i]);
    for (const auto& l : lines) EXPECT_LE(display_width(l), 60u);
}

TEST(CardFields, NarrowValueColumnPutsTheValueBelowTheLabel) {
    ScopedColorMode mode(kNoColor);
    const std::string label(40, 'L');  // R = 60 - 45 = 15 < 24
    const std::string value = "one two three four five six seven eight nine ten eleven twelve thirteen";
    const Lines lines = card_field_lines(60, label, value);
    // Bar and indent take 5 columns, so even a full line of 54 stops one column short of the
    // card's edge.
    const Lines wrapped = wrap_to_width(value, 54);
    // The extra line is the label, which stands alone above the value.
    ASSERT_EQ(lines.size(), wrapped.size() + 1);
    EXPECT_EQ(lines[0], kBar + "  " + label);
    for (size_t i = 0; i < wrapped.size(); ++i) EXPECT_EQ(lines[i + 1], kBar + "    " + wrapped[i]);

    // A card narrower than 10 still wraps at 4.
    const Lines tiny = card_field_lines(8, "Label", "abcdefgh");
    // The value has no spaces, so it is split inside the word after 4 columns. These lines are 9
    // columns wide and overrun the card of 8.
    EXPECT_EQ(tiny, (Lines{kBar + "  Label", kBar + "    abcd", kBar + "    efgh"}));
}

TEST(CardFields, TruncatedFieldIsOneLinePaddedToTheWidth) {
    ScopedColorMode mode(kNoColor);
    // Bar, indent, label, gap and value come to 14 columns, so 26 spaces fill the line to 40.
    EXPECT_EQ(card_field_truncated_line(40, "Path", "short"), kBar + "  Path  short" + std::string(26, ' '));

    // The label part takes 9 of the 30 columns. The 21 left hold 18 columns of path and the three
    // dots.
    const std::string line = card_field_truncated_line(30, "Path", "/a/very/long/path/that/does/not/fit/here");
    // Exactly 21 columns of value, and no reset: colour is off.
    EXPECT_EQ(line, kBar + "  Path  /a/very/long/path/...");
    EXPECT_EQ(display_width(line), 30u);

    // A label wider than the card leaves one column for the value.
    EXPECT_EQ(card_field_truncated_line(10, "a-very-long-label", "v"), kBar + "  a-very-long-label  v");
}

TEST(CardParagraph, WrapsUnderTheBar) {
    ScopedColorMode mode(kNoColor);
    // Empty text still gives one line, not an empty list.
    EXPECT_EQ(card_paragraph_lines(20, ""), (Lines{kBar + "  "}));
    // Bar and indent add 3 columns, so "three four" makes 13 and fits, while "one two three" would
    // need 16.
    EXPECT_EQ(card_paragraph_lines(14, "one two three four"), (Lines{kBar + "  one two", kBar + "  three four"}));
    EXPECT_EQ(card_paragraph_lines(3, "abcdef"), (Lines{kBar + "  abcd", kBar + "  ef"}));  // raised to 4
}

TEST(CardPrinters, WriteTheirLinesToStandardOutput) {
    // Stays alive to the end of the test, so the captured output and the expected lines are built
    // under the same colour mode.
    ScopedColorMode mode(kTrueColor);
    const std::string out = capture_stdout([] {
        print_card_title(40, "Status");
        print_card_heading(40, "Details");
        print_card_field(40, "Label", "value");
        print_card_field_truncated(40, "Label", "value");
        print_card_paragraph(40, "text");
        print_card_divider(40);
        print_card_rule(40);
    });
    std::string expected;
    // Must keep the order of the print calls above. Taking element 0 is enough because each value
    // is short enough for a single line; a longer one would need all its lines added.
    for (const std::string& l : std::vector<std::string>{
             card_title_line(40, "Status"), card_heading_line(40, "Details"), card_field_lines(40, "Label", "value")[0],
             card_field_truncated_line(40, "Label", "value"), card_paragraph_lines(40, "text")[0],
             card_divider_line(40), card_rule_line(40)}) {
        // Each printer ends its line with one newline, which the line builders leave out.
        expected += l + "\n";
    }
    EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace brenwick::tui
