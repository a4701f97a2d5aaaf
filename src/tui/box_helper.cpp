/*
 * Builds and prints the framed cards of the terminal interface, fitting text to a width counted in
 * screen columns, not bytes. Outside text is first made displayable, then measured, wrapped or
 * cut, and finally joined to the coloured bar and rules. Escape sequences take no columns, and
 * colours active at a line break are closed and opened again on the next line. The card_* builders
 * return finished lines without printing, and the print_* functions only write those lines out.
 */
#include "tui/box_helper.hpp"

#include <algorithm>
#include <array>

#include <utf8proc.h>

#include "tui/detail_console.hpp"
#include "tui/detail_escape.hpp"
#include "tui/output_lock.hpp"
#include "tui/style.hpp"
#include "util/env.hpp"
#include "util/terminal_text.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::tui {
namespace {

constexpr std::string_view kBar = "\u258E";   // ▎
constexpr std::string_view kRule = "\u2500";  // ─

// Stops at 0 where plain unsigned subtraction would wrap to a huge number, which on a narrow card
// would ask repeat for an enormous rule.
size_t sat_sub(size_t a, size_t b) { return a > b ? a - b : 0; }

// n counts copies, not bytes: one rule character is three bytes long but fills one column.
std::string repeat(std::string_view piece, size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (size_t i = 0; i < n; ++i) out.append(piece);
    return out;
}

std::string frame(std::string_view text) { return paint(text, fg(palette::kFrameGrey)); }

// ---- wrapping ---------------------------------------------------------------

enum class TokenKind { Unknown, Space, Word };

// The text keeps its escape bytes. The kind stays Unknown until the first visible character
// arrives, so leading escapes can join either kind of token.
struct Token {
    std::string text;
    TokenKind kind = TokenKind::Unknown;
};

// Maximal runs of white space and of other characters. An escape sequence
// that starts inside a white-space run opens the next token; inside a word it
// stays with the word; escape bytes never decide a token's kind.
std::vector<Token> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    Token cur;
    size_t pos = 0;
    while (pos < text.size()) {
        // For "a", a space, a reset, a space and "b", the tokens are "a", one space, the reset
        // with the second space, and "b". Closing the white-space token here keeps the colour
        // change from being attached to the space before it.
        if (text[pos] == '\x1b') {
            const size_t end = detail::escape_end(text, pos);
            if (cur.kind == TokenKind::Space) {
                tokens.push_back(std::move(cur));
                // cur has just been moved from, so it is set to a fresh token before more text is
                // added.
                cur = Token{};
            }
            cur.text.append(text.substr(pos, end - pos));
            pos = end;
            continue;
        }
        const size_t start = pos;
        const char32_t cp = utf8::decode(text, pos);
        const TokenKind kind = utf8::is_whitespace(cp) ? TokenKind::Space : TokenKind::Word;
        if (cur.kind != TokenKind::Unknown && cur.kind != kind) {
            tokens.push_back(std::move(cur));
            cur = Token{};
        }
        cur.kind = kind;
        cur.text.append(text.substr(start, pos - start));
    }
    // Escapes at the very end have no visible character to set their kind. They are kept as a word
    // of width 0, so that a closing reset is not lost.
    if (!cur.text.empty()) {
        if (cur.kind == TokenKind::Unknown) cur.kind = TokenKind::Word;
        tokens.push_back(std::move(cur));
    }
    return tokens;
}

// Only the escape sequences of `text`, in order.
std::string escapes_of(std::string_view text) {
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] == '\x1b') {
            const size_t end = detail::escape_end(text, pos);
            out.append(text.substr(pos, end - pos));
            pos = end;
        } else {
            // Moving by single bytes is enough, because the escape byte can't occur inside a
            // multi-byte UTF-8 character.
            ++pos;
        }
    }
    return out;
}

// Stops at the first byte that isn't a space, so spaces in front of a closing escape sequence
// stay.
void strip_trailing_spaces(std::string& line) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
}

// Fills lines greedily from tokens. width_ holds the visible columns of line_, which may contain
// escapes while width_ is still 0. sgr_ holds the colours active at the current point, so a break
// can close them and repeat them on the next line. Feed all tokens through space and word, then
// call end once; without it the last line is lost.
class LineLayout {
public:
    LineLayout(size_t max, std::vector<std::string>& out) : max_(max), out_(out) {}

