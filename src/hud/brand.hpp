#pragma once
// The brand mark (an hourglass in braille cells, each cell in one of two
// colours) and the colour and width rules the banners share: colour only when
// NO_COLOR is unset or empty, 24-bit codes only when COLORTERM is exactly
// "truecolor" or "24bit", and the banner width (console columns or 80, replaced
// by COLUMNS when that is an unsigned number).
//
// Thread-safety: stateless; the switches and the width are read on every call.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brenwick::hud {

struct BannerColours {
    bool no_colour = false;
    bool truecolor = false;
};
// Read from the environment now.
BannerColours banner_colours();

enum class BannerPaint { MarkAccent, MarkBody, BrightBold, Bright, Soft, Muted, Dim, FrameGrey };
// The text painted with the entry's 24-bit or fallback code, or alone
// without colour. Outside text is neutralised first.
std::string banner_paint(std::string_view text, BannerPaint entry, BannerColours colours);

struct MarkRow {
    std::string_view cells;  // braille characters
    std::string_view mask;   // "g" accent, "." body; one per cell
};
std::span<const MarkRow> large_mark();    // 13 rows of 40 cells
std::span<const MarkRow> small_mark();    // 9 rows of 26 cells
std::span<const MarkRow> compact_mark();  // 6 rows of 18 cells

// Each cell painted by itself (accent or body), or the cells alone.
std::string paint_mark_row(std::string_view row, std::string_view mask, bool no_colour, bool truecolor);

// The banner width; `sixteen_bit` reads COLUMNS as /logo does (above 65535 ignored).
size_t banner_width(bool sixteen_bit = false);
size_t banner_width_from(std::optional<size_t> console_columns, std::optional<std::string_view> columns_env,
                         bool sixteen_bit);

// The mark centred in the window: the small one below 60 columns.
std::string logo_text(size_t width, BannerColours colours);
void print_logo();

}  // namespace brenwick::hud
