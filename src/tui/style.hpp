#pragma once
// The text-styling facility. Whether colour is written at all is decided once
// per process from the command line (--quiet), the environment and standard
// output; a coloured piece is
// one text with one foreground colour and optional bold (SGR 1) or dim
// (SGR 2), closed by the reset. Pieces are never nested.
//
// Thread-safety: every function may be called from any thread. The colour
// mode is process-wide state behind one mutex: decided once on first use
// (later changes to the environment are not seen) and pinned only by tests.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brenwick::tui {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    friend constexpr bool operator==(Rgb, Rgb) = default;
};

// One of the 16 basic colours, by its SGR foreground code (30-37, 90-97).
struct BasicColor {
    std::uint8_t code = 37;
    friend constexpr bool operator==(BasicColor, BasicColor) = default;
};

using Color = std::variant<Rgb, BasicColor>;

struct Style {
    std::optional<Color> fg;  // none: attributes only
    bool bold = false;
    bool dim = false;
};

constexpr Style fg(Color c) { return Style{c, false, false}; }
constexpr Style bold(Color c) { return Style{c, true, false}; }
constexpr Style dimmed() { return Style{std::nullopt, false, true}; }

// The palette of the terminal UI.
namespace palette {
inline constexpr Rgb kBrightText{245, 244, 240};
inline constexpr Rgb kSoftText{212, 212, 216};
inline constexpr Rgb kMutedText{161, 161, 170};
inline constexpr Rgb kDimText{113, 113, 122};
inline constexpr Rgb kFrameGrey{82, 82, 91};
inline constexpr Rgb kAlertRed{248, 113, 113};
inline constexpr Rgb kAdditionGreen{134, 239, 172};
inline constexpr Rgb kBoxBackground{20, 20, 24};
inline constexpr Rgb kHighlightBackground{32, 32, 38};
inline constexpr BasicColor kWhite{37};
inline constexpr BasicColor kBrightWhite{97};
}  // namespace palette

inline constexpr std::string_view kSgrReset = "\x1b[0m";

struct ColorMode {
    bool enabled = false;
    bool truecolor = false;  // 24-bit SGR; otherwise the nearest basic colour
    friend constexpr bool operator==(ColorMode, ColorMode) = default;
};

// The mode in force: decided on first use, then fixed for the process.
ColorMode color_mode();

// The deciding rule, read afresh from the environment: CLICOLOR_FORCE set and
// not "0" turns colour on; else NO_COLOR set (any value) turns it off; else
// CLICOLOR "0" turns it off; else colour follows `stdout_is_terminal`.
// COLORTERM "truecolor" or "24bit" selects 24-bit colour.
ColorMode color_mode_from_env(bool stdout_is_terminal);

// Colour off for the rest of the process, whatever the environment says
// (CLICOLOR_FORCE included): --quiet and --json ask for clean output, and the
// command line outranks the environment. Called once at start-up.
void turn_color_off();

// Pins the mode for tests; nullopt returns to the process's own decision.
void set_color_mode_for_tests(std::optional<ColorMode> mode);

// The basic colour closest to `c` in hue and lightness: greys stay greys and
// coloured tones keep their hue, so red still reads as red on a 16-colour
// terminal.
BasicColor nearest_basic_color(Rgb c);

// "ESC [" attrs ";" colour "m", or "" when the style sets nothing.
std::string sgr_start(const Style& style, ColorMode mode);

// The styled piece, or `text` alone when colour is off. `text` is neutralised
// for the terminal first (see util/terminal_text.hpp): control characters and
// escape sequences in it show as visible stand-ins, so outside text can be
// painted as it is, and a piece never carries another piece's colours.
std::string paint(std::string_view text, const Style& style);
std::string paint(std::string_view text, const Style& style, ColorMode mode);

}  // namespace brenwick::tui
