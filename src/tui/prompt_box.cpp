// The prompt box editor: key map, history browsing, the double Ctrl+C exit,
// paste and resize handling, submit.
#include "tui/prompt_box.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/terminal.hpp"
#include "tui/box_helper.hpp"
#include "tui/detail_console.hpp"
#include "tui/output_lock.hpp"
#include "util/terminal_text.hpp"
#include "util/utf8.hpp"

namespace brenwick::tui {
namespace {

using Clock = std::chrono::steady_clock;
using platform::InputEvent;
using platform::KeyCode;
using platform::KeyPress;

// A second Ctrl+C leaves the prompt only when it comes less than this long after the first.
constexpr auto kExitWindow = std::chrono::milliseconds(2500);
// Total time on_resize waits for a burst of size changes to end, measured from the first one;
// further changes do not extend it. kResizePoll caps each single wait within it.
constexpr auto kResizeSettle = std::chrono::milliseconds(320);
constexpr auto kResizePoll = std::chrono::milliseconds(90);

// decode moves `pos` past each character, which is what ends the loop.
std::u32string to_u32(std::string_view s) {
    std::u32string out;
    size_t pos = 0;
    while (pos < s.size()) out.push_back(utf8::decode(s, pos));
    return out;
}

std::string to_utf8(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) utf8::append(out, c);
    return out;
}

bool is_space(char32_t c) { return utf8::is_whitespace(c); }

// Line starts and lengths of a text split at line feeds (a carriage return at
// a line's end is not counted in its length).
struct LineSpan {
    size_t start = 0;
    size_t length = 0;
};
// The result is never empty: an empty text gives one span of length 0, and a trailing line feed
// gives a last empty line. For "ab\r\ncd" the spans are {0, 2} and {4, 2}.
std::vector<LineSpan> line_spans(std::u32string_view text) {
    std::vector<LineSpan> out;
    size_t start = 0;
    // Runs one step past the last character so that the final line, which has no line feed, is
    // recorded too.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == U'\n') {
            size_t len = i - start;
            if (len > 0 && text[start + len - 1] == U'\r') --len;
            out.push_back({start, len});
            start = i + 1;
        }
    }
    return out;
}

}  // namespace

std::pair<size_t, size_t> cursor_line_and_column(std::u32string_view text, size_t cursor) {
    size_t line = 0, column = 0;
    for (size_t i = 0; i < cursor && i < text.size(); ++i) {
        if (text[i] == U'\n') {
            ++line;
            column = 0;
        } else if (text[i] != U'\r') {
            ++column;
        }
    }
    return {line, column};
}

size_t cursor_index_for(std::u32string_view text, size_t line, size_t column) {
    const auto spans = line_spans(text);
    const size_t l = std::min(line, spans.size() - 1);
    return spans[l].start + std::min(column, spans[l].length);
}

namespace {

// Skips spaces, then the word before them, and lands on that word's first character: from the end
// of "foo bar " it goes to 4.
size_t word_left(std::u32string_view text, size_t cursor) {
    size_t i = cursor;
    while (i > 0 && is_space(text[i - 1])) --i;
    while (i > 0 && !is_space(text[i - 1])) --i;
    return i;
}

// Skips the rest of the current word and the spaces after it, so it stops at the start of the next
// word: from 0 in "foo bar" it goes to 4.
size_t word_right(std::u32string_view text, size_t cursor) {
    size_t i = cursor;
    while (i < text.size() && !is_space(text[i])) ++i;
    while (i < text.size() && is_space(text[i])) ++i;
    return i;
}

}  // namespace

// Deletes from the cursor to the line's end and keeps the line feed; at the line's end it deletes
// the break instead, so "ab\ncd" with cursor 2 becomes "abcd". At the end of the text nothing
// changes. The cursor must not exceed the text's length.
std::pair<std::u32string, size_t> kill_to_line_end(std::u32string text, size_t cursor) {
    const auto [line, column] = cursor_line_and_column(text, cursor);
    (void)column;
    const auto span = line_spans(text)[line];
    size_t end = span.start + span.length;
    if (cursor >= end) {
        // At the line end: join with the next line.
        end = cursor;
        while (end < text.size() && text[end] == U'\r') ++end;
        if (end < text.size() && text[end] == U'\n') text.erase(cursor, end + 1 - cursor);
        return {std::move(text), cursor};
    }
    text.erase(cursor, end - cursor);
    return {std::move(text), cursor};
}