    void space(const Token& tok) {
        const size_t w = display_width(tok.text);
        if (width_ == 0) {
            // Dropped at the start of a line, but its colour changes still
            // apply: keep the sequences so a reset here is not lost.
            line_.append(escapes_of(tok.text));
            update_active_sgr(tok.text, sgr_);
        } else if (width_ + w <= max_) {
            line_.append(tok.text);
            width_ += w;
            update_active_sgr(tok.text, sgr_);
        } else {
            // White space that doesn't fit is the break itself and is not copied. The order
            // matters: the old line closes with the old colours, then the token's colour changes
            // are taken in, then the new line opens with the result.
            finish_line();
            update_active_sgr(tok.text, sgr_);
            start_line();
        }
    }

    void word(const Token& tok) {
        const size_t w = display_width(tok.text);
        // An empty line is not broken again, which would only add a blank one. Spaces left before
        // the word are removed, since they would now trail at the line's end.
        if (width_ != 0 && width_ + w > max_) {
            strip_trailing_spaces(line_);
            finish_line();
            start_line();
        }
        // A word wider than a whole line is split by characters. It begins on a fresh line,
        // because the test above has already broken any line in use. With max 4, "abcdefghij"
        // gives "abcd", "efgh" and "ij", and the following text continues after "ij".
        if (w > max_) {
            by_characters(tok.text);
        } else {
            line_.append(tok.text);
            update_active_sgr(tok.text, sgr_);
            width_ += w;
        }
    }

    // Adds the unfinished line without a reset, so a colour left open by the input stays open. If
    // nothing was added, as with a long run of blanks, one empty line goes out, and the caller
    // gets at least one line per piece.
    void end() {
        strip_trailing_spaces(line_);
        if (!line_.empty()) {
            out_.push_back(std::move(line_));
            ++added_;
        }
        if (added_ == 0) out_.emplace_back();
    }

private:
    void by_characters(std::string_view text) {
        size_t pos = 0;
        while (pos < text.size()) {
            if (text[pos] == '\x1b') {
                const size_t end = detail::escape_end(text, pos);
                const std::string_view seq = text.substr(pos, end - pos);
                line_.append(seq);
                update_active_sgr(seq, sgr_);  // ignores an unfinished sequence
                pos = end;
                continue;
            }
            const size_t start = pos;
            const char32_t cp = utf8::decode(text, pos);
            const size_t w = static_cast<size_t>(char_display_width(cp));
            // A character wider than max is still placed alone on an empty line, so the loop moves
            // on even with max 1 and a two-column character. Marks of width 0 stay on the line of
            // the character before them.
            if (width_ != 0 && width_ + w > max_) {
                finish_line();
                start_line();
            }
            line_.append(text.substr(start, pos - start));
            width_ += w;
        }
    }

    // Closes active colours so they don't run into the frame of the next line. line_ is moved from
    // here, so start_line has to follow before more text is added.
    void finish_line() {
        if (!sgr_.empty()) line_.append(kSgrReset);
        out_.push_back(std::move(line_));
        ++added_;
    }

    // The repeated sequences take no columns, so the width starts at 0 although line_ may hold
    // bytes.
    void start_line() {
        line_ = sgr_.sequences;
        width_ = 0;
    }

    size_t max_;
    std::vector<std::string>& out_;
    std::string line_;
    size_t width_ = 0;
    ActiveSgr sgr_;
    // Counts only this layout's lines, since out_ may already hold lines of earlier pieces and its
    // size says nothing about this one.
    size_t added_ = 0;
};

// Text that fits is passed on unchanged, trailing spaces included, and empty text gives one empty
// line. Only wider text goes through the layout, where spaces at breaks and at the end are
// dropped.
void wrap_piece(std::string_view text, size_t max, std::vector<std::string>& out) {
    if (text.empty() || display_width(text) <= max) {
        out.emplace_back(text);
        return;
    }
    LineLayout layout(max, out);
    for (const Token& tok : tokenize(text)) {
        if (tok.kind == TokenKind::Space) {
            layout.space(tok);
        } else {
            layout.word(tok);
        }
    }
    layout.end();
}

// ---- titles -----------------------------------------------------------------

