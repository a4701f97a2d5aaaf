#pragma once
// Indentation helpers shared by edit matching and fix replay: find the
// indentation of a block and carry a replacement over to another one.
// Pure text functions; they never fail.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenwick {

// Lines split at "\n", a "\r" before the "\n" dropped, no empty last line
// after a final "\n"; "" gives no lines.
std::vector<std::string_view> split_text_lines(std::string_view text);

// What trimming Unicode white space from the start of `line` removes.
std::string_view leading_whitespace(std::string_view line);

// The indentation of the first line that is not blank; "" when none.
std::string first_line_indent(std::string_view text);

// The replacement re-indented to `indent` (or, without one, to the
// indentation of `original`'s first non-blank line), keeping each line's
// indentation relative to the least indented line.
std::string reindent_block(std::string_view original, std::string_view replacement,
                           const std::optional<std::string>& indent);

}  // namespace brenwick
