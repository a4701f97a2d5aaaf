#pragma once
// Reading the code out of tool output: line-number gutters and notice lines
// removed, comments stripped per language, import statements dropped, and the
// word predicates the symbol readers share.
//
// Pure functions of their arguments and of the comment state the caller
// passes in; the state belongs to the caller for the lines of one file (start
// it cleared per file, never reset in between). Thread-safe.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenwick::code_facts {

// The language of a source file as the code-fact readers see it (kept apart
// from the parser languages of the syntax-tree module on purpose: this one
// covers many more languages, at the level of comments and imports).
enum class SourceLanguage : std::uint8_t {
    Rust = 0,
    Python = 1,
    JavaScript = 2,
    Go = 3,
    CFamily = 4,
    Jvm = 5,
    Ruby = 6,
    Php = 7,
    Selkra = 8,
    Shell = 9,
    Sql = 10,
    Toml = 11,
    None = 12,
};

// Inside a triple-quoted string (Python docstrings), and which quote opened it.
struct TripleQuoteState {
    bool active = false;
    char quote = 0;
};

// The code text of one line of tool output: a "[Quoted Output] " prefix and a
// line-number gutter ("  42 │ ") removed; none for notice lines. A view into
// `line`.
std::optional<std::string_view> code_text_of_output_line(std::string_view line);

// One line without its comments. Block comments and (for Python, when
// `track_triple_quotes`) triple-quoted strings carry over through the state;
// ordinary strings never do.
std::string strip_comments_for_language(std::string_view line, SourceLanguage language, bool& in_block_comment,
                                        TripleQuoteState& triple_quote, bool track_triple_quotes);

// "//" and "/* */" (no nesting) with double-quoted strings respected.
std::string strip_rust_comments(std::string_view line, bool& in_block_comment);

// The lines of one file without comments, blank lines and import statements
// (with `drop_reexports` also re-export and require forms). Kept lines are the
// comment-stripped, untrimmed texts, in order.
std::vector<std::string> strip_import_statements(std::span<const std::string_view> lines, SourceLanguage language,
                                                 bool drop_reexports);

// The Rust keyword list (used for every language).
bool is_language_keyword(std::string_view word);
// [A-Za-z_][A-Za-z0-9_]*, not the single "_".
bool is_identifier(std::string_view word);
// "mod.rs", "index.ts", "__init__.py", ... (exact, case-sensitive).
bool is_module_index_name(std::string_view file_name);
// The lower-cased file name is an index name or lib/main .rs/.sk.
bool is_module_entry_file(std::string_view path);

}  // namespace brenwick::code_facts
