/*
 * Turns source text into a copy in which comments and literals are blanked, and counts test
 * assertions and markers by plain text search. A path's extension picks a comment family, and the
 * family picks a scanner that walks one index through the text, either copying or masking at each
 * step. Line breaks survive masking, and a masked multi-byte character becomes one space, so line
 * numbers and character columns still match the source while byte offsets may not. The counters
 * know nothing of comments or strings: an assertion quoted in a string counts unless the text was
 * masked first. No state outlives a call.
 */
#include "kernel/masking.hpp"

#include <array>
#include <vector>

#include "util/text.hpp"

namespace brenwick::kernel {
namespace {

// ASCII only: a byte of a multi-byte character is not a word character, so such a letter next to a
// token counts as a boundary.
bool is_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_ascii_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length in bytes of the UTF-8 character at i, read from its lead byte alone. A stray continuation
// byte counts as 1, and the result is clipped to the text left, so a cut-off character at the end
// cannot push an index past the size. Needs i < t.size().
size_t char_len(std::string_view t, size_t i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return std::min(len, t.size() - i);
}

// The size test comes first because substr throws when i lies beyond the end; i equal to the size
// is allowed and matches only an empty s.
bool at(std::string_view t, size_t i, std::string_view s) { return i <= t.size() && t.substr(i).starts_with(s); }

// Builds the masked copy.
class Masker {
public:
    explicit Masker(std::string_view t) : t_(t) { out_.reserve(t.size()); }
    // Both ways of writing advance the caller's index by whole characters, which is what lets the
    // scanning loops end and keeps a multi-byte character from being split.
    void copy(size_t& i) {
        size_t len = char_len(t_, i);
        out_.append(t_.substr(i, len));
        i += len;
    }
    void copy_to(size_t& i, size_t end) {
        while (i < end) copy(i);
    }
    // Writes one space per character, not per byte: a two-byte letter in a comment gives one
    // space. Newlines pass through. The end is clamped, so callers may pass a position past the
    // text.
    void mask_to(size_t& i, size_t end) {
        end = std::min(end, t_.size());
        while (i < end) {
            out_.push_back(t_[i] == '\n' ? '\n' : ' ');
            i += char_len(t_, i);
        }
    }
    // Moves the buffer out, so it is the last call on a Masker.
    std::string take() { return std::move(out_); }

private:
    std::string_view t_;
    std::string out_;
};

// Gives the index of the newline itself, not the one after it, so a masked line comment stops
// short and the main loop copies the newline.
size_t line_end(std::string_view t, size_t from) {
    size_t nl = t.find('\n', from);
    return nl == std::string_view::npos ? t.size() : nl;
}

size_t block_end(std::string_view t, size_t from) {
    size_t p = t.find("*/", from);
    return p == std::string_view::npos ? t.size() : p + 2;
}

bool prev_is_word(std::string_view t, size_t i) { return i > 0 && is_word(t[i - 1]); }

// Rust character literal at an apostrophe; npos when it is a lifetime or label.
size_t rust_char_end(std::string_view t, size_t q) {
    const size_t n = t.size();
    if (q + 2 < n && t[q + 1] == '\\' && t[q + 2] != '\n') {
        size_t j = q + 2 + char_len(t, q + 2);
        for (; j < n && j < q + 13 && t[j] != '\n'; j += char_len(t, j))
            if (t[j] == '\'') return j + 1;
        return std::string_view::npos;
    }
    // Exactly one character must stand between the quotes: 'a' matches, while the 'a in <'a> has
    // no quote after it and is left as code.
    if (q + 1 < n && t[q + 1] != '\n' && t[q + 1] != '\'') {
        size_t after = q + 1 + char_len(t, q + 1);
        if (after < n && t[after] == '\'') return after + 1;
    }
    return std::string_view::npos;
}

std::string mask_rust(std::string_view t) {
    Masker m(t);
    const size_t n = t.size();
    size_t i = 0;
    while (i < n) {
        if (at(t, i, "/*")) {
            size_t j = i + 2, level = 1, end = n;
            while (j < n) {
                if (at(t, j, "/*")) {
                    ++level;
                    j += 2;
                } else if (at(t, j, "*/")) {
                    j += 2;
                    if (--level == 0) {
                        end = j;
                        break;
                    }
                } else {
                    j += char_len(t, j);
                }
            }
            m.mask_to(i, end);
            continue;
        }
        if (at(t, i, "//")) {
            m.mask_to(i, line_end(t, i));
            continue;
        }
        const char c = t[i];
        // A prefix letter counts only at the start of a word; otherwise the last letter of an
        // identifier would be taken as the prefix of a quote that follows it.
        if (!prev_is_word(t, i) && (c == 'r' || c == 'b' || c == 'c')) {
            size_t k = i;
            // For br and cr, k moves on to the r, so one branch handles all raw strings.
            if ((c == 'b' || c == 'c') && k + 1 < n && t[k + 1] == 'r') ++k;
            if (t[k] == 'r') {
                size_t j = k + 1, hashes = 0;
                while (j < n && t[j] == '#') ++j, ++hashes;
                // Only a quote after the hashes makes a raw string. The raw identifier r#type has
                // one hash but no quote, so it falls through and is copied.
                if (j < n && t[j] == '"') {
                    // A raw string has no escapes and closes only on a quote followed by as many
                    // hashes as opened it: r##"a"#b"## runs on past "# to "##.
                    std::string closer = "\"" + std::string(hashes, '#');
                    size_t close = t.find(closer, j + 1);
                    m.mask_to(i, close == std::string_view::npos ? n : close + closer.size());
                    continue;
                }
            }
            // Masking starts at i, not at the quote, so the prefix letter is blanked along with
            // the string.
            if ((c == 'b' || c == 'c') && i + 1 < n && t[i + 1] == '"') {
                m.mask_to(i, find_literal_end(t, i + 1, '"', true, true));
                continue;
            }
            if (c == 'b' && i + 1 < n && t[i + 1] == '\'') {
                size_t end = rust_char_end(t, i + 1);
                if (end != std::string_view::npos) {
                    m.mask_to(i, end);
                    continue;
                }
            }
        }
        if (c == '\'') {
            size_t end = rust_char_end(t, i);
            if (end != std::string_view::npos) {
                m.mask_to(i, end);
                continue;
            }
        }
        if (c == '"') {
            m.mask_to(i, find_literal_end(t, i, '"', true, true));
            continue;
        }
        m.copy(i);
    }
    return m.take();
}

bool is_py_prefix(char c) {
    switch (c) {
        case 'b': case 'B': case 'f': case 'F': case 'r': case 'R': case 'u': case 'U':
            return true;
        default:
            return false;
    }
}

std::string mask_python(std::string_view t) {
    Masker m(t);
    const size_t n = t.size();
    size_t i = 0;
    while (i < n) {
        if (t[i] == '#') {
            m.mask_to(i, line_end(t, i));
            continue;
        }
        size_t quote_at = std::string_view::npos;
        if (t[i] == '\'' || t[i] == '"') {
            quote_at = i;
        } else if (!prev_is_word(t, i) && is_py_prefix(t[i])) {
            // Up to two prefix letters are accepted: for rb"x" k becomes i + 2 and lands on the
            // quote. A word such as bar has no quote there, so its first letter is copied, and the
            // word test before this keeps its later letters from being tried.
            size_t k = i + 1;
            if (k < n && is_py_prefix(t[k])) ++k;
            if (k < n && (t[k] == '\'' || t[k] == '"')) quote_at = k;
            else if (k == i + 2 && (t[i + 1] == '\'' || t[i + 1] == '"')) quote_at = i + 1;
        }
        if (quote_at == std::string_view::npos) {
            m.copy(i);
            continue;
        }
        const char q = t[quote_at];
        size_t end;
        // Three equal quotes must be tested before the single-line form, which would read the
        // first two as an empty string and the third as a new opener. An empty "" fails this test,
        // as its third character differs.
        if (quote_at + 2 < n && t[quote_at + 1] == q && t[quote_at + 2] == q) {
            size_t j = quote_at + 3;
            end = n;
            while (j < n) {
                if (t[j] == '\\') {
                    // Skips the backslash and the whole character after it, so an escaped quote
                    // does not count towards the closing three.
                    j += 1 + (j + 1 < n ? char_len(t, j + 1) : 0);
                } else if (j + 2 < n && t[j] == q && t[j + 1] == q && t[j + 2] == q) {
                    end = j + 3;
                    break;
                } else {
                    j += char_len(t, j);
                }
            }
        } else {
            end = find_literal_end(t, quote_at, q, false, true);
        }
        m.mask_to(i, end);
    }
    return m.take();
}

bool js_ident(char c) { return is_word(c) || c == '$'; }

// Decides what a slash after a word means: after "return" it can open a regular expression, while
// after any word not listed, or a number, it is a division.
bool regex_allowed_after_word(std::string_view w) {
    static constexpr std::array<std::string_view, 14> kWords = {"in",    "of",     "do",     "new",    "case",
                                                                "void",  "else",   "throw",  "await",  "yield",
                                                                "return", "typeof", "delete", "instanceof"};
    for (auto k : kWords)
        if (w == k) return true;
    return false;
}

// End of a regular-expression literal at `i`, or npos when there is none.
size_t js_regex_end(std::string_view t, size_t i) {
    const size_t n = t.size();
    size_t j = i + 1;
    // Inside square brackets a slash does not close the literal. In /[/]+/g the slash at index 2
    // is skipped, the one at index 5 closes, and the flag loop takes the g, giving 7.
    bool in_class = false;
    while (j < n) {
        char c = t[j];
        if (c == '\\') {
            if (j + 1 < n && t[j + 1] == '\n') return std::string_view::npos;
            j += 1 + (j + 1 < n ? char_len(t, j + 1) : 0);
            continue;
        }
        // A regular expression cannot span lines. Returning npos here makes the caller copy the
        // slash as an operator instead of masking the code after it.
        if (c == '\n') return std::string_view::npos;
        if (c == '[') in_class = true;
        else if (c == ']') in_class = false;
        else if (c == '/' && !in_class) {
            ++j;
            while (j < n && is_alpha(t[j])) ++j;
            return j;
        }
        j += char_len(t, j);
    }
    return std::string_view::npos;
}

std::string mask_js(std::string_view t) {
    Masker m(t);
    const size_t n = t.size();
    bool in_template = false, regex_allowed = true;
    // One entry per open template literal, holding the number of plain braces open in its current
    // substitution. In `a${ {b:1} }c` the inner brace raises the entry to 1, its closer brings it
    // back to 0, and the next closing brace, seen at 0, returns to the template text.
    std::vector<unsigned> depth;
    size_t i = 0;
    while (i < n) {
        const char c = t[i];
        if (in_template) {
            if (c == '\\') {
                // Takes the escaped character along, so neither an escaped backtick nor an escaped
                // dollar sign ends the template text.
                m.mask_to(i, i + 1 + (i + 1 < n ? char_len(t, i + 1) : 0));
            } else if (at(t, i, "${")) {
                m.mask_to(i, i + 2);
                in_template = false;
                regex_allowed = true;
            } else if (c == '`') {
                m.mask_to(i, i + 1);
                // Only the innermost template closes. If it sat in another one's substitution,
                // that outer entry is now on top again with its brace count unchanged.
                if (!depth.empty()) depth.pop_back();
                regex_allowed = false;
                in_template = false;
            } else {
                m.mask_to(i, i + char_len(t, i));
            }
            continue;
        }
        if (at(t, i, "/*")) {
            m.mask_to(i, block_end(t, i + 2));
            continue;
        }
        if (at(t, i, "//")) {
            m.mask_to(i, line_end(t, i));
            continue;
        }
        // The check for '<' keeps the slash of a closing tag such as </div> from opening a regular
        // expression.
        if (c == '/' && regex_allowed && i + 1 < n && (i == 0 || t[i - 1] != '<')) {
            size_t end = js_regex_end(t, i);
            if (end != std::string_view::npos) {
                m.mask_to(i, end);
                regex_allowed = false;
                continue;
            }
        }
        if (c == '`') {
            m.mask_to(i, i + 1);
            depth.push_back(0);
            in_template = true;
            continue;
        }
        if (c == '{') {
            m.copy(i);
            // Braces are counted only while a template is open; with an empty stack no closing
            // brace can end a substitution.
            if (!depth.empty()) ++depth.back();
            regex_allowed = true;
            continue;
        }
        if (c == '}') {
            if (depth.empty()) {
                m.copy(i);
                regex_allowed = true;
            } else if (depth.back() > 0) {
                --depth.back();
                m.copy(i);
                regex_allowed = false;
            } else {
                m.mask_to(i, i + 1);
                in_template = true;
            }
            continue;
        }
        if (c == '"' || c == '\'') {
            m.mask_to(i, find_literal_end(t, i, c, false, true));
            regex_allowed = false;
            continue;
        }
        if (js_ident(c)) {
            size_t j = i;
            while (j < n && js_ident(t[j])) ++j;
            // The whole word is read at once because the decision needs all of it: "returned" must
            // not be taken for "return".
            regex_allowed = regex_allowed_after_word(t.substr(i, j - i));
            m.copy_to(i, j);
            continue;
        }
        switch (c) {
            case '!': case '%': case '&': case '(': case '*': case '+': case ',': case '-': case '/': case ':':
            case ';': case '<': case '=': case '>': case '?': case '[': case '^': case '|': case '~':
                regex_allowed = true;
                break;
            case ')': case ']':
                regex_allowed = false;
                break;
            // Spaces, newlines and dots leave the flag as it was, so "x / 2" remembers the x
            // across the space.
            default:
                break;
        }
        m.copy(i);
    }
    return m.take();
}

std::string mask_c_like(std::string_view t, CommentFamily family, bool ruby) {
    Masker m(t);
    const size_t n = t.size();
    const bool slashes = family == CommentFamily::Go || family == CommentFamily::CStyle || family == CommentFamily::Generic;
    size_t i = 0;
    while (i < n) {
        const char c = t[i];
        if (slashes && at(t, i, "/*")) {
            m.mask_to(i, block_end(t, i + 2));
            continue;
        }
        if (slashes && at(t, i, "//")) {
            m.mask_to(i, line_end(t, i));
            continue;
        }
        // In the Generic family "#!" and "#[" are not comments, so an attribute line such as
        // #[ignore] stays in the copy. In the C-style family '#' is plain code, which keeps
        // preprocessor lines.
        if (c == '#' && (family == CommentFamily::Hash ||
                         (family == CommentFamily::Generic && !(i + 1 < n && (t[i + 1] == '!' || t[i + 1] == '['))))) {
            m.mask_to(i, line_end(t, i));
            continue;
        }
        if (c == '\'') {
            // An apostrophe right after a digit is a separator, as in 1'000. Taken as an opening
            // quote, it would blank the code up to the next apostrophe or the line's end.
            if (family == CommentFamily::CStyle && i > 0 && is_digit(t[i - 1])) {
                m.copy(i);
                continue;
            }
            // Shell single quotes have no escapes, so '\' is a complete string; Ruby, in the same
            // family, does let a backslash protect the quote.
            bool escapes = family != CommentFamily::Hash || ruby;
            m.mask_to(i, find_literal_end(t, i, '\'', false, escapes));
            continue;
        }
        if (c == '"') {
            m.mask_to(i, find_literal_end(t, i, '"', false, true));
            continue;
        }
        if (c == '`' && (family == CommentFamily::Go || family == CommentFamily::CStyle)) {
            // Both forms may span lines, but a Go raw string takes a backslash literally, so one
            // just before the closing backtick does not protect it.
            m.mask_to(i, find_literal_end(t, i, '`', true, family == CommentFamily::CStyle));
            continue;
        }
        m.copy(i);
    }
    return m.take();
}

// The extension is stored without its dot and in lower case, because the lookup lower-cases the
// name's suffix and compares exactly.
struct FamilyEntry {
    std::string_view ext;
    CommentFamily family;
};

constexpr std::array<FamilyEntry, 37> kFamilies = {{
    {"rs", CommentFamily::Rust},        {"py", CommentFamily::Python},      {"pyi", CommentFamily::Python},
    {"js", CommentFamily::JavaScript},  {"ts", CommentFamily::JavaScript},  {"jsx", CommentFamily::JavaScript},
    {"tsx", CommentFamily::JavaScript}, {"mjs", CommentFamily::JavaScript}, {"cjs", CommentFamily::JavaScript},
    {"go", CommentFamily::Go},          {"c", CommentFamily::CStyle},       {"h", CommentFamily::CStyle},
    {"cc", CommentFamily::CStyle},      {"cpp", CommentFamily::CStyle},     {"cxx", CommentFamily::CStyle},
    {"hpp", CommentFamily::CStyle},     {"hxx", CommentFamily::CStyle},     {"cs", CommentFamily::CStyle},
    {"java", CommentFamily::CStyle},    {"kt", CommentFamily::CStyle},      {"kts", CommentFamily::CStyle},
    {"swift", CommentFamily::CStyle},   {"dart", CommentFamily::CStyle},    {"php", CommentFamily::CStyle},
    {"sk", CommentFamily::CStyle},      {"sh", CommentFamily::Hash},        {"zsh", CommentFamily::Hash},
    {"bash", CommentFamily::Hash},      {"rb", CommentFamily::Hash},        {"md", CommentFamily::NonCode},
    {"markdown", CommentFamily::NonCode}, {"txt", CommentFamily::NonCode},  {"rst", CommentFamily::NonCode},
    {"json", CommentFamily::NonCode},   {"toml", CommentFamily::NonCode},   {"yaml", CommentFamily::NonCode},
    {"yml", CommentFamily::NonCode},
}};
constexpr std::array<FamilyEntry, 3> kMoreNonCode = {{
    {"lock", CommentFamily::NonCode}, {"csv", CommentFamily::NonCode}, {"svg", CommentFamily::NonCode}}};

}  // namespace

CommentFamily comment_family_for_path(std::string_view path) {
    size_t sep = path.find_last_of("/\\");
    // The directory is cut off first, so the dot in "a.b/Makefile" is not read as the start of an
    // extension. A name with no dot, or one ending in a dot, is Generic.
    std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) return CommentFamily::Generic;
    std::string ext = text::ascii_lower(name.substr(dot + 1));
    for (const auto& e : kFamilies)
        if (e.ext == ext) return e.family;
    for (const auto& e : kMoreNonCode)
        if (e.ext == ext) return e.family;
    return CommentFamily::Generic;
}

