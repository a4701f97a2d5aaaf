/*
 * Shows a full-screen quota panel and waits until the user picks an action by key or mouse.
 * show_quota_panel copies the telemetry into a QuotaPanelState once, then loops: draw a frame,
 * wait briefly for input, decode it. Drawing and decoding are tied together by the state's click
 * regions, which each frame rebuilds and the decoder tests clicks against, so a frame must be
 * drawn before its input is decoded. The quota figures stay as they were on opening; the
 * countdowns and the layout follow the clock and the terminal size.
 */
#include "telemetry/quota_panel.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "platform/key_input.hpp"
#include "telemetry/gauges.hpp"
#include "tui/box_helper.hpp"
#include "tui/term.hpp"
#include "util/env.hpp"
#include "util/terminal_text.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::telemetry {
namespace {

// One colour in two forms: r, g and b serve true-colour mode, index the 256-colour mode. Change
// them together, or the panel will look different from one terminal to another.
struct PanelColour {
    uint8_t r, g, b, index;
};
constexpr PanelColour kBright{245, 244, 240, 255};
constexpr PanelColour kSoft{212, 212, 216, 252};
constexpr PanelColour kMuted{161, 161, 170, 248};
constexpr PanelColour kDim{113, 113, 122, 242};
constexpr PanelColour kRed{248, 113, 113, 203};

struct Span {
    std::string text;
    PanelColour colour;
    bool bold = false;
};
using Line = std::vector<Span>;

// Joins the active codes with semicolons, so bold kRed in 256-colour mode gives "1;38;5;203".
// Without colours, bold text still gets "1" and plain text gets no sequence at all, which tells
// render_spans to leave out the reset too.
std::string sgr(const Span& s, PanelColors mode) {
    std::string codes;
    if (s.bold) codes = "1";
    if (mode == PanelColors::TrueColor)
        codes += fmt::format("{}38;2;{};{};{}", codes.empty() ? "" : ";", s.colour.r, s.colour.g, s.colour.b);
    else if (mode == PanelColors::Indexed256)
        codes += fmt::format("{}38;5;{}", codes.empty() ? "" : ";", s.colour.index);
    return codes.empty() ? std::string() : "\x1b[" + codes + "m";
}

// Writes spans from the cursor on, cut at `max` cells.
std::string render_spans(const Line& line, size_t max, PanelColors mode) {
    std::string out;
    size_t used = 0;
    for (const auto& s : line) {
        if (used >= max) break;
        std::string piece;
        for (size_t pos = 0; pos < s.text.size();) {
            const size_t start = pos;
            const char32_t cp = utf8::decode(s.text, pos);
            // Negative widths count as 0 so that the cast below cannot produce a huge number.
            // Zero-width characters are still copied when the row is exactly full, so a combining
            // mark stays with its letter.
            const int w = std::max(0, tui::char_display_width(cp));
            if (used + static_cast<size_t>(w) > max) {
                // Marks the row as full even if one cell is left over. Otherwise a later, narrower
                // span could be written right after the character that did not fit.
                used = max;
                break;
            }
            used += static_cast<size_t>(w);
            piece.append(s.text, start, pos - start);
        }
        const std::string open = sgr(s, mode);
        out += open + piece + (open.empty() ? "" : "\x1b[0m");
    }
    return out;
}

// Takes zero-based positions; the terminal counts rows and columns from 1 and wants the row first.
std::string move_to(size_t col, size_t row) { return fmt::format("\x1b[{};{}H", row + 1, col + 1); }

std::string repeat(std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// The bounds belong to the lower band: 50 percent is muted and 20 percent is red.
PanelColour gauge_colour(uint32_t percent) {
    if (percent > 50) return kSoft;
    if (percent > 20) return kMuted;
    return kRed;
}

Line gauge_line(uint32_t remaining, uint32_t limit, uint64_t reset_at, size_t inner_width, std::string_view label) {
    // The bar takes the inner width less 14, held between 18 and 32 cells: 40 gives 26 and 70
    // gives 32. The test before the subtraction keeps a narrow panel from wrapping round; there
    // the bar stays at 18 and render_spans cuts the line.
    const size_t g = std::min<size_t>(std::max<size_t>(inner_width > 14 ? inner_width - 14 : 0, 18), 32);
    const GaugeCells cells = quota_gauge_cells(remaining, limit, static_cast<unsigned>(g));
    const std::string gauge = repeat(kGaugeFilled, cells.filled) + repeat(kGaugeEmpty, cells.empty) +
                              fmt::format(" {:>3}%", cells.percent);
    return {{"  ", kMuted},
            {gauge, gauge_colour(cells.percent)},
            {"  ", kMuted},
            {std::string(label) + format_time_until(reset_at), kMuted}};
}

// The width of 10 is only a filler, as the percent does not depend on it. Sharing
// quota_gauge_cells keeps this figure equal to the one beside the bar.
uint32_t percent_of(uint32_t remaining, uint32_t limit) { return quota_gauge_cells(remaining, limit, 10).percent; }

}  // namespace

PanelColors panel_colors_from_env() {
    // An empty NO_COLOR counts as unset. A non-empty one wins over COLORTERM, whose two accepted
    // values are matched exactly, case included.
    if (auto v = env::get("NO_COLOR"); v && !v->empty()) return PanelColors::None;
    if (auto ct = env::get("COLORTERM"); ct && (*ct == "truecolor" || *ct == "24bit")) return PanelColors::TrueColor;
    return PanelColors::Indexed256;
}

QuotaPanelState quota_panel_state(const SessionTelemetry& t, PanelColors colors) {
    QuotaPanelState s;
    s.quota_kind = t.quota_kind;
    // The gateway's message is outside text.
    if (t.quota_message) s.quota_message = text::terminal_safe(*t.quota_message);
    // A limit of 0 is raised to 1 here, though quota_gauge_cells would also cope with it, so the
    // state itself holds no zero limit.
    s.session_limit = std::max<uint32_t>(t.session_request_limit, 1);
    s.session_remaining = t.session_requests_remaining;
    s.session_reset_at = t.session_reset_at;
    s.weekly_limit = std::max<uint32_t>(t.weekly_request_limit, 1);
    s.weekly_remaining = t.weekly_requests_remaining;
    s.weekly_reset_at = t.weekly_reset_at;
    s.colors = colors;
    return s;
}

std::string_view quota_headline(const std::optional<std::string>& kind, uint32_t weekly_remaining) {
    // A missing kind is treated like an unknown one: both reach the last line, where the weekly
    // count decides. With any weekly requests left, the session window is named as the cause.
    const std::string k = kind.value_or("");
    if (k == "daily_limit_reached") return "QUOTA EXHAUSTED: Daily Request Cap Reached";
    if (k == "burst_limit_reached") return "RATE LIMITED: Burst Concurrency Ceiling";
    if (k == "token_quota_exceeded") return "QUOTA EXHAUSTED: Daily AST Token Cap Reached";
    if (k == "weekly_limit_reached") return "QUOTA EXHAUSTED: Weekly Limit Reached";
    if (k == "session_limit_reached") return "QUOTA EXHAUSTED: Session Limit Reached";
    return weekly_remaining != 0 ? "QUOTA EXHAUSTED: Session Limit Reached" : "QUOTA EXHAUSTED: Weekly Limit Reached";
}

std::string draw_quota_panel(size_t A, size_t H, QuotaPanelState& st) {
    // Cleared before any early return, so a frame without choices leaves no clickable areas behind
    // from the frame before.
    st.regions.clear();
    std::string out = "\x1b[0m\x1b[2J";
    // Below this size the screen is only cleared. The bound also keeps the unsigned subtractions
    // from w and h further down from wrapping.
    if (A < 10 || H < 5) return out;
    const bool has_message = st.quota_message && !utf8::trim(*st.quota_message).empty();
    // The panel is at most 74 cells wide and centred: on 100 columns by 40 rows without a message,
    // w is 74, h is 22, left is 13 and top is 9.
    const size_t w = std::min<size_t>(A, 74);
    const size_t h = std::min<size_t>(H, has_message ? 24 : 22);
    const size_t left = (A - w) / 2;
    const size_t top = (H - h) / 2;
    const PanelColors mode = st.colors;

    // Rounded frame with the title in its top edge.
    const Span frame_top{"\xE2\x95\xAD" + repeat("\xE2\x94\x80", w - 2) + "\xE2\x95\xAE", kMuted};
    out += move_to(left, top) + render_spans({frame_top}, w, mode);
    // Written after the top edge because it overwrites part of it. The limit of w - 2 leaves both
    // corners intact.
    out += move_to(left + 1, top) +
           render_spans({{" BRENWICK NARREL \xC2\xB7 AUTONOMOUS COMPUTE ", kBright, true}}, w - 2, mode);
    for (size_t r = top + 1; r + 1 < top + h; ++r) {
        out += move_to(left, r) + render_spans({{"\xE2\x94\x82", kMuted}}, 1, mode);
        out += move_to(left + w - 1, r) + render_spans({{"\xE2\x94\x82", kMuted}}, 1, mode);
    }
    const Span frame_bottom{"\xE2\x95\xB0" + repeat("\xE2\x94\x80", w - 2) + "\xE2\x95\xAF", kMuted};
    out += move_to(left, top + h - 1) + render_spans({frame_bottom}, w, mode);

    // From 51 columns up, one blank cell separates the frame from the text on each side, so a
    // 74-cell panel has 70 cells for text.
    const size_t pad = A >= 51 ? 1 : 0;
    const size_t inner_left = left + 1 + pad;
    const size_t inner_width = w - 2 >= 2 * pad ? w - 2 - 2 * pad : 0;
    const size_t inner_top = top + 1;
    const size_t inner_height = h - 2;
    if (inner_width < (pad ? 4u : 2u) || inner_height <= 1) return out;

    const std::string session_refill = format_time_until(st.session_reset_at);
    std::vector<Line> lines;
    lines.push_back({{std::string(quota_headline(st.quota_kind, st.weekly_remaining)), kRed, true}});
    if (has_message) {
        // The message gets a single row and is not wrapped. This cut counts characters;
        // render_spans cuts again by display cells, which matters for wide characters.
        const size_t n = std::max<size_t>(inner_width, 20);
        lines.push_back({{std::string(utf8::take_chars(utf8::trim(*st.quota_message), n)), kMuted}});
    }
    lines.push_back({});
    lines.push_back({{"Session Window (5-Hour Rolling): ", kBright, true},
                     {fmt::format("{}%", percent_of(st.session_remaining, st.session_limit)), kDim}});
    lines.push_back(gauge_line(st.session_remaining, st.session_limit, st.session_reset_at, inner_width, "Refills in "));
    lines.push_back({});
    lines.push_back({{"Weekly Budget Pool (7-Day Rolling): ", kBright, true},
                     {fmt::format("{}%", percent_of(st.weekly_remaining, st.weekly_limit)), kDim}});
    lines.push_back(gauge_line(st.weekly_remaining, st.weekly_limit, st.weekly_reset_at, inner_width, "Resets in "));
    lines.push_back({});
    lines.push_back({{"\xE2\x80\xA2 Your 5-hour session window automatically refills in ", kSoft},
                     {session_refill, kBright, true},
                     {".", kSoft}});
    lines.push_back({{"\xE2\x80\xA2 1 Turn includes multi-step tool execution (AST, testing, refactoring) until completion.",
                      kDim}});
    lines.push_back({});
    // The choices must stay the last line, because the click regions below take their row from
    // lines.size() - 1.
    lines.push_back({{"[o]", kBright, true},
                     {" Switch to Ollama  ", kBright},
                     {"[r]", kBright, true},
                     {" Refresh  ", kBright},
                     {"[Esc/q]", kBright, true},
                     {" Exit", kBright}});

    // Rows that do not fit are dropped from the bottom. There are 12 lines, or 13 with a message,
    // so on a short terminal the choices vanish first, while their keys keep working.
    for (size_t i = 0; i < lines.size() && i < inner_height; ++i)
        out += move_to(inner_left, inner_top + i) + render_spans(lines[i], inner_width, mode);

    const size_t choice_row = lines.size() - 1;
    if (choice_row < inner_height) {
        struct Choice {
            size_t from, to;
            QuotaAction action;
        };
        // Inclusive cell ranges within the choice line, counted by hand: "[o] Switch to Ollama" is
        // 20 cells, 0 to 19, and two blanks follow before "[r]" at 22. Any change to the wording
        // above must be carried over here.
        const Choice choices[] = {{0, 19, QuotaAction::SwitchToOllama},
                                  {22, 32, QuotaAction::Refresh},
                                  {35, 46, QuotaAction::Exit}};
        for (const auto& c : choices) {
            if (c.from >= inner_width) continue;
            // Clips a choice that runs past the text area. At an inner width of 30, Refresh covers
            // 22 to 29, which is 8 cells, and Exit gets no region since it starts at 35.
            const size_t to = std::min(c.to, inner_width - 1);
            st.regions.push_back({inner_left + c.from, inner_top + choice_row, to - c.from + 1, 1, c.action});
        }
    }
    return out;
}

// Scans from the left and returns the first choice found; other keys are skipped. An empty result
// means either that nothing matched or that a sequence is still incomplete, and the caller keeps
// the tail from the last Esc for both cases.
std::optional<QuotaAction> decode_panel_input(std::string_view b, const std::vector<ClickRegion>& regions,
                                              bool final_chunk) {
    size_t i = 0;
    while (i < b.size()) {
        const char c = b[i];
        if (c == 'o' || c == 'O') return QuotaAction::SwitchToOllama;
        if (c == 'r' || c == 'R') return QuotaAction::Refresh;
        // The byte 0x03 is what Ctrl+C sends when the terminal passes it on as input.
        if (c == 'q' || c == 'Q' || c == '\x03') return QuotaAction::Exit;
        if (c != '\x1b') {
            ++i;
            continue;
        }
        // An Esc at the very end may be the key itself or the start of a sequence whose rest has
        // not arrived, so it counts as Exit only when the caller says that no more will come.
        if (i + 1 >= b.size()) return final_chunk ? std::optional(QuotaAction::Exit) : std::nullopt;
        if (b[i + 1] != '[' && b[i + 1] != 'O') {
            // Esc followed by an ordinary key: the Esc stands alone.
            return QuotaAction::Exit;
        }
        // A control sequence: parameters, then one final byte in 0x40..0x7E.
        size_t j = i + 2;
        while (j < b.size() && !(b[j] >= 0x40 && b[j] <= 0x7E && !(j == i + 2 && b[j] == '<'))) ++j;
        if (j >= b.size()) return std::nullopt;
        // Holds the parameters without the final byte: a click sent as Esc [ <0;12;5M gives
        // "<0;12;5" here and 'M' as the final byte.
        const std::string_view seq = b.substr(i + 2, j - i - 2);
        const char final = b[j];
        if (seq.starts_with("200") && final == '~') {
            // Bracketed paste: skip the pasted text up to its closing mark.
            const size_t end = b.find("\x1b[201~", j + 1);
            if (end == std::string_view::npos) return std::nullopt;
            // The closing mark is 6 bytes long. Jumping past it keeps letters such as q in the
            // pasted text from being taken for a choice.
            i = end + 6;
            continue;
        }
        // In this mouse format a press ends in 'M' and a release in 'm', so one click acts once,
        // on the press.
        if (final == 'M' && seq.starts_with("<")) {
            const auto parts = text::split(seq.substr(1), ';');
            if (parts.size() == 3) {
                const auto button = text::parse_u64(parts[0]);
                const auto x = text::parse_u64(parts[1]);
                const auto y = text::parse_u64(parts[2]);
                // Button 0 is a left press without modifier keys. Coordinates start at 1, and the
                // tests for > 0 protect the unsigned subtraction that makes them zero-based like
                // the regions.
                if (button && *button == 0 && x && y && *x > 0 && *y > 0) {
                    const size_t col = *x - 1, row = *y - 1;
                    for (const auto& r : regions)
                        if (col >= r.column && col < r.column + r.width && row >= r.row && row < r.row + r.height)
                            return r.action;
                }
            }
        }
        // Steps over the whole sequence, final byte included. Without that, F3, which many
        // terminals send as Esc O R, would be read as the Refresh key.
        i = j + 1;
    }
    return std::nullopt;
}

// How long one wait for keys lasts: also how soon a lone Esc counts.
constexpr std::chrono::milliseconds kKeyWait{250};

Result<QuotaAction> show_quota_panel(const SessionTelemetry& telemetry) {
    auto term = tui::open_fullscreen_terminal();
    if (!term) return fail(term.error());
    term->hide_cursor();
    QuotaPanelState state = quota_panel_state(telemetry, panel_colors_from_env());
    std::string pending;
    // Every break below sets outcome first. Leave the loop by break and not by return, so that
    // restore_terminal runs on each way out.
    Result<QuotaAction> outcome = fail("Quota panel ended without a choice");
    for (;;) {
        // The size is read again for every frame, so a resized window is followed after the next
        // key or timeout, and the click regions move along with the drawing.
        const auto size = term->size();
        if (!term->draw(draw_quota_panel(size.columns, size.rows, state))) {
            outcome = fail(os_error("Failed to draw the quota panel", errno));
            break;
        }
        platform::KeyRead key = platform::read_keys(STDIN_FILENO, kKeyWait, 256);
        using Kind = platform::KeyRead::Kind;
        if (key.kind == Kind::WaitFailed) {
            outcome = fail(os_error("Failed to poll terminal events", key.error));
            break;
        }
        if (key.kind == Kind::TimedOut || key.kind == Kind::Cancelled) {
            // A lone Esc shows as a pending byte with nothing after it.
            if (pending == "\x1b") {
                outcome = QuotaAction::Exit;
                break;
            }
            // Back to the top for a new frame, which is what keeps the countdowns running while no
            // key is pressed. Other pending bytes are kept.
            continue;
        }
        if (key.kind == Kind::ReadFailed) {
            outcome = fail(os_error("Failed to read terminal events", key.error));
            break;
        }
        if (key.kind == Kind::Closed) {
            outcome = fail("Terminal input closed");
            break;
        }
        pending += key.bytes;
        // Passes false because more bytes may follow; a lone Esc is settled by the timeout branch
        // above instead.
        if (auto action = decode_panel_input(pending, state.regions, false)) {
            outcome = *action;
            break;
        }
        // Keep only an unfinished escape sequence for the next read.
        const size_t esc = pending.rfind('\x1b');
        pending = esc == std::string::npos ? std::string() : pending.substr(esc);
        if (pending.size() > 64) pending.clear();
    }
    tui::restore_terminal();
    return outcome;
}

}  // namespace brenwick::telemetry
