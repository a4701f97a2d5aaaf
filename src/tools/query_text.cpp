/*
 * Turns a search query into lower-case keywords, tests it for Indonesian marker words, and reduces
 * markup to one line of plain text. Keywords come from cutting the query at separators, trimming
 * the edges of each piece and dropping stop words. Markup goes through clean_html_text, which
 * strips tags before it calls decode_html_entities, and that order matters. The functions share
 * only constant tables, whose words are in lower case because they are compared with lowered text.
 */
#include "tools/query_text.hpp"

#include <cstdint>
#include <optional>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::tools {
namespace {

constexpr std::string_view kStopWords[] = {
    "di",    "ke",    "in",   "on",   "of",   "to",     "is",     "dan",      "ini",  "itu", "apa",
    "the",   "and",   "for",  "how",  "who",  "why",    "are",    "dari",     "atau", "yang", "pada",
    "cara",  "with",  "what", "when", "untuk", "siapa", "kapan",  "where",    "dimana", "kenapa", "bagaimana",
};

constexpr std::string_view kIndonesianMarkers[] = {
    "apa",      "siapa",  "dimana",   "kapan",   "kenapa",  "mengapa", "bagaimana", "cara",   "cuaca",
    "harga",    "jadwal", "berita",   "terbaru", "hari ini", "sekarang", "indonesia", "jakarta", "surabaya",
    "bandung",  "bmkg",   "rupiah",   "presiden", "menteri", "timnas",  "liga",     "muhammadiyah", "bpjs",
};

struct Entity {
    std::string_view name;
    std::string_view text;
};
constexpr Entity kEntities[] = {
    {"lt", "<"},  {"gt", ">"},           {"amp", "&"},          {"quot", "\""},      {"apos", "'"},
    {"#39", "'"}, {"#x27", "'"},         {"nbsp", " "},         {"mdash", "\u2014"}, {"#8212", "\u2014"},
    {"ndash", "\u2013"}, {"#8211", "\u2013"}, {"hellip", "\u2026"}, {"#8230", "\u2026"},
};

bool is_separator(char32_t cp) {
    return utf8::is_whitespace(cp) || cp == '"' || cp == '\'' || cp == '(' || cp == ')' || cp == ',' || cp == ';' ||
           cp == '[' || cp == ']';
}

// These marks stay at the edges so that "c++", "c#" and ".net" survive as keywords.
bool is_edge_keep(char32_t cp) {
    if (cp == '#' || cp == '+' || cp == '-' || cp == '.' || cp == '_') return true;
    return utf8::is_alphanumeric(cp);
}

std::string_view trim_edges(std::string_view piece) {
    // Trims characters other than letters, digits and "#+-._" from both ends.
    std::size_t start = 0;
    while (start < piece.size()) {
        std::size_t pos = start;
        char32_t cp = utf8::decode(piece, pos);
        if (is_edge_keep(cp)) break;
        start = pos;
    }
    std::size_t end = piece.size();
    while (end > start) {
        // Steps back over continuation bytes to the first byte of the last character, so that a
        // multi-byte character is decoded whole.
        std::size_t back = end - 1;
        while (back > start && (static_cast<unsigned char>(piece[back]) & 0xC0) == 0x80) --back;
        std::size_t pos = back;
        char32_t cp = utf8::decode(piece, pos);
        if (is_edge_keep(cp)) break;
        end = back;
    }
    return piece.substr(start, end - start);
}

bool is_stop_word(std::string_view w) {
    for (auto s : kStopWords)
        if (s == w) return true;
    return false;
}

// Decodes the part between "&" and ";", such as "#38" for "&" or "#x41" for "A". Bad digits,
// surrogates and values above 0x10FFFF give none. The upper limit is tested after each digit, so a
// long run of digits cannot overflow value.
std::optional<char32_t> numeric_reference(std::string_view name) {
    if (name.size() < 2 || name[0] != '#') return std::nullopt;
    std::string_view digits = name.substr(1);
    unsigned base = 10;
    if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
        base = 16;
        digits.remove_prefix(1);
    }
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) return std::nullopt;
        value = value * base + static_cast<unsigned>(d);
        if (value > 0x10FFFF) return std::nullopt;
    }
    if (value >= 0xD800 && value <= 0xDFFF) return std::nullopt;
    return static_cast<char32_t>(value);
}

}  // namespace