// Returns the index after the closing quote, or the text's size when the literal never closes. For
// "a\"b" opened at 0 the scan jumps from the backslash at 2 to 4 and returns 6. The index given
// must be that of the quote, not of a prefix.
size_t find_literal_end(std::string_view t, size_t open_index, char quote, bool multiline, bool escapes) {
    const size_t n = t.size();
    size_t i = open_index + 1;
    while (i < n) {
        const char c = t[i];
        // Stops at the newline without including it, so a stray quote blanks at most the rest of
        // its own line.
        if (c == '\n' && !multiline) return i;
        if (escapes && c == '\\' && i + 1 < n) {
            if (t[i + 1] == '\n' && !multiline) return i + 1;
            i += 1 + char_len(t, i + 1);
            continue;
        }
        if (c == quote) return i + 1;
        i += char_len(t, i);
    }
    return n;
}

std::string strip_comments_and_strings(std::string_view text, std::string_view path) {
    const CommentFamily family = comment_family_for_path(path);
    switch (family) {
        // Gives an empty string, not a blanked copy, so nothing in prose or data files can be
        // counted and line numbers have no meaning there.
        case CommentFamily::NonCode: return {};
        case CommentFamily::Rust: return mask_rust(text);
        case CommentFamily::Python: return mask_python(text);
        case CommentFamily::JavaScript: return mask_js(text);
        default: return mask_c_like(text, family, text::ends_with(text::ascii_lower(path), ".rb"));
    }
}

