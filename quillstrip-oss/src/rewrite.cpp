#include "quillstrip/rewrite.hpp"

#include "util/utf8.hpp"

namespace brenwick::quillstrip {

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
                    if (c < '0' || c > '9' || n > 1000) {
                        digits = false;
                        break;
                    }
                    n = n * 10 + static_cast<size_t>(c - '0');
                }
                if (digits) {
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

size_t rewrite_matches(const RE2& re, std::string& text, const MatchRewriter& rewrite) {
    const int ngroups = re.NumberOfCapturingGroups() + 1;
    Groups groups(static_cast<size_t>(ngroups));
    const re2::StringPiece input(text);
    std::string out;
    size_t pos = 0;     // where the next search starts
    size_t copied = 0;  // bytes of `text` already carried into `out`
    size_t replaced = 0;
    while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, groups.data(), ngroups)) {
        const size_t start = static_cast<size_t>(groups[0].data() - text.data());
        const size_t end = start + groups[0].size();
        std::string replacement;
        if (rewrite(groups, end, replacement)) {
            if (replaced == 0) out.reserve(text.size());
            out.append(text, copied, start - copied);
            out += replacement;
            copied = end;
            ++replaced;
        }
        if (end > start) {
            pos = end;
        } else {
            // An empty match: step over one whole character so the scan moves on.
            if (end >= text.size()) break;
            size_t p = end;
            utf8::decode(text, p);
            pos = p;
        }
    }
    if (replaced == 0) return 0;
    out.append(text, copied, std::string::npos);
    text = std::move(out);
    return replaced;
}

size_t replace_all(const RE2& re, std::string& text, std::string_view replacement) {
    return rewrite_matches(re, text, [&](const Groups& g, size_t, std::string& out) {
        out = expand_template(replacement, g);
        return true;
    });
}

}  // namespace brenwick::quillstrip