// Deletes back to the line's first character, never the line feed before it, so at a line's start
// nothing happens.
std::pair<std::u32string, size_t> kill_to_line_start(std::u32string text, size_t cursor) {
    const auto [line, column] = cursor_line_and_column(text, cursor);
    (void)column;
    const size_t start = line_spans(text)[line].start;
    text.erase(start, cursor - start);
    return {std::move(text), start};
}

namespace {

// `letter` must be lower-case ASCII: subtracting 32 gives its capital, so both cases match.
bool is_ctrl_char(const KeyPress& k, char32_t letter) {
    return k.code == KeyCode::Char && k.ctrl && (k.ch == letter || k.ch == letter - 32);
}

// The state of one prompt and its event loop. Handlers change the text and cursor, then redraw; a
// handler that returns a set outcome ends the loop, an empty one carries on. cursor_ is a code
// point index that stays within 0 and text_.size().
class Editor {
public:
    Editor(bool continuation, const std::vector<std::string>& history, const std::vector<PaletteEntry>& entries,
           const PromptConsole& console)
        : continuation_(continuation), history_(history), entries_(entries), con_(console) {}

    Result<PromptOutcome> run() {
        read_size();
        if (continuation_) {
            BW_TRY(redraw());
        } else {
            std::string reserve;
            // Line breaks scroll the screen to make room below, then the cursor climbs back: six
            // rows on a 24-row terminal, three on a 5-row one. The height check also keeps height_
            // - 2 from wrapping.
            if (height_ > 2) {
                const size_t n = std::min<size_t>(height_ - 2, 6);
                for (size_t i = 0; i < n; ++i) reserve += "\r\n";
                reserve += fmt::format("\x1b[{}A\r", n);
            }
            if (!reserve.empty()) BW_TRY(write(reserve));
            BW_TRY(redraw(true));
        }
        while (true) {
            InputEvent ev;
            // An event that on_resize read while waiting is handled before anything new is read,
            // so typed keys keep their order.
            if (lookahead_) {
                ev = std::move(*lookahead_);
                lookahead_.reset();
            } else {
                ev = con_.next_event(std::nullopt);
            }
            std::optional<PromptOutcome> done;
            switch (ev.kind) {
                case InputEvent::Kind::Key: {
                    BW_ASSIGN_OR_RETURN(done, on_key(ev.key));
                    break;
                }
                case InputEvent::Kind::Paste: BW_TRY(on_paste(ev.paste)); break;
                case InputEvent::Kind::Resize: BW_TRY(on_resize()); break;
                case InputEvent::Kind::TimedOut: break;
                case InputEvent::Kind::Closed:
                    // The terminal went away: nothing more can be typed.
                    return PromptOutcome{PromptOutcome::Kind::EndOfInput, {}};
                case InputEvent::Kind::Failed:
                    return fail(os_error("Failed to read a key", ev.error));
            }
            if (done) return std::move(*done);
        }
    }

private:
    Status write(std::string_view bytes) {
        if (!con_.write(bytes)) return fail(os_error("Failed to write the prompt", errno));
        return {};
    }

    // A size that is unknown or reported as 0 leaves the fallback in place, so neither dimension
    // ends up 0 through the console's answer.
    void read_size() {
        const auto size = con_.size();
        width_ = terminal_columns();
        height_ = 24;
        if (size) {
            if (size->first > 0) width_ = size->first;
            if (size->second > 0) height_ = size->second;
        }
    }

    std::string utf8_text() const { return to_utf8(text_); }

    PromptPalette palette() const { return build_prompt_palette(utf8_text(), entries_, selection_, width_); }

