/*
 * Recognises import statements line by line, and prepares those lines by removing output gutters,
 * notices and comments. Each line goes through a character scanner driven by a small syntax record
 * per language, and the trimmed result is tested for the start of an import. If the statement is
 * still open, a shared state record makes the following lines count as part of it until a
 * language-specific end is seen. The comment and statement states pass from line to line, so lines
 * must be fed in order, with fresh state for each file.
 */
#include "code_facts/imports.hpp"

#include <array>

#include "code_facts/internal.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::code_facts {

namespace {

using detail::in_table;

constexpr std::array<std::string_view, 38> kRustKeywords = {
    "as",    "fn",    "if",    "in",    "dyn",   "for",    "let",    "mod",    "mut",    "pub",
    "ref",   "use",   "else",  "enum",  "impl",  "loop",   "move",   "self",   "Self",   "true",
    "type",  "async", "await", "break", "const", "crate",  "false",  "match",  "super",  "trait",
    "where", "while", "extern", "return", "static", "struct", "unsafe", "continue"};

constexpr std::array<std::string_view, 9> kModuleIndexNames = {
    "mod.rs", "mod.sk", "index.ts", "index.js", "index.tsx", "index.jsx", "index.mjs", "index.cjs", "__init__.py"};

constexpr std::array<std::string_view, 4> kModuleRootNames = {"lib.rs", "lib.sk", "main.rs", "main.sk"};

// Matched against the start of a line after its leading blanks are removed; a match discards the
// whole line, so an entry that is too general would also swallow code.
constexpr std::array<std::string_view, 13> kNoticePrefixes = {
    "[Auto-Padding:", "[Vestrel", "[...Vestrel", "Symbol Outline for ", "[Tip:", "[Instruction:",
    "[System Runtime Output", "[Note:", "File '", "Found ", "No occurrences", "No matches",
    "[Sub-Agent Multi-File"};

constexpr std::string_view kQuotedOutputPrefix = "[Quoted Output] ";
constexpr std::string_view kGutterBar = "\xE2\x94\x82";  // U+2502

// What the comment stripper knows of a language.
struct CommentSyntax {
    std::string_view line_markers[2];  // empty when unused
    bool block = false;                // "/*" to "*/"
    std::string_view quotes;
};

constexpr CommentSyntax kNoComments{};

// Rust lists only the double quote because an apostrophe also starts a lifetime: in `&'a str // x`
// it would open a string that hides the comment. PHP is the one language with two line markers.
// The returned references point to static objects and stay valid.
const CommentSyntax& syntax_of(SourceLanguage language) {
    static constexpr CommentSyntax kRust{{"//", {}}, true, "\""};
    static constexpr CommentSyntax kPython{{"#", {}}, false, "\"'"};
    static constexpr CommentSyntax kCLike{{"//", {}}, true, "\"'`"};
    static constexpr CommentSyntax kPhp{{"#", "//"}, true, "\"'`"};
    static constexpr CommentSyntax kHash{{"#", {}}, false, "\"'"};
    static constexpr CommentSyntax kSql{{"--", {}}, true, "\"'"};
    switch (language) {
        case SourceLanguage::Rust: return kRust;
        case SourceLanguage::Python: return kPython;
        case SourceLanguage::JavaScript:
        case SourceLanguage::Go:
        case SourceLanguage::CFamily:
        case SourceLanguage::Jvm:
        case SourceLanguage::Selkra: return kCLike;
        case SourceLanguage::Php: return kPhp;
        case SourceLanguage::Ruby:
        case SourceLanguage::Shell:
        case SourceLanguage::Toml: return kHash;
        case SourceLanguage::Sql: return kSql;
        case SourceLanguage::None: break;
    }
    return kNoComments;
}

// Removes comments from one line while leaving string contents alone. At each position the open
// states are tested first, in the order block comment, triple quote, ordinary string, so that
// markers inside any of them are not taken for code. `in_block` and `triple` carry over to the
// next line, but an ordinary string ends with its line even when its quote was never closed.
std::string strip_with(std::string_view line, const CommentSyntax& syn, bool& in_block, TripleQuoteState& triple,
                       bool track_triple) {
    std::string out;
    out.reserve(line.size());
    char string_quote = 0;  // inside an ordinary string when non-zero
    std::size_t i = 0;
    const std::size_t n = line.size();
    auto at = [&](std::string_view s) { return line.substr(i).starts_with(s); };
    while (i < n) {
        const char c = line[i];
        if (in_block) {
            if (at("*/")) {
                in_block = false;
                out.push_back(' ');
                i += 2;
            } else {
                ++i;
            }
            continue;
        }
        if (triple.active) {
            if (c == '\\') {
                // Skips the escaped character too, so an escaped quote cannot count towards the
                // closing three. On a trailing backslash this steps past the end of the line,
                // which the loop condition handles.
                i += 2;
            } else if (i + 2 < n && c == triple.quote && line[i + 1] == c && line[i + 2] == c) {
                triple = {};
                out.push_back(' ');
                i += 3;
            } else {
                ++i;
            }
            continue;
        }
        if (string_quote != 0) {
            out.push_back(c);
            ++i;
            // A backslash takes the next character with it, so `"a\"//b"` stays one string and its
            // `//` is kept. Backtick strings are exempt: there a backslash is copied as plain text
            // and the next backtick closes the string.
            if (c == '\\' && string_quote != '`' && i < n) {
                out.push_back(line[i]);
                ++i;
            } else if (c == string_quote) {
                string_quote = 0;
            }
            continue;
        }
        // Has to be tested before ordinary quotes, or `"""` would be read as an empty string
        // followed by the start of another. The text of a triple-quoted string is dropped, unlike
        // that of an ordinary one, and leaves only spaces behind.
        if (track_triple && (c == '"' || c == '\'') && i + 2 < n && line[i + 1] == c && line[i + 2] == c) {
            triple = {true, c};
            out.push_back(' ');
            i += 3;
            continue;
        }
        bool line_comment = false;
        for (std::string_view marker : syn.line_markers) {
            if (!marker.empty() && at(marker)) line_comment = true;
        }
        if (line_comment) break;
        if (syn.block && at("/*")) {
            in_block = true;
            out.push_back(' ');
            i += 2;
            continue;
        }
        if (syn.quotes.find(c) != std::string_view::npos) string_quote = c;
        out.push_back(c);
        ++i;
    }
    return out;
}

using detail::kStatementBreaks;
using detail::starts_followed_by;

int brace_delta(std::string_view t) { return detail::bracket_delta(t, '{', '}'); }

// Backticks do not count, because the module name in a JavaScript import or export clause must be
// an ordinary string literal.
bool has_quote(std::string_view t) { return t.find_first_of("'\"") != std::string_view::npos; }
bool contains(std::string_view t, std::string_view s) { return t.find(s) != std::string_view::npos; }

// Export lists that span lines are re-exports only when a "from" clause
// closes them. The look-ahead is bounded so that a file full of unclosed
// lists stays linear.
constexpr std::size_t kExportLookAheadLines = 1000;

template <class Line>
bool export_list_is_reexport(std::span<const Line> lines, std::size_t index) {
    // The look-ahead cleans the raw lines again with its own state, so the caller's comment state
    // is not advanced by lines it has yet to visit.
    bool in_block = false;
    TripleQuoteState triple;
    int depth = 0;
    bool seen_open = false;
    const std::size_t end = std::min(lines.size(), index + kExportLookAheadLines);
    for (std::size_t k = index; k < end; ++k) {
        std::string cleaned =
            strip_with(std::string_view(lines[k]), syntax_of(SourceLanguage::JavaScript), in_block, triple, false);
        std::string_view t = utf8::trim(cleaned);
        // Tested before the braces are counted, because the closing line usually holds both: for
        // `export {`, `a,`, `} from './m'` the third line returns true here.
        if (contains(t, " from ") && has_quote(t)) return true;
        for (char c : t) {
            if (c == '{') {
                ++depth;
                seen_open = true;
            } else if (c == '}') {
                --depth;
            }
        }
        if (seen_open && depth <= 0) {
            // The list has closed without a `from` on the same line, so only the line directly
            // after it may still supply one. With `}` followed by `from './m'` the answer is true;
            // with a blank line between them it is false.
            if (k + 1 >= lines.size()) return false;
            std::string next = strip_with(std::string_view(lines[k + 1]), syntax_of(SourceLanguage::JavaScript),
                                          in_block, triple, false);
            std::string_view nt = utf8::trim(next);
            return nt.starts_with("from ") && has_quote(nt);
        }
    }
    return false;
}

// The JavaScript forms that drop a whole statement on their own line when
// re-exports are dropped too.
bool is_single_line_reexport(std::string_view t) {
    if (t.starts_with("export * ") || t.starts_with("export type *")) return true;
    if ((t.starts_with("export {") || t.starts_with("export type {")) && contains(t, " from ")) return true;
    if (t.starts_with("require(")) return true;
    if ((t.starts_with("const ") || t.starts_with("let ") || t.starts_with("var ")) &&
        (contains(t, "require(") || contains(t, "await import(")))
        return true;
    if (t.starts_with("module.exports") && contains(t, "require(")) return true;
    if ((t.starts_with("exports.") || t.starts_with("Object.assign(exports")) && contains(t, "require(")) return true;
    return false;
}

struct StatementState {
    bool continues = false;
    int depth = 0;  // JavaScript braces / Python parentheses of the open statement
    bool go_block = false;
};

// First line of a JavaScript import (or looked-ahead export list).
void open_js_statement(std::string_view t, StatementState& st) {
    st.depth = std::max(0, brace_delta(t));
    if (t.ends_with(';')) {
        st.continues = false;
    } else if (st.depth > 0) {
        st.continues = true;
    } else if (contains(t, " from ") || t.starts_with("import '") || t.starts_with("import \"") ||
               contains(t, "require(")) {
        st.continues = !has_quote(t);
    } else {
        st.continues = true;
    }
}

// A semicolon anywhere ends the statement. Without one, the braces must be balanced and the line
// must carry a `from` clause with a quoted name, so a lone `}` keeps the statement open for a
// `from './m'` on the next line.
void continue_js_statement(std::string_view t, StatementState& st) {
    st.depth = std::max(0, st.depth + brace_delta(t));
    if (contains(t, ";")) {
        st.continues = false;
    } else if (st.depth == 0 && (contains(t, " from ") || t.starts_with("from ")) && has_quote(t)) {
        st.continues = false;
    }
}

int paren_delta(std::string_view t) { return detail::bracket_delta(t, '(', ')'); }

// Whether the trimmed line `t` (line `index` of `lines`) begins an import
// statement; sets the continuation state when it does.
template <class Line>
bool starts_import(std::string_view t, SourceLanguage language, bool drop_reexports, std::span<const Line> lines,
                   std::size_t index, StatementState& st) {
    // Forms that fit on one line rely on this reset: they return true without setting the flag
    // again, and the next line is then judged afresh. Call this only when no statement is open.
    st.continues = false;
    switch (language) {
        case SourceLanguage::Rust: {
            bool start = t.starts_with("use ");
            if (!start && drop_reexports) {
                start = t.starts_with("pub use ") || t.starts_with("pub(crate) use ") ||
                        t.starts_with("pub(super) use ") || (t.starts_with("pub(in ") && contains(t, ") use "));
            }
            // Rust imports end at a semicolon and nowhere else, so `use a::{`, `b,`, `};` is
            // dropped as three lines.
            if (start) st.continues = !contains(t, ";");
            return start;
        }
        case SourceLanguage::Python: {
            // The `from .` alternative admits a relative import whose `import` word comes on the
            // next line: `from .a \` matches, and its trailing backslash keeps the statement open.
            const bool start = t.starts_with("import ") ||
                               (t.starts_with("from ") && (contains(t, " import ") || t.starts_with("from .")));
            if (start) {
                st.depth = paren_delta(t);
                st.continues = st.depth > 0 || t.ends_with('\\');
            }
            return start;
        }
        case SourceLanguage::JavaScript: {
            if (t.starts_with("import ")) {
                open_js_statement(t, st);
                return true;
            }
            if (!drop_reexports) return false;
            if (is_single_line_reexport(t)) return true;
            // A list without `}` or `from` on its first line may be a plain local export, which
            // must be kept, so the following lines decide. A complete `export { a }` fails the `}`
            // test and is kept without any look-ahead.
            if ((t.starts_with("export {") || t.starts_with("export type {")) && !contains(t, "}") &&
                !contains(t, " from ") && export_list_is_reexport(lines, index)) {
                open_js_statement(t, st);
                return true;
            }
            return false;
        }
        case SourceLanguage::Go:
            // The grouped form has to be tested before the general one, which it would also match;
            // the lines inside the parentheses would then be judged one by one and kept as code.
            if (t.starts_with("import (")) {
                st.continues = true;
                st.go_block = true;
                return true;
            }
            return t.starts_with("import ") || t.starts_with("import\"");
        case SourceLanguage::CFamily: {
            if (!t.starts_with('#')) return false;
            // The preprocessor allows blanks after the hash, so `#  include <x>` is tested as
            // `include <x>`.
            std::string_view rest = utf8::trim_start(t.substr(1));
            return starts_followed_by(rest, "include", " \"<");
        }
        case SourceLanguage::Jvm:
            return t.size() >= 7 && (t.starts_with("import ") || t.starts_with("package "));
        case SourceLanguage::Ruby:
            return starts_followed_by(t, "require", kStatementBreaks) ||
                   starts_followed_by(t, "require_relative", kStatementBreaks);
        case SourceLanguage::Php:
            for (std::string_view w : {"require", "require_once", "include", "include_once"}) {
                if (starts_followed_by(t, w, kStatementBreaks)) return true;
            }
            return t.starts_with("use ");
        case SourceLanguage::Selkra:
            return t.starts_with("import ") || t.starts_with("from ") || t.starts_with("use ");
        case SourceLanguage::Shell:
            return t.starts_with("source ") || t.starts_with(". ");
        case SourceLanguage::Sql:
        case SourceLanguage::Toml:
        case SourceLanguage::None:
            return false;
    }
    return false;
}

// Takes a further line of an open statement and decides whether another one follows. The line
// itself is dropped by the caller whatever the outcome, so code after the end of a statement on
// the same line goes with it.
void continue_import(std::string_view t, SourceLanguage language, StatementState& st) {
    switch (language) {
        case SourceLanguage::Rust:
            st.continues = !contains(t, ";");
            return;
        case SourceLanguage::Python:
            st.depth += paren_delta(t);
            // Either an open parenthesis or a trailing backslash is enough: `from a import (`
            // stays open until its parenthesis is closed, with no backslashes needed.
            st.continues = st.depth > 0 || t.ends_with('\\');
            return;
        case SourceLanguage::JavaScript:
            continue_js_statement(t, st);
            return;
        case SourceLanguage::Go:
            // The block ends at a line that starts with the closing parenthesis; one further along
            // an import line does not end it.
            if (t.starts_with(')')) {
                st.continues = false;
                st.go_block = false;
            }
            return;
        // The remaining languages never set the flag in starts_import, so their imports are
        // treated as one line each.
        default:
            st.continues = false;
            return;
    }
}

template <class Line>
std::vector<std::string> strip_imports_impl(std::span<const Line> lines, SourceLanguage language,
                                            bool drop_reexports) {
    std::vector<std::string> kept;
    bool in_block = false;
    TripleQuoteState triple;
    StatementState st;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string cleaned = strip_comments_for_language(std::string_view(lines[i]), language, in_block, triple, true);
        std::string_view t = utf8::trim(cleaned);
        // Lines left empty by comment removal are skipped even inside an open statement and never
        // change its state. They are missing from the result as well, so positions in `kept` do
        // not match those in `lines`.
        if (t.empty()) continue;
        // Must come before the start test: the middle lines of an import, such as `b,`, look like
        // ordinary code and would otherwise be kept.
        if (st.continues) {
            continue_import(t, language, st);
            continue;
        }
        if (starts_import(t, language, drop_reexports, lines, i, st)) continue;
        // Stores the cleaned line rather than the trimmed view, so indentation survives. `t`
        // points into `cleaned` and must not be used after this move.
        kept.push_back(std::move(cleaned));
    }
    return kept;
}

}  // namespace