// Checks only the left side; a token that needs a right boundary must carry it, as "expect(" does.
// With dot_breaks a method call such as value.expect( is refused. The token must not be empty,
// since an empty match would not move pos and the loop would not end.
uint64_t count_bounded_token(std::string_view t, std::string_view token, bool dot_breaks) {
    uint64_t count = 0;
    size_t pos = 0;
    while (true) {
        size_t p = t.find(token, pos);
        if (p == std::string_view::npos) return count;
        bool rejected = p > 0 && (is_word(t[p - 1]) || (dot_breaks && t[p - 1] == '.'));
        if (rejected) {
            pos = p + 1;
        } else {
            ++count;
            pos = p + token.size();
        }
    }
}

uint64_t count_assertions(std::string_view t) {
    uint64_t count = count_bounded_token(t, "assert!(", true) + count_bounded_token(t, "assert_eq!(", true) +
                     count_bounded_token(t, "assert_ne!(", true) + count_bounded_token(t, "expect(", true) +
                     count_bounded_token(t, "self.assert", false) + count_bounded_token(t, "assertEqual(", false);
    size_t pos = 0;
    while (true) {
        size_t p = t.find("assert", pos);
        if (p == std::string_view::npos) return count;
        bool prev_ok = p == 0 || !(is_word(t[p - 1]) || t[p - 1] == '.');
        size_t after = p + 6;
        // The bare keyword needs a blank or a bracket after it, so assert!( and assert_eq!(,
        // already counted above, are not counted here again.
        if (prev_ok && after < t.size() && (t[after] == ' ' || t[after] == '\t' || t[after] == '(')) {
            ++count;
            pos = after + 1;
        } else {
            pos = after;
        }
    }
}

