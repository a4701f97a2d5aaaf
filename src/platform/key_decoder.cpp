/*
 * Turns raw terminal input bytes into key and paste events. Fed bytes join a buffer, and each
 * decoding step takes one sequence off its front; a step that returns 0 needs more bytes, so a key
 * may arrive split over several reads. A lone ESC may be a key or the start of a sequence, so it
 * stays buffered until more bytes come or the caller forces a decision by flushing. A paste start
 * marker switches to collecting text until the end marker, and the whole paste becomes one event.
 * Events wait in a queue until the caller takes them.
 */
#include "platform/key_decoder.hpp"

#include <vector>

namespace brenwick::platform {
namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kPasteEnd = "\x1b[201~";

// xterm's modifier parameter: 1 + (shift 1 | alt 2 | ctrl 4 | meta 8).
void apply_modifiers(KeyPress& k, unsigned param) {
    // 0 (left out) and 1 (no modifier) keep the key as it is, including the Shift that BackTab
    // already carries.
    if (param < 2) return;
    // 6 gives bits 5, which is Shift and Ctrl. Meta is reported as Alt.
    const unsigned bits = param - 1;
    k.shift = bits & 1;
    k.alt = (bits & 2) || (bits & 8);
    k.ctrl = bits & 4;
}

KeyPress key(KeyCode code) { return KeyPress{code, 0, false, false, false}; }

// A control byte as the key it stands for.
KeyPress control_key(unsigned char b) {
    switch (b) {
        case '\r': return key(KeyCode::Enter);
        case '\t': return key(KeyCode::Tab);
        case 0x7f:
        case 0x08: return key(KeyCode::Backspace);
        // Kept apart from both Enter and the letters: the range below would make it Ctrl+j.
        case '\n': return KeyPress{KeyCode::Char, U'\n', false, true, false};
        case 0x00: return KeyPress{KeyCode::Char, U' ', false, true, false};
        default: break;
    }
    // 0x03 becomes 'a' + 2, so Ctrl+c.
    if (b >= 1 && b <= 26) return KeyPress{KeyCode::Char, static_cast<char32_t>('a' + b - 1), false, true, false};
    // 0x1c + 0x40 is 0x5c, a backslash. ESC does not get here, since both callers handle it first.
    return KeyPress{KeyCode::Char, static_cast<char32_t>(b + 0x40), false, true, false};  // 0x1c..0x1f
}

// Length of the UTF-8 sequence a lead byte opens; 0 for a byte that cannot
// start one.
size_t utf8_length(unsigned char b) {
    if (b < 0x80) return 1;
    // 0xc0 and 0xc1 could only open overlong forms, and lead bytes above 0xf4 would pass U+10FFFF.
    if (b >= 0xc2 && b <= 0xdf) return 2;
    if (b >= 0xe0 && b <= 0xef) return 3;
    if (b >= 0xf0 && b <= 0xf4) return 4;
    return 0;
}

// Decodes a complete sequence; U+FFFD when it is malformed.
char32_t utf8_value(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (s.size() == 1) return b0;
    // The mask drops the length bits of the lead byte: 0x1f, 0x0f or 0x07 for 2, 3 or 4 bytes. For
    // c3 a9 this leaves 3, and 3 << 6 | 0x29 is 0xe9.
    char32_t cp = b0 & (0x7f >> s.size());
    for (size_t i = 1; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xc0) != 0x80) return 0xfffd;
        cp = (cp << 6) | (b & 0x3f);
    }
    // The smallest code point that needs each length. The lead byte alone does not rule out an
    // overlong form such as e0 80 80 or a surrogate, so both are caught here.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[s.size()] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0xfffd;
    return cp;
}

KeyPress tilde_key(unsigned n) {
    switch (n) {
        case 1:
        case 7: return key(KeyCode::Home);
        case 2: return key(KeyCode::Insert);
        case 3: return key(KeyCode::Delete);
        case 4:
        case 8: return key(KeyCode::End);
        case 5: return key(KeyCode::PageUp);
        case 6: return key(KeyCode::PageDown);
        default: break;
    }
    // The codes have gaps, at 16 and 22 for instance, so the function number is looked up and not
    // computed.
    static constexpr struct {
        unsigned code, fn;
    } kFunctions[] = {{11, 1},  {12, 2},  {13, 3},  {14, 4},  {15, 5},  {17, 6},  {18, 7},  {19, 8},
                      {20, 9},  {21, 10}, {23, 11}, {24, 12}, {25, 13}, {26, 14}, {28, 15}, {29, 16},
                      {31, 17}, {32, 18}, {33, 19}, {34, 20}};
    for (const auto& f : kFunctions)
        if (f.code == n) return KeyPress{KeyCode::Function, f.fn, false, false, false};
    return key(KeyCode::Unknown);
}

