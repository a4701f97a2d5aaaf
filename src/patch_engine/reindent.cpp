/*
 * Moves a block of text to another indentation while keeping its inner shape. The target comes
 * from the caller or from the original's first non-blank line; the smallest indentation among the
 * replacement's non-blank lines is the zero point, and what a line has beyond that is written as
 * spaces.
 */
#include "patch_engine/reindent.hpp"

#include <algorithm>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick {

std::vector<std::string_view> split_text_lines(std::string_view text) {
    return text::split_lines(text);
}

std::string_view leading_whitespace(std::string_view line) {
    std::string_view rest = utf8::trim_start(line);
    return line.substr(0, line.size() - rest.size());
}

std::string first_line_indent(std::string_view text) {
    for (auto line : split_text_lines(text))
        if (!utf8::trim(line).empty()) return std::string(leading_whitespace(line));
    return {};
}

std::string reindent_block(std::string_view original, std::string_view replacement,
                           const std::optional<std::string>& indent) {
    std::string unchanged(replacement);
    if (utf8::trim(replacement).empty()) return unchanged;
    std::string target = indent ? *indent : first_line_indent(original);
    // An explicit empty `indent` still shifts the block to column 0; only a derived empty target
    // leaves it alone.
    if (!indent && target.empty()) return unchanged;
    auto lines = split_text_lines(replacement);
    const std::string_view* first = nullptr;
    size_t common = SIZE_MAX;
    for (const auto& line : lines) {
        if (utf8::trim(line).empty()) continue;
        if (!first) first = &line;
        common = std::min(common, leading_whitespace(line).size());
    }
    if (!first) return unchanged;
    if (leading_whitespace(*first) == target) return unchanged;
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out.push_back('\n');
        std::string_view line = lines[i];
        if (utf8::trim(line).empty()) continue;
        out += target;
        // With indentations of 4 and 8 and a target of two spaces, `common` is 4 and the lines get
        // 2 and 2 + 4 = 6.
        out.append(leading_whitespace(line).size() - common, ' ');
        out += utf8::trim(line);
    }
    // The split drops a final newline and the loop writes newlines only between lines, so it is
    // put back here.
    if (!replacement.empty() && replacement.back() == '\n') out.push_back('\n');
    return out;
}

}  // namespace brenwick