// Keeps the order of the query, and repeated words stay repeated. A piece of a single byte is
// dropped like a stop word.
std::vector<std::string> extract_query_keywords(std::string_view query) {
    std::vector<std::string> out;
    std::size_t piece_start = 0;
    auto take = [&](std::string_view piece) {
        std::string_view t = trim_edges(piece);
        if (t.empty()) return;
        std::string lower = text::ascii_lower(t);
        if (lower.size() == 1 || is_stop_word(lower)) return;
        out.push_back(std::move(lower));
    };
    for (std::size_t pos = 0; pos < query.size();) {
        std::size_t at = pos;
        char32_t cp = utf8::decode(query, pos);
        if (is_separator(cp)) {
            take(query.substr(piece_start, at - piece_start));
            piece_start = pos;
        }
    }
    take(query.substr(piece_start));
    // When every piece was dropped, the whole query serves as the one keyword: "how to" gives "how
    // to". A blank query still gives an empty list.
    if (out.empty()) {
        std::string whole = text::ascii_lower(utf8::trim(query));
        if (!whole.empty()) out.push_back(std::move(whole));
    }
    return out;
}

bool looks_indonesian_query(std::string_view query) {
    // The added spaces let a marker match as a whole word at either end: "harga emas" becomes "
    // harga emas ", which contains " harga ".
    std::string padded = " " + text::ascii_lower(query) + " ";
    for (auto marker : kIndonesianMarkers)
        if (text::contains(padded, " " + std::string(marker) + " ")) return true;
    return false;
}

// Decodes in one pass and never rereads its own output, so "&amp;lt;" becomes "&lt;" and not "<".
// An "&" that starts no known entity is copied as it is, and scanning resumes at the next byte.
std::string decode_html_entities(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] != '&') {
            out.push_back(s[i++]);
            continue;
        }
        std::size_t semi = s.find(';', i + 1);
        if (semi != std::string_view::npos) {
            std::string_view name = s.substr(i + 1, semi - i - 1);
            if (name.size() >= 2 && name.size() <= 10) {
                bool done = false;
                for (const auto& e : kEntities)
                    if (e.name == name) {
                        out += e.text;
                        done = true;
                        break;
                    }
                if (!done)
                    if (auto cp = numeric_reference(name)) {
                        utf8::append(out, *cp);
                        done = true;
                    }
                if (done) {
                    i = semi + 1;
                    continue;
                }
            }
        }
        out.push_back('&');
        ++i;
    }
    return out;
}

std::string clean_html_text(std::string_view fragment) {
    std::string_view t = utf8::trim(fragment);
    if (t.size() >= 12 && t.starts_with("<![CDATA[") && t.ends_with("]]>")) t = t.substr(9, t.size() - 12);
    std::string stripped;
    stripped.reserve(t.size());
    // Tags go before entities are decoded, so "&lt;b&gt;" ends as the visible text "<b>". Each ">"
    // leaves a space, which keeps the words of "a<br>b" apart. After a "<" that is never closed,
    // the rest of the text is dropped.
    bool in_tag = false;
    for (char c : t) {
        if (c == '<') {
            in_tag = true;
        } else if (c == '>') {
            stripped.push_back(' ');
            in_tag = false;
        } else if (!in_tag) {
            stripped.push_back(c);
        }
    }
    return text::join(text::split_whitespace(decode_html_entities(stripped)), " ");
}

}  // namespace brenwick::tools
