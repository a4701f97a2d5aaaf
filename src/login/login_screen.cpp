/*
 * Shows the sign-in card and then runs a key loop in raw terminal mode until an approval, a pasted
 * token or a cancel ends it. The loop works on one line that it redraws in place, and on each turn
 * it looks at the status channel before it waits briefly for a key. Pressing "p" enters an inner
 * loop with its own prompt, which keeps watching the channel, so an approval also ends a paste.
 * The line builders are pure layout from sizes and counts, while the clipboard and browser helpers
 * start outside programs. A guard object restores the terminal when the screen returns.
 */
#include "login/login_screen.hpp"

#include <chrono>
#include <cstdio>
#include <iostream>

#include <fmt/format.h>

#include "cli/defaults.hpp"
#include "login/base64.hpp"
#include "login/term_input.hpp"
#include "platform/process.hpp"
#include "platform/terminal.hpp"
#include "tui/box_helper.hpp"
#include "tui/output_lock.hpp"
#include "tui/style.hpp"
#include "util/env.hpp"
#include "util/terminal_text.hpp"
#include "util/utf8.hpp"

namespace brenwick::login {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSpinner[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr std::string_view kFirstStatus = "Ready. Press [Enter] to open browser or paste token with [p]...";

const tui::Style kBrightBold = tui::bold(tui::palette::kBrightText);
const tui::Style kFaint = tui::dimmed();

// Underlined bright text: the facility has no underline, so the sequence is
// written here, only when colour is on.
std::string underline_bright(std::string_view text) {
    if (!tui::color_mode().enabled) return tui::paint(text, tui::fg(tui::palette::kBrightText));
    return "\x1b[4m" + tui::paint(text, tui::fg(tui::palette::kBrightText));
}

// The chip: bright bold text on a dark background.
std::string chip(std::string_view text) {
    if (!tui::color_mode().enabled) return std::string(text);
    return "\x1b[48;2;32;32;38m" + tui::paint(text, kBrightBold);
}

// Writes a whole line in place: column 0, clear, the text, flush.
void redraw_line(std::string_view line) {
    tui::write_stdout("\r\x1b[2K");
    flush_stdout();
    tui::write_stdout(line);
    flush_stdout();
}

// Raw mode, bracketed paste and the cursor are given back on every way out.
class LoginTerminalGuard {
public:
    // Create it only after raw mode was entered. It also covers the early returns on a failed
    // read.
    ~LoginTerminalGuard() { leave_raw_input_mode(); }
};

// Callers act on Approval alone; after Status the changed line is simply drawn on the next turn.
enum class Reading { Nothing, Status, Approval };

// Applies one channel text: a status text changes the line, anything else
// that is not blank is the approval.
Reading take_status(const StatusReceiver* status, std::string& line, std::string& approval) {
    if (!status) return Reading::Nothing;
    // Does not wait and takes at most one text per call, so several queued texts are handled one
    // per turn.
    auto text = status->try_receive();
    if (!text) return Reading::Nothing;
    for (std::string_view prefix : {kStatusErrPrefix, kStatusWarnPrefix}) {
        if (text->starts_with(prefix)) {
            // The prefix only marks the kind of text and is cut off before display.
            line = std::string(utf8::trim(std::string_view(*text).substr(prefix.size())));
            return Reading::Status;
        }
    }
    std::string_view trimmed = utf8::trim(*text);
    if (trimmed.empty()) return Reading::Nothing;
    approval = std::string(trimmed);
    return Reading::Approval;
}

// Replaces the live line with a lasting one. It ends in "\r\n" because raw mode may still be on,
// where a bare "\n" need not return to column 0.
void finish(std::string_view mark, const tui::Style& style, std::string_view text) {
    tui::write_stdout("\r\x1b[2K");
    set_cursor_visible(true);
    flush_stdout();
    tui::write_stdout(fmt::format("  {} {}\r\n", tui::paint(mark, style), text));
    flush_stdout();
}

// Must run before raw mode is entered, as it prints ordinary lines. The code row appears only when
// the device start succeeded.
void print_card(std::string_view url, const std::optional<std::string>& user_code) {
    const size_t width = tui::card_width();
    tui::write_stdout_line("");
    tui::print_card_title(width, "BRENWICK AI AGENT — AUTHENTICATION");
    tui::print_card_field(width, tui::paint("Method:", tui::bold(tui::palette::kMutedText)),
                          tui::paint("Sign in with Google Auth", kBrightBold));
    if (user_code)
        tui::print_card_field(width, tui::paint("Human Code:", tui::bold(tui::palette::kSoftText)),
                              chip(" " + *user_code + " "));
    tui::print_card_paragraph(width, tui::paint("Manual Mode: Press [Enter] to open Google Sign-In, or open URL below.",
                                                tui::fg(tui::palette::kSoftText)));
    tui::print_card_paragraph(
        width, tui::paint("Sign in with your Google account (supports switching or subscription accounts).", kFaint));
    tui::print_card_divider(width);
    tui::print_card_paragraph(width, tui::paint("[Enter] Open Google Sign-In in browser   [c] Copy human code", kFaint));
    tui::print_card_paragraph(width, tui::paint("[p] Paste token / auth code manually    [Esc] Cancel", kFaint));
    tui::print_card_paragraph(
        width, tui::paint(fmt::format("Terms & Zero-Retention Policy: {}/terms", kWebBaseUrl), kFaint));
    tui::print_card_rule(width);
    tui::write_stdout_line(
        fmt::format("  {} {}", tui::paint("URL:", tui::fg(tui::palette::kMutedText)), underline_bright(url)));
    tui::write_stdout_line("");
    flush_stdout();
}

}  // namespace

std::string login_live_line(std::string_view status_line, size_t tick, uint64_t elapsed, size_t columns) {
    // One column stays free so that the line does not wrap, which would break redrawing in place.
    // The result is at least 1, even for an unknown width of 0.
    const size_t width = std::max<size_t>(columns > 0 ? columns - 1 : 0, 1);
    const std::string frame = tui::paint(kSpinner[tick % 10], kBrightBold);
    const std::string prefix = "  " + frame + " ";
    const std::string suffix = fmt::format(" ({}s) | [Esc]", elapsed);
    const size_t used = tui::display_width(prefix) + tui::display_width(suffix);
    // With 80 columns and 5 seconds elapsed: width 79, prefix 4 cells, suffix 13, so 62 remain for
    // the status. The comparison keeps the unsigned subtraction from wrapping.
    const size_t room = width > used ? width - used : 0;
    if (room >= 6) {
        // The status may come from the gateway: neutralised before it is cut,
        // and the cut (which may end in a reset) is styled as it is.
        std::string cut = tui::truncate_to_width(text::terminal_safe(status_line), room);
        const tui::ColorMode mode = tui::color_mode();
        if (mode.enabled) cut = tui::sgr_start(kFaint, mode) + cut + std::string(tui::kSgrReset);
        return prefix + cut + suffix;
    }
    // With fewer than 6 cells for the status it is dropped, and a fixed short text is cut to the
    // width instead.
    return tui::truncate_to_width(fmt::format("{} Authenticating ({}s) | [Esc]", frame, elapsed), width);
}

std::string paste_prompt_line(size_t chars, size_t columns) {
    // Columns below 10 count as 10, so the width is at least 9 and the subtraction cannot wrap.
    const size_t width = std::max<size_t>(columns, 10) - 1;
    // 48 is the fixed text around the mask: 22 cells for the prompt and 26 for the key help. At 80
    // columns this leaves 31 cells; keep the number in step with those two strings.
    const size_t room = width > 48 ? width - 48 : 0;
    const size_t n = std::max<size_t>(room, 6);
    std::string shown;
    if (chars == 0) {
        shown = tui::paint("waiting for paste...", kFaint);
    } else {
        // Only the mask's length matters: one star per character, its tail kept.
        shown = tui::paint(utf8::tail_with_ellipsis(std::string(chars, '*'), n).first,
                           tui::fg(tui::palette::kBrightText));
    }
    std::string line = tui::paint("  > Paste token/code: ", tui::fg(tui::palette::kSoftText)) + shown +
                       tui::paint(" [Enter submit | Esc back]", kFaint);
    // Needed because the mask keeps at least 6 cells. At 40 columns the line would take 54 cells
    // and is cut to 39.
    return tui::truncate_to_width(line, width);
}

// Builds an OSC 52 sequence, with which a terminal sets its clipboard from base64 text. tmux
// passes it on only inside its own wrapper, where an inner escape character must be doubled;
// ending the inner sequence with BEL leaves just one to double.
std::string clipboard_sequence(std::string_view text, bool inside_tmux) {
    const std::string b64 = base64_encode(text);
    if (inside_tmux) return "\x1bPtmux;\x1b\x1b]52;c;" + b64 + "\x07\x1b\\";
    return "\x1b]52;c;" + b64 + "\x07";
}

// The value tells which way was taken: false when a desktop tool accepted the text, true when the
// terminal sequence was written to `out`.
Result<bool> copy_to_clipboard(std::string_view text, std::ostream& out) {
    // The desktop's clipboard tools, first found wins.
    const std::vector<std::vector<std::string>> tools = {
        {"wl-copy"}, {"xclip", "-selection", "clipboard"}, {"xsel", "--clipboard", "--input"}};
    for (const auto& argv : tools) {
        // A tool that is not installed is skipped. The first installed one is the only one tried;
        // if it fails, the terminal sequence takes over.
        if (!platform::find_program(argv[0])) continue;
        platform::SpawnOptions o;
        o.argv = argv;
        o.std_in = platform::Stdio::pipe();
        o.std_out = platform::Stdio::null();
        o.std_err = platform::Stdio::null();
        auto child = platform::spawn(o);
        if (!child) break;
        auto wrote = platform::write_all(child->stdin_pipe().get(), text, {platform::deadline_after(2s), {}});
        // Closing the pipe gives the tool its end of input. Without it the tool would keep reading
        // and the wait below would run into its 5 second limit.
        child->stdin_pipe().reset();
        auto waited = child->wait({platform::deadline_after(5s), {}});
        // Success needs the full text written and exit status 0; a time-out on either step falls
        // through to the sequence.
        if (wrote && waited.exited() && waited.status.success()) return false;
        break;
    }
    out << clipboard_sequence(text, env::is_present("TMUX"));
    out.flush();
    if (!out) return fail(ErrorKind::Io, "Failed to write the clipboard sequence");
    return true;
}

// The address is passed as one argument without a shell. True means that the opener was started,
// not that a page appeared.
bool open_url_in_browser(std::string_view url) {
    platform::SpawnOptions o;
    o.argv = {"xdg-open", std::string(url)};
    o.std_in = platform::Stdio::null();
    o.std_out = platform::Stdio::null();
    o.std_err = platform::Stdio::null();
    // The handler may outlive this screen; it is reaped in the background.
    o.kill_on_drop = false;
    auto child = platform::spawn(o);
    return child.has_value();
}

Result<std::optional<std::string>> run_login_screen(std::string_view url, const std::optional<std::string>& user_code,
                                                    const StatusReceiver* status) {
    // Without a terminal there are no keys to read; the empty value is the same one a cancel
    // gives.
    if (!platform::stdin_is_tty()) return std::optional<std::string>();
    print_card(url, user_code);
    BW_TRY(enter_raw_input());
    LoginTerminalGuard guard;
    set_cursor_visible(false);

    std::string line(kFirstStatus);
    std::string approval;
    size_t tick = 0;
    // The steady clock keeps the seconds display unaffected by changes of the system time.
    const auto start = std::chrono::steady_clock::now();
    EventReader reader;
    auto elapsed = [&] {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
    };
    // Call only right after `take_status` reported Approval, which is when `approval` has been
    // filled.
    auto approved = [&]() -> Result<std::optional<std::string>> {
        finish("[SUCCESS]", kBrightBold, "Authorization approved! Validating session...");
        return std::optional<std::string>(approval);
    };

    // `tick` moves the spinner one frame per turn. With no input a turn lasts about 100 ms, so the
    // ten frames go round in about a second.
    for (;; ++tick) {
        if (take_status(status, line, approval) == Reading::Approval) return approved();
        redraw_line(login_live_line(line, tick, elapsed(), tui::terminal_columns()));
        // A failed read leaves the function with its error; an empty event only means that the
        // time ran out.
        BW_ASSIGN_OR_RETURN(auto event, reader.next(100ms));
        if (!event) continue;
        const auto* k = std::get_if<KeyEvent>(&*event);
        if (!k) continue;
        // Ctrl+C is handled here as a key event and cancels just like Esc.
        if (k->key == KeyEvent::Key::Esc || (k->key == KeyEvent::Key::Char && k->ch == U'c' && k->ctrl)) {
            finish("[INFO]", tui::bold(tui::palette::kSoftText), "Authentication cancelled.");
            return std::optional<std::string>();
        }
        // The browser step does not end the loop: the approval comes later through the status
        // channel.
        if (k->key == KeyEvent::Key::Enter) {
            (void)open_url_in_browser(url);
            line = "Google Sign-In opened in browser. Waiting for approval...";
            continue;
        }
        if (k->key != KeyEvent::Key::Char) continue;
        // Ctrl+C was dealt with above, so this is a plain "c". Without a device code it falls to
        // the check below and is ignored.
        if (k->ch == U'c' && user_code) {
            (void)copy_to_clipboard(*user_code, std::cout);
            line = "Human code " + *user_code + " copied to clipboard.";
            continue;
        }
        if (k->ch != U'p') continue;

        // The paste state.
        const bool paste_on = set_bracketed_paste(true);
        if (paste_on) set_cursor_visible(true);
        flush_stdout();
        std::string buffer;
        // Counts characters, not bytes, so a multi-byte character shows as one star. The text
        // itself is never handed to the prompt builder.
        auto draw = [&] { redraw_line(paste_prompt_line(utf8::char_count(buffer), tui::terminal_columns())); };
        draw();
        std::optional<std::string> submitted;
        bool back = false;
        while (!submitted && !back) {
            // An approval from the browser wins over a half-typed token, which is dropped. The
            // paste modes are undone before the closing line is printed.
            if (take_status(status, line, approval) == Reading::Approval) {
                set_bracketed_paste(false);
                set_cursor_visible(false);
                return approved();
            }
            // Unlike the outer loop, a time-out here redraws nothing; the prompt changes only with
            // the buffer or the window size.
            auto next = reader.next(120ms);
            if (!next) return fail(std::move(next.error()));
            if (!*next) continue;
            if (std::holds_alternative<ResizeEvent>(**next)) {
                draw();
            } else if (const auto* p = std::get_if<PasteEvent>(&**next)) {
                // A token copied with line breaks is joined again: "abc", a line end and "def"
                // give "abcdef". Several pastes add up in the buffer.
                std::string clean = remove_whitespace_and_controls(p->text);
                if (!clean.empty()) {
                    buffer += clean;
                    draw();
                }
            } else if (const auto* key = std::get_if<KeyEvent>(&**next)) {
                using K = KeyEvent::Key;
                if (key->key == K::Esc || (key->key == K::Char && key->ctrl && key->ch == U'c')) {
                    back = true;
                } else if (key->key == K::Char && key->ctrl && key->ch == U'u') {
                    buffer.clear();
                    draw();
                } else if (key->key == K::Backspace) {
                    if (!buffer.empty()) {
                        // Removes a whole character. For "a" plus a two-byte character the size is
                        // 3; offset 2 lies inside that character, so the cut moves back to 1 and
                        // "a" remains.
                        buffer.resize(utf8::floor_boundary(buffer, buffer.size() - 1));
                        draw();
                    }
                } else if (key->key == K::Enter) {
                    std::string clean = remove_whitespace_and_controls(buffer);
                    // Enter on an empty buffer does nothing and the prompt stays.
                    if (!clean.empty()) submitted = std::move(clean);
                } else if (key->key == K::Char && !is_control_char(key->ch) && !utf8::is_whitespace(key->ch) &&
                           key->ch != U' ') {
                    // Typed characters are collected one by one, which also serves terminals that
                    // deliver a paste as plain keys.
                    utf8::append(buffer, key->ch);
                    draw();
                }
            }
        }
        // Reached on submit and on Esc alike, so the outer loop and the closing line start from
        // the normal modes.
        set_bracketed_paste(false);
        set_cursor_visible(false);
        flush_stdout();
        if (submitted) {
            finish("✔", kBrightBold, "Token provided via manual paste.");
            // The text is returned unchecked; the caller's exchange decides whether it is valid
            // and may open a new screen for another attempt.
            return submitted;
        }
        line = "Manual paste cancelled. Still waiting for approval...";
    }
}

}  // namespace brenwick::login
