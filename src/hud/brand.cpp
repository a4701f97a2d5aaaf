/*
 * Turns fixed tables of braille rows into painted terminal text and works out how wide a banner
 * may be. The colour switches are read in banner_colours and handed down, so the painting
 * functions do not look at the environment themselves. logo_text picks a mark by width, centres it
 * and sends each row through paint_mark_row, which colours it cell by cell through banner_paint.
 * print_logo joins these steps and writes the result to standard output.
 */
#include "hud/brand.hpp"

#include "platform/terminal.hpp"
#include "tui/output_lock.hpp"
#include "util/env.hpp"
#include "util/terminal_text.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::hud {
namespace {

// Each mask needs as many bytes as its row has cells, and the rows of one mark must be equally
// wide: painting stops at the shorter of the two strings, and centring measures the first row
// alone.
constexpr MarkRow kLarge[] = {
    {"⠀⠀⠀⢸⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⡇⠀⠀⠀", "........................................"},
    {"⠀⠀⠀⠀⠙⢿⣿⣷⣄⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⣠⣾⣿⡿⠋⠀⠀⠀⠀", "........................................"},
    {"⠀⠀⠀⠀⠀⠀⠙⠿⣿⣷⣤⡀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⢀⣤⣾⣿⠿⠋⠀⠀⠀⠀⠀⠀", "........................................"},
    {"⠀⠀⠀⠀⠀⠀⠀⠀⠈⠻⣿⣿⣦⡀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⢀⣴⣿⣿⠟⠁⠀⠀⠀⠀⠀⠀⠀⠀", "........................................"},
    {"⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠈⠻⣿⣿⣦⣲⣶⣶⣶⣶⣶⣶⣶⣶⣖⣴⣿⣿⠟⠁⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀", "..................gggg.................."},
    {"⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠙⢿⣿⣿⣿⠿⣿⣿⠿⣿⣿⣿⡿⠋⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀", "..................gggg.................."},
    {"⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⣹⣿⣿⡷⣿⣿⢾⣿⣿⣏⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀", "..................gggg.................."},
    {"⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⣠⣾⣿⡿⠋⠀⣿⣿⠀⠙⢿⣿⣷⣄⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀", "..................gggg.................."},
    {"⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⢀⣴⣿⣿⠟⠉⠀⠀⠀⣿⣿⠀⠀⠀⠉⠻⣿⣿⣦⡀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀", "..................gggg.................."},
    {"⠀⠀⠀⠀⠀⠀⠀⠀⢀⣴⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣦⡀⠀⠀⠀⠀⠀⠀⠀⠀", "..................gggg.................."},
    {"⠀⠀⠀⠀⠀⠀⣠⣶⣿⡿⢻⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⡟⢿⣿⣶⣄⠀⠀⠀⠀⠀⠀", "........................................"},
    {"⠀⠀⠀⠀⣠⣾⣿⡿⢋⣴⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣦⡙⢿⣿⣷⣄⠀⠀⠀⠀", "........................................"},
    {"⠀⠀⠀⢸⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⡇⠀⠀⠀", "........................................"},
};

constexpr MarkRow kSmall[] = {
    {"⠀⠀⢸⣿⣿⠿⠿⠿⠿⠿⠿⠿⠿⠿⠿⠿⠿⠿⠿⠿⠿⣿⣿⡇⠀⠀", ".........................."},
    {"⠀⠀⠀⠉⠻⣷⣄⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⣠⣾⠟⠉⠀⠀⠀", ".........................."},
    {"⠀⠀⠀⠀⠀⠈⠻⣷⣄⠀⠀⠀⠀⠀⠀⠀⠀⣠⣾⠟⠁⠀⠀⠀⠀⠀", ".........................."},
    {"⠀⠀⠀⠀⠀⠀⠀⠈⠻⣷⣿⣿⣿⣿⣿⣿⣾⠟⠁⠀⠀⠀⠀⠀⠀⠀", "...........gggg..........."},
    {"⠀⠀⠀⠀⠀⠀⠀⠀⠀⢈⣿⣿⢾⡷⣿⣿⡁⠀⠀⠀⠀⠀⠀⠀⠀⠀", "...........gggg..........."},
    {"⠀⠀⠀⠀⠀⠀⠀⢀⣴⡿⠟⠁⢸⡇⠈⠻⢿⣦⡀⠀⠀⠀⠀⠀⠀⠀", "...........gggg..........."},
    {"⠀⠀⠀⠀⠀⢀⣴⡿⣿⣶⣶⣶⣾⣷⣶⣶⣶⣿⢿⣦⡀⠀⠀⠀⠀⠀", ".........................."},
    {"⠀⠀⠀⣀⣴⡿⣫⣾⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣷⣝⢿⣦⣀⠀⠀⠀", ".........................."},
    {"⠀⠀⢸⣿⣿⣾⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣿⣷⣿⣿⡇⠀⠀", ".........................."},
};

constexpr MarkRow kCompact[] = {
    {"⠀⠘⢿⣟⠛⠛⠛⠛⠛⠛⠛⠛⠛⠛⣻⡿⠃⠀", ".................."},
    {"⠀⠀⠀⠙⢷⣄⡀⠀⠀⠀⠀⢀⣠⡾⠋⠀⠀⠀", ".......gggg......."},
    {"⠀⠀⠀⠀⠀⠉⠻⣿⣿⣿⣿⠟⠉⠀⠀⠀⠀⠀", ".......gggg......."},
    {"⠀⠀⠀⠀⠀⣀⣴⠟⢹⡏⠻⣦⣀⠀⠀⠀⠀⠀", ".................."},
    {"⠀⠀⠀⣠⡾⣻⣷⣶⣾⣷⣶⣾⣟⢷⣄⠀⠀⠀", ".................."},
    {"⠀⢠⣾⣯⣾⣿⣿⣿⣿⣿⣿⣿⣿⣷⣽⣷⡄⠀", "........gg........"},
};

// Both members hold only the parameters of a colour sequence; banner_paint adds the leading escape
// and the closing "m".
struct Codes {
    std::string_view truecolor, fallback;
};

// The fallback set is coarser: BrightBold and Bright share "1;37", and Muted, Dim and FrameGrey
// all become "2", so those entries look alike without 24-bit colour.
Codes codes(BannerPaint entry) {
    switch (entry) {
        case BannerPaint::MarkAccent: return {"38;2;245;244;240;1", "38;5;255;1"};
        case BannerPaint::MarkBody: return {"38;2;161;161;170", "38;5;248"};
        case BannerPaint::BrightBold: return {"1;38;2;245;244;240", "1;37"};
        case BannerPaint::Bright: return {"38;2;245;244;240", "1;37"};
        case BannerPaint::Soft: return {"38;2;212;212;216", "37"};
        case BannerPaint::Muted: return {"38;2;161;161;170", "2"};
        case BannerPaint::Dim: return {"38;2;113;113;122", "2"};
        case BannerPaint::FrameGrey: return {"38;2;82;82;91", "2"};
    }
    // Reached only by a value outside the enumeration; "0" resets the attributes, so such text
    // prints plain.
    return {"0", "0"};
}

}  // namespace

