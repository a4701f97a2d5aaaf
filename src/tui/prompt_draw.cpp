// Drawing the prompt box in place: top edge, up to six text rows, bottom edge
// and the lines below (palette, exit hint or footer), one burst per frame.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "tui/box_helper.hpp"
#include "tui/prompt_box.hpp"
#include "tui/style.hpp"
#include "util/env.hpp"
#include "util/utf8.hpp"

namespace brenwick::tui {
namespace {

// PromptLayout::row_widths holds seven entries, the top edge and six text rows. Raising this limit
// without growing that array would make render_prompt_box write past its end.
constexpr size_t kMaxVisibleRows = 6;
constexpr std::string_view kPlaceholder = "Ask Brenwick to fix, audit, or build...";
constexpr std::string_view kKeyHints = "/ commands · @ file · ! shell · Alt+Enter newline · Ctrl+C x2 exit";
constexpr std::string_view kDefaultLeft = "AUTO · Brenwick";
constexpr std::string_view kDefaultRight = "0 crystals · ctx 100%";

// Each coloured row sets this background first and ends with an erase to the end of the line,
// which fills the rest of the row with the colour. Coloured rows therefore need no padding blanks,
// while plain rows do.
constexpr std::string_view kBoxBg = "\x1b[48;2;20;20;24m";
constexpr std::string_view kBold = "\x1b[1;38;2;245;244;240m";
constexpr std::string_view kText = "\x1b[38;2;245;244;240m";
constexpr std::string_view kDim = "\x1b[38;2;113;113;122m";
constexpr std::string_view kMuted = "\x1b[38;2;161;161;170m";

// One character of the box as it is shown: control characters become
// visible stand-ins, a tab one blank.
struct Cell {
    std::string bytes;
    size_t width = 0;
};

// Control characters must never reach the terminal raw, where they could move the cursor or start
// an escape sequence. C0 codes map to the control pictures block by adding 0x2400, so ESC (0x1b)
// shows as U+241B. A tab takes one column wherever it stands, which keeps widths independent of
// position.
Cell shown_cell(char32_t cp) {
    if (cp == U'\t') return {" ", 1};
    if (cp < 0x20) return {utf8::encode(0x2400 + cp), 1};
    if (cp == 0x7f) return {utf8::encode(0x2421), 1};
    if (cp >= 0x80 && cp <= 0x9f) return {utf8::encode(utf8::kReplacement), 1};
    // The width is clamped at zero before the cast, since a negative value would become a huge
    // size_t.
    Cell c{utf8::encode(cp), static_cast<size_t>(std::max(0, char_display_width(cp)))};
    return c;
}

// Makes one cell per decoded character, zero-width ones included, so an index into the result is a
// character position and can be compared with the cursor's column.
std::vector<Cell> cells_of(std::string_view line) {
    std::vector<Cell> out;
    size_t pos = 0;
    while (pos < line.size()) out.push_back(shown_cell(utf8::decode(line, pos)));
    return out;
}

// Sums the half-open range [from, to). A `to` beyond the last cell is harmless, so callers may
// pass a cursor position unchecked.
size_t cells_width(const std::vector<Cell>& cells, size_t from, size_t to) {
    size_t w = 0;
    for (size_t i = from; i < to && i < cells.size(); ++i) w += cells[i].width;
    return w;
}

// Terminal rows taken by `width` columns, rounded up: 81 columns on an 80-column terminal give (81
// + 79) / 80 = 2. An empty line still takes one row. `term` must not be zero, so callers raise it
// to at least 1.
size_t rows_for(size_t width, size_t term) { return std::max<size_t>(1, (width + term - 1) / term); }

struct StatusSlot {
    std::mutex mutex;
    // Empty until the first set_prompt_status, which keeps "never set" apart from a pair of empty
    // texts.
    std::optional<std::pair<std::string, std::string>> value;
};
StatusSlot& status_slot() {
    static auto* slot = new StatusSlot;  // never destroyed: exit paths may still draw
    return *slot;
}

std::string shown_text(const std::vector<Cell>& cells, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to && i < cells.size(); ++i) out += cells[i].bytes;
    return out;
}

}  // namespace