Style title_style(std::string_view trimmed) {
    struct Group {
        std::array<std::string_view, 10> keywords;
        Style style;
    };
    // The order sets the priority, as the first group with a match wins: "CONFIG ERROR" is red
    // because the alert group is searched before the one with CONFIG. Keywords match anywhere in
    // the upper-cased title, so "Failed" matches FAIL.
    static const std::array<Group, 3> groups{{
        {{"BLAST", "QUOTA", "HAZARD", "ERROR", "FAIL"}, bold(palette::kAlertRed)},
        {{"SUCCESS", "WRITE FILE", "OVERWRITE FILE", "APPLY PATCH", "VERIFIED", "STATUS", "CONFIG",
          "COMMAND COCKPIT", "CUSTOM COMMANDS", "SESSIONS"},
         bold(palette::kBrightText)},
        {{"SEARCH", "TELEMETRY", "DOCTOR", "UPDATE"}, bold(palette::kSoftText)},
    }};
    const std::string upper = utf8::to_upper(trimmed);
    for (const Group& g : groups) {
        for (std::string_view k : g.keywords) {
            // Shorter groups leave unused slots as empty strings, and an empty string is found in
            // any title. Without this test the first group would match everything.
            if (!k.empty() && upper.find(k) != std::string::npos) return g.style;
        }
    }
    return bold(palette::kBrightWhite);
}

// The width is measured on an unpainted copy, and the rule fills what is left. At width 60,
// "UPDATE" takes 11 columns with its bar, brackets and spaces, which leaves a rule of 49. A title
// wider than the card is not cut; it just gets no rule.
std::string titled_line(size_t width, std::string_view title, const Style& style) {
    const std::string safe = text::terminal_safe(utf8::trim(title));
    const std::string_view trimmed = safe;
    std::string plain = "\u258E [";
    plain.append(trimmed);
    plain.append("] ");
    const size_t rule = sat_sub(width, display_width(plain));
    return frame("\u258E [") + paint(trimmed, style) + frame("] ") + frame(repeat(kRule, rule));
}

// An unset variable and one that doesn't parse as a number look the same to callers, who then use
// their next source.
std::optional<unsigned long long> parse_columns(std::optional<std::string_view> raw) {
    if (!raw) return std::nullopt;
    return text::parse_u64(*raw);
}

}  // namespace

// ---- widths -----------------------------------------------------------------

int char_display_width(char32_t cp) {
    // Control characters, DEL and the range up to 0x9F take no columns, and printable ASCII takes
    // one. Both are settled here, before the library is asked.
    if (cp < 0x20) return 0;
    if (cp < 0x7F) return 1;
    if (cp <= 0x9F) return 0;
    // Variation selectors only choose how the character before them is drawn, so they add no
    // width.
    if (cp == 0xFE0E || cp == 0xFE0F) return 0;
    // Values beyond the last Unicode code point count as one column and are kept away from the
    // library lookup.
    if (cp > 0x10FFFF) return 1;
    const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
    return w < 0 ? 0 : w;
}

// Adds up widths per code point, so an emoji joined from several others counts as the sum of its
// parts. A newline adds nothing, which means text of several lines is measured as one.
size_t display_width(std::string_view text) {
    size_t width = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] == '\x1b') {
            pos = detail::escape_end(text, pos);
            continue;
        }
        width += static_cast<size_t>(char_display_width(utf8::decode(text, pos)));
    }
    return width;
}

std::string truncate_to_width(std::string_view text, size_t max) {
    if (display_width(text) <= max) return std::string(text);
    // Below 4 columns there is no room for text plus the dots, so only dots are returned: three
    // for 3, and an empty string for 0.
    if (max < 4) return std::string(max, '.');

    const size_t budget = max - 3;
    std::string out;
    size_t running = 0;
    // Marks the end of the last complete word copied so far, before the space that follows it, so
    // that a cut there leaves no space in front of the dots.
    std::optional<std::pair<size_t, size_t>> boundary;  // output length, width
    bool prev_space = true;  // white space at the very start records nothing
    bool last_copied_space = false;
    bool ended_in_word = false;
    size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] == '\x1b') {
            const size_t end = detail::escape_end(text, pos);
            out.append(text.substr(pos, end - pos));
            pos = end;
            continue;
        }
        const size_t start = pos;
        const char32_t cp = utf8::decode(text, pos);
        const size_t w = static_cast<size_t>(char_display_width(cp));
        const bool space = utf8::is_whitespace(cp);
        // The loop ends here at the latest, because the text is known to be wider than max. If the
        // character that doesn't fit is a space, the word before it is complete and needs no cut
        // back.
        if (running + w > budget) {
            ended_in_word = !space;
            break;
        }
        if (space && !prev_space) boundary = std::pair{out.size(), running};
        out.append(text.substr(start, pos - start));
        running += w;
        prev_space = space;
        last_copied_space = space;
    }
    // A word cut in half is dropped only if at least half the budget remains. With max 12 the
    // budget is 9: "hello world again" goes back to "hello..." because 5 is at least 4, while "a
    // longwordhere" would keep 1 column and so becomes "a longwor...".
    if (boundary && (last_copied_space || (ended_in_word && boundary->second >= budget / 2))) {
        out.resize(boundary->first);
    }
    out.append("...");
    // Colour sequences only exist with colour on; a plain screen (NO_COLOR,
    // a pipe) must not get a stray reset.
    if (color_mode().enabled) out.append(kSgrReset);
    return out;
}

