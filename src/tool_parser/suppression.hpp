#pragma once
// Keeps calls that a model only shows (usage examples, quoted injected
// context, template placeholders) out of the parsed calls, and recognises a
// bare tool name written in front of an arguments object.
#include <cstddef>
#include <string_view>

#include "util/json.hpp"

namespace brenwick {

// What looks_like_example remembers about one text between calls: where the
// line of the last position starts and whether it opens with an injected
// marker, so that positions asked in ascending order never rescan a long
// line. One per text: every call given it must pass that same text.
class ExampleScan {
public:
    ExampleScan() = default;

private:
    friend bool looks_like_example(std::string_view text, size_t position, ExampleScan* scan);
    bool line_is_injected(std::string_view text, size_t p);
    bool started_ = false;
    size_t scanned_ = 0;        // every line feed before this offset is known
    size_t line_start_ = 0;     // start of the line containing offset scanned_
    size_t marker_end_ = 0;     // offset at which the line's marker is complete
    bool line_known_ = false;   // marker_end_ computed for line_start_
    bool line_marked_ = false;  // the line begins with an injected marker
};

// True when the byte position lies on a line the program injected itself
// (runtime output, instruction, notices) or shortly after an example cue
// ("example:", "contoh:", a plain-text fence, ...). A caller asking about
// many positions of one text passes one `scan` for all of them.
bool looks_like_example(std::string_view text, size_t position, ExampleScan* scan = nullptr);

// True when any string inside the value is a template placeholder ("...",
// "<tool_name>", "<relative path>", ...).
bool has_placeholder_value(const json::Json& value);

// True for the parser's own list of tool names and aliases (any letter case),
// any "mcp__" name, and "server:tool" forms.
bool is_known_tool_name(std::string_view word);

namespace detail {

// is_known_tool_name for a word that holds no colon, without scanning a long
// word more than its first bytes.
bool is_known_tool_name_no_colon(std::string_view word);

}  // namespace detail

}  // namespace brenwick
