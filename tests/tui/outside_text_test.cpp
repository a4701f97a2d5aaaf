// Outside text (titles, messages, values from servers, packs and models) must
// reach the terminal as visible text, never as live control sequences, while
// the program's own colours around it survive.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "tui/box_helper.hpp"
#include "tui/console_lines.hpp"
#include "tui/style.hpp"

namespace brenwick::tui {
namespace {

using namespace testing;

// Clears the screen, sets the window title, writes the clipboard and
// overwrites the line with a carriage return.
const std::string kHostile = "a\x1b[2J\x1b]0;t\x07\x1b]52;c;eA==\x1b\\\rb";

bool has_live_control(const std::string& s) {
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == 0x1b) {
            // Only complete colour sequences made by the program may remain.
            size_t j = i + 1;
            if (j >= s.size() || s[j] != '[') return true;
            for (++j; j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == ';'); ++j) {
            }
            if (j >= s.size() || s[j] != 'm') return true;
            i = j;
        } else if (c < 0x20 && c != '\n' && c != '\t') {
            return true;
        }
    }
    return false;
}

TEST(OutsideText, EveryCardAndConsoleLineNeutralisesIt) {
    for (ColorMode m : {kTrueColor, kNoColor}) {
        ScopedColorMode mode(m);
        std::vector<std::string> lines = {
            card_title_line(60, kHostile),
            card_heading_line(60, kHostile),
            card_field_truncated_line(60, kHostile, kHostile),
            console_line(Tag::Error, kHostile),
            console_line(kHostile, bold(palette::kAlertRed), kHostile),
            detail_line(kHostile),
            paint(kHostile, bold(palette::kAlertRed)),
        };
        for (auto& l : card_field_lines(60, kHostile, kHostile)) lines.push_back(l);
        for (auto& l : card_field_lines(30, kHostile, kHostile + kHostile + kHostile)) lines.push_back(l);
        for (auto& l : card_paragraph_lines(60, kHostile)) lines.push_back(l);
        std::string all;
        for (const auto& l : lines) {
            EXPECT_FALSE(has_live_control(l)) << l;
            all += l + "\n";
        }
        // The stand-ins show what was there, once per text given.
        const std::string stand_in = "\xE2\x90\x9B]0;t";
        size_t shown = 0;
        for (size_t at = all.find(stand_in); at != std::string::npos; at = all.find(stand_in, at + 1)) ++shown;
        EXPECT_GE(shown, lines.size() - 3) << all;
    }
}

TEST(OutsideText, TheCallersOwnColoursSurviveInCards) {
    ScopedColorMode mode(kTrueColor);
    const std::string value = paint("ok", bold(palette::kAlertRed)) + "\x1b[2J";
    const auto lines = card_field_lines(40, "Key", value);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\x1b[1;38;2;248;113;113mok\x1b[0m\xE2\x90\x9B[2J"), std::string::npos) << lines[0];
    // The stand-in takes a column like any character: the line still ends at the width.
    EXPECT_EQ(display_width(lines[0]), 40u);
    // A painted piece cannot carry another piece's colours.
    EXPECT_EQ(paint(paint("x", dimmed()), bold(palette::kAlertRed)),
              "\x1b[1;38;2;248;113;113m\xE2\x90\x9B[2mx\xE2\x90\x9B[0m\x1b[0m");
}

}  // namespace
}  // namespace brenwick::tui
