#pragma once
// Turning the bytes a terminal sends in raw mode into key presses and paste
// events: plain UTF-8 characters (also when one arrives split across reads),
// control keys (CR is Enter, LF is Ctrl+J, DEL and BS are Backspace), Alt as
// an ESC prefix (ESC CR is Alt+Enter), CSI and SS3 sequences with xterm
// modifier parameters (arrows, Home/End, Insert/Delete, Page keys, function
// keys, "CSI u" keys), and bracketed paste as one event however many reads it
// spans.
//
// A lone ESC cannot be told from the start of a sequence until more bytes
// arrive or none do: `waiting_for_more` says a decision is pending and the
// reader calls `flush_pending` once its short time-out passes, which yields Esc
// (and decodes whatever followed it as plain keys).
//
// Thread-safety: a decoder is plain data owned by one reader.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace brenwick::platform {

enum class KeyCode {
    Char,  // `ch` holds the character
    Enter,
    Tab,
    BackTab,
    Backspace,
    Delete,
    Insert,
    Left,
    Right,
    Up,
    Down,
    Home,
    End,
    PageUp,
    PageDown,
    Esc,
    Function,  // `ch` holds the number (1..20)
    Unknown,   // a well-formed sequence this decoder does not name
};

struct KeyPress {
    KeyCode code = KeyCode::Unknown;
    char32_t ch = 0;
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
    bool operator==(const KeyPress&) const = default;
};

struct TermEvent {
    enum class Kind { Key, Paste };
    Kind kind = Kind::Key;
    KeyPress key;
    std::string paste;  // Paste: the bytes between the paste brackets
};

class KeyDecoder {
public:
    void feed(std::string_view bytes);
    // The next complete event, if one is decoded.
    bool next(TermEvent& out);
    // Bytes are held that could still become a longer sequence (a lone ESC,
    // a partial sequence or character); not while a paste is being collected.
    bool waiting_for_more() const;
    // Decides the held bytes as they are: a leading ESC becomes Esc.
    void flush_pending();
    bool in_paste() const { return in_paste_; }

    // Bytes collected while a paste never ends are capped here; the excess
    // is dropped so a runaway stream cannot exhaust memory.
    static constexpr size_t kMaxPasteBytes = 64u << 20;

private:
    void decode();
    // Tries to decode one event at the front of `buf_`; returns the bytes
    // used, 0 when more bytes are needed.
    size_t decode_one(bool force);
    size_t decode_escape(bool force);
    void push_key(KeyPress k) { events_.push_back(TermEvent{TermEvent::Kind::Key, k, {}}); }

    std::string buf_;
    std::string paste_;
    bool in_paste_ = false;
    std::deque<TermEvent> events_;
};

}  // namespace brenwick::platform