// Returns nullopt for a notice line, which differs from an empty view for a blank code line. The
// result borrows from `line` and is valid only as long as its text. The quote prefix is removed
// first, so notices and gutters are also recognised behind it.
std::optional<std::string_view> code_text_of_output_line(std::string_view line) {
    std::string_view rest = line;
    if (rest.starts_with(kQuotedOutputPrefix)) rest.remove_prefix(kQuotedOutputPrefix.size());
    std::string_view lead_trimmed = utf8::trim_start(rest);
    for (std::string_view prefix : kNoticePrefixes) {
        if (lead_trimmed.starts_with(prefix)) return std::nullopt;
    }
    auto bar = rest.find(kGutterBar);
    // Text before the bar counts as a gutter only if it is non-empty and made of digits, spaces,
    // `-` or `L`. So `L10-12 │ x` yields `x`, while `s = "│"` is returned whole because of its
    // `s`.
    if (bar != std::string_view::npos) {
        std::string_view gutter = utf8::trim(rest.substr(0, bar));
        bool is_gutter = !gutter.empty();
        for (char c : gutter) {
            if (!detail::is_ascii_digit(c) && c != ' ' && c != '-' && c != 'L') is_gutter = false;
        }
        if (is_gutter) {
            std::string_view code = rest.substr(bar + kGutterBar.size());
            // Removes just the one separating space; any further blanks are the code's own
            // indentation.
            if (code.starts_with(' ')) code.remove_prefix(1);
            return code;
        }
    }
    return rest;
}