// A key named by its code point ("CSI u" and modifyOtherKeys forms).
KeyPress codepoint_key(unsigned cp) {
    switch (cp) {
        case 13: return key(KeyCode::Enter);
        case 9: return key(KeyCode::Tab);
        case 27: return key(KeyCode::Esc);
        case 127:
        case 8: return key(KeyCode::Backspace);
        default: break;
    }
    if (cp > 0x10ffff || cp < 0x20) return key(KeyCode::Unknown);
    return KeyPress{KeyCode::Char, static_cast<char32_t>(cp), false, false, false};
}

// Shared by the "ESC [" and "ESC O" forms, which end in the same letters for the same keys.
KeyPress final_key(char final_byte) {
    switch (final_byte) {
        case 'A': return key(KeyCode::Up);
        case 'B': return key(KeyCode::Down);
        case 'C': return key(KeyCode::Right);
        case 'D': return key(KeyCode::Left);
        case 'H': return key(KeyCode::Home);
        case 'F': return key(KeyCode::End);
        case 'Z': return KeyPress{KeyCode::BackTab, 0, true, false, false};
        case 'M': return key(KeyCode::Enter);  // keypad Enter in application mode
        case 'P': return KeyPress{KeyCode::Function, 1, false, false, false};
        case 'Q': return KeyPress{KeyCode::Function, 2, false, false, false};
        case 'R': return KeyPress{KeyCode::Function, 3, false, false, false};
        case 'S': return KeyPress{KeyCode::Function, 4, false, false, false};
        default: return key(KeyCode::Unknown);
    }
}

std::vector<unsigned> parse_params(std::string_view params) {
    // Starts with one 0, so params[0] exists even for an empty list. An empty field reads as 0:
    // ";5" gives 0 and 5.
    std::vector<unsigned> out{0};
    for (char c : params) {
        if (c == ';' || c == ':') {
            out.push_back(0);
        } else if (c >= '0' && c <= '9') {
            // Further digits are ignored once the value reaches 100000, so it stays at or below
            // 999999 and cannot overflow.
            if (out.back() < 100000) out.back() = out.back() * 10 + static_cast<unsigned>(c - '0');
        }
    }
    return out;
}

}  // namespace

void KeyDecoder::feed(std::string_view bytes) {
    buf_.append(bytes);
    decode();
}

bool KeyDecoder::next(TermEvent& out) {
    if (events_.empty()) return false;
    out = std::move(events_.front());
    events_.pop_front();
    return true;
}

// A paste under way does not count: only its end marker finishes it, not a flush.
bool KeyDecoder::waiting_for_more() const { return !in_paste_ && !buf_.empty(); }

void KeyDecoder::flush_pending() {
    while (!in_paste_ && !buf_.empty()) {
        // A forced step takes at least one byte, so the loop ends. The bytes behind it are decoded
        // normally, and forced in turn only if they are incomplete too.
        const size_t used = decode_one(true);
        buf_.erase(0, used);
        decode();
    }
}

void KeyDecoder::decode() {
    while (!buf_.empty()) {
        if (in_paste_) {
            const size_t before = paste_.size();
            paste_.append(buf_);
            buf_.clear();
            // The 6-byte marker may be split between two reads, so the search starts 5 bytes
            // before the new text: 100 bytes held before means starting at 95.
            const size_t from = before >= kPasteEnd.size() ? before - kPasteEnd.size() + 1 : 0;
            const size_t end = paste_.find(kPasteEnd, from);
            if (end == std::string::npos) {
                // Keep the tail that may begin the end marker; drop what exceeds the cap.
                if (paste_.size() > kMaxPasteBytes + kPasteEnd.size())
                    paste_.erase(kMaxPasteBytes, paste_.size() - kMaxPasteBytes - kPasteEnd.size());
                // in_paste_ stays set, and the next feed carries on collecting.
                return;
            }
            // Whatever follows the marker goes back to the buffer and is decoded as keys.
            buf_ = paste_.substr(end + kPasteEnd.size());
            paste_.resize(end);
            // The tail kept for the marker can leave the text longer than the cap.
            if (paste_.size() > kMaxPasteBytes) paste_.resize(kMaxPasteBytes);
            events_.push_back(TermEvent{TermEvent::Kind::Paste, {}, std::move(paste_)});
            // A moved-from string has no promised content, so it is emptied explicitly.
            paste_.clear();
            in_paste_ = false;
            continue;
        }
        const size_t used = decode_one(false);
        // The buffer is left whole, and the next feed tries again from the same first byte.
        if (used == 0) return;
        buf_.erase(0, used);
    }
}

size_t KeyDecoder::decode_one(bool force) {
    // The buffer must not be empty; both callers check this.
    const auto b = static_cast<unsigned char>(buf_[0]);
    if (b == static_cast<unsigned char>(kEsc)) return decode_escape(force);
    if (b < 0x20 || b == 0x7f) {
        push_key(control_key(b));
        return 1;
    }
    const size_t len = utf8_length(b);
    if (len == 0) {
        push_key(KeyPress{KeyCode::Char, 0xfffd, false, false, false});
        return 1;
    }
    if (buf_.size() < len) {
        // A split character waits for its remaining bytes, unless a byte
        // already there cannot continue it.
        for (size_t i = 1; i < buf_.size(); ++i) {
            if ((static_cast<unsigned char>(buf_[i]) & 0xc0) != 0x80) {
                push_key(KeyPress{KeyCode::Char, 0xfffd, false, false, false});
                // Takes only the bytes before the offending one, which then starts its own key: e2
                // 41 gives U+FFFD and then 'A'.
                return i;
            }
        }
        if (!force) return 0;
        push_key(KeyPress{KeyCode::Char, 0xfffd, false, false, false});
        return buf_.size();
    }
    push_key(KeyPress{KeyCode::Char, utf8_value(std::string_view(buf_).substr(0, len)), false, false, false});
    return len;
}