namespace {

// Calls `<prefix><name>(` where the name is a run of identifier characters
// whose first one passes `first`; `dot_breaks` rejects a '.' before the prefix.
template <typename FirstChar>
uint64_t count_named_calls(std::string_view t, std::string_view prefix, bool dot_breaks, FirstChar first,
                           std::string_view skip_name = {}) {
    uint64_t count = 0;
    size_t pos = 0;
    while (true) {
        size_t p = t.find(prefix, pos);
        if (p == std::string_view::npos) return count;
        // Moved past the prefix before any test, so each continue below resumes further on. A
        // chained name such as assert.strict.equal( stops at the second dot and is not counted.
        pos = p + prefix.size();
        if (p > 0 && (is_word(t[p - 1]) || (dot_breaks && t[p - 1] == '.'))) continue;
        size_t k = pos;
        if (k >= t.size() || !first(t[k])) continue;
        while (k < t.size() && js_ident(t[k])) ++k;
        if (k >= t.size() || t[k] != '(') continue;
        if (!skip_name.empty() && t.substr(pos, k - pos) == skip_name) continue;
        ++count;
        pos = k + 1;
    }
}

bool ident_start(char c) { return js_ident(c) && !(c >= '0' && c <= '9'); }
bool upper_start(char c) { return c >= 'A' && c <= 'Z'; }

// The assertion macros of the C and C++ test libraries: Unity's TEST_ASSERT*,
// GoogleTest's EXPECT_*/ASSERT_*, Catch2's REQUIRE*/CHECK*, Check's
// ck_assert* and GLib's g_assert*. A prefix that ends in '_' needs a name
// after it; any other is the whole name or continues only after a '_', so
// CHECKSUM( is no assertion while CHECK_EQ( is.
constexpr std::array<std::string_view, 7> kAssertionMacroPrefixes = {"TEST_ASSERT", "EXPECT_", "ASSERT_", "REQUIRE",
                                                                     "CHECK",       "ck_assert", "g_assert"};

uint64_t count_assertion_macros(std::string_view t) {
    uint64_t count = 0;
    for (std::string_view prefix : kAssertionMacroPrefixes) {
        const bool joined = prefix.back() == '_';
        size_t pos = 0;
        while (true) {
            size_t p = t.find(prefix, pos);
            if (p == std::string_view::npos) break;
            pos = p + prefix.size();
            // Also prevents double counts between prefixes: in TEST_ASSERT_EQUAL( the ASSERT_
            // entry finds a match, but the underscore before it rejects it, so only TEST_ASSERT
            // counts the call.
            if (p > 0 && is_word(t[p - 1])) continue;
            size_t k = pos;
            if (joined || (k < t.size() && t[k] == '_')) {
                const size_t name = k;
                while (k < t.size() && is_word(t[k])) ++k;
                if (k == name) continue;
            }
            while (k < t.size() && (t[k] == ' ' || t[k] == '\t')) ++k;
            if (k < t.size() && t[k] == '(') {
                ++count;
                pos = k + 1;
            }
        }
    }
    return count;
}

}  // namespace

