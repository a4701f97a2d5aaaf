/*
 * Works on strings without keeping state between calls: matching, trimming, splitting, number
 * parsing and line comparison. Trimming with trim_ascii knows six ASCII bytes, while
 * split_whitespace, strip_wrapping_quotes and split_quoted_words leave the question of what is
 * whitespace to utf8. Functions that return views hand out slices of the caller's text, which must
 * outlive them. setting_words is built on the others: it cuts lines, trims them, then splits the
 * collected value into words.
 */
#include "util/text.hpp"

#include <algorithm>
#include <utility>

#include "util/utf8.hpp"

namespace brenwick::text {

bool starts_with(std::string_view s, std::string_view p) { return s.starts_with(p); }
bool ends_with(std::string_view s, std::string_view p) { return s.ends_with(p); }
bool contains(std::string_view s, std::string_view n) { return s.find(n) != std::string_view::npos; }

namespace {
// Only the first argument is lowered, so the pattern must arrive in lower case: a capital in it
// matches nothing. std::search passes text before pattern, as here; std::equal above a
// pattern-first range needs the lambda that swaps them.
bool same_any_case(char c, char lowered) { return ascii_lower_byte(c) == lowered; }
}  // namespace

bool starts_with_any_case(std::string_view s, std::string_view lowered) {
    return s.size() >= lowered.size() && std::equal(lowered.begin(), lowered.end(), s.begin(),
                                                    [](char l, char c) { return same_any_case(c, l); });
}

bool contains_any_case(std::string_view s, std::string_view lowered) {
    return std::search(s.begin(), s.end(), lowered.begin(), lowered.end(), same_any_case) != s.end();
}

static bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    ascii_lower_in_place(out);
    return out;
}

void ascii_lower_in_place(std::span<char> s) {
    for (char& c : s) c = ascii_lower_byte(c);
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
}

// Yields one more part than there are separators, empty ones included: "a,,b" gives "a", "", "b",
// "a," gives "a", "", and an empty text gives one empty part.
std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t i = s.find(sep, start);
        if (i == std::string_view::npos) {
            out.emplace_back(s.substr(start));
            return out;
        }
        out.emplace_back(s.substr(start, i - start));
        start = i + 1;
    }
}

std::vector<std::string> split_whitespace(std::string_view s) {
    std::vector<std::string> out;
    size_t pos = 0, word_start = std::string_view::npos;
    while (pos < s.size()) {
        // decode moves pos past the character, so its start is kept first; words are then cut from
        // the original bytes and not re-encoded.
        size_t here = pos;
        char32_t cp = utf8::decode(s, pos);
        if (utf8::is_whitespace(cp)) {
            if (word_start != std::string_view::npos) {
                out.emplace_back(s.substr(word_start, here - word_start));
                word_start = std::string_view::npos;
            }
        } else if (word_start == std::string_view::npos) {
            word_start = here;
        }
    }
    if (word_start != std::string_view::npos) out.emplace_back(s.substr(word_start));
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    // An empty pattern is found at every position, so with an empty replacement pos would never
    // advance.
    if (from.empty()) return s;
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        // Skips the inserted text, so replacing "a" with "aa" ends instead of finding its own
        // output again.
        pos += to.size();
    }
    return s;
}

