#pragma once
// Shared pieces for RE2 patterns. RE2's \s, \w and \b are ASCII only, while
// the program's rules are defined over Unicode classes, so the classes are
// written out once here. The macros expand to string literals so constant
// patterns can be spliced together at compile time; the string views hold
// the same texts for patterns built at run time.
//
// Thread-safety: everything here is immutable after first use; the lookups
// compile their patterns once (function-local statics) and may be called
// from any thread.
#include <memory>
#include <string_view>

#include <re2/re2.h>

// Unicode White_Space, as the inside of a character class.
#define BW_RX_SPACE_CHARS "\\t-\\r\\x{85}\\p{Z}"
// Space within one line (tab and the space separators), inside a class.
#define BW_RX_LINE_SPACE_CHARS "\\t\\p{Zs}"
// Unicode word characters (letters, marks, decimal and letter numbers,
// connector punctuation), inside a class.
#define BW_RX_WORD_CHARS "\\p{L}\\p{M}\\p{Nd}\\p{Nl}\\p{Pc}"
// The same as whole classes.
#define BW_RX_SPACE "[" BW_RX_SPACE_CHARS "]"
#define BW_RX_LINE_SPACE "[" BW_RX_LINE_SPACE_CHARS "]"

namespace brenwick::rx {

inline constexpr std::string_view kSpaceChars = BW_RX_SPACE_CHARS;
inline constexpr std::string_view kSpace = BW_RX_SPACE;
inline constexpr std::string_view kWordChars = BW_RX_WORD_CHARS;

// Options for patterns run over large texts: errors are not logged, and the
// automaton gets a budget large enough that RE2 never falls back to its slow
// matcher on long inputs with many matches.
RE2::Options large_text_options();

// Compiles a constant pattern of the program; a pattern that does not
// compile is a programming error and aborts with a message naming it.
std::unique_ptr<const RE2> compile_or_abort(std::string_view pattern, const RE2::Options& options = large_text_options());

// Checks an already built constant pattern the same way and hands it back.
const RE2& must_compile(const RE2& re);

// Whether the code point is a Unicode word character / a letter.
bool is_word_char(char32_t cp);
bool is_letter(char32_t cp);

}  // namespace brenwick::rx
