/*
 * Turns the bytes of standard input into key, paste and resize events and switches the terminal
 * modes this needs. EventReader::next looks for a width change, then takes what KeyDecoder already
 * holds, and only then waits for new bytes to feed it. The decoder keeps an unfinished sequence in
 * its buffer until more bytes complete it or the reader tells it that input has paused.
 */
#include "login/term_input.hpp"

#include <cstdio>

#include "platform/key_input.hpp"
#include "platform/terminal.hpp"
#include "tui/box_helper.hpp"
#include "tui/output_lock.hpp"
#include "util/utf8.hpp"

namespace brenwick::login {
namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

KeyEvent key(KeyEvent::Key k, bool ctrl = false) { return KeyEvent{k, 0, ctrl}; }

}  // namespace

bool is_control_char(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

std::string remove_whitespace_and_controls(std::string_view text) {
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t start = pos;
        char32_t cp = utf8::decode(text, pos);
        if (cp <= 0x20 || is_control_char(cp) || utf8::is_whitespace(cp)) continue;
        // decode has moved pos past the character, so this copies its original bytes without
        // encoding cp again.
        out.append(text.substr(start, pos - start));
    }
    return out;
}

std::string remove_control_chars(std::string_view text) {
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t start = pos;
        char32_t cp = utf8::decode(text, pos);
        if (is_control_char(cp)) continue;
        out.append(text.substr(start, pos - start));
    }
    return out;
}

// Gives at most one event per call. Bytes leave the buffer only through consume, so a none result
// keeps an unfinished sequence whole for the next feed.
std::optional<TermEvent> KeyDecoder::next(bool input_idle) {
    if (buffer_.empty()) return std::nullopt;
    const unsigned char b = static_cast<unsigned char>(buffer_[0]);
    auto consume = [&](size_t n, TermEvent e) -> std::optional<TermEvent> {
        buffer_.erase(0, n);
        return e;
    };
    if (b == 0x1b) {
        if (buffer_.size() == 1) {
            // ESC also begins arrow keys and pastes, so only a pause shows that it was pressed
            // alone.
            if (!input_idle) return std::nullopt;
            return consume(1, key(KeyEvent::Key::Esc));
        }
        // Tested before the general CSI branch, which would take the start marker for a complete
        // sequence ending in '~' and let the pasted text through as typed keys. A pause does not
        // cut a paste short: input_idle is not consulted here.
        if (buffer_.starts_with(kPasteStart)) {
            const size_t end = buffer_.find(kPasteEnd, kPasteStart.size());
            if (end == std::string::npos) return std::nullopt;  // the rest of the paste is still coming
            std::string text = buffer_.substr(kPasteStart.size(), end - kPasteStart.size());
            return consume(end + kPasteEnd.size(), PasteEvent{std::move(text)});
        }
        const char second = buffer_[1];
        if (second == '[' || second == 'O') {
            // A CSI or SS3 sequence ends at its first byte in 0x40..0x7E.
            size_t i = 2;
            while (i < buffer_.size() && !(buffer_[i] >= 0x40 && buffer_[i] <= 0x7E)) ++i;
            if (i >= buffer_.size()) {
                if (!input_idle) return std::nullopt;
                return consume(buffer_.size(), key(KeyEvent::Key::Other));
            }
            const std::string_view params(buffer_.data() + 2, i - 2);
            // ESC [ 1 ; 5 C stops at i = 5 with params "1;5", which gives Right with ctrl set; a
            // plain ESC [ C has empty params.
            const bool ctrl = params.find(";5") != std::string_view::npos;
            KeyEvent::Key k = KeyEvent::Key::Other;
            switch (buffer_[i]) {
                case 'A': k = KeyEvent::Key::Up; break;
                case 'B': k = KeyEvent::Key::Down; break;
                case 'C': k = KeyEvent::Key::Right; break;
                case 'D': k = KeyEvent::Key::Left; break;
                default: break;
            }
            return consume(i + 1, key(k, ctrl));
        }
        // Alt+key: not a key any screen here acts on.
        size_t pos = 1;
        utf8::decode(buffer_, pos);
        return consume(pos, key(KeyEvent::Key::Other));
    }
    if (b == '\r' || b == '\n') return consume(1, key(KeyEvent::Key::Enter));
    if (b == '\t') return consume(1, key(KeyEvent::Key::Tab));
    if (b == 0x7f || b == 0x08) return consume(1, key(KeyEvent::Key::Backspace));
    // Byte 0x03 becomes 'a' + 2, so Ctrl+C arrives as 'c' with ctrl set. Ctrl+I, Ctrl+J, Ctrl+M
    // and Ctrl+H share their bytes with Tab, Enter and Backspace, and the tests above claim them
    // first.
    if (b >= 1 && b <= 26) return consume(1, KeyEvent{KeyEvent::Key::Char, char32_t('a' + b - 1), true});
    if (b < 0x20) return consume(1, key(KeyEvent::Key::Other, true));
    // A character; wait for the rest of a split multi-byte sequence.
    const size_t need = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    // A lead byte of 0xE2 needs three bytes, so two buffered ones wait; after a pause they go to
    // decode as they are.
    if (buffer_.size() < need && !input_idle) return std::nullopt;
    size_t pos = 0;
    char32_t cp = utf8::decode(buffer_, pos);
    return consume(pos, KeyEvent{KeyEvent::Key::Char, cp, false});
}