bool prompt_plain_mode() { return !env::get("NO_COLOR").value_or("").empty(); }

// The views point into `text`, which must outlive them. The result is never empty: an empty text
// gives one empty line, and "a\r\n" gives "a" and "".
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        const size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

// With max = 10, a text of 12 narrow characters keeps 7 and gains "...". A wide character that
// would straddle the budget ends the cut, so the result can be a column short of `max` but never
// over it.
std::string fit_to_width(std::string_view text, size_t max) {
    if (display_width(text) <= max) return std::string(text);
    const size_t budget = max < 4 ? max : max - 3;
    std::string out;
    size_t used = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t start = pos;
        const char32_t cp = utf8::decode(text, pos);
        const auto w = static_cast<size_t>(std::max(0, char_display_width(cp)));
        if (used + w > budget) break;
        used += w;
        // Copies the source bytes of the character just decoded, not a re-encoded form.
        out.append(text.substr(start, pos - start));
    }
    if (max >= 4) out += "...";
    return out;
}

// Counts the terminal rows between the top of a drawing and its cursor, wrapped rows included.
// With nothing wrapped and the cursor in the third visible row, that is 1 for the top edge plus 2,
// so 3. The last term adds the wrapped rows inside the cursor's own line.
size_t rows_above_cursor(const PromptLayout& layout, size_t width) {
    const size_t w = std::max<size_t>(width, 1);
    size_t rows = rows_for(layout.row_widths[0], w);
    for (size_t i = 0; i < layout.cursor_row && i + 1 < layout.row_widths.size(); ++i)
        rows += rows_for(layout.row_widths[i + 1], w);
    return rows + layout.cursor_column / w;
}

std::vector<std::string> exit_hint_lines() {
    return {"  " + paint("(Press Ctrl+C again to exit)", dimmed())};
}

// Returns the edge and the columns it occupies, which the caller needs to count wrapped rows. The
// plain form pushes the label to the right: with row_width 79 and the 10-column label "[3 lines]
// ", it is "|", 68 blanks and the label.
std::pair<std::string, size_t> prompt_box_edge(size_t row_width, std::optional<std::string_view> label, bool plain) {
    if (plain) {
        const size_t label_w = label ? display_width(*label) : 0;
        std::string out = "|";
        if (label_w + 1 < row_width) out.append(row_width - 1 - label_w, ' ');
        if (label) out.append(*label);
        return {out, std::max(row_width, label_w + 1)};
    }
    if (label) {
        // The erase must come before the reset, while the background is still active. The columns
        // it fills are not counted in the returned width; only the bar, two blanks and the label
        // are.
        return {fmt::format("{}{}▎  {}{}\x1b[K\x1b[0m", kBoxBg, kDim, kMuted, *label), display_width(*label) + 3};
    }
    return {fmt::format("{}{}▎\x1b[K\x1b[0m", kBoxBg, kDim), 1};
}

// Both texts change under one lock, so prompt_status, which copies the pair under the same lock,
// cannot return the left text of one call with the right text of another.
void set_prompt_status(std::string left, std::string right) {
    auto& slot = status_slot();
    std::lock_guard lock(slot.mutex);
    slot.value = std::make_pair(std::move(left), std::move(right));
}

std::pair<std::string, std::string> prompt_status() {
    auto& slot = status_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.value) return *slot.value;
    return {std::string(kDefaultLeft), std::string(kDefaultRight)};
}

