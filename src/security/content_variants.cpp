/*
 * Builds the rewritten copies of a text that are matched beside the original. push_text_variants
 * runs spelled_pass twice, first taking a leading "a" or "i" as part of the spelled word, then as
 * a word of its own. Each result that differs from the input goes on through separator_collapse
 * and undo_leetspeak, and the input itself takes those two steps at the end. The patterns are
 * compiled on first use and kept for later calls.
 */
#include "security/content_variants.hpp"

#include <re2/re2.h>

#include "security/regex_support.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::security {

namespace {

// The spelled-word patterns, their word boundaries written out (see
// regex_support.hpp); group 1 is the replaced core.
const RE2& dot_spelled() {
    // At least three single letters are needed, so "e.g" is left alone while "b.o.m.b" matches.
    static const RE2 re(rx::lead_boundary() + "([A-Za-z](?:[._-][A-Za-z]){2,})" + rx::trail_boundary());
    return rx::must_compile(re);
}
const RE2& article_spaced() {
    // The article needs three more letters after it. Group 2 holds the article and group 3 the
    // letters to be joined.
    static const RE2 re(rx::lead_boundary() + "(([aAiI]) ([A-Za-z](?: [A-Za-z]){2,}))" + rx::trail_boundary());
    return rx::must_compile(re);
}
const RE2& space_spelled() {
    static const RE2 re(rx::lead_boundary() + "([A-Za-z](?: [A-Za-z]){2,})" + rx::trail_boundary());
    return rx::must_compile(re);
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string keep_ascii_letters(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (is_ascii_letter(c)) out += c;
    }
    return out;
}

std::string remove_spaces(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c != ' ') out += c;
    }
    return out;
}

std::string separator_collapse(std::string_view s) {
    std::string t(s);
    for (char& c : t) {
        if (c == '.' || c == '-' || c == '_') c = ' ';
    }
    return text::join(text::split_whitespace(t), " ");
}

// The order matters: the article rule has to run before the general spaced rule, which would take
// the article into the word. "a b o m b" becomes "a bomb" with `article` set and "abomb" without
// it.
std::string spelled_pass(std::string_view t, bool article) {
    std::string a = RE2::PartialMatch(t, dot_spelled())
                        ? rx::replace_cores(t, dot_spelled(), [](const re2::StringPiece* g) {
                              return keep_ascii_letters(std::string_view(g[0].data(), g[0].size()));
                          })
                        : std::string(t);
    if (article && RE2::PartialMatch(a, article_spaced())) {
        a = rx::replace_cores(a, article_spaced(), [](const re2::StringPiece* g) {
            // The callback counts from the core, so g[1] is the pattern's group 2 and g[2] its
            // group 3.
            return std::string(g[1].data(), g[1].size()) + " " + remove_spaces(std::string_view(g[2].data(), g[2].size()));
        });
    }
    if (RE2::PartialMatch(a, space_spelled())) {
        a = rx::replace_cores(a, space_spelled(), [](const re2::StringPiece* g) {
            return remove_spaces(std::string_view(g[0].data(), g[0].size()));
        });
    }
    return a;
}

bool is_leet_char(char c) { return c == '$' || c == '0' || c == '1' || c == '3' || c == '4' || c == '5' || c == '@'; }

void append_leet_token(std::string& out, std::string_view token) {
    bool letter = false, leet = false;
    for (char c : token) {
        letter = letter || is_ascii_letter(c);
        leet = leet || is_leet_char(c);
    }
    // Both kinds must occur in the token, so a plain number such as "100" keeps its digits, while
    // "b0mb" becomes "bomb".
    if (!letter || !leet) {
        out.append(token);
        return;
    }
    for (char c : token) {
        switch (c) {
            case '$':
            case '5': out += 's'; break;
            case '0': out += 'o'; break;
            case '1': out += 'i'; break;
            case '3': out += 'e'; break;
            case '4':
            case '@': out += 'a'; break;
            default: out += c;
        }
    }
}

}  // namespace

std::string undo_leetspeak(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool token_char = is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '$' || c == '@';
        if (token_char) continue;
        append_leet_token(out, text.substr(start, i - start));
        out += c;
        start = i + 1;
    }
    // The last token has no separator after it to trigger the copy; when the text ends in a
    // separator this adds nothing.
    append_leet_token(out, text.substr(start));
    return out;
}

void push_text_variants(std::vector<std::string>& list, std::string_view t) {
    list.emplace_back(t);
    for (bool article : {false, true}) {
        std::string c = spelled_pass(t, article);
        if (c == t) continue;
        // Must be made before `c` is moved into the list, just as `n` is read by undo_leetspeak
        // before its own move.
        std::string n = separator_collapse(c);
        list.push_back(std::move(c));
        list.push_back(undo_leetspeak(n));
        list.push_back(std::move(n));
    }
    std::string d = separator_collapse(t);
    list.push_back(undo_leetspeak(d));
    if (d != t) list.push_back(std::move(d));
}

}  // namespace brenwick::security