// Both state references must be the same objects for consecutive lines of a file, starting
// inactive. Triple quotes are tracked only when the caller asks and the language is Python;
// elsewhere `"""` is scanned as ordinary quotes. With no known language the line is copied
// unchanged.
std::string strip_comments_for_language(std::string_view line, SourceLanguage language, bool& in_block_comment,
                                        TripleQuoteState& triple_quote, bool track_triple_quotes) {
    if (language == SourceLanguage::Rust) return strip_rust_comments(line, in_block_comment);
    const CommentSyntax& syn = syntax_of(language);
    if (language == SourceLanguage::None) return std::string(line);
    return strip_with(line, syn, in_block_comment, triple_quote,
                      track_triple_quotes && language == SourceLanguage::Python);
}

std::string strip_rust_comments(std::string_view line, bool& in_block_comment) {
    // Never becomes active because tracking is off, so it can be discarded after each line without
    // losing anything.
    TripleQuoteState unused;
    return strip_with(line, syntax_of(SourceLanguage::Rust), in_block_comment, unused, false);
}

std::vector<std::string> strip_import_statements(std::span<const std::string_view> lines, SourceLanguage language,
                                                 bool drop_reexports) {
    return strip_imports_impl(lines, language, drop_reexports);
}

// Takes no language: the word is compared with the Rust keywords whatever file it came from, so
// Python's `def` is not a keyword here.
bool is_language_keyword(std::string_view word) { return in_table(kRustKeywords, word); }

bool is_identifier(std::string_view word) {
    // The empty test must come first because `word[0]` needs at least one character. A lone
    // underscore is refused explicitly, whatever the character test says of it.
    if (word.empty() || word == "_" || !detail::is_ident_start(word[0])) return false;
    for (char c : word.substr(1)) {
        if (!detail::is_ident_char(c)) return false;
    }
    return true;
}

// Passes the name on in the case given, while the table is in lower case; is_module_entry_file
// lower-cases before asking.
bool is_module_index_name(std::string_view file_name) { return in_table(kModuleIndexNames, file_name); }

// Accepts crate or program roots as well as index files: `src/Main.rs` is reduced to `main.rs` and
// found in the second table, although it is no index name.
bool is_module_entry_file(std::string_view path) {
    const std::string name = text::ascii_lower(detail::last_component(path));
    return is_module_index_name(name) || in_table(kModuleRootNames, name);
}

}  // namespace brenwick::code_facts