// Covers the forms that count_assertions does not look for by name, so the skip of "Equal" below
// depends on that function's token list. Families not listed give 0.
uint64_t count_family_assertions(std::string_view t, CommentFamily family) {
    switch (family) {
        case CommentFamily::Go: {
            uint64_t n = 0;
            for (std::string_view call : {"t.Error(", "t.Errorf(", "t.Fatal(", "t.Fatalf("})
                n += count_bounded_token(t, call, true);
            // testify's assert.Equal(t, ...) has node's shape.
            return n + count_named_calls(t, "assert.", false, ident_start);
        }
        case CommentFamily::JavaScript: return count_named_calls(t, "assert.", false, ident_start);
        case CommentFamily::CStyle:
            // Assert.assertEquals( and a static import's assertEquals( alike;
            // assertEqual( is already one of the shared tokens.
            return count_named_calls(t, "assert", false, upper_start, "Equal") +
                   count_named_calls(t, "Assertions.", false, ident_start) + count_assertion_macros(t);
        default: return 0;
    }
}

uint64_t count_whole_marker(std::string_view t, std::string_view marker) {
    if (marker.empty() || marker.size() > t.size()) return 0;
    const bool word_start = is_word(marker.front()), word_end = is_word(marker.back());
    uint64_t count = 0;
    size_t pos = 0;
    while (true) {
        size_t p = t.find(marker, pos);
        if (p == std::string_view::npos) return count;
        size_t end = p + marker.size();
        // A boundary is required only at an edge where the marker itself has a word character.
        // "xit" is refused inside "exit", while a marker ending in '(' may be followed by
        // anything.
        bool ok = (!word_start || p == 0 || !is_word(t[p - 1])) && (!word_end || end == t.size() || !is_word(t[end]));
        if (ok) {
            ++count;
            pos = end;
        } else {
            pos = p + char_len(t, p);
        }
    }
}

