// The colour decision, styled pieces and tagged console lines.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "test_support.hpp"
#include "tui/console_lines.hpp"
#include "tui/style.hpp"

namespace brenwick::tui {
namespace {

using namespace testing;
using Opt = std::optional<std::string>;

// CLICOLOR_FORCE is asked first; NO_COLOR or a CLICOLOR of "0" can then turn colour off, and the
// terminal flag settles the rest. In the fourth row the "0" in CLICOLOR_FORCE decides nothing, so
// the empty NO_COLOR disables colour although tty is true. CLICOLOR "1" only permits colour:
// without a terminal the result is still off.
TEST(ColorMode, DecidedFromTheEnvironmentInOrder) {
    struct Case {
        // An empty optional means the variable is unset, which must stay distinct from an empty
        // string: the second row forces colour on with "".
        Opt force, no_color, clicolor;
        bool tty;
        bool enabled;
    };
    const Case cases[] = {
        {"1", "1", "0", false, true},              // CLICOLOR_FORCE beats everything
        {"", std::nullopt, std::nullopt, false, true},  // set, even empty, and not "0"
        {"0", std::nullopt, std::nullopt, true, true},  // "0" falls through to the terminal
        {"0", "", std::nullopt, true, false},
        {std::nullopt, "", std::nullopt, true, false},  // NO_COLOR with any value
        {std::nullopt, "1", std::nullopt, true, false},
        {std::nullopt, std::nullopt, "0", true, false},
        {std::nullopt, std::nullopt, "1", false, false},
        {std::nullopt, std::nullopt, "1", true, true},
        {std::nullopt, std::nullopt, std::nullopt, true, true},
        {std::nullopt, std::nullopt, std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        // All three are pinned on each pass, unset ones included, so values from the shell that
        // runs the tests cannot change a row's result.
        ScopedEnv force("CLICOLOR_FORCE", c.force);
        ScopedEnv no_color("NO_COLOR", c.no_color);
        ScopedEnv clicolor("CLICOLOR", c.clicolor);
        EXPECT_EQ(color_mode_from_env(c.tty).enabled, c.enabled)
            << c.force.value_or("-") << "|" << c.no_color.value_or("-") << "|" << c.clicolor.value_or("-") << "|"
            << c.tty;
    }
}

TEST(ColorMode, TrueColourOnlyForTheTwoColortermValues) {
    // Forces colour on, since the calls below pass false for the terminal and truecolor is to be
    // judged with colour enabled.
    ScopedEnv force("CLICOLOR_FORCE", "1");
    const std::pair<Opt, bool> cases[] = {
        {"truecolor", true}, {"24bit", true}, {"TRUECOLOR", false}, {"256", false}, {std::nullopt, false}};
    for (const auto& [value, truecolor] : cases) {
        ScopedEnv colorterm("COLORTERM", value);
        EXPECT_EQ(color_mode_from_env(false).truecolor, truecolor) << value.value_or("<unset>");
    }
}

// Attribute codes come before the colour in a single sequence, so bold alert red gives 1 and then
// 38;2;248;113;113. An empty style or a disabled mode must return the bare text, without even a
// reset.
TEST(Paint, WritesOnePieceWithAttributesThenColour) {
    struct Case {
        Style style;
        ColorMode mode;
        const char* expected;
    };
    const Case cases[] = {
        {bold(palette::kAlertRed), kTrueColor, "\x1b[1;38;2;248;113;113mx\x1b[0m"},
        {fg(palette::kFrameGrey), kTrueColor, "\x1b[38;2;82;82;91mx\x1b[0m"},
        {Style{palette::kDimText, true, true}, kTrueColor, "\x1b[1;2;38;2;113;113;122mx\x1b[0m"},
        {bold(palette::kBrightWhite), kTrueColor, "\x1b[1;97mx\x1b[0m"},  // basic colours stay basic
        {bold(palette::kAlertRed), kBasicColor, "\x1b[1;91mx\x1b[0m"},
        {dimmed(), kTrueColor, "\x1b[2mx\x1b[0m"},
        {Style{}, kTrueColor, "x"},
        {bold(palette::kAlertRed), kNoColor, "x"},
    };
    for (const Case& c : cases) EXPECT_EQ(paint("x", c.style, c.mode), c.expected);
}

TEST(Paint, UsesThePinnedProcessMode) {
    {
        // This pin must end before the next block sets its own: the destructor clears the mode
        // instead of putting an earlier one back, so pins do not nest.
        ScopedColorMode mode(kTrueColor);
        EXPECT_EQ(paint("a", fg(palette::kSoftText)), "\x1b[38;2;212;212;216ma\x1b[0m");
    }
    {
        ScopedColorMode mode(kNoColor);
        EXPECT_EQ(paint("a", fg(palette::kSoftText)), "a");
    }
}

// Greys may lean slightly to blue, as the frame's 82,82,91 does, yet must map to 90 or another
// grey code, not to a blue one. Brightness picks the normal or bright code of a hue: 205,0,0 gives
// 31 and 255,0,0 gives 91.
TEST(NearestBasicColor, KeepsGreysGreyAndHuesRecognisable) {
    struct Case {
        Rgb rgb;
        int code;
    };
    const Case cases[] = {
        {palette::kBrightText, 97}, {palette::kSoftText, 37},  {palette::kMutedText, 90},
        {palette::kDimText, 90},    {palette::kFrameGrey, 90}, {palette::kAlertRed, 91},
        {palette::kAdditionGreen, 92}, {{0, 0, 0}, 30},        {{205, 0, 0}, 31},
        {{255, 0, 0}, 91},          {{0, 0, 128}, 34},         {{255, 255, 0}, 93},
        {{0, 205, 205}, 36},        {{200, 0, 200}, 35},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nearest_basic_color(c.rgb).code, c.code) << int(c.rgb.r) << "," << int(c.rgb.g) << "," << int(c.rgb.b);
    }
}

TEST(ConsoleLines, TagsCarryTheirColourAndStream) {
    ScopedColorMode mode(kTrueColor);
    EXPECT_EQ(console_line(Tag::Error, "boom"), "  \x1b[1;38;2;248;113;113m[ERROR]\x1b[0m boom");
    EXPECT_EQ(console_line(Tag::Tip, "try /help"), "  \x1b[38;2;161;161;170m[TIP]\x1b[0m try /help");
    EXPECT_EQ(console_line(Tag::Check, "done"), "  \x1b[1;97m\xE2\x9C\x94\x1b[0m done");
    EXPECT_EQ(console_line(Tag::DryRun, "x"), "  \x1b[38;2;161;161;170m[DRY-RUN]\x1b[0m x");
    EXPECT_EQ(detail_line("more"), "    \x1b[2m\xE2\x86\xB3\x1b[0m more");
    EXPECT_EQ(tag_stream(Tag::Fail), Stream::Stderr);
    EXPECT_EQ(tag_stream(Tag::Security), Stream::Stdout);
}

TEST(ConsoleLines, ErrorsGoToStandardErrorAndOthersToStandardOutput) {
    ScopedColorMode mode(kNoColor);
    std::string err_in_stdout;
    // The captures nest without clashing because the outer one redirects descriptor 2 and the
    // inner one descriptor 1. A line sent to the wrong stream therefore fails both comparisons.
    const std::string err = capture_stderr([&] {
        err_in_stdout = capture_stdout([] {
            print_error("bad thing");
            print_fail("check failed");
            print_ready("all set");
            print_detail_line("because");
        });
    });
    EXPECT_EQ(err, "  [ERROR] bad thing\n  [FAIL] check failed\n");
    EXPECT_EQ(err_in_stdout, "  [READY] all set\n    \xE2\x86\xB3 because\n");
}

}  // namespace
}  // namespace brenwick::tui
