#pragma once
// Private helpers for the policy patterns. RE2's \s, \w and \b are ASCII
// only, while the rules are defined over Unicode classes: the classes are
// written out here, and a word boundary next to a word character is written
// as "start of text or a non-word character" (which suffices for yes/no tests
// and, with the core in a group, for locating the core of a match).
#include <functional>
#include <string>
#include <string_view>

#include <re2/re2.h>

namespace brenwick::security::rx {

// Unicode White_Space.
inline constexpr std::string_view kSpace = R"([\t-\r\x{85}\p{Z}])";
// Unicode word characters (letters, marks, decimal and letter numbers,
// connector punctuation).
inline constexpr std::string_view kWordChars = R"(\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc})";
// A boundary before a leading word character / after a trailing one.
std::string lead_boundary();
std::string trail_boundary();

// Replaces "\s" by the Unicode class and each "\b" by a lead or trail
// boundary (the first "\b" of the text is a lead, every later one a trail), for
// patterns of the shape \b(?:...)\b whose edges are word characters.
std::string unicode_pattern(std::string_view pattern);

// Compiles or aborts: the patterns are constants of the program.
const RE2& must_compile(const RE2& re);

// Whether the code point is a Unicode word character / a letter.
bool is_word_char(char32_t cp);
bool is_letter(char32_t cp);

// Replace-all over the matches of `re`, whose group 1 is the core that is
// replaced (text matched outside the core, the boundary characters, is kept).
// `fn` receives the groups 1..n of each match.
std::string replace_cores(std::string_view text, const RE2& re,
                          const std::function<std::string(const re2::StringPiece* groups)>& fn);

}  // namespace brenwick::security::rx
