/*
 * Draws and runs a selection list and a one-line text prompt on the terminal. Each run enters raw
 * mode, renders its state to a vector of lines, draws them, then loops over input events, changing
 * the state and redrawing until an answer, a cancel or an error. The render functions are pure,
 * taking state and a width and returning lines, while the run functions own the cursor, the typed
 * text and the count of lines drawn. That count must match what is on screen, because each redraw
 * moves up by exactly that many rows.
 */
#include "setup/widgets.hpp"

#include <chrono>

#include <fmt/format.h>

#include "login/term_input.hpp"
#include "tui/box_helper.hpp"
#include "tui/output_lock.hpp"
#include "util/terminal_text.hpp"
#include "util/utf8.hpp"

namespace brenwick::setup {
namespace {

using namespace std::chrono_literals;
using login::KeyEvent;

// The codes lack the leading ESC, which styled() puts in front. A new WizardStyle needs its own
// case here, since the fallback gives no parameters at all.
std::string_view sgr(WizardStyle s) {
    switch (s) {
        case WizardStyle::Accent: return "[1;38;2;245;244;240m";
        case WizardStyle::Dim: return "[38;2;113;113;122m";
        case WizardStyle::Error: return "[1;38;2;248;113;113m";
        case WizardStyle::Light: return "[38;2;212;212;216m";
        case WizardStyle::BoldLight: return "[1;38;2;212;212;216m";
        case WizardStyle::Muted: return "[38;2;161;161;170m";
    }
    return "";
}

std::string accent(bool c, std::string_view t) { return styled(c, WizardStyle::Accent, t); }
std::string dim(bool c, std::string_view t) { return styled(c, WizardStyle::Dim, t); }
std::string light(bool c, std::string_view t) { return styled(c, WizardStyle::Light, t); }
std::string muted(bool c, std::string_view t) { return styled(c, WizardStyle::Muted, t); }

// One column stays free so that a full line does not reach the right edge. 80 columns give 79; 0
// or 1 gives 1, which keeps the subtraction from wrapping.
size_t line_width(size_t columns) { return columns > 1 ? columns - 1 : 1; }

// Raw mode, then bracketed paste and a hidden cursor (those two best effort).
Status enter_widget_mode() {
    BW_TRY(login::enter_raw_input());
    if (login::set_bracketed_paste(true)) {
        login::set_cursor_visible(false);
        login::flush_stdout();
    }
    return {};
}

// Moves back over what was drawn before, clears to the end of the screen and
// writes the new lines.
Status draw_widget_lines(size_t drawn_before, const std::vector<std::string>& lines) {
    std::string out;
    // The cursor rests on the row below the block, so moving up by the number of lines lands on
    // its first row. Zero is skipped because terminals read a count of 0 as 1 and would climb onto
    // earlier output.
    if (drawn_before > 0) out += fmt::format("\x1b[{}A", drawn_before);
    out += "\r\x1b[J";
    // Each line ends with an explicit carriage return, as a bare newline in raw mode need not go
    // back to the first column.
    for (const auto& l : lines) out += l + "\r\n";
    if (!tui::write_stdout(out) || !login::flush_stdout())
        return fail(ErrorKind::Io, "Failed to draw on the terminal");
    return {};
}

Status erase_widget_lines(size_t drawn_before) { return draw_widget_lines(drawn_before, {}); }

// One widget's hold on the terminal: left on every way out.
struct WidgetMode {
    // Declared right after enter_widget_mode() succeeds, so the early returns hidden in BW_TRY and
    // BW_ASSIGN_OR_RETURN also restore the terminal.
    ~WidgetMode() { login::leave_raw_input_mode(); }
};

bool is_char(const KeyEvent& k, char32_t c) { return k.key == KeyEvent::Key::Char && k.ch == c; }

}  // namespace

// The text is neutralised before the codes are added, so only the codes written here style it.
// Pass plain text: already styled text would have its own codes neutralised. Build mixed lines by
// joining styled pieces, as the renderers do.
std::string styled(bool color, WizardStyle style, std::string_view text) {
    std::string safe = text::terminal_safe(text);
    if (!color) return safe;
    return fmt::format("\x1b{}{}\x1b[0m", sgr(style), safe);
}

// The parts are written as given, without neutralising, so callers pass them through styled()
// first.
void print_two_part(std::string_view a, std::string_view b) { tui::write_stdout_line(fmt::format("  {}  {}", a, b)); }
void print_three_part(std::string_view a, std::string_view b, std::string_view c) {
    tui::write_stdout_line(fmt::format("  {}  {} {}", a, b, c));
}
void print_bar_line(bool color) { tui::write_stdout_line("  " + accent(color, "│")); }

SelectItem SelectItem::make(std::string_view label, std::string_view hint) {
    SelectItem item{std::string(label), std::nullopt};
    // A blank hint stays absent, so the list does not draw a dash with nothing after it. Callers
    // rely on this when they pass a setting that may be empty.
    if (!utf8::trim(hint).empty()) item.hint = std::string(hint);
    return item;
}

std::vector<SelectItem> model_id_items(const std::vector<std::string>& ids) {
    std::vector<SelectItem> out;
    for (size_t i = 0; i < ids.size(); ++i) out.push_back(SelectItem::make(ids[i], i == 0 ? "default" : "curated"));
    return out;
}

std::vector<std::string> render_select_list(bool c, std::string_view title, std::optional<std::string_view> step,
                                            const std::vector<SelectItem>& items, size_t cursor, size_t columns) {
    const size_t width = line_width(columns);
    std::vector<std::string> lines;
    std::string header = "  " + accent(c, "◆") + "  " + accent(c, title);
    if (step) header += " " + dim(c, *step);
    lines.push_back(header);
    for (size_t i = 0; i < items.size(); ++i) {
        const bool on = i == cursor;
        // Both forms are three columns wide, so labels stay aligned: the ninth row shows "[9]" and
        // the tenth a bullet. Digits are advertised in the help line only up to nine items,
        // matching the keys run_select_list accepts.
        std::string number = i < 9 ? fmt::format("[{}]", i + 1) : " • ";
        std::string row = "  " + accent(c, "│") + "  " + (on ? accent(c, "❯") : " ") + " " +
                          (on ? muted(c, number) : dim(c, number)) + " " +
                          (on ? accent(c, items[i].label) : light(c, items[i].label));
        if (items[i].hint) row += " " + dim(c, "— " + *items[i].hint);
        lines.push_back(row);
    }
    std::string help = items.size() <= 9 ? fmt::format("↑/↓ or 1-{} · Enter select · Esc cancel", items.size())
                                         : "↑/↓ · Enter select · Esc cancel";
    lines.push_back("  " + accent(c, "└") + "  " + dim(c, help));
    // Cutting each line to the width keeps it on one terminal row. A wrapped line would take two
    // rows, and the next redraw would move up too little.
    for (auto& l : lines) l = tui::truncate_to_width(l, width);
    return lines;
}

std::vector<std::string> render_text_input(bool c, std::string_view title, std::string_view hint,
                                           const std::optional<std::string>& def, bool masked, std::string_view value,
                                           size_t columns) {
    const size_t width = line_width(columns);
    // Leaves 14 columns for what surrounds the value. At 80 columns the width is 79 and the room
    // 65, so a 100-character value shows "..." and its last 62 characters. The minimum of 4 used
    // below keeps n - 3 at 1 or more on a narrow terminal.
    const size_t room = width > 14 ? width - 14 : 0;
    const size_t count = utf8::char_count(value);
    std::string display;
    if (count > 0 && !masked) {
        const size_t n = std::max<size_t>(room, 4);
        if (count <= n) {
            display = std::string(value);
        } else {
            // "..." and the last n - 3 characters.
            size_t pos = 0;
            // Steps over whole characters, 100 - 62 = 38 in that example, so that the cut does not
            // fall inside a multi-byte one.
            for (size_t i = 0; i < count - (n - 3); ++i) utf8::decode(value, pos);
            display = "..." + std::string(value.substr(pos));
        }
        display = accent(c, display);
    } else if (count > 0) {
        // Here the character count replaces the tail: 100 typed characters in a room of 65 show 65
        // stars and " (100 chars)".
        const size_t n = std::max<size_t>(room, 8);
        display = std::string(std::min(n, count), '*');
        if (count > n) display += fmt::format(" ({} chars)", count);
        display = accent(c, display);
    } else if (!def) {
        display = dim(c, "Type or paste, then Enter (Esc to cancel)");
    } else if (masked) {
        display = dim(c, "Enter for existing (" + mask_api_key(*def) + ")");
    } else {
        display = dim(c, "Enter for [" + *def + "]");
    }
    std::vector<std::string> lines{
        "  " + accent(c, "◆") + "  " + accent(c, title) + " " + dim(c, hint),
        "  " + accent(c, "│") + "  " + muted(c, "❯") + " " + display,
        "  " + accent(c, "└") + "  " + dim(c, "Paste supported · Enter confirm · Esc cancel"),
    };
    for (auto& l : lines) l = tui::truncate_to_width(l, width);
    return lines;
}

void print_widget_answer(bool c, std::string_view title, std::string_view answer, size_t columns) {
    std::string first = "  " + muted(c, "◇") + "  " + dim(c, title) + " " + accent(c, answer);
    tui::write_stdout_line(tui::truncate_to_width(first, line_width(columns)));
    tui::write_stdout_line("  " + accent(c, "│"));
    login::flush_stdout();
}

// Keys move `cursor` or set `chosen`; a chosen index ends the loop, and any other handled key
// redraws. Errors from drawing or reading return at once, with WidgetMode restoring the terminal.
Result<std::optional<size_t>> run_select_list(bool color, std::string_view title,
                                              std::optional<std::string_view> step,
                                              const std::vector<SelectItem>& items, size_t preselected) {
    if (items.empty()) return std::optional<size_t>();
    BW_TRY(enter_widget_mode());
    WidgetMode mode;
    // The empty list was handled above, so size() - 1 cannot wrap; a preselection past the end
    // lands on the last row.
    size_t cursor = std::min(preselected, items.size() - 1);
    size_t columns = tui::terminal_columns();
    auto lines = render_select_list(color, title, step, items, cursor, columns);
    BW_TRY(draw_widget_lines(0, lines));
    size_t drawn = lines.size();
    login::EventReader reader;
    auto redraw = [&]() -> Status {
        auto next = render_select_list(color, title, step, items, cursor, columns);
        BW_TRY(draw_widget_lines(drawn, next));
        drawn = next.size();
        return {};
    };
    for (;;) {
        BW_ASSIGN_OR_RETURN(auto event, reader.next(120ms));
        // No event arrived within the 120 ms wait, so there is nothing to redraw.
        if (!event) continue;
        if (const auto* r = std::get_if<login::ResizeEvent>(&*event)) {
            columns = r->columns;
            BW_TRY(redraw());
            continue;
        }
        const auto* k = std::get_if<KeyEvent>(&*event);
        if (!k) continue;
        std::optional<size_t> chosen;
        // Raw mode delivers Ctrl+C as a key, so it is handled as a cancel here. The letter q
        // cancels too, which the text prompt cannot offer because q is valid input there.
        if (k->key == KeyEvent::Key::Esc || is_char(*k, U'q') || (is_char(*k, U'c') && k->ctrl)) {
            BW_TRY(erase_widget_lines(drawn));
            return std::optional<size_t>();
        } else if (k->key == KeyEvent::Key::Up || is_char(*k, U'k')) {
            cursor = cursor == 0 ? items.size() - 1 : cursor - 1;
        } else if (k->key == KeyEvent::Key::Down || is_char(*k, U'j')) {
            cursor = cursor + 1 == items.size() ? 0 : cursor + 1;
        } else if (k->key == KeyEvent::Key::Enter) {
            chosen = cursor;
        } else if (k->key == KeyEvent::Key::Char && k->ch >= U'1' && k->ch <= U'9' && items.size() <= 9) {
            // A digit selects at once, without Enter: "2" gives index 1. With three items "7"
            // leaves `chosen` empty and the list is just redrawn.
            const size_t n = static_cast<size_t>(k->ch - U'0');
            if (n <= items.size()) chosen = n - 1;
        } else {
            continue;
        }
        if (chosen) {
            // Order matters: the block is erased while the cursor still sits right below it, and
            // raw mode ends before the summary, whose lines are written as ordinary output.
            BW_TRY(erase_widget_lines(drawn));
            login::leave_raw_input_mode();
            print_widget_answer(color, title, items[*chosen].label, columns);
            return chosen;
        }
        columns = tui::terminal_columns();
        BW_TRY(redraw());
    }
}

// Collects typed and pasted text in `value` until Enter gives a non-empty answer. Every change
// goes through the same redraw, which re-renders the whole block and records its height for the
// next one.
Result<std::optional<std::string>> run_text_input(bool color, std::string_view title, std::string_view hint,
                                                  const std::optional<std::string>& def, bool masked) {
    BW_TRY(enter_widget_mode());
    WidgetMode mode;
    std::string value;
    size_t columns = tui::terminal_columns();
    size_t drawn = 0;
    auto redraw = [&]() -> Status {
        auto lines = render_text_input(color, title, hint, def, masked, value, columns);
        BW_TRY(draw_widget_lines(drawn, lines));
        drawn = lines.size();
        return {};
    };
    BW_TRY(redraw());
    login::EventReader reader;
    for (;;) {
        BW_ASSIGN_OR_RETURN(auto event, reader.next(120ms));
        if (!event) continue;
        if (const auto* r = std::get_if<login::ResizeEvent>(&*event)) {
            columns = r->columns;
            BW_TRY(redraw());
            continue;
        }
        if (const auto* p = std::get_if<login::PasteEvent>(&*event)) {
            // Control characters such as line breaks are removed, so a key copied with its newline
            // stays one line and does not submit itself. A paste that is blank after that is
            // ignored.
            std::string clean = login::remove_control_chars(p->text);
            std::string_view trimmed = utf8::trim(clean);
            if (trimmed.empty()) continue;
            value += trimmed;
        } else if (const auto* k = std::get_if<KeyEvent>(&*event)) {
            using K = KeyEvent::Key;
            if (k->key == K::Esc || (is_char(*k, U'c') && k->ctrl)) {
                BW_TRY(erase_widget_lines(drawn));
                return std::optional<std::string>();
            }
            if (is_char(*k, U'u') && k->ctrl) {
                value.clear();
            } else if (k->key == K::Backspace) {
                if (value.empty()) continue;
                // Backs up to the start of the last character instead of dropping one byte: in
                // "aé", three bytes long, index 2 is inside the é, so the value shrinks to 1 byte.
                value.resize(utf8::floor_boundary(value, value.size() - 1));
            } else if (k->key == K::Enter) {
                std::string answer(utf8::trim(value));
                if (answer.empty() && def) answer = std::string(utf8::trim(*def));
                // With neither text nor a usable default, Enter does nothing and the prompt stays,
                // so callers never receive an empty answer.
                if (answer.empty()) continue;
                BW_TRY(erase_widget_lines(drawn));
                login::leave_raw_input_mode();
                print_widget_answer(color, title, masked ? mask_api_key(answer) : answer, columns);
                return std::optional<std::string>(answer);
            } else if (k->key == K::Char && !login::is_control_char(k->ch)) {
                utf8::append(value, k->ch);
            } else {
                continue;
            }
        } else {
            continue;
        }
        columns = tui::terminal_columns();
        BW_TRY(redraw());
    }
}

// Counts characters after trimming, not bytes. For "abcdefghijkl" n is 12, the loop skips 8
// characters and the result is "abc****ijkl"; "abcdefgh" gives eight stars, and a blank key an
// empty string.
std::string mask_api_key(std::string_view key) {
    std::string_view t = utf8::trim(key);
    const size_t n = utf8::char_count(t);
    if (n > 8) {
        size_t pos = 0;
        for (size_t i = 0; i < n - 4; ++i) utf8::decode(t, pos);
        return std::string(utf8::take_chars(t, 3)) + "****" + std::string(t.substr(pos));
    }
    return std::string(n, '*');
}

// Plain uncoloured lines without any change of terminal mode, so the text stays readable when
// output goes to a pipe or a log.
void print_setup_requires_tty() {
    for (std::string_view line : {
             "",
             "Brenwick Setup requires an interactive terminal (TTY).",
             "Configure a provider directly via flags or environment variables:",
             "  1. BYOK (OpenAI / Gemini / DeepSeek / OpenRouter):",
             "       export OPENAI_API_KEY=\"sk-...\"",
             "       (or GEMINI_API_KEY / DEEPSEEK_API_KEY / OPENROUTER_API_KEY)",
             "       brenwick --backend openai --model gpt-4o-mini",
             "  2. Local Offline (Ollama):",
             "       brenwick --backend ollama --ollama-model qwen2.5-coder:7b",
             "  3. Brenwick Cloud:",
             "       brenwick login   (or export BRENWICK_TOKEN=\"<token>\")",
             "",
         })
        tui::write_stdout_line(line);
}

}  // namespace brenwick::setup
