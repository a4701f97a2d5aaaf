/*
 * Turns a trace text into file and line pairs with one regular expression described by an
 * ExtractorSpec. The pattern has its classes widened and is compiled on the first extraction, then
 * matched repeatedly from left to right, and a match must pass the group checks before it becomes
 * a location.
 */
#include "pattern_extractor.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace brenwick::quillstrip::detail {

std::string unicode_classes(std::string_view pattern) {
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        // An escape is consumed as a pair, so in an escaped backslash followed by d, the d stays a
        // literal letter and is not rewritten.
        if (pattern[i] == '\\' && i + 1 < pattern.size()) {
            char c = pattern[i + 1];
            if (c == 'd') {
                out += "\\p{Nd}";
                ++i;
                continue;
            }
            if (c == 's') {
                out += "[\\t-\\r\\x{85}\\p{Z}]";
                ++i;
                continue;
            }
            out += pattern.substr(i, 2);
            ++i;
            continue;
        }
        out.push_back(pattern[i]);
    }
    return out;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> markers) {
    return std::any_of(markers.begin(), markers.end(),
                       [&](std::string_view m) { return text.find(m) != std::string_view::npos; });
}

const RE2& PatternExtractor::pattern() const {
    // call_once lets const calls from several threads share one compilation, and the reference
    // stays valid as long as the extractor.
    std::call_once(once_, [&] { re_ = std::make_unique<RE2>(unicode_classes(spec_.pattern)); });
    return *re_;
}

namespace {

// RE2 gives a group that did not take part a null data pointer, while a group that matched an
// empty string points into the text.
bool took_part(const re2::StringPiece& g) { return g.data() != nullptr; }

}  // namespace

std::vector<TraceLocation> PatternExtractor::extract_locations(std::string_view text) const {
    const RE2& re = pattern();
    std::vector<TraceLocation> out;
    const int groups = re.NumberOfCapturingGroups() + 1;
    std::vector<re2::StringPiece> m(static_cast<size_t>(groups));
    re2::StringPiece whole(text.data(), text.size());
    size_t pos = 0;
    while (pos <= text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, m.data(), groups)) {
        size_t end = static_cast<size_t>(m[0].data() - text.data()) + m[0].size();
        // An empty match steps one byte further, or the loop would find it forever; at the end of
        // the text this pushes pos past the size and stops the loop.
        pos = m[0].empty() ? end + 1 : end;
        auto file = m[static_cast<size_t>(spec_.file_group)];
        auto line = m[static_cast<size_t>(spec_.line_group)];
        if ((!took_part(file) || !took_part(line)) && spec_.alt_file_group) {
            file = m[static_cast<size_t>(spec_.alt_file_group)];
            line = m[static_cast<size_t>(spec_.alt_line_group)];
        }
        if (!took_part(file) || !took_part(line)) continue;
        // Group number 0 means the spec has no such group, since m[0] is the whole match.
        if (spec_.method_group) {
            const auto& method = m[static_cast<size_t>(spec_.method_group)];
            if (took_part(method)) {
                std::string_view mv(method.data(), method.size());
                bool framework = std::any_of(spec_.framework_prefixes.begin(), spec_.framework_prefixes.end(),
                                             [&](std::string_view p) { return mv.starts_with(p); });
                if (framework) continue;
            }
        }
        // The capture holds digits only (Unicode ones included): ASCII digits within 64 bits are taken.
        auto n = text::parse_u64(std::string_view(line.data(), line.size()));
        if (!n) continue;
        out.push_back(TraceLocation{std::string(file.data(), file.size()), *n});
    }
    return out;
}

}  // namespace brenwick::quillstrip::detail
