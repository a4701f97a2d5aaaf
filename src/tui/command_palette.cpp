// The command palette popup: drawing, keys and closing.
#include "tui/command_palette.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>

#include "platform/terminal.hpp"
#include "tui/box_helper.hpp"
#include "tui/detail_console.hpp"
#include "tui/detail_rank.hpp"
#include "tui/output_lock.hpp"
#include "tui/style.hpp"
#include "util/terminal_text.hpp"
#include "util/utf8.hpp"

namespace brenwick::tui {
namespace {

using platform::InputEvent;
using platform::KeyCode;

// Rows visible at once, and also the step of PageUp and PageDown.
constexpr size_t kWindow = 7;
constexpr size_t kNameWidth = 14;

Style bright_bold() { return bold(palette::kBrightText); }
Style soft() { return fg(palette::kSoftText); }
Style muted() { return fg(palette::kMutedText); }
Style dim_text() { return fg(palette::kDimText); }

// Trims twice because blanks may follow the slash: " / Help " becomes "/ help", then " help", then
// "help". Only one slash goes, so "//x" leaves "/x".
std::string normalise(std::string_view query) {
    std::string q = utf8::to_lower(utf8::trim(query));
    std::string_view v = q;
    if (v.starts_with('/')) v.remove_prefix(1);
    return std::string(utf8::trim(v));
}

// Counts display columns, not bytes, so names with wide or multi-byte characters still line up.
// Text already at or over `width` comes back unchanged, which is why the row code measures the
// name again.
std::string pad(std::string s, size_t width) {
    const size_t w = display_width(s);
    if (w < width) s.append(width - w, ' ');
    return s;
}

// The leading characters that fit in `max` columns.
std::string take_columns(std::string_view text, size_t max) {
    std::string out;
    size_t used = 0;
    for (size_t pos = 0; pos < text.size();) {
        const size_t start = pos;
        // `decode` moves `pos` past the character, which is what advances the loop. A wide
        // character that would cross `max` is left out whole, so the result can be one column
        // short.
        const auto w = static_cast<size_t>(std::max(0, char_display_width(utf8::decode(text, pos))));
        if (used + w > max) break;
        used += w;
        out.append(text.substr(start, pos - start));
    }
    return out;
}

// Two limits apply. At width 80 a description over 54 columns is cut to 51 plus "...". A custom
// row with a 14-column name has only 52 columns left, so the second cut shortens it further.
std::string cut_description(std::string_view desc, size_t width, size_t room) {
    std::string d = text::terminal_safe(desc);
    if (display_width(d) > (width > 26 ? width - 26 : 0)) d = take_columns(d, width > 29 ? width - 29 : 0) + "...";
    // Never wider than what is left of the row.
    return fit_to_width(d, room);
}

}  // namespace

// Table entries come first with their names as given; custom names gain the "/" they are stored
// without. Duplicates are kept.
std::vector<PaletteItem> palette_items(const std::vector<PaletteEntry>& table, const std::vector<CustomCommand>& custom) {
    std::vector<PaletteItem> items;
    for (const auto& e : table) items.push_back({e.name, e.description, false});
    for (const auto& c : custom) items.push_back({"/" + c.name, c.description, true});
    return items;
}

std::vector<PaletteItem> rank_palette_items(const std::vector<PaletteItem>& items, std::string_view query) {
    std::vector<detail::RankItem> keyed;
    keyed.reserve(items.size());
    // `keyed` must keep the order of `items`, because the ranking returns positions that are used
    // to index `items`.
    for (const auto& i : items) keyed.push_back({i.name, i.description});
    std::vector<PaletteItem> out;
    for (size_t i : detail::rank_commands(normalise(query), keyed)) out.push_back(items[i]);
    return out;
}

// Builds one redraw as a string and writes nothing itself. The bytes assume the cursor is on the
// query row and leave it there again, behind the query text. `lines_drawn` is how many rows below
// may still hold older output.
PaletteFrame render_command_palette(const std::vector<PaletteItem>& ranked, std::string_view query, size_t selected,
                                    size_t lines_drawn, size_t width) {
    const size_t n = ranked.size();
    // Scrolls just enough to keep the selection on the last visible row: with `selected` 9 the
    // offset is 3 and items 3 to 9 show.
    const size_t offset = selected > kWindow - 1 ? selected - (kWindow - 1) : 0;
    std::vector<std::string> lines;
    for (size_t i = offset; i < n && i < offset + kWindow; ++i) {
        const auto& item = ranked[i];
        const bool sel = i == selected;
        const std::string name = pad(text::terminal_safe(item.name), kNameWidth);
        const std::string tag = item.custom ? " " + paint("[custom]", muted()) : "";
        // 4 columns of margin or marker, plus 9 for a blank and "[custom]". One more column is
        // held back below, since the cursor-up count relies on each line taking a single row.
        const size_t used = 4 + display_width(name) + (item.custom ? 9 : 0);
        const size_t room = width > used + 1 ? width - used - 1 : 0;
        const std::string desc = cut_description(item.description, width, room);
        if (sel) {
            lines.push_back("  " + paint(">", bright_bold()) + " " + paint(name, bright_bold()) +
                            paint(desc, bold(palette::kSoftText)) + tag);
        } else {
            lines.push_back("    " + paint(name, soft()) + paint(desc, muted()) + tag);
        }
    }
    if (n == 0) {
        lines.push_back("    " + paint("No matching commands found", dim_text()));
    } else if (offset + kWindow < n) {
        // Only one hint is shown, and the count below wins. With 10 items, offset 0 gives "3 more"
        // below; at offset 3 the end is reached and it reads "3 more above".
        lines.push_back("    " + paint(fmt::format("↓ {} more", n - offset - kWindow), dim_text()));
    } else if (offset > 0) {
        lines.push_back("    " + paint(fmt::format("↑ {} more above", offset), dim_text()));
    }
    lines.push_back("    " + paint(fit_to_width("↑/↓ Navigate · enter Select · tab Complete · esc Cancel",
                                                width > 5 ? width - 5 : 0),
                                   dim_text()));

    // The query line shows the tail of a query too long for the row.
    std::string shown = text::terminal_safe(query);
    // Reserves three columns for "> /" and one for the cursor. Whole characters are dropped from
    // the front until the rest fits.
    const size_t room = width > 4 ? width - 4 : 0;
    while (display_width(shown) > room && !shown.empty()) {
        size_t pos = 0;
        utf8::decode(shown, pos);
        shown.erase(0, pos);
    }
    PaletteFrame frame;
    frame.bytes = "\r\x1b[2K" + paint(">", bright_bold()) + " /" + paint(shown, bright_bold());
    for (const auto& l : lines) frame.bytes += "\r\n\x1b[2K" + l;
    // Blanks the rows a taller earlier frame left behind, then goes up by every row passed. With 2
    // lines now and 9 before, 7 rows are blanked and the cursor climbs 9.
    if (lines.size() < lines_drawn) {
        for (size_t i = lines.size(); i < lines_drawn; ++i) frame.bytes += "\r\n\x1b[2K";
        frame.bytes += fmt::format("\x1b[{}A\r", lines_drawn);
    } else {
        frame.bytes += fmt::format("\x1b[{}A\r", lines.size());
    }
    frame.bytes += fmt::format("\x1b[{}C", display_width(shown) + 3);
    frame.lines = lines.size();
    return frame;
}

std::optional<std::string> run_command_palette_loop(const std::vector<PaletteItem>& items,
                                                    std::string_view initial_query, const PromptConsole& con) {
    std::string query(initial_query);
    // The renderer draws its own "/", so a leading one must not stay in the query.
    if (query.starts_with('/')) query.erase(0, 1);
    size_t selected = 0, drawn = 0;
    // Erases the rows below and returns to the query row. It leaves the query row itself alone, so
    // each caller adds the bytes that clear it.
    const auto clear_lines = [&] {
        std::string out;
        for (size_t i = 0; i < drawn; ++i) out += "\r\n\x1b[2K";
        if (drawn > 0) out += fmt::format("\x1b[{}A", drawn);
        return out;
    };
    while (true) {
        // Measured again on each pass so a resized window is followed; the console's own size wins
        // when it is known and non-zero.
        size_t width = terminal_columns();
        if (const auto size = con.size(); size && size->first > 0) width = size->first;
        const auto ranked = rank_palette_items(items, query);
        const size_t n = ranked.size();
        const auto frame = render_command_palette(ranked, query, selected, drawn, width);
        if (!con.write(frame.bytes)) return std::nullopt;
        const InputEvent ev = con.next_event(std::nullopt);
        // Keeps the tallest frame so far, so that later frames and the final clearing still cover
        // all rows ever used.
        drawn = std::max(drawn, frame.lines);
        if (ev.kind == InputEvent::Kind::Failed || ev.kind == InputEvent::Kind::Closed) return std::nullopt;
        if (ev.kind != InputEvent::Kind::Key) continue;
        const auto& k = ev.key;
        const bool ctrl_char = k.code == KeyCode::Char && k.ctrl;
        // Folds ASCII capitals to small letters, so Ctrl+C matches whether it arrives as "C" or
        // "c".
        const char32_t letter = k.ch | 0x20;
        if (k.code == KeyCode::Esc || (ctrl_char && letter == U'c')) {
            con.write(clear_lines() + "\r\x1b[2K");
            return std::nullopt;
        }
        if ((k.code == KeyCode::Up) || (ctrl_char && letter == U'p')) {
            selected = selected > 0 ? selected - 1 : 0;
        } else if (k.code == KeyCode::Down || (ctrl_char && letter == U'n')) {
            // Written as `selected + 1 < n` because `n - 1` would wrap around when nothing
            // matches.
            if (selected + 1 < n) ++selected;
        } else if (ctrl_char && letter == U'u') {
            query.clear();
            selected = 0;
        } else if (k.code == KeyCode::Char) {
            utf8::append(query, k.ch);
            // A changed query reorders the list, so the old index would point at an unrelated
            // item.
            selected = 0;
        } else if (k.code == KeyCode::Backspace) {
            // Backspace on an empty query closes the palette, as if deleting the "/". The check
            // also keeps `size() - 1` below from wrapping.
            if (query.empty()) {
                con.write(clear_lines() + "\r\x1b[2K");
                return std::nullopt;
            }
            // Steps back to the start of the last character, so a multi-byte one is removed whole.
            query.erase(utf8::floor_boundary(query, query.size() - 1));
            selected = 0;
        } else if (k.code == KeyCode::PageUp) {
            selected = selected > kWindow ? selected - kWindow : 0;
        } else if (k.code == KeyCode::PageDown) {
            if (n > 0) selected = std::min(selected + kWindow, n - 1);
        } else if (k.code == KeyCode::Tab) {
            if (n > 0) {
                std::string_view name = ranked[std::min(selected, n - 1)].name;
                if (name.starts_with('/')) name.remove_prefix(1);
                // Tab only fills in the query; the palette stays open and Enter still has to
                // confirm.
                query = std::string(name);
                selected = 0;
            }
        } else if (k.code == KeyCode::Enter) {
            if (n == 0) {
                con.write(clear_lines() + "\r\x1b[2K");
                return std::nullopt;
            }
            const std::string chosen = ranked[std::min(selected, n - 1)].name;
            // Replaces the popup with the chosen name on the prompt row and moves below it, so
            // later output starts on a fresh line.
            con.write(clear_lines() + "\r\x1b[2K" + paint(">", bright_bold()) + " " +
                      paint(chosen, bright_bold()) + "\r\n");
            return chosen;
        }
    }
}

std::optional<std::string> run_command_palette(const std::vector<PaletteEntry>& table,
                                               const std::vector<CustomCommand>& custom,
                                               std::string_view initial_query) {
    if (!platform::stdin_is_tty()) return std::nullopt;
    if (!detail::enter_raw_mode()) return std::nullopt;
    // Cursor sequences go to a terminal only, never into a redirected file.
    const auto show_cursor = [] {
        if (detail::stdout_is_terminal()) write_stdout("\x1b[?25h");
        std::fflush(stdout);
    };
    show_cursor();
    // Restores the terminal on every way out, exceptions included. It is created only after raw
    // mode was entered, and after `show_cursor`, which it refers to and which must outlive it.
    struct Guard {
        decltype(show_cursor)& show;
        ~Guard() {
            detail::leave_raw_mode();
            show();
        }
    } guard{show_cursor};
    const PromptConsole console = terminal_console();
    return run_command_palette_loop(palette_items(table, custom), initial_query, console);
}

}  // namespace brenwick::tui