// Builds the whole frame as one string without touching the terminal. It relies on the cursor
// still being where the `previous` layout left it, so the layout returned here has to be passed in
// for the next redraw.
PromptFrame render_prompt_box(std::string_view text, size_t cursor, size_t width, bool first_draw,
                              const std::vector<std::string>& below, const PromptLayout& previous) {
    const bool plain = prompt_plain_mode();
    // Rows are laid out one column short of the terminal, 79 for a width of 80, but never under
    // 20. On a narrower terminal they wrap, and the row counts made with rows_for below allow for
    // that.
    const size_t row = std::max<size_t>(width > 0 ? width - 1 : 0, 20);
    const size_t term = std::max<size_t>(width, 1);
    const auto lines = split_lines(text);
    const size_t line_count = std::max<size_t>(lines.size(), 1);

    // The cursor's line and column (characters; carriage returns not counted).
    size_t cursor_line = 0, cursor_col = 0;
    {
        // The cursor counts characters over the whole text, line feeds included. A cursor past the
        // end stops at the end of the text.
        size_t pos = 0, n = 0;
        while (pos < text.size() && n < cursor) {
            const char32_t cp = utf8::decode(text, pos);
            ++n;
            if (cp == U'\n') {
                ++cursor_line;
                cursor_col = 0;
            } else if (cp != U'\r') {
                ++cursor_col;
            }
        }
    }

    PromptLayout layout;
    layout.width = width;
    layout.visible_rows = std::min(line_count, kMaxVisibleRows);
    if (line_count > kMaxVisibleRows) {
        size_t offset = std::min(previous.offset, line_count - kMaxVisibleRows);
        if (cursor_line < offset) offset = cursor_line;
        if (cursor_line >= offset + kMaxVisibleRows) offset = cursor_line - (kMaxVisibleRows - 1);
        layout.offset = offset;
    }
    layout.cursor_row = cursor_line >= layout.offset ? cursor_line - layout.offset : 0;

    // Opens a synchronized update and hides the cursor, so a terminal that supports it shows the
    // frame in one step. Both are undone at the very end, once the cursor is in place.
    std::string out = "\x1b[?2026h\x1b[?25l";
    if (!first_draw) {
        const size_t n = rows_above_cursor(previous, previous.width != 0 ? previous.width : width);
        out += n > 0 ? fmt::format("\x1b[{}A\r", n) : "\r";
    }

    const std::string label = line_count >= 2 ? fmt::format("[{} lines] ", line_count) : std::string();
    auto [top, top_w] = prompt_box_edge(row, line_count >= 2 ? std::optional<std::string_view>(label) : std::nullopt,
                                        plain);
    layout.row_widths[0] = top_w;
    out += "\r\x1b[2K" + top + "\r\n";

    // Text gets three columns less than the row has left after the five-column prefix.
    const size_t available = row > 8 ? row - 8 : 0;
    for (size_t r = 0; r < layout.visible_rows; ++r) {
        const size_t index = layout.offset + r;
        const std::string_view line = index < lines.size() ? lines[index] : std::string_view();
        const auto cells = cells_of(line);
        const size_t total = cells_width(cells, 0, cells.size());
        size_t from = 0;
        const bool is_cursor_row = r == layout.cursor_row;
        // Only the cursor's row scrolls sideways; other long lines are shown from their start.
        // With 71 columns available, 100 narrow characters and the cursor at 80, keep_cursor is 14
        // and end_fits is 29, so the row starts at character 14. With the cursor at 100 they are
        // 34 and 29, and the row starts at 29, leaving no needless blank space.
        if (total > available && is_cursor_row && cells_width(cells, 0, cursor_col) + 5 > available) {
            // Scroll right so the cursor keeps five columns to its right,
            // but never past the point where the line's end shows.
            size_t keep_cursor = 0;
            while (keep_cursor < cursor_col && cells_width(cells, keep_cursor, cursor_col) + 5 > available)
                ++keep_cursor;
            size_t end_fits = 0;
            while (end_fits < cells.size() && cells_width(cells, end_fits, cells.size()) > available) ++end_fits;
            from = std::min(keep_cursor, end_fits);
        }
        size_t to = from, used = 0;
        while (to < cells.size() && used + cells[to].width <= available) used += cells[to++].width;
        if (total <= available) {
            from = 0;
            to = cells.size();
        }
        std::string shown = shown_text(cells, from, to);
        const bool placeholder = text.empty() && row >= 34;
        if (placeholder) shown = std::string(kPlaceholder);
        // Scrolled text is already narrower than this, so in practice the cut is for the
        // placeholder. At the smallest row that shows it, 34, it gets 29 columns and reads "Ask
        // Brenwick to fix, audit...".
        shown = fit_to_width(shown, row > 5 ? row - 5 : 0);
        const size_t shown_w = display_width(shown);
        // Five columns is the prefix in both styles: the bar, two blanks, the mark and one blank.
        // The cursor column below adds the same five.
        layout.row_widths[r + 1] = shown_w + 5;
        if (is_cursor_row) layout.cursor_column = cells_width(cells, from, std::min(cursor_col, to)) + 5;
        // Depends on the line's index in the text and not on the visible row, so a window scrolled
        // down shows no "›".
        const std::string_view prefix = index == 0 ? "›" : "·";
        std::string row_text;
        if (plain) {
            row_text = fmt::format("|  {} {}", prefix, shown);
            const size_t w = shown_w + 5;
            if (w < row) row_text.append(row - w, ' ');
            // The padding blanks are printed columns and can wrap, so they count towards the row's
            // width.
            layout.row_widths[r + 1] = std::max(w, row);
        } else {
            const std::string_view bar = index == 0 ? kBold : kDim;
            const std::string_view pre = index == 0 ? kBold : kMuted;
            // The reset after the mark ends the bold but also drops the background, which is why
            // the background is set a second time before the text.
            row_text = fmt::format("{}{}▎ {} {} \x1b[0m{}{}{}\x1b[K\x1b[0m", kBoxBg, bar, pre, prefix, kBoxBg,
                                   placeholder ? kDim : kText, shown);
        }
        out += "\r\x1b[2K" + row_text + "\r\n";
    }
    auto [bottom, bottom_w] = prompt_box_edge(row, std::nullopt, plain);
    // No line break follows the bottom edge. Each line below starts with its own, so the drawing
    // ends on its last line without an extra empty row.
    out += "\r\x1b[2K" + bottom;

    // Declared outside the branch because shown_below may point to it until the loop below has
    // run.
    std::vector<std::string> footer;
    const std::vector<std::string>* shown_below = &below;
    if (below.empty()) {
        auto [left, right] = prompt_status();
        const size_t right_w = display_width(right);
        // The right text shows only if the left keeps a useful share. At the limit of right_w + 14
        // columns, the left still has 9 in colour, after the five-column separator, or 12 in plain
        // mode.
        const bool show_right = !right.empty() && row >= right_w + 14;
        size_t left_max = row;
        if (show_right) {
            const size_t reserve = right_w + (plain ? 2 : 5);
            left_max = row > reserve ? row - reserve : 0;
        }
        left = fit_to_width(left, left_max);
        const std::string hints = fit_to_width(kKeyHints, row);
        if (plain) {
            std::string first = left;
            if (show_right) {
                const size_t used_w = display_width(left) + right_w;
                // Fills the gap so that the right text ends exactly at the row's last column.
                first.append(row > used_w ? row - used_w : 1, ' ');
                first += right;
            }
            footer = {first, hints};
        } else if (show_right) {
            footer = {fmt::format("{}{}{}  ·  {}{}\x1b[0m", kMuted, left, kDim, kMuted, right),
                      fmt::format("{}{}\x1b[0m", kDim, hints)};
        } else {
            footer = {fmt::format("{}{}\x1b[0m", kMuted, left), fmt::format("{}{}\x1b[0m", kDim, hints)};
        }
        shown_below = &footer;
    }
    size_t below_rows = 0;
    // Each entry has to be a single line. Rows are counted from its width alone, so a line feed
    // inside one would put the cursor on the wrong row afterwards.
    for (const auto& line : *shown_below) {
        out += "\r\n\x1b[2K" + line;
        below_rows += rows_for(display_width(line), term);
    }
    // Erases what a taller earlier drawing left underneath, such as a palette that has since
    // closed.
    out += "\x1b[J";

    size_t after_rows = 0;
    for (size_t r = layout.cursor_row + 1; r < layout.visible_rows; ++r)
        after_rows += rows_for(layout.row_widths[r + 1], term);
    const size_t cursor_rows = rows_for(layout.row_widths[layout.cursor_row + 1], term);
    const size_t cursor_sub = layout.cursor_column / term;
    // The way from the last line below back to the cursor: the lines below, the bottom edge's
    // wrapped rows, the text rows after the cursor's, then the rest of the cursor's own line. With
    // two footer lines and the cursor in the first of three rows, nothing wrapped, that is 2 + 0 +
    // 2 + 1 = 5. The minimum of 1 covers a cursor just past a row that exactly fills the terminal.
    const size_t up = below_rows + (rows_for(bottom_w, term) - 1) + after_rows +
                      std::max<size_t>(1, cursor_rows > cursor_sub ? cursor_rows - cursor_sub : 0);
    out += up > 0 ? fmt::format("\x1b[{}A\r", up) : "\r";
    // Skipped at zero because terminals treat a count of 0 as 1 and would move one column too far.
    if (layout.cursor_column % term > 0) out += fmt::format("\x1b[{}C", layout.cursor_column % term);
    out += "\x1b[?25h\x1b[?2026l";
    return {std::move(out), layout};
}