BannerColours banner_colours() {
    BannerColours c;
    c.no_colour = !env::get("NO_COLOR").value_or("").empty();
    const auto term = env::get("COLORTERM");
    c.truecolor = term && (*term == "truecolor" || *term == "24bit");
    return c;
}

std::string banner_paint(std::string_view text, BannerPaint entry, BannerColours colours) {
    // Neutralising comes before the codes are added, so that it acts on the caller's text and not
    // on the escape bytes written below. It applies without colour as well.
    std::string safe = text::terminal_safe(text);
    if (colours.no_colour) return safe;
    const auto c = codes(entry);
    std::string out = "\x1b[";
    out.append(colours.truecolor ? c.truecolor : c.fallback);
    out += 'm';
    out += safe;
    out += "\x1b[0m";
    return out;
}

std::span<const MarkRow> large_mark() { return kLarge; }
std::span<const MarkRow> small_mark() { return kSmall; }
std::span<const MarkRow> compact_mark() { return kCompact; }

// The two indexes move at different speeds: r passes one whole UTF-8 character, three bytes for a
// braille cell, while m passes one mask byte. With colour on, each cell carries its own code and
// reset, so no colour runs on into the next cell.
std::string paint_mark_row(std::string_view row, std::string_view mask, bool no_colour, bool truecolor) {
    std::string out;
    size_t r = 0, m = 0;
    while (r < row.size() && m < mask.size()) {
        const size_t start = r;
        utf8::decode(row, r);
        const std::string_view cell = row.substr(start, r - start);
        const char kind = mask[m++];
        if (no_colour) {
            out.append(cell);
        } else {
            out += banner_paint(cell, kind == 'g' ? BannerPaint::MarkAccent : BannerPaint::MarkBody,
                                BannerColours{false, truecolor});
        }
    }
    return out;
}

size_t banner_width_from(std::optional<size_t> console_columns, std::optional<std::string_view> columns_env,
                         bool sixteen_bit) {
    size_t width = console_columns.value_or(80);
    if (columns_env && utf8::is_valid(*columns_env)) {
        // With sixteen_bit set, a COLUMNS of 70000 is ignored and a 120-column console stays at
        // 120; without it the width becomes 70000.
        if (const auto v = text::parse_u64(*columns_env); v && (!sixteen_bit || *v <= 65535)) width = *v;
    }
    return width;
}

size_t banner_width(bool sixteen_bit) {
    const auto size = platform::window_size();
    // The string is kept in this local because banner_width_from receives only a view of it.
    const auto env = env::get("COLUMNS");
    return banner_width_from(size ? std::optional<size_t>(size->cols) : std::nullopt,
                             env ? std::optional<std::string_view>(*env) : std::nullopt, sixteen_bit);
}

std::string logo_text(size_t width, BannerColours colours) {
    const auto mark = width < 60 ? small_mark() : large_mark();
    const size_t cells = utf8::char_count(mark[0].cells);
    // The comparison guards an unsigned subtraction: at width 80 the large mark gets (80 - 40) / 2
    // = 20 spaces, while at width 20 the small mark's 26 cells get none.
    const std::string margin(width >= cells ? (width - cells) / 2 : 0, ' ');
    std::string out;
    for (const auto& row : mark) out += margin + paint_mark_row(row.cells, row.mask, colours.no_colour, colours.truecolor) + "\n";
    return out;
}

void print_logo() {
    const auto colours = banner_colours();
    tui::write_stdout(logo_text(banner_width(true), colours));
}

}  // namespace brenwick::hud