EventReader::EventReader() : columns_(tui::terminal_columns()) {}

Result<std::optional<TermEvent>> EventReader::next(std::chrono::milliseconds timeout) {
    // A width change since the last look is a resize.
    if (size_t cols = tui::terminal_columns(); cols != columns_) {
        // Stored before returning, or every later call would report the same resize and never
        // reach the keys.
        columns_ = cols;
        return std::optional<TermEvent>(ResizeEvent{cols});
    }
    // One read can bring several keys; they are handed out one per call before waiting again.
    if (auto e = decoder_.next()) return e;
    // With a sequence pending, the short wait replaces the caller's timeout, so a lone Esc is
    // settled after 30 ms.
    auto wait = decoder_.pending() ? std::chrono::milliseconds(30) : timeout;
    platform::KeyRead r = platform::read_keys(0, wait, 4096);
    switch (r.kind) {
        case platform::KeyRead::Kind::Bytes:
            decoder_.feed(r.bytes);
            // May be none although bytes came, when they end inside a sequence; the next call
            // picks it up.
            return decoder_.next();
        case platform::KeyRead::Kind::TimedOut:
        case platform::KeyRead::Kind::Cancelled:
            // A pause after an incomplete sequence: a lone Esc.
            return decoder_.next(true);
        case platform::KeyRead::Kind::Closed:
            return fail(ErrorKind::Io, "Terminal input closed");
        case platform::KeyRead::Kind::WaitFailed:
            return fail(os_error("Failed to wait for terminal input", r.error));
        case platform::KeyRead::Kind::ReadFailed:
            return fail(os_error("Failed to read terminal input", r.error));
    }
    return std::optional<TermEvent>();
}

Status enter_raw_input() { return platform::enter_raw_mode(0); }

// While this mode is on, the terminal wraps pasted text in the two markers KeyDecoder looks for.
bool set_bracketed_paste(bool on) { return tui::write_stdout(on ? "\x1b[?2004h" : "\x1b[?2004l"); }
bool set_cursor_visible(bool visible) { return tui::write_stdout(visible ? "\x1b[?25h" : "\x1b[?25l"); }

bool flush_stdout() {
    std::lock_guard lock(tui::terminal_output_mutex());
    return std::fflush(stdout) == 0;
}

void leave_raw_input_mode() {
    // With output redirected, the escape sequences would end up in the file or pipe, so only raw
    // mode is undone.
    if (!platform::stdout_is_tty()) {
        platform::leave_raw_mode();
        return;
    }
    set_bracketed_paste(false);
    set_cursor_visible(true);
    std::fflush(stdout);
    platform::leave_raw_mode();
}

}  // namespace brenwick::login