    // The box is drawn from the previous layout and the new one is stored, since submit,
    // on_ctrl_c, end_of_input and on_resize compute their cursor moves from it. Continuation lines
    // do not use layout_. With `hint` the exit hint takes the place of the palette rows.
    Status redraw(bool first = false, bool hint = false) {
        if (continuation_) return draw_continuation_line(con_, utf8_text(), cursor_, width_);
        const auto pal = palette();
        BW_ASSIGN_OR_RETURN(layout_, draw_prompt_box(con_, utf8_text(), cursor_, width_, first,
                                                     hint ? exit_hint_lines() : pal.lines, layout_));
        return {};
    }

    // A changed text can change the palette's matches, so the highlight returns to the first row
    // and no longer counts as the user's choice.
    void edited() {
        selection_ = 0;
        navigated_ = false;
    }

    void insert(std::u32string_view s) {
        text_.insert(cursor_, s);
        cursor_ += s.size();
        edited();
    }

    // Does not call edited(); callers decide what becomes of the selection.
    void set_text(std::u32string t) {
        text_ = std::move(t);
        cursor_ = text_.size();
    }

    Result<std::optional<PromptOutcome>> on_key(const KeyPress& k) {
        using Out = std::optional<PromptOutcome>;
        // Must come before the reset below, because on_ctrl_c needs to see whether an earlier
        // press is still pending.
        if (is_ctrl_char(k, U'c')) return on_ctrl_c();
        if (pending_exit_ && !continuation_) {
            pending_exit_.reset();
            // Any other key cancels the pending exit, and the redraw removes its hint. Ctrl+D
            // needs none: the text is empty while an exit is pending, so it ends the prompt at
            // once.
            if (!is_ctrl_char(k, U'd')) BW_TRY(redraw());
        }
        pending_exit_.reset();

        const bool newline_key = k.code == KeyCode::Enter || (k.code == KeyCode::Char && (k.ch == U'\n' || k.ch == U'\r'));
        if (newline_key) {
            if (k.shift || k.alt) {
                insert(U"\n");
                BW_TRY(redraw());
                return Out{};
            }
            return submit();
        }
        if (k.code == KeyCode::Char && k.ctrl) {
            // Setting bit 0x20 folds capitals onto small letters: 'A' (0x41) becomes 'a' (0x61).
            switch (k.ch | 0x20) {
                case U'l': {
                    // The screen is wiped and the cursor sent to the top left, so the box is drawn
                    // again as a first one.
                    BW_TRY(write("\x1b[2J\x1b[H"));
                    BW_TRY(redraw(!continuation_));
                    return Out{};
                }
                case U'd':
                    if (text_.empty()) return end_of_input();
                    insert(U"d");
                    BW_TRY(redraw());
                    return Out{};
                case U'a': return move_to(home());
                case U'e': return move_to(end());
                case U'k': {
                    auto [t, c] = kill_to_line_end(text_, cursor_);
                    return replace(std::move(t), c);
                }
                case U'u': {
                    auto [t, c] = kill_to_line_start(text_, cursor_);
                    return replace(std::move(t), c);
                }
                case U'w': {
                    const size_t to = word_left(text_, cursor_);
                    std::u32string t = text_;
                    t.erase(to, cursor_ - to);
                    return replace(std::move(t), to);
                }
                default: break;
            }
        }
        switch (k.code) {
            case KeyCode::Char: {
                const char32_t c = k.ch;
                insert(std::u32string_view(&c, 1));
                BW_TRY(redraw());
                return Out{};
            }
            case KeyCode::Backspace:
                if (cursor_ > 0) {
                    text_.erase(--cursor_, 1);
                    edited();
                    BW_TRY(redraw());
                }
                return Out{};
            case KeyCode::Delete:
                if (cursor_ < text_.size()) {
                    text_.erase(cursor_, 1);
                    edited();
                    BW_TRY(redraw());
                }
                return Out{};
            case KeyCode::Left:
                return move_to(k.ctrl || k.alt ? word_left(text_, cursor_) : (cursor_ > 0 ? cursor_ - 1 : 0));
            case KeyCode::Right:
                return move_to(k.ctrl || k.alt ? word_right(text_, cursor_) : std::min(cursor_ + 1, text_.size()));
            case KeyCode::Home: return move_to(home());
            case KeyCode::End: return move_to(end());
            case KeyCode::Up: BW_TRY(up()); return Out{};
            case KeyCode::Down: BW_TRY(down()); return Out{};
            case KeyCode::Tab:
                if (!continuation_) BW_TRY(tab());
                return Out{};
            case KeyCode::Esc:
                // Esc discards only a text that starts with a slash; other text stays.
                if (!continuation_ && !text_.empty() && text_[0] == U'/') {
                    text_.clear();
                    cursor_ = 0;
                    edited();
                    BW_TRY(redraw());
                }
                return Out{};
            default: return Out{};
        }
    }

