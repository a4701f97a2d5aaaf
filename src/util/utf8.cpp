#include "util/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <utf8proc.h>

namespace brenwick::utf8 {
namespace {

// Length of the well-formed sequence starting at s[pos], or the length of the
// maximal invalid subpart (at least 1) with `ok` false. Follows the byte
// ranges of the UTF-8 well-formedness table so U+FFFD counts are standard.
size_t scan(std::string_view s, size_t pos, char32_t& cp, bool& ok) {
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c0 = b(pos);
    ok = false;
    if (c0 < 0x80) {
        cp = c0;
        ok = true;
        return 1;
    }
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        need = 1;
        cp = c0 & 0x1F;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        need = 2;
        cp = c0 & 0x0F;
        if (c0 == 0xE0) lo = 0xA0;
        if (c0 == 0xED) hi = 0x9F;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        need = 3;
        cp = c0 & 0x07;
        if (c0 == 0xF0) lo = 0x90;
        if (c0 == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    size_t i = 1;
    for (; i <= need; ++i) {
        if (pos + i >= s.size()) return i;
        unsigned char c = b(pos + i);
        unsigned char l = (i == 1) ? lo : 0x80;
        unsigned char h = (i == 1) ? hi : 0xBF;
        if (c < l || c > h) return i;
        cp = (cp << 6) | (c & 0x3F);
    }
    ok = true;
    return need + 1;
}

}  // namespace

bool is_valid(std::string_view s) {
    size_t pos = 0;
    while (pos < s.size()) {
        // Runs of ASCII, the common case, are checked eight bytes at a time.
        while (pos + 8 <= s.size()) {
            uint64_t word;
            std::memcpy(&word, s.data() + pos, sizeof word);
            if (word & 0x8080808080808080ULL) break;
            pos += 8;
        }
        if (pos >= s.size()) break;
        if (static_cast<unsigned char>(s[pos]) < 0x80) {
            ++pos;
            continue;
        }
        char32_t cp;
        bool ok;
        pos += scan(s, pos, cp, ok);
        if (!ok) return false;
    }
    return true;
}

char32_t decode(std::string_view s, size_t& pos) {
    char32_t cp = 0;
    bool ok;
    pos += scan(s, pos, cp, ok);
    return ok ? cp : kReplacement;
}

void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = kReplacement;
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 0x10FFFF) {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        append(out, kReplacement);
    }
}

std::string encode(char32_t cp) {
    std::string s;
    append(s, cp);
    return s;
}

std::string lossy(std::string_view s) {
    if (is_valid(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    size_t pos = 0;
    while (pos < s.size()) {
        char32_t cp;
        bool ok;
        size_t n = scan(s, pos, cp, ok);
        if (ok) {
            out.append(s.substr(pos, n));
        } else {
            append(out, kReplacement);
        }
        pos += n;
    }
    return out;
}

size_t floor_boundary(std::string_view s, size_t idx) {
    if (idx >= s.size()) return s.size();
    while (idx > 0 && (static_cast<unsigned char>(s[idx]) & 0xC0) == 0x80) --idx;
    return idx;
}

std::string_view take_chars(std::string_view s, size_t n) {
    size_t pos = 0;
    for (size_t i = 0; i < n && pos < s.size(); ++i) decode(s, pos);
    return s.substr(0, pos);
}

size_t char_count(std::string_view s) {
    size_t pos = 0, n = 0;
    while (pos < s.size()) {
        decode(s, pos);
        ++n;
    }
    return n;
}

std::pair<std::string, size_t> tail_with_ellipsis(std::string_view s, size_t max) {
    if (s.empty() || max == 0) return {"", 0};
    const size_t count = char_count(s);
    if (count <= max) return {std::string(s), count};
    const size_t keep = max > 3 ? max - 3 : max;
    size_t pos = 0;
    for (size_t i = 0; i < count - keep; ++i) decode(s, pos);
    std::string tail(s.substr(pos));
    if (max > 3) tail = "..." + tail;
    return {tail, max};
}

bool is_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string remove_whitespace(std::string_view s) { return *remove_whitespace_within(s, s.size()); }

std::optional<std::string> remove_whitespace_within(std::string_view s, size_t limit) {
    std::string out;
    out.reserve(std::min(s.size(), limit));
    for (size_t pos = 0; pos < s.size();) {
        // ASCII, by far the common case, without the decoder.
        if (const auto c = static_cast<unsigned char>(s[pos]); c < 0x80) {
            if (!is_whitespace(c)) out.push_back(s[pos]);
            ++pos;
        } else if (const size_t start = pos; !is_whitespace(decode(s, pos))) {
            out.append(s.substr(start, pos - start));
        }
        if (out.size() > limit) return std::nullopt;
    }
    return out;
}

bool is_alphanumeric(char32_t cp) {
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO: return true;
        default: return false;
    }
}

std::string_view trim_start(std::string_view s) {
    size_t pos = 0;
    while (pos < s.size()) {
        size_t next = pos;
        if (!is_whitespace(decode(s, next))) break;
        pos = next;
    }
    return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
    size_t end = s.size();
    while (end > 0) {
        size_t start = floor_boundary(s, end - 1);
        size_t p = start;
        char32_t cp = decode(s, p);
        if (p != end || !is_whitespace(cp)) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

namespace {

// Full mappings whose result is longer than one character; utf8proc only
// offers the simple one-to-one mapping.
const char* upper_special(char32_t c) {
    switch (c) {
        case 0x00DF: return "SS";
        case 0x0149: return "\xCA\xBCN";
        case 0x01F0: return "J\xCC\x8C";
        case 0x0390: return "\xCE\x99\xCC\x88\xCC\x81";
        case 0x03B0: return "\xCE\xA5\xCC\x88\xCC\x81";
        case 0x0587: return "\xD4\xB5\xD5\x92";
        case 0x1E96: return "H\xCC\xB1";
        case 0x1E97: return "T\xCC\x88";
        case 0x1E98: return "W\xCC\x8A";
        case 0x1E99: return "Y\xCC\x8A";
        case 0x1E9A: return "A\xCA\xBE";
        case 0xFB00: return "FF";
        case 0xFB01: return "FI";
        case 0xFB02: return "FL";
        case 0xFB03: return "FFI";
        case 0xFB04: return "FFL";
        case 0xFB05: return "ST";
        case 0xFB06: return "ST";
        default: return nullptr;
    }
}

}  // namespace

std::string to_upper(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    while (pos < s.size()) {
        char32_t c = decode(s, pos);
        if (c < 0x80) {
            out.push_back(static_cast<char>((c >= 'a' && c <= 'z') ? c - 32 : c));
        } else if (const char* sp = upper_special(c)) {
            out += sp;
        } else {
            append(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
        }
    }
    return out;
}

std::string_view lowered(std::string_view s, std::string& storage) {
    if (std::none_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80; }))
        return s;
    storage = to_lower(s);
    return storage;
}

std::string to_lower(std::string_view s) {
    std::string out;
    // Most text handed here (program names, options) is ASCII: one pass, no decoding.
    if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        out.resize(s.size());
        std::transform(s.begin(), s.end(), out.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
        return out;
    }
    out.reserve(s.size());
    size_t pos = 0;
    while (pos < s.size()) {
        char32_t c = decode(s, pos);
        if (c < 0x80) {
            out.push_back(static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c));
        } else if (c == 0x0130) {
            out += "i\xCC\x87";  // İ lower-cases to i + combining dot above
        } else {
            append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
        }
    }
    return out;
}

}  // namespace brenwick::utf8
