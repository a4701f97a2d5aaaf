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

// How a rewrite walks the text.
struct RewriteOptions {
    // When a match is kept, the scan resumes after this group (0: after the
    // whole match). A kept match then cannot hide a later match that starts
    // inside it, such as a second assignment swallowed by a greedy value.
    int resume_after_group = 0;
    // When set, receives the [begin, end) offsets in the rewritten text of
    // every inserted replacement.
    std::vector<std::pair<size_t, size_t>>* inserted = nullptr;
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