// Draws a single line without a box, clearing and rewriting the current row only. Here the cursor
// is a character position in the whole text and indexes the cells directly.
std::string render_continuation_line(std::string_view text, size_t cursor, size_t width) {
    const size_t row = std::max<size_t>(width > 0 ? width - 1 : 0, 20);
    // Cannot wrap below zero, as `row` is at least 20.
    const size_t available = row - 8;
    const auto cells = cells_of(text);
    const size_t total = cells_width(cells, 0, cells.size());
    size_t from = 0;
    if (total > available && cells_width(cells, 0, cursor) + 5 > available) {
        size_t keep_cursor = 0;
        while (keep_cursor < cursor && cells_width(cells, keep_cursor, cursor) + 5 > available) ++keep_cursor;
        size_t end_fits = 0;
        while (end_fits < cells.size() && cells_width(cells, end_fits, cells.size()) > available) ++end_fits;
        from = std::min(keep_cursor, end_fits);
    }
    size_t to = from, used = 0;
    while (to < cells.size() && used + cells[to].width <= available) used += cells[to++].width;
    const std::string shown = shown_text(cells, from, to);
    std::string out = "\r\x1b[2K" + paint("···", fg(palette::kDimText)) + " " + paint(shown, fg(palette::kBrightText));
    // The four columns are the "···" mark and its blank, so the count is never zero.
    out += fmt::format("\r\x1b[{}C", cells_width(cells, from, std::min(cursor, to)) + 4);
    return out;
}

Result<PromptLayout> draw_prompt_box(const PromptConsole& console, std::string_view text, size_t cursor,
                                     size_t width, bool first_draw, const std::vector<std::string>& below,
                                     const PromptLayout& previous) {
    auto frame = render_prompt_box(text, cursor, width, first_draw, below, previous);
    // errno is read after the console's write has returned, so the reported reason is whatever
    // that write left there. On failure the caller gets no layout for this frame.
    if (!console.write(frame.bytes)) return fail(os_error("Failed to draw the prompt box", errno));
    return frame.layout;
}

Status draw_continuation_line(const PromptConsole& console, std::string_view text, size_t cursor, size_t width) {
    if (!console.write(render_continuation_line(text, cursor, width)))
        return fail(os_error("Failed to draw the prompt", errno));
    return {};
}

}  // namespace brenwick::tui