// Collects colour sequences in order so they can be replayed: bold followed by red is kept as
// both. Only a plain reset empties the list. Unfinished sequences and those not ending in m are
// ignored, since they don't set colours.
void update_active_sgr(std::string_view text, ActiveSgr& state) {
    size_t pos = 0;
    while ((pos = text.find('\x1b', pos)) != std::string_view::npos) {
        const size_t end = detail::escape_end(text, pos);
        const std::string_view seq = text.substr(pos, end - pos);
        pos = end;
        if (!detail::escape_complete(seq) || seq.back() != 'm') continue;
        if (seq == "\x1b[m" || seq == "\x1b[0m") {
            state.sequences.clear();
        } else {
            state.sequences.append(seq);
        }
    }
}

std::vector<std::string> wrap_to_width(std::string_view text, size_t max) {
    std::vector<std::string> out;
    if (text.find('\n') == std::string_view::npos) {
        wrap_piece(text, max, out);
        return out;
    }
    // Each newline ends a piece that is wrapped alone, with no colours carried over from the piece
    // before. Carriage returns before the newline are removed, so "a\r\nb" gives "a" and "b". A
    // final newline gives one more, empty line.
    size_t start = 0;
    while (true) {
        const size_t nl = text.find('\n', start);
        std::string_view piece = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
        wrap_piece(piece, max, out);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

// COLUMNS wins over the measured console here, so a user can set the card size. Two columns are
// left free and the rest is held between 60 and 110: 80 columns give 78, 200 give 110 and 40 give
// 60.
size_t card_width_from(std::optional<size_t> console_columns, std::optional<std::string_view> columns_env) {
    unsigned long long cols = console_columns.value_or(80);
    if (auto parsed = parse_columns(columns_env)) cols = *parsed;
    const unsigned long long w = cols > 2 ? cols - 2 : 0;
    return static_cast<size_t>(std::clamp<unsigned long long>(w, 60, 110));
}

// The order is the reverse of card_width_from: a measured, non-zero console width comes first and
// COLUMNS is only a fallback. A COLUMNS value below 20 is raised to 20.
size_t terminal_columns_from(std::optional<size_t> console_columns, std::optional<std::string_view> columns_env) {
    if (console_columns && *console_columns != 0) return *console_columns;
    if (auto parsed = parse_columns(columns_env)) return static_cast<size_t>(std::max<unsigned long long>(*parsed, 20));
    return 80;
}

// env owns the text that the passed view points into, so it has to stay alive until the call
// returns.
size_t card_width() {
    const auto env = env::get("COLUMNS");
    return card_width_from(detail::console_columns(), env ? std::optional<std::string_view>(*env) : std::nullopt);
}

size_t terminal_columns() {
    const auto env = env::get("COLUMNS");
    return terminal_columns_from(detail::console_columns(), env ? std::optional<std::string_view>(*env) : std::nullopt);
}

// ---- card lines -------------------------------------------------------------

std::string card_rule_line(size_t width) {
    // One column goes to the bar, so the line fills the width exactly; the divider below gives up
    // one more for its space.
    return frame(std::string(kBar) + repeat(kRule, sat_sub(width, 1)));
}

std::string card_divider_line(size_t width) {
    return frame(std::string(kBar) + " " + repeat(kRule, sat_sub(width, 2)));
}

std::string card_title_line(size_t width, std::string_view title) {
    // The style is chosen from the title cleaned and trimmed the same way titled_line does it, so
    // keywords are looked up in the text that is shown.
    return titled_line(width, title, title_style(text::terminal_safe(utf8::trim(title))));
}

std::string card_heading_line(size_t width, std::string_view title) {
    return titled_line(width, title, bold(palette::kBrightText));
}

std::vector<std::string> card_field_lines(size_t width, std::string_view outside_label,
                                          std::string_view outside_value) {
    const std::string label = text::terminal_safe_styled(outside_label);
    const std::string value = text::terminal_safe_styled(outside_value);
    const std::string bar = frame(kBar);
    const size_t c = width;
    const size_t l = display_width(label);
    const size_t v = display_width(value);
    std::vector<std::string> lines;
    // The value is set flush right when everything fits on one line with at least one space
    // between. At width 60, a 6-column label and a 10-column value get 41 spaces: 1 + 2 + 6 + 41 +
    // 10 = 60.
    if (l + v + 4 <= c) {
        lines.push_back(bar + "  " + label + std::string(c - l - v - 3, ' ') + value);
        return lines;
    }
    // Otherwise the value wraps in a column beside the label, after 5 columns for the bar and two
    // gaps. This is used only if 24 or more columns remain, since a narrower column would break
    // nearly every word. Later lines are indented by the label's width plus 2 to line up.
    const size_t r = sat_sub(c, l + 5);
    if (r >= 24) {
        const auto wrapped = wrap_to_width(value, r);
        const std::string indent(l + 2, ' ');
        for (size_t i = 0; i < wrapped.size(); ++i) {
            if (i == 0) {
                lines.push_back(bar + "  " + label + "  " + wrapped[i]);
            } else {
                lines.push_back(bar + "  " + indent + wrapped[i]);
            }
        }
        return lines;
    }
    // A long label gets its own line and the value follows indented by 4. At width 60, a 40-column
    // label leaves only 15 beside it, so the value wraps at 54 instead. The lower bound of 4 keeps
    // tiny widths usable.
    lines.push_back(bar + "  " + label);
    for (const std::string& w : wrap_to_width(value, std::max<size_t>(sat_sub(c, 6), 4))) {
        lines.push_back(bar + "    " + w);
    }
    return lines;
}

std::string card_field_truncated_line(size_t width, std::string_view outside_label,
                                      std::string_view outside_value) {
    const std::string label = text::terminal_safe_styled(outside_label);
    const std::string value = text::terminal_safe_styled(outside_value);
    const size_t l = display_width(label);
    // Room for the value after the bar, the label and both gaps. The cut value is padded to fill
    // it, so the line covers the full width and overwrites an older line drawn in its place. With
    // no room left, one column is still used.
    const size_t room = sat_sub(width, l + 5);
    const std::string cut = truncate_to_width(value, room > 0 ? room : 1);
    const size_t pad = sat_sub(room, display_width(cut));
    return frame(kBar) + "  " + label + "  " + cut + std::string(pad, ' ');
}

std::vector<std::string> card_paragraph_lines(size_t width, std::string_view outside) {
    const std::string bar = frame(kBar);
    std::vector<std::string> lines;
    const std::string safe = text::terminal_safe_styled(outside);
    // The bar and its two spaces take 3 columns and the text gets 4 less than the width, so a
    // wrapped line ends one column before the card's edge.
    for (const std::string& w : wrap_to_width(safe, std::max<size_t>(sat_sub(width, 4), 4))) {
        lines.push_back(bar + "  " + w);
    }
    return lines;
}

// ---- printers ---------------------------------------------------------------

namespace {
// The printers do no layout of their own; anything about widths or colours belongs in the card_*
// builders, whose lines are written out unchanged.
void print_lines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) write_stdout_line(line);
}
}  // namespace

void print_card_title(size_t width, std::string_view title) { write_stdout_line(card_title_line(width, title)); }
void print_card_heading(size_t width, std::string_view title) {
    write_stdout_line(card_heading_line(width, title));
}
void print_card_field(size_t width, std::string_view label, std::string_view value) {
    print_lines(card_field_lines(width, label, value));
}
void print_card_field_truncated(size_t width, std::string_view label, std::string_view value) {
    write_stdout_line(card_field_truncated_line(width, label, value));
}
void print_card_paragraph(size_t width, std::string_view text) { print_lines(card_paragraph_lines(width, text)); }
void print_card_rule(size_t width) { write_stdout_line(card_rule_line(width)); }
void print_card_divider(size_t width) { write_stdout_line(card_divider_line(width)); }

}  // namespace brenwick::tui
