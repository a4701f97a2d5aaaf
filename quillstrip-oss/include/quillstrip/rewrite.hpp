#pragma once
// Global regex replacement with "${N}" group references, as the redactors and
// the text normalisers use it: leftmost-first, non-overlapping matches, left to
// right; an empty match steps over one character. Linear in the text for RE2.
#include <re2/re2.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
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

// One replacement: where the matched text was and where its replacement is.
struct Replacement {
    size_t old_begin = 0, old_end = 0;  // in the text that was rewritten
    size_t new_begin = 0, new_end = 0;  // in the rewritten text
};

// How a rewrite walks the text.
struct RewriteOptions {
    // When a match is kept, the scan resumes after this group (0: after the
    // whole match). A kept match then cannot hide a later match that starts
    // inside it, such as a second assignment swallowed by a greedy value.
    int resume_after_group = 0;
    // When set, receives every replacement made, in text order.
    std::vector<Replacement>* inserted = nullptr;
    // When set, matches are only looked for inside these sorted, disjoint
    // [begin, end) ranges (the whole text still gives the context of "\\b").
    // For patterns whose matches never leave such a range.
    const std::vector<std::pair<size_t, size_t>>* ranges = nullptr;
    // When set, matches are only tried anchored at these sorted offsets. For
    // patterns whose every match starts at one of them.
    const std::vector<size_t>* starts = nullptr;
};

// Rewrites every match of `re` in `text` into `out` and returns how many were
// replaced. `out` is only written when something is replaced (its capacity is
// reused across calls); `text` must not point into `out`.
size_t rewrite_into(const RE2& re, std::string_view text, std::string& out, const MatchRewriter& rewrite,
                    const RewriteOptions& options = {});

// In place: `text` is untouched (no allocation) when nothing is replaced.
size_t rewrite_matches(const RE2& re, std::string& text, const MatchRewriter& rewrite,
                       const RewriteOptions& options = {});

// Replaces every match by `replacement` (with "${N}" references).
size_t replace_all(const RE2& re, std::string& text, std::string_view replacement);

}  // namespace brenwick::quillstrip
