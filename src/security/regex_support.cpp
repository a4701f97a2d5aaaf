/*
 * Rewrites patterns so that boundaries and spaces follow Unicode classes, and replaces the cores
 * of matches. The boundaries built here consume a character, unlike RE2's zero-width \b, so
 * replace_cores swaps only group 1 and copies the text around it.
 */
#include "security/regex_support.hpp"

#include <vector>


namespace brenwick::security::rx {

std::string lead_boundary() { return "(?:^|[^" + std::string(kWordChars) + "])"; }
std::string trail_boundary() { return "(?:$|[^" + std::string(kWordChars) + "])"; }

std::string unicode_pattern(std::string_view p) {
    const size_t first_b = p.find("\\b");
    std::string out;
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '\\' && i + 1 < p.size()) {
            char n = p[i + 1];
            if (n == 's') {
                out += kSpace;
            } else if (n == 'b') {
                out += (i == first_b) ? lead_boundary() : trail_boundary();
            } else {
                // Both characters are copied together, so the second half of an escaped backslash
                // cannot start a new escape.
                out += p[i];
                out += n;
            }
            ++i;
            continue;
        }
        out += p[i];
    }
    return out;
}

std::string replace_cores(std::string_view text, const RE2& re,
                          const std::function<std::string(const re2::StringPiece* groups)>& fn) {
    const int ngroups = re.NumberOfCapturingGroups();
    std::vector<re2::StringPiece> m(static_cast<size_t>(ngroups) + 1);
    re2::StringPiece whole(text.data(), text.size());
    std::string out;
    size_t pos = 0;   // next byte of `text` not yet copied
    size_t from = 0;  // where the next search starts
    while (from <= text.size() &&
           re.Match(whole, from, text.size(), RE2::UNANCHORED, m.data(), ngroups + 1)) {
        const re2::StringPiece core = m[1];
        // The offset comes from the group's pointer into `text`, so group 1 must take part in
        // every match.
        size_t core_start = static_cast<size_t>(core.data() - text.data());
        size_t core_end = core_start + core.size();
        out.append(text.substr(pos, core_start - pos));
        out += fn(m.data() + 1);
        // In "x x" with core x, the first match covers bytes 0 and 1, but `pos` becomes 1, leaving
        // the space to be copied later.
        pos = core_end;
        // The next match may reuse the trailing boundary character.
        from = core_end > from ? core_end : from + 1;
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace brenwick::security::rx
