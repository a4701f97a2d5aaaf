#pragma once
// Keeps calls that a model only shows (usage examples, quoted injected
// context, template placeholders) out of the parsed calls, and recognises a
// bare tool name written in front of an arguments object.
#include <cstddef>
#include <string_view>

#include "util/json.hpp"

namespace brenwick {

// True when the byte position lies on a line the program injected itself
// (runtime output, instruction, notices) or shortly after an example cue
// ("example:", "contoh:", a plain-text fence, ...).
bool looks_like_example(std::string_view text, size_t position);

// True when any string inside the value is a template placeholder ("...",
// "<tool_name>", "<relative path>", ...).
bool has_placeholder_value(const json::Json& value);

// True for the parser's own list of tool names and aliases (any letter case),
// any "mcp__" name, and "server:tool" forms.
bool is_known_tool_name(std::string_view word);

namespace detail {

// looks_like_example for many positions of one text in ascending order: the
// line lookup is remembered between calls so a long line is not rescanned.
class ExampleCheck {
public:
    explicit ExampleCheck(std::string_view text) : text_(text) {}
    bool at(size_t position);

private:
    bool line_is_injected(size_t p);
    std::string_view text_;
    bool started_ = false;
    size_t scanned_ = 0;        // every line feed before this offset is known
    size_t line_start_ = 0;     // start of the line containing offset scanned_
    size_t marker_end_ = 0;     // offset at which the line's marker is complete
    bool line_known_ = false;   // marker_end_ computed for line_start_
    bool line_marked_ = false;  // the line begins with an injected marker
};

// is_known_tool_name for a word that holds no colon, without scanning a long
// word more than its first bytes.
bool is_known_tool_name_no_colon(std::string_view word);

}  // namespace detail

}  // namespace brenwick