namespace {

size_t skip_ws(std::string_view t, size_t k) {
    while (k < t.size() && is_ascii_ws(t[k])) ++k;
    return k;
}

}  // namespace

// Counts #[ignore], #[ignore = "..."] and forms with blanks inside the bracket. The word must come
// first, so an ignore nested in another attribute does not count, and #[ignored] fails the word
// test.
uint64_t count_ignore_attributes(std::string_view t) {
    uint64_t count = 0;
    size_t pos = 0;
    while (true) {
        size_t p = t.find("#[", pos);
        if (p == std::string_view::npos) return count;
        pos = p + 2;
        size_t k = skip_ws(t, p + 2);
        if (!at(t, k, "ignore")) continue;
        k += 6;
        if (k >= t.size() || is_word(t[k])) continue;
        k = skip_ws(t, k);
        if (k < t.size() && (t[k] == ']' || t[k] == '(' || t[k] == '=')) {
            ++count;
            pos = k + 1;
        }
    }
}

// Finds assertions that cannot fail: true must be the entire condition, so assert!(true, "m")
// counts and assert!(true == x) does not. The underscore in debug_assert! makes that form fail the
// word test.
uint64_t count_rust_true_assertions(std::string_view t) {
    uint64_t count = 0;
    size_t pos = 0;
    while (true) {
        size_t p = t.find("assert!", pos);
        if (p == std::string_view::npos) return count;
        pos = p + 7;
        if (p > 0 && is_word(t[p - 1])) continue;
        size_t k = skip_ws(t, p + 7);
        if (k >= t.size() || t[k] != '(') continue;
        k = skip_ws(t, k + 1);
        if (!at(t, k, "true")) continue;
        k += 4;
        if (k < t.size() && is_word(t[k])) continue;
        k = skip_ws(t, k);
        if (k < t.size() && (t[k] == ',' || t[k] == ')')) {
            ++count;
            pos = k + 1;
        }
    }
}