    // Home and end work on lines split at line feeds, not on the rows a long line wraps into.
    size_t home() const {
        const auto [line, column] = cursor_line_and_column(text_, cursor_);
        (void)column;
        return line_spans(text_)[line].start;
    }
    size_t end() const {
        const auto [line, column] = cursor_line_and_column(text_, cursor_);
        (void)column;
        const auto span = line_spans(text_)[line];
        return span.start + span.length;
    }

    // Moving the cursor leaves the text alone, so unlike replace() it keeps the palette selection.
    Result<std::optional<PromptOutcome>> move_to(size_t c) {
        cursor_ = c;
        BW_TRY(redraw());
        return std::optional<PromptOutcome>{};
    }

    Result<std::optional<PromptOutcome>> replace(std::u32string t, size_t c) {
        text_ = std::move(t);
        cursor_ = c;
        edited();
        BW_TRY(redraw());
        return std::optional<PromptOutcome>{};
    }

    // `matches` is written only when the text is a slash word. A true result means at least one
    // match, which down() relies on for matches - 1.
    bool palette_open(size_t& matches) const {
        if (continuation_ || !is_slash_word(utf8_text())) return false;
        matches = palette().match_count;
        return matches > 0;
    }

    // The palette takes the key first, then the lines of the text, and only from the first line
    // does it reach the history.
    Status up() {
        size_t matches = 0;
        if (palette_open(matches)) {
            selection_ = selection_ > 0 ? selection_ - 1 : 0;
            navigated_ = true;
            return redraw();
        }
        const auto [line, column] = cursor_line_and_column(text_, cursor_);
        if (line > 0) {
            cursor_ = cursor_index_for(text_, line - 1, column);
            return redraw();
        }
        if (history_.empty()) return {};
        // The first step saves the unfinished text and starts at the newest entry. With three
        // entries the positions go 2, 1, 0, and a further press at 0 does nothing.
        if (!browsing_) {
            draft_ = text_;
            position_ = history_.size() - 1;
        } else if (position_ > 0) {
            --position_;
        } else {
            return {};
        }
        browsing_ = true;
        set_text(to_u32(history_[position_]));
        edited();
        return redraw();
    }

    // Mirror of up(): palette, then next line, then newer history. Outside browsing the last line
    // is where it stops.
    Status down() {
        size_t matches = 0;
        if (palette_open(matches)) {
            selection_ = std::min(selection_ + 1, matches - 1);
            navigated_ = true;
            return redraw();
        }
        const auto [line, column] = cursor_line_and_column(text_, cursor_);
        if (line + 1 < line_spans(text_).size()) {
            cursor_ = cursor_index_for(text_, line + 1, column);
            return redraw();
        }
        if (!browsing_) return {};
        // Stepping past the newest entry brings the saved draft back and ends browsing: with three
        // entries, position 2 becomes 3, which is no entry.
        ++position_;
        if (position_ < history_.size()) {
            set_text(to_u32(history_[position_]));
        } else {
            set_text(draft_);
            browsing_ = false;
        }
        edited();
        return redraw();
    }

    // On an empty text it types the slash that starts a command; otherwise it completes to the
    // highlighted name.
    Status tab() {
        if (text_.empty()) {
            text_ = U"/";
            cursor_ = 1;
            return redraw();
        }
        size_t matches = 0;
        if (palette_open(matches)) {
            const auto pal = palette();
            set_text(to_u32(pal.matches[pal.selection].name));
            // Marks the completed name as chosen, so submit() resolves it through the palette.
            navigated_ = true;
            selection_ = 0;
        }
        return redraw();
    }