std::optional<unsigned long long> parse_u64(std::string_view s) {
    // One leading plus is dropped: "+5" reads as 5, while "+" and "++5" fail.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    unsigned long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned d = static_cast<unsigned>(c - '0');
        // Tests before multiplying, as v * 10 + d would wrap silently. With v at
        // 1844674407370955161, a next digit of 5 just fits the 64-bit maximum; for 6 the limit
        // drops to 1844674407370955160 and the text is refused.
        if (v > (~0ULL - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::string mask_url_userinfo(std::string_view url) {
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    const size_t authority = scheme_end + 3;
    // The authority ends at the first path, query or fragment mark; only an
    // '@' inside it separates credentials from the host (the last one, as a
    // password may itself hold an unescaped '@').
    const size_t authority_end = url.find_first_of("/?#", authority);
    // Without an end mark authority_end is npos; the difference still exceeds what is left, and
    // substr clamps it to the end.
    const std::string_view host_part = url.substr(authority, authority_end - authority);
    const size_t at = host_part.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, authority));
    out += "***";
    out += url.substr(authority + at);
    return out;
}

// A final newline ends the last line and opens no new one: "a\n" gives one line, "a\n\n" gives "a"
// and "", and an empty text gives none.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A '\r' goes only when a newline follows it; at the end of an unterminated last line it
        // stays.
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

SharedLineEnds shared_line_ends(const std::vector<std::string_view>& old_lines,
                                const std::vector<std::string_view>& new_lines) {
    SharedLineEnds e;
    while (e.head < old_lines.size() && e.head < new_lines.size() && old_lines[e.head] == new_lines[e.head]) ++e.head;
    // Lines already counted in head are left out, so the two ends never overlap. For two equal
    // lines against three of the same, head is 2 and tail stays 0, leaving one added line in the
    // middle.
    while (e.tail < old_lines.size() - e.head && e.tail < new_lines.size() - e.head &&
           old_lines[old_lines.size() - 1 - e.tail] == new_lines[new_lines.size() - 1 - e.tail])
        ++e.tail;
    return e;
}

std::string_view strip_wrapping_quotes(std::string_view text) {
    std::string_view t = utf8::trim(text);
    const auto is_quote = [](char c) { return c == '\'' || c == '"' || c == '`'; };
    while (t.size() >= 2 && t.front() == t.back() && is_quote(t.front())) t = utf8::trim(t.substr(1, t.size() - 2));
    // Pairs come off layer by layer, so three quotes in a row leave a single one here, which
    // counts as nothing.
    if (t.size() == 1 && is_quote(t[0])) return {};
    return t;
}

std::vector<std::string> split_quoted_words(std::string_view text, bool backslash_escapes) {
    std::vector<std::string> out;
    std::string word;
    char quote = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = pos;
        char32_t cp = utf8::decode(text, pos);
        std::string_view piece = text.substr(start, pos - start);
        if (quote == 0) {
            if (utf8::is_whitespace(cp)) {
                if (!word.empty()) out.push_back(std::exchange(word, {}));
            } else if (cp == '\'' || cp == '"') {
                // An opening quote does not end the word, so a"b c"d comes out as the one word ab
                // cd. A quote left open runs to the end of the text.
                quote = static_cast<char>(cp);
            } else {
                word += piece;
            }
            continue;
        }
        if (cp == static_cast<char32_t>(quote)) {
            // Closing a quote does not push the word either, so a pair with nothing inside or
            // beside it yields no word.
            quote = 0;
        } else if (backslash_escapes && quote == '"' && cp == '\\' && pos < text.size() &&
                   (text[pos] == '"' || text[pos] == '\\')) {
            // Drops the backslash and takes the character after it, so an escaped quote does not
            // close the word. Before other characters, and outside double quotes, a backslash is
            // ordinary text.
            word += text[pos++];
        } else {
            word += piece;
        }
    }
    if (!word.empty()) out.push_back(std::move(word));
    return out;
}

std::vector<std::string> setting_words(std::string_view text, std::string_view key) {
    std::vector<std::string> words;
    const auto lines = split_lines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = trim_ascii(lines[i]);
        if (!line.starts_with(key)) continue;
        std::string_view rest = trim_ascii(line.substr(key.size()));
        // The key must be followed by '=' or ':', with blanks allowed between, so the key "dep"
        // does not match a line starting "deps =".
        if (!rest.starts_with('=') && !rest.starts_with(':')) continue;
        std::string value(trim_ascii(rest.substr(1)));
        // A bracketed list runs on until a ']' has been read or the lines end. Advancing i here
        // also keeps the outer loop from reading those lines as settings.
        if (value.starts_with('[')) {
            while (value.find(']') == std::string::npos && i + 1 < lines.size()) value += " " + std::string(lines[++i]);
        } else {
            // Without a bracket, indented lines continue the value until one holds '=', which
            // marks a setting of its own. "key =" followed by indented "a" and "b" gives both
            // words.
            while (i + 1 < lines.size() && !lines[i + 1].empty() && (lines[i + 1][0] == ' ' || lines[i + 1][0] == '\t') &&
                   trim_ascii(lines[i + 1]).find('=') == std::string_view::npos)
                value += " " + std::string(lines[++i]);
        }
        // Turning list marks into spaces lets one split serve both forms: ["a","b"] and a, b give
        // the same two words.
        for (char& ch : value)
            if (ch == '[' || ch == ']' || ch == ',' || ch == '"' || ch == '\'') ch = ' ';
        for (auto& w : split_whitespace(value)) {
            if (w.starts_with('#')) break;
            words.push_back(std::move(w));
        }
    }
    return words;
}

}  // namespace brenwick::text
