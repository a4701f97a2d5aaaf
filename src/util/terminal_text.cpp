#include "util/terminal_text.hpp"

#include "util/utf8.hpp"

namespace brenwick::text {
namespace {

constexpr char32_t kControlPictures = 0x2400;  // U+2400 + c shows C0 control c
constexpr char32_t kDeletePicture = 0x2421;
constexpr unsigned char kEscape = 0x1B;
constexpr unsigned char kDelete = 0x7F;

bool plain_byte(unsigned char c) { return (c >= 0x20 && c < kDelete) || c == '\n' || c == '\t'; }

bool is_c1(char32_t cp) { return cp >= 0x80 && cp <= 0x9F; }

constexpr char32_t kZeroWidthNonJoiner = 0x200C;
constexpr char32_t kZeroWidthJoiner = 0x200D;

// Format characters that draw nothing yet reorder or join what is around
// them: bidirectional marks, embeddings, overrides and isolates, and the zero
// width spaces. A file name holding one can look like another name on the
// screen (or its extension can appear reversed).
bool is_invisible_format(char32_t cp) {
    return cp == 0x061C || cp == 0x180E || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2060 && cp <= 0x2069) || cp == 0xFEFF;
}

// Whether the character decoded from `bytes` reaches the screen as itself:
// non-ASCII, neither a format character nor a C1 control, and not the stand-in
// for an invalid sequence. Only such a character can be the neighbour that
// keeps a joiner.
bool shown_raw_non_ascii(char32_t cp, std::string_view bytes) {
    if (cp < 0x80 || is_c1(cp) || is_invisible_format(cp)) return false;
    return cp != utf8::kReplacement || bytes == "\xEF\xBF\xBD";
}

// The joiners are kept only between two non-ASCII characters that are shown
// themselves, where scripts and emoji sequences need them. Next to ASCII, or
// next to a character shown as an escape or a stand-in, they only hide a
// difference. `before` is the previous character when it was shown raw and
// non-ASCII, 0 otherwise.
bool shown_as_escape(char32_t cp, char32_t before, std::string_view s, size_t after) {
    if (!is_invisible_format(cp)) return false;
    if (cp != kZeroWidthJoiner && cp != kZeroWidthNonJoiner) return true;
    if (before == 0 || after >= s.size()) return true;
    const size_t start = after;
    const char32_t next = utf8::decode(s, after);
    return !shown_raw_non_ascii(next, s.substr(start, after - start));
}

void append_escape(std::string& out, char32_t cp) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += "<U+";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
    out.push_back('>');
}

// The length of the colour sequence starting at `at`, or 0 when the bytes
// there are not one.
size_t sgr_length(std::string_view s, size_t at) {
    if (at + 2 >= s.size() || static_cast<unsigned char>(s[at]) != kEscape || s[at + 1] != '[') return 0;
    for (size_t i = at + 2; i < s.size(); ++i) {
        const char c = s[i];
        if (c == 'm') return i + 1 - at;
        if (!((c >= '0' && c <= '9') || c == ';' || c == ':')) return 0;
    }
    return 0;
}

std::string neutralise(std::string_view s, bool keep_sgr) {
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    char32_t before = 0;  // the previous character when it was shown raw and non-ASCII
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) before = 0;
        if (plain_byte(c)) {
            out.push_back(static_cast<char>(c));
            ++i;
        } else if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
            ++i;  // the newline follows on the next step
        } else if (size_t n = keep_sgr ? sgr_length(s, i) : 0; n != 0) {
            out.append(s.substr(i, n));
            i += n;
        } else if (c < 0x20 || c == kEscape) {
            utf8::append(out, kControlPictures + c);
            ++i;
        } else if (c == kDelete) {
            utf8::append(out, kDeletePicture);
            ++i;
        } else {
            const size_t start = i;
            char32_t cp = utf8::decode(s, i);
            if (shown_as_escape(cp, before, s, i))
                append_escape(out, cp);
            else
                utf8::append(out, is_c1(cp) ? utf8::kReplacement : cp);
            // An escaped joiner or format character, a stand-in, or a joiner
            // kept raw is no letter a following joiner could belong to.
            before = shown_raw_non_ascii(cp, s.substr(start, i - start)) ? cp : 0;
        }
    }
    return out;
}

}  // namespace

bool is_terminal_safe(std::string_view s) {
    char32_t previous = 0;  // as `before` in neutralise
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (plain_byte(c)) {
            previous = 0;
            ++i;
            continue;
        }
        if (c < 0x80) return false;
        size_t start = i;
        char32_t cp = utf8::decode(s, i);
        if (cp == utf8::kReplacement && s.substr(start, i - start) != "\xEF\xBF\xBD") return false;
        if (is_c1(cp) || shown_as_escape(cp, previous, s, i)) return false;
        previous = shown_raw_non_ascii(cp, s.substr(start, i - start)) ? cp : 0;
    }
    return true;
}

std::string terminal_safe(std::string_view s) {
    if (is_terminal_safe(s)) return std::string(s);
    return neutralise(s, false);
}

std::string terminal_safe_styled(std::string_view s) {
    if (is_terminal_safe(s)) return std::string(s);
    return neutralise(s, true);
}

}  // namespace brenwick::text
