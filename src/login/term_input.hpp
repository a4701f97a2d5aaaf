#pragma once
// Keyboard, paste and resize events for the sign-in screen and the setup
// widgets, read from standard input in raw mode and decoded from the
// terminal's byte sequences (arrows, Enter, Backspace, Ctrl+letter, bracketed
// paste, a lone Esc after a short pause).
//
// Thread-safety: an EventReader belongs to one thread. The mode helpers
// change process-wide terminal state and write under the output mutex.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/error.hpp"

namespace brenwick::login {

struct KeyEvent {
    enum class Key { Char, Enter, Esc, Backspace, Up, Down, Left, Right, Tab, Other };
    Key key = Key::Other;
    char32_t ch = 0;  // Key::Char: the character (lower-case letter for Ctrl+letter)
    bool ctrl = false;
};
struct PasteEvent {
    std::string text;
};
struct ResizeEvent {
    size_t columns = 0;
};
using TermEvent = std::variant<KeyEvent, PasteEvent, ResizeEvent>;

// Turns terminal bytes into events. Bytes may arrive split anywhere.
class KeyDecoder {
public:
    void feed(std::string_view bytes) { buffer_ += bytes; }
    // The next complete event. With `input_idle` a pending lone ESC (nothing
    // followed it) is taken as the Esc key.
    std::optional<TermEvent> next(bool input_idle = false);
    bool pending() const { return !buffer_.empty(); }

private:
    std::string buffer_;
};

class EventReader {
public:
    EventReader();
    // Waits up to `timeout` for one event; none when nothing happened. A
    // failed wait or read, or the end of input, is an error.
    Result<std::optional<TermEvent>> next(std::chrono::milliseconds timeout);

private:
    KeyDecoder decoder_;
    size_t columns_ = 0;
};

// Raw mode on standard input without output processing, so lines written
// meanwhile end in "\r\n".
Status enter_raw_input();
// Bracketed paste on/off, cursor shown/hidden: each false when the write failed.
bool set_bracketed_paste(bool on);
bool set_cursor_visible(bool visible);
bool flush_stdout();
// Bracketed paste off, cursor shown, flushed, raw mode left; errors ignored.
void leave_raw_input_mode();

// Drops every character up to U+0020, U+007F..U+009F and every other
// Unicode white-space character.
std::string remove_whitespace_and_controls(std::string_view text);
// Drops only the control characters (below U+0020 and U+007F..U+009F).
std::string remove_control_chars(std::string_view text);
bool is_control_char(char32_t cp);

}  // namespace brenwick::login