    // Text is cleared first. With nothing to clear, a continuation is interrupted at once, while
    // the main box asks for a second press.
    Result<std::optional<PromptOutcome>> on_ctrl_c() {
        using Out = std::optional<PromptOutcome>;
        if (!text_.empty()) {
            text_.clear();
            cursor_ = 0;
            // The next Up starts again from the newest entry.
            browsing_ = false;
            edited();
            pending_exit_.reset();
            BW_TRY(redraw());
            return Out{};
        }
        if (continuation_) {
            BW_TRY(write("\r\n"));
            return Out{PromptOutcome{PromptOutcome::Kind::Interrupted, {}}};
        }
        // A second press within the window leaves; so does one whose distance
        // from the first the clock cannot tell.
        const auto now = con_.now();
        // Presses 2499 ms apart leave; at 2500 ms the later one counts as a new first press and
        // shows the hint again.
        const bool second = pending_exit_ && (now < *pending_exit_ || now - *pending_exit_ < kExitWindow);
        if (!second) {
            BW_TRY(redraw(false, true));
            pending_exit_ = now;
            return Out{};
        }
        const size_t n = rows_above_cursor(layout_, width_);
        // Climbs to the box's top row and erases everything below. Zero rows need their own form
        // because terminals read a count of 0 as 1.
        BW_TRY(write(n > 0 ? fmt::format("\x1b[{}A\r\x1b[J", n) : std::string("\r\x1b[J")));
        return Out{PromptOutcome{PromptOutcome::Kind::Interrupted, {}}};
    }

    // A continuation line is handed over as typed, even when empty. In the main box a blank text
    // keeps the editor open.
    Result<std::optional<PromptOutcome>> submit() {
        using Out = std::optional<PromptOutcome>;
        std::string text = utf8_text();
        if (continuation_) {
            BW_TRY(write("\r\n"));
            return Out{PromptOutcome{PromptOutcome::Kind::Submitted, std::move(text)}};
        }
        if (utf8::trim(text).empty()) return Out{};
        // A bare "/" goes to the session loop as it is (it opens the command
        // popup there) unless the user picked a row with the arrows.
        const bool bare_slash = text == "/" && !navigated_;
        // A partial word is replaced by the highlighted match: "/he" can become "/help". A
        // complete command typed by hand stays itself unless the user picked a row; with no match
        // the text goes out as typed.
        if (!bare_slash && is_slash_word(text) && (navigated_ || !is_exact_command(entries_, utf8::trim(text)))) {
            const auto pal = build_prompt_palette(text, entries_, selection_, width_);
            if (pal.match_count > 0) text = pal.matches[pal.selection].name;
        }
        const size_t n = rows_above_cursor(layout_, width_);
        // Mode 2026 holds back the display until it is switched off at the end of this string, so
        // the box turns into its echo in one frame.
        std::string out = "\x1b[?2026h";
        out += n > 0 ? fmt::format("\x1b[{}A\r", n) : "\r";
        const auto lines = split_lines(text);
        // Only the echo is made terminal-safe and shortened; the returned text is untouched. Three
        // lines are echoed as the first one and "(+2 lines)".
        std::string echo = text::terminal_safe(lines[0]);
        if (lines.size() > 1) echo = fmt::format("{} (+{} lines)", echo, lines.size() - 1);
        if (prompt_plain_mode()) {
            out += fmt::format("\x1b[2K  > {}\r\n\x1b[J\x1b[?2026l", echo);
        } else {
            out += fmt::format(
                "\x1b[2K  \x1b[1;38;2;245;244;240m›\x1b[0m \x1b[38;2;212;212;216m{}\x1b[0m\r\n\x1b[J\x1b[?2026l", echo);
        }
        BW_TRY(write(out));
        return Out{PromptOutcome{PromptOutcome::Kind::Submitted, std::move(text)}};
    }

