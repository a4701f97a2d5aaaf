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

}  // namespace

bool is_terminal_safe(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (plain_byte(c)) {
            ++i;
            continue;
        }
        if (c < 0x80) return false;
        size_t before = i;
        char32_t cp = utf8::decode(s, i);
        if (cp == utf8::kReplacement && s.substr(before, i - before) != "\xEF\xBF\xBD") return false;
        if (is_c1(cp)) return false;
    }
    return true;
}

std::string terminal_safe(std::string_view s) {
    if (is_terminal_safe(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (plain_byte(c)) {
            out.push_back(static_cast<char>(c));
            ++i;
        } else if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
            ++i;  // the newline follows on the next step
        } else if (c < 0x20 || c == kEscape) {
            utf8::append(out, kControlPictures + c);
            ++i;
        } else if (c == kDelete) {
            utf8::append(out, kDeletePicture);
            ++i;
        } else {
            char32_t cp = utf8::decode(s, i);
            utf8::append(out, is_c1(cp) ? utf8::kReplacement : cp);
        }
    }
    return out;
}

}  // namespace brenwick::text
