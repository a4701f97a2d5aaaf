#pragma once
// Private helpers for the policy patterns. RE2's \b is ASCII only, while
// the rules are defined over Unicode words: a word boundary next to a word
// character is written as "start of text or a non-word character" (which
// suffices for yes/no tests and, with the core in a group, for locating the
// core of a match). The Unicode classes themselves live in util/regex.hpp.
#include <functional>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "util/regex.hpp"

namespace brenwick::security::rx {

using brenwick::rx::is_letter;
using brenwick::rx::is_word_char;
using brenwick::rx::kSpace;
using brenwick::rx::kWordChars;
using brenwick::rx::must_compile;

// A boundary before a leading word character / after a trailing one.
std::string lead_boundary();
std::string trail_boundary();

// Replaces "\s" by the Unicode class and each "\b" by a lead or trail
// boundary (the first "\b" of the text is a lead, every later one a trail), for
// patterns of the shape \b(?:...)\b whose edges are word characters.
std::string unicode_pattern(std::string_view pattern);

// Replace-all over the matches of `re`, whose group 1 is the core that is
// replaced (text matched outside the core, the boundary characters, is kept).
// `fn` receives the groups 1..n of each match.
std::string replace_cores(std::string_view text, const RE2& re,
                          const std::function<std::string(const re2::StringPiece* groups)>& fn);

}  // namespace brenwick::security::rx