    Result<std::optional<PromptOutcome>> end_of_input() {
        using Out = std::optional<PromptOutcome>;
        if (continuation_) {
            BW_TRY(write("\r\n"));
        } else {
            // Moves below the box and leaves it on screen, where on_ctrl_c erases it. With 5
            // visible rows and the cursor in row 1 that is 4 rows down; the comparison prevents an
            // unsigned wrap.
            const size_t d = layout_.visible_rows > layout_.cursor_row ? layout_.visible_rows - layout_.cursor_row : 0;
            BW_TRY(write(d > 0 ? fmt::format("\x1b[{}B\r\n\x1b[J", d) : std::string("\r\n\x1b[J")));
        }
        return Out{PromptOutcome{PromptOutcome::Kind::EndOfInput, {}}};
    }

    // Line breaks become single line feeds first: "a\r\nb\rc" turns into "a\nb\nc". The order
    // matters, since sanitize_pasted_text drops carriage returns and would join lines split by
    // them. Pasted line feeds are inserted and never submit.
    Status on_paste(std::string_view raw) {
        std::string normal;
        normal.reserve(raw.size());
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\r') {
                normal += '\n';
                if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
            } else {
                normal += raw[i];
            }
        }
        const std::string clean = sanitize_pasted_text(utf8::lossy(normal));
        if (clean.empty()) return {};
        insert(to_u32(clean));
        pending_exit_.reset();
        return redraw();
    }

    // Waits for the size to settle, then erases and redraws once instead of for each step of a
    // window drag.
    Status on_resize() {
        const auto deadline = con_.now() + kResizeSettle;
        while (true) {
            const auto now = con_.now();
            if (now >= deadline) break;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            InputEvent ev = con_.next_event(std::min(left, std::chrono::milliseconds(kResizePoll)));
            if (ev.kind == InputEvent::Kind::Resize) continue;
            if (ev.kind == InputEvent::Kind::TimedOut) continue;
            // The first other event ends the wait and is kept for run(). The slot is free here, as
            // run() empties it before handling an event.
            lookahead_ = std::move(ev);
            break;
        }
        const size_t old_width = width_, old_height = height_;
        const auto size = con_.size();
        size_t w = old_width, h = old_height;
        if (size) {
            if (size->first > 0) w = size->first;
            if (size->second > 0) h = size->second;
        }
        w = std::max<size_t>(w, 1);
        h = std::max<size_t>(h, 1);
        if (w == old_width && h == old_height) return {};
        if (continuation_) {
            width_ = w;
            height_ = h;
            BW_TRY(write("\r\x1b[2K"));
            return redraw();
        }
        // Rows may have been rewrapped at the new width or not, so the larger of both counts is
        // used to reach the top of the old box.
        const size_t n = std::max(rows_above_cursor(layout_, w), rows_above_cursor(layout_, old_width));
        std::string out = "\x1b[?2026h";
        out += n > 0 ? fmt::format("\x1b[{}A\r\x1b[J", n) : "\r\x1b[J";
        width_ = w;
        height_ = h;
        const auto pal = palette();
        if (h > 2) {
            const size_t t = layout_.visible_rows;
            const size_t p = pal.lines.size();
            // Rows wanted for box, palette and margin, at least 6. With 3 visible rows and no
            // palette lines that is 3 + 2 + 0 + 2 = 7; a 6-row terminal caps it at 4.
            const size_t want = std::max<size_t>(t + std::max<size_t>(p, 2) + (t == 0 ? 1 : 0) + 2, 6);
            const size_t r = std::min(h - 2, want);
            for (size_t i = 0; i < r; ++i) out += "\r\n";
            out += fmt::format("\x1b[{}A\r", r);
        }
        BW_TRY(write(out));
        return redraw(true);
    }

    bool continuation_;
    // The history, entries and console are borrowed and must outlive the editor.
    const std::vector<std::string>& history_;
    const std::vector<PaletteEntry>& entries_;
    const PromptConsole& con_;

    std::u32string text_;
    size_t cursor_ = 0;
    size_t selection_ = 0;
    // True once a palette row was picked with the arrows or Tab; edited() clears it.
    bool navigated_ = false;
    bool browsing_ = false;
    // Index into history_, meaningful only while browsing_ is true; draft_ holds the text to
    // return to.
    size_t position_ = 0;
    std::u32string draft_;
    // Time of the first Ctrl+C on an empty box, unset when no exit is pending.
    std::optional<Clock::time_point> pending_exit_;
    size_t width_ = 80;
    size_t height_ = 24;
    PromptLayout layout_;
    std::optional<InputEvent> lookahead_;
};

