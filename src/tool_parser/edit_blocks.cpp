/*
 * Turns marked edit blocks in a text into tool calls. A backward pass records where the next
 * separator and end marker lie for each line; a forward pass then remembers the latest path line
 * and uses those indexes to cut out each block. A path stays in force for later blocks until
 * another path line replaces it.
 */
#include "tool_parser/edit_blocks.hpp"

#include <array>
#include <optional>
#include <string>

#include "tool_parser/suppression.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick {

using json::Json;

namespace {

std::string_view strip_all(std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
}

std::string_view strip_leading(std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    return s;
}

// The path named by a "File: x" style line, if the line is one.
std::optional<std::string_view> path_line_value(std::string_view line) {
    std::string_view s = utf8::trim(line);
    // Markdown decoration goes first, so "### File: `src/a.cpp`" yields src/a.cpp.
    s = strip_leading(strip_leading(strip_leading(s, '#'), '*'), '-');
    s = utf8::trim(s);
    if (s.size() < 5) return std::nullopt;
    static constexpr std::array<std::string_view, 5> kPrefixes{"File:", "file:", "FILEPATH:", "Path:", "path:"};
    for (auto prefix : kPrefixes) {
        if (!s.starts_with(prefix)) continue;
        std::string_view v = utf8::trim(s.substr(prefix.size()));
        v = strip_all(strip_all(strip_all(v, '`'), '"'), '\'');
        v = utf8::trim(v);
        // Rejecting spaces and angle brackets keeps prose such as "File: see below" and patterns
        // such as "<path>" from being taken as paths.
        if (v.empty() || v.find_first_of("<> ") != std::string_view::npos) return std::nullopt;
        return v;
    }
    return std::nullopt;
}

// Joins the half-open range from..to with newlines between lines only, so the result has no final
// newline and an empty range gives an empty string.
std::string join_lines(const std::vector<std::string_view>& lines, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i) {
        if (i > from) out.push_back('\n');
        out.append(lines[i]);
    }
    return out;
}

}  // namespace

std::vector<ParsedToolCall> parse_search_replace_blocks(std::string_view text) {
    std::vector<ParsedToolCall> calls;
    std::vector<std::string_view> lines = text::split_lines(text);
    const size_t n = lines.size();
    // For every line index: the next separator line and the next end marker
    // at or after it, so an unclosed block costs nothing to rule out.
    constexpr size_t kNone = static_cast<size_t>(-1);
    // The extra slot at index n stays kNone, so looking one past the last line remains in bounds.
    std::vector<size_t> next_separator(n + 1, kNone), next_end(n + 1, kNone);
    for (size_t i = n; i-- > 0;) {
        std::string_view t = utf8::trim(lines[i]);
        next_separator[i] = t == "=======" ? i : next_separator[i + 1];
        next_end[i] = (t.size() >= 15 && t.starts_with(">>>>>>> REPLACE")) ? i : next_end[i + 1];
    }

    std::optional<std::string> current_path;
    size_t k = 0;
    while (k < n && calls.size() < kMaxToolCallsPerReply) {
        if (auto path = path_line_value(lines[k])) {
            current_path = std::string(*path);
            ++k;
            continue;
        }
        if (utf8::trim(lines[k]) != "<<<<<<< SEARCH") {
            ++k;
            continue;
        }
        size_t sep = next_separator[k + 1];
        size_t end = sep == kNone ? kNone : next_end[sep + 1];
        if (end == kNone) {  // the text ends inside the block: drop it
            ++k;
            continue;
        }
        if (current_path) {
            std::string search = join_lines(lines, k + 1, sep);
            std::string replace = join_lines(lines, sep + 1, end);
            ParsedToolCall call;
            call.arguments = Json::object();
            call.arguments["path"] = *current_path;
            // A block blank on both sides goes to the apply_patch branch.
            if (utf8::trim(search).empty() && !utf8::trim(replace).empty()) {
                call.name = "write_file";
                call.arguments["content"] = std::move(replace);
                call.create_only = true;
            } else {
                call.name = "apply_patch";
                call.arguments["original"] = std::move(search);
                call.arguments["replacement"] = std::move(replace);
            }
            if (!has_placeholder_value(call.arguments)) calls.push_back(std::move(call));
        }
        // Moves past the whole block even when it gave no call, so lines inside it are not read as
        // path lines or markers.
        k = end + 1;
    }
    return calls;
}

}  // namespace brenwick