// Decodes what starts with ESC at the front of the buffer and returns the bytes used, or 0 to
// wait. With `force` an unfinished sequence is settled at once, as Esc or as Alt with the next
// character, and any bytes left over are decoded afterwards.
size_t KeyDecoder::decode_escape(bool force) {
    if (buf_.size() == 1) {
        if (!force) return 0;
        push_key(key(KeyCode::Esc));
        return 1;
    }
    const char second = buf_[1];
    if (second == '[') {
        // CSI: parameter bytes 0x30-0x3f, intermediates 0x20-0x2f, one final byte.
        size_t i = 2;
        while (i < buf_.size() && buf_[i] >= 0x30 && buf_[i] <= 0x3f) ++i;
        while (i < buf_.size() && buf_[i] >= 0x20 && buf_[i] <= 0x2f) ++i;
        if (i >= buf_.size()) {
            if (!force) return 0;
            push_key(KeyPress{KeyCode::Char, U'[', false, false, true});  // Alt+[
            return 2;
        }
        const char fin = buf_[i];
        if (fin < 0x40 || fin > 0x7e) {
            // Not a sequence after all: ESC stands alone.
            push_key(key(KeyCode::Esc));
            // Only ESC is used up, so the '[' and what follows are decoded as ordinary input.
            return 1;
        }
        const std::string_view raw = std::string_view(buf_).substr(2, i - 2);
        // Without this test a mouse report ending in 'M' would be read as Enter. The sequence is
        // still consumed whole and reported as Unknown.
        const bool private_marker = !raw.empty() && (raw[0] == '<' || raw[0] == '>' || raw[0] == '?' || raw[0] == '=');
        const auto params = parse_params(raw);
        KeyPress k = key(KeyCode::Unknown);
        if (private_marker) {
            // Mouse reports and device answers carry no key.
        } else if (fin == '~') {
            // No event yet: decode() sees in_paste_ and takes the rest of the buffer as text.
            if (params[0] == 200) {
                in_paste_ = true;
                paste_.clear();
                return i + 1;
            }
            if (params[0] == 201) return i + 1;  // a stray end marker
            // In this form the key comes third: "ESC[27;5;13~" is code 13 with modifier 5, so
            // Ctrl+Enter.
            if (params[0] == 27 && params.size() >= 3) {
                k = codepoint_key(params[2]);
            } else {
                k = tilde_key(params[0]);
            }
            if (params.size() >= 2) apply_modifiers(k, params[1]);
        } else if (fin == 'u') {
            // "ESC[97;5u" is 'a' with Ctrl.
            k = codepoint_key(params[0]);
            if (params.size() >= 2) apply_modifiers(k, params[1]);
        } else {
            // The letter names the key and the first parameter is ignored: "ESC[1;5C" is
            // Ctrl+Right.
            k = final_key(fin);
            if (params.size() >= 2) apply_modifiers(k, params[1]);
        }
        push_key(k);
        return i + 1;
    }
    if (second == 'O') {
        // The third byte would name the key; when forced without it, this is Alt+O.
        if (buf_.size() < 3) {
            if (!force) return 0;
            push_key(KeyPress{KeyCode::Char, U'O', false, false, true});
            return 2;
        }
        push_key(final_key(buf_[2]));
        return 3;
    }
    if (second == kEsc) {
        // The second ESC stays, as it may open a sequence: ESC ESC [ A gives Esc and then Up.
        push_key(key(KeyCode::Esc));
        return 1;
    }
    // Alt + the key that follows.
    const auto b = static_cast<unsigned char>(second);
    if (b < 0x20 || b == 0x7f) {
        KeyPress k = control_key(b);
        if (b == '\n') k = key(KeyCode::Enter);  // ESC LF: Alt+Enter as some terminals send it
        k.alt = true;
        push_key(k);
        return 2;
    }
    const size_t len = utf8_length(b);
    if (len == 0) {
        // The bad byte stays in the buffer, and the next step reports it as U+FFFD.
        push_key(key(KeyCode::Esc));
        return 1;
    }
    // `len` does not count the ESC, hence the extra 1 here and in the return value below.
    if (buf_.size() < len + 1) {
        if (!force) return 0;
        push_key(key(KeyCode::Esc));
        return 1;
    }
    push_key(KeyPress{KeyCode::Char, utf8_value(std::string_view(buf_).substr(1, len)), false, false, true});
    return len + 1;
}

}  // namespace brenwick::platform