// Reads one line without any editing. A last line that lacks its line feed is still submitted, and
// a blank line is submitted as empty text.
Result<PromptOutcome> read_plain_line() {
    char* line = nullptr;
    size_t cap = 0;
    errno = 0;
    const ssize_t n = ::getline(&line, &cap, stdin);
    // Saved at once, because the calls that follow may change errno.
    const int err = errno;
    std::string text = n > 0 ? std::string(line, static_cast<size_t>(n)) : std::string();
    std::free(line);
    if (n < 0) {
        // getline returns a negative count for both end of file and failure; only a stream error
        // with a reason is reported as one. Clearing the flag lets a later read try again.
        if (std::ferror(stdin) && err != 0) {
            std::clearerr(stdin);
            return fail(os_error("Failed to read standard input", err));
        }
        return PromptOutcome{PromptOutcome::Kind::EndOfInput, {}};
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return PromptOutcome{PromptOutcome::Kind::Submitted, utf8::lossy(text)};
}

}  // namespace

// Keeps tabs and line feeds and drops every other control character, including 0x7f to 0x9f. Only
// the control character itself goes: "\x1b[31mred" becomes "[31mred".
std::string sanitize_pasted_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t start = pos;
        const char32_t c = utf8::decode(text, pos);
        if (c == U'\t' || c == U'\n') {
            out += static_cast<char>(c);
        } else if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
            continue;
        } else {
            out.append(text.substr(start, pos - start));
        }
    }
    return out;
}

Result<PromptOutcome> run_prompt_editor(bool continuation, const std::vector<std::string>& history,
                                        const std::vector<PaletteEntry>& entries, const PromptConsole& console) {
    Editor editor(continuation, history, entries, console);
    return editor.run();
}

// Switches bracketed paste off and shows the cursor, but only on a terminal, so redirected output
// gets no escape codes. Raw mode is left in either case.
void leave_raw_input_mode() {
    if (detail::stdout_is_terminal()) {
        write_stdout("\x1b[?2004l\x1b[?25h");
        std::fflush(stdout);
    }
    detail::leave_raw_mode();
    std::fflush(stdout);
}

PromptConsole terminal_console() {
    // One decoder for the process: keys typed ahead of the next widget (or
    // read together with the key that ended the last one) stay queued.
    static platform::TerminalInput& input = *new platform::TerminalInput(STDIN_FILENO);
    PromptConsole console;
    console.next_event = [](std::optional<std::chrono::milliseconds> timeout) { return input.next(timeout); };
    console.size = []() -> std::optional<std::pair<size_t, size_t>> {
        const auto s = detail::console_size();
        if (!s) return std::nullopt;
        return std::make_pair(s->columns, s->rows);
    };
    console.now = [] { return Clock::now(); };
    // Flushes after each write so that a frame appears at once; a failure of either step counts as
    // a failed write.
    console.write = [](std::string_view bytes) { return write_stdout(bytes) && std::fflush(stdout) == 0; };
    return console;
}

// Without a terminal on standard input it reads a plain line and leaves the terminal mode alone.
Result<PromptOutcome> run_prompt_box(bool continuation, const std::vector<std::string>& history,
                                     const std::vector<PaletteEntry>& entries) {
    if (!platform::stdin_is_tty()) return read_plain_line();
    BW_TRY(detail::enter_raw_mode());
    if (detail::stdout_is_terminal()) {
        // Bracketed paste makes the terminal mark pasted text, so its line feeds can be told from
        // Enter.
        write_stdout("\x1b[?25h\x1b[?2004h");
        std::fflush(stdout);
    }
    const PromptConsole console = terminal_console();
    // The result is held rather than passed through BW_TRY, so raw mode is left also when the
    // editor reports an error.
    auto outcome = run_prompt_editor(continuation, history, entries, console);
    leave_raw_input_mode();
    return outcome;
}

}  // namespace brenwick::tui
