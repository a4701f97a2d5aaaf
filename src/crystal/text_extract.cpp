/*
 * Turns page text into plain lines and packs a crystal's content, digest and coordinates into a
 * fixed 64-byte record. The two jobs share no state: html_to_text is a chain of replacements whose
 * order matters, while pack_manifold scans the content for a category, a hash, a bracket depth and
 * keyword bits, then writes each at a fixed offset. Keyword bits rest on contains_word, but
 * categories use plain substring search. The pattern and word tables are function-local statics,
 * built on first use and read-only afterwards.
 */
#include "crystal/text_extract.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "quillstrip/rewrite.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick {
namespace {

// The lazy ".*?" ends each match at the nearest closing tag, so the text between two script blocks
// survives.
const RE2& script_block() {
    static const RE2 re("(?is)<script.*?</script>");
    return re;
}
const RE2& style_block() {
    static const RE2 re("(?is)<style.*?</style>");
    return re;
}
const RE2& any_tag() {
    static const RE2 re("(?s)<[^>]+>");
    return re;
}

bool is_word_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Rows are tried in order and the first hit wins, so moving a row changes results. Content holding
// both "pop(" and "/ 0" gives 2, not 4; no hit gives 0. Matching is case-sensitive.
uint8_t category_code(std::string_view content) {
    static const std::array<std::vector<std::string_view>, 9> table = {{
        {".unwrap()", "null wrap", "defensive null", "is None", "== None", "!= null", "== null", "!= nil", "== nil"},
        {"pop(", ".pop", "dictionary pop"},
        {"off-by-one", "index out of bounds", "boundary shift"},
        {"zero division", "/ 0", "division by zero"},
        {"attribute error", "missing property"},
        {"type mismatch", "alignment"},
        {"close()", "defer", "lifecycle", "leak"},
        {"recursion", "stack overflow"},
        {"ast", "syntax", "parse"},
    }};
    for (size_t i = 0; i < table.size(); ++i)
        for (auto needle : table[i])
            if (content.find(needle) != std::string_view::npos) return static_cast<uint8_t>(i + 1);
    return 0;
}

// Each table row sets its bit once, however many of its words occur. "if x: return None" gives
// 0x01 | 0x40 | 0x80 = 0xC1.
uint8_t keyword_flags(std::string_view content) {
    struct Flag {
        uint8_t bit;
        std::vector<std::string_view> words;
    };
    static const std::array<Flag, 8> flags = {{
        {0x01, {"if", "elif"}},
        {0x02, {"else"}},
        {0x04, {"for", "while"}},
        {0x08, {"try"}},
        {0x10, {"except", "catch"}},
        {0x20, {"def", "fn", "function"}},
        {0x40, {"return"}},
        {0x80, {"None", "null", "undefined"}},
    }};
    uint8_t out = 0;
    for (const auto& f : flags)
        for (auto w : f.words)
            if (contains_word(content, w)) {
                out |= f.bit;
                break;
            }
    return out;
}

// Writes from the top byte down, so fewer than 8 bytes keep the high end: with 6, the shifts run
// from 56 to 16 and the low 16 bits are not stored. More than 8 would make the shift count wrap.
void put_be(std::vector<uint8_t>& out, size_t at, uint64_t v, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) out[at + i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

}  // namespace

std::string html_to_text(std::string_view input) {
    std::string text(input);
    // Script and style blocks must go before the general tag pass, which would remove only their
    // tags and leave the code as text. The replacement is a space so that "a<br>b" becomes "a b",
    // not "ab".
    quillstrip::replace_all(script_block(), text, " ");
    quillstrip::replace_all(style_block(), text, " ");
    quillstrip::replace_all(any_tag(), text, " ");
    static const std::array<std::pair<std::string_view, std::string_view>, 7> entities = {{
        {"&amp;", "&"},
        {"&lt;", "<"},
        {"&gt;", ">"},
        {"&quot;", "\""},
        {"&#39;", "'"},
        {"&apos;", "'"},
        {"&nbsp;", " "},
    }};
    // Entities are decoded after the tags are gone; otherwise "&lt;b&gt;" would turn into a tag
    // and be dropped.
    for (const auto& [from, to] : entities) text = text::replace_all(std::move(text), from, to);
    std::string out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        std::string_view line(text.data() + start, (nl == std::string::npos ? text.size() : nl) - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string_view t = utf8::trim(line);
        if (!t.empty()) {
            if (!out.empty()) out.push_back('\n');
            out += t;
        }
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

bool contains_word(std::string_view text, std::string_view word) {
    if (word.empty()) return false;
    size_t pos = text.find(word);
    while (pos != std::string_view::npos) {
        bool before_ok = pos == 0 || !is_word_byte(static_cast<unsigned char>(text[pos - 1]));
        size_t end = pos + word.size();
        bool after_ok = end >= text.size() || !is_word_byte(static_cast<unsigned char>(text[end]));
        if (before_ok && after_ok) return true;
        // Resumes one byte further on, not after the word, so overlapping candidates are tested
        // too.
        pos = text.find(word, pos + 1);
    }
    return false;
}

std::vector<uint8_t> pack_manifold(const Digest& digest, const Coordinates& coordinates,
                                   const InvariantPayload& payload) {
    const std::string& content = payload.content;
    uint32_t f = 0x811C9DC5u;
    for (unsigned char c : content) {
        f ^= c;
        f *= 0x01000193u;
    }
    // Folds the 32-bit hash to 16 bits by mixing its upper half into the lower. Empty content
    // gives 0x9DC5 ^ 0x811C = 0x1CD9.
    uint32_t signature = (f ^ (f >> 16)) & 0xFFFFu;
    unsigned depth = 0, max_depth = 0;
    for (char c : content) {
        if (c == '(' || c == '[' || c == '{') {
            // The cap keeps the depth within its single output byte. Bracket kinds are not matched
            // against each other, and a closer at depth 0 is ignored, so ")(" has depth 1.
            depth = std::min(depth + 1, 255u);
            max_depth = std::max(max_depth, depth);
        } else if ((c == ')' || c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    std::vector<uint8_t> out(64, 0);
    out[1] = category_code(content);
    out[2] = static_cast<uint8_t>(signature >> 8);
    out[3] = static_cast<uint8_t>(signature & 0xFF);
    out[4] = static_cast<uint8_t>(max_depth);
    out[7] = keyword_flags(content);
    out[9] = 0x0F;
    // The digest has 32 bytes of room, 10 to 41, before the first coordinate at 42. The last
    // coordinate gets 6 bytes, ending exactly at 64.
    std::copy(digest.begin(), digest.end(), out.begin() + 10);
    put_be(out, 42, coordinates[0], 8);
    put_be(out, 50, coordinates[1], 8);
    put_be(out, 58, coordinates[2], 6);
    return out;
}

}  // namespace brenwick
