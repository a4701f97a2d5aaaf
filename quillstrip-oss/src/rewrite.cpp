/*
 * Replaces RE2 matches in a text through a callback and can record where each replacement lands.
 * rewrite_into holds the one scan: it takes matches from left to right, lets the callback rewrite
 * or decline each, and carries the bytes between them into `out`. rewrite_matches puts the result
 * back into the string, and replace_all does the same with a template filled by expand_template.
 * The groups are views into the input, so the input must stay unchanged until the scan ends.
 */
#include "quillstrip/rewrite.hpp"

#include <algorithm>

#include "util/utf8.hpp"

namespace brenwick::quillstrip {

// Only a complete `${digits}` is expanded; `${}`, `${x}` and an unclosed `${1` are copied as
// written. With group 1 holding `ab`, `x${1}y` gives `xaby`.
std::string expand_template(std::string_view replacement, const Groups& groups) {
    std::string out;
    out.reserve(replacement.size());
    size_t i = 0;
    while (i < replacement.size()) {
        if (replacement[i] == '$' && i + 2 < replacement.size() && replacement[i + 1] == '{') {
            size_t close = replacement.find('}', i + 2);
            if (close != std::string_view::npos && close > i + 2) {
                size_t n = 0;
                bool digits = true;
                for (size_t k = i + 2; k < close; ++k) {
                    char c = replacement[k];
                    // The bound is tested before another digit is added, so n stays at or below
                    // 10009 and a long run of digits cannot overflow it.
                    if (c < '0' || c > '9' || n > 1000) {
                        digits = false;
                        break;
                    }
                    n = n * 10 + static_cast<size_t>(c - '0');
                }
                if (digits) {
                    // A number past the last group, or a group that took no part in the match,
                    // expands to nothing.
                    if (n < groups.size() && groups[n].data() != nullptr) out.append(groups[n].data(), groups[n].size());
                    i = close + 1;
                    continue;
                }
            }
        }
        out.push_back(replacement[i]);
        ++i;
    }
    return out;
}

// `out` is left untouched when nothing is replaced, so a caller must check the returned count
// before using it.
size_t rewrite_into(const RE2& re, std::string_view text, std::string& out, const MatchRewriter& rewrite,
                    const RewriteOptions& options) {
    const int ngroups = re.NumberOfCapturingGroups() + 1;
    Groups groups(static_cast<size_t>(ngroups));
    const int resume_group = options.resume_after_group < ngroups ? options.resume_after_group : 0;
    const re2::StringPiece input(text.data(), text.size());
    std::string replacement;
    size_t pos = 0;     // where the next search starts
    size_t copied = 0;  // bytes of `text` already carried into `out`
    size_t replaced = 0;
    // Handles one match; returns where the search goes on, or npos to stop.
    auto take = [&]() -> size_t {
        const size_t start = static_cast<size_t>(groups[0].data() - text.data());
        const size_t end = start + groups[0].size();
        replacement.clear();
        size_t next = end;
        if (rewrite(groups, end, replacement)) {
            if (replaced == 0) {
                out.clear();
                out.reserve(text.size() + replacement.size());
            }
            out.append(text, copied, start - copied);
            // `out` ends here just where the replacement will begin: replacing both values of
            // `a=bb c=dd` with `X` records {2, 4, 2, 3} and then {7, 9, 6, 7}.
            if (options.inserted) options.inserted->push_back({start, end, out.size(), out.size() + replacement.size()});
            out += replacement;
            copied = end;
            ++replaced;
        } else if (resume_group > 0 && groups[static_cast<size_t>(resume_group)].data() != nullptr) {
            const auto& g = groups[static_cast<size_t>(resume_group)];
            next = static_cast<size_t>(g.data() - text.data()) + g.size();
        }
        if (next > start) return next;
        // An empty match: step over one whole character so the scan moves on.
        if (start >= text.size()) return std::string_view::npos;
        // The character stepped over is not lost, since `copied` stays before it: replacing `x*`
        // in `ab` with `-` gives `-a-b-`.
        size_t p = start;
        utf8::decode(text, p);
        return p;
    };
    if (options.starts) {
        for (size_t s : *options.starts) {
            // Skips a start that lies inside a match already handled.
            if (s < pos || s > text.size()) continue;
            if (!re.Match(input, s, text.size(), RE2::ANCHOR_START, groups.data(), ngroups)) continue;
            pos = take();
            if (pos == std::string_view::npos) break;
        }
    } else if (options.ranges) {
        for (const auto& [begin, end] : *options.ranges) {
            pos = std::max(pos, begin);
            // A match cannot run beyond `end`, and pos may already be past it after an earlier,
            // overlapping range.
            while (pos <= end && re.Match(input, pos, end, RE2::UNANCHORED, groups.data(), ngroups)) {
                pos = take();
                if (pos == std::string_view::npos) break;
            }
            if (pos == std::string_view::npos) break;
        }
    } else {
        // The `<=` lets an empty match be found at the very end, or in an empty text.
        while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, groups.data(), ngroups)) {
            pos = take();
            if (pos == std::string_view::npos) break;
        }
    }
    if (replaced > 0) out.append(text, copied, std::string_view::npos);
    return replaced;
}

size_t rewrite_matches(const RE2& re, std::string& text, const MatchRewriter& rewrite,
                       const RewriteOptions& options) {
    std::string out;
    const size_t replaced = rewrite_into(re, text, out, rewrite, options);
    if (replaced > 0) text = std::move(out);
    return replaced;
}

size_t replace_all(const RE2& re, std::string& text, std::string_view replacement) {
    return rewrite_matches(re, text, [&](const Groups& g, size_t, std::string& out) {
        out = expand_template(replacement, g);
        return true;
    });
}

}  // namespace brenwick::quillstrip
