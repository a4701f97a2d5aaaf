#pragma once
// Global regex replacement with "${N}" group references, as the redactors and
// the text normalisers use it: leftmost-first, non-overlapping matches, left to
// right; an empty match steps over one character. Linear in the text for RE2.
#include <re2/re2.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brenwick::quillstrip {

using Groups = std::vector<re2::StringPiece>;

// Expands "${N}" in `replacement` with group N (empty when it did not take
// part); any other text is copied as is.
std::string expand_template(std::string_view replacement, const Groups& groups);

// Decides one match: append its replacement to `out` and return true, or
// return false to keep the matched text. `end` is the match's end offset in
// the text being rewritten.
using MatchRewriter = std::function<bool(const Groups& groups, size_t end, std::string& out)>;

// Rewrites every match of `re` in `text`; returns how many were replaced.
// `text` is untouched (no allocation) when nothing is replaced.
size_t rewrite_matches(const RE2& re, std::string& text, const MatchRewriter& rewrite);

// Replaces every match by `replacement` (with "${N}" references).
size_t replace_all(const RE2& re, std::string& text, std::string_view replacement);

}  // namespace brenwick::quillstrip
