#pragma once
// Finds tool calls written as JSON objects anywhere in a text (inside a tag
// block, after prose, after a bare tool name) and parses each candidate with a
// ladder of increasingly tolerant methods: strict JSON, repaired JSON, and
// the loose parser.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tool_contract/parsed_call.hpp"
#include "tool_parser/json_repair.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace brenwick {

// All calls found as JSON objects in `text`, in text order, at most `budget`.
// With `example_check` each call standing in an example or quoted context is
// dropped. Work is linear in the text apart from parsing the candidates that
// can hold a call.
std::vector<ParsedToolCall> extract_json_tool_calls(std::string_view text, bool example_check, size_t budget);

}  // namespace brenwick