// The statement form needs True to end the condition, and the call form needs a comma or bracket
// after it; assertTrue( matches neither, as a letter follows "assert".
uint64_t count_python_true_assertions(std::string_view t) {
    uint64_t count = 0;
    size_t pos = 0;
    const size_t n = t.size();
    while (true) {
        size_t p = t.find("assert", pos);
        if (p == std::string_view::npos) return count;
        pos = p + 6;
        if (p > 0 && is_word(t[p - 1])) continue;
        if (p + 6 >= n) continue;
        const char next = t[p + 6];
        if (next == ' ' || next == '\t') {
            size_t k = skip_ws(t, p + 6);
            if (!at(t, k, "True")) continue;
            k += 4;
            pos = k;
            // Text that ends right after True is a complete statement, and this must be settled
            // before t[k] is read below.
            if (k == n) {
                ++count;
                continue;
            }
            if (is_word(t[k])) continue;
            while (k < n && (t[k] == ' ' || t[k] == '\t' || t[k] == '\f')) ++k;
            // A '#' is not among the accepted ends, but in a masked copy a trailing comment has
            // become spaces, which the loop above skips to reach the newline.
            if (k == n || t[k] == '\n' || t[k] == '\r' || t[k] == ')' || t[k] == ',' || t[k] == ';') ++count;
        } else if (next == '(') {
            size_t k = skip_ws(t, p + 7);
            if (!at(t, k, "True") || k + 4 >= n || is_word(t[k + 4])) continue;
            k = skip_ws(t, k + 4);
            if (k < n && (t[k] == ',' || t[k] == ')')) {
                ++count;
                pos = k + 1;
            }
        }
    }
}

}  // namespace brenwick::kernel
