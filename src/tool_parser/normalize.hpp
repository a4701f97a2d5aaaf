#pragma once
// Turns one parsed JSON value into a call with a canonical tool name and
// canonical argument names ("bash" -> run_command, "file_path" -> path,
// arguments given as a JSON string, spread over the top level, ...), so the
// dispatcher and the validation see one form.
#include <optional>
#include <string_view>
#include <vector>

#include "tool_contract/parsed_call.hpp"
#include "util/json.hpp"

namespace brenwick {

std::optional<ParsedToolCall> tool_call_from_json(const json::Json& value);

// When `canonical` is present every alias is dropped; otherwise the first
// alias present (in list order) moves to `canonical`, the others stay.
void apply_key_aliases(json::Json& args, const std::vector<std::string_view>& aliases, std::string_view canonical);

// String values of the listed keys become unsigned integers / booleans when
// they spell one ("+10", " 7 ", "Yes", "0"); anything else stays.
void coerce_integer_arguments(json::Json& args, const std::vector<std::string_view>& keys);
void coerce_bool_arguments(json::Json& args, const std::vector<std::string_view>& keys);

// Folds the many shapes of web-search arguments into `query` (+ booleans).
void normalize_web_search_arguments(json::Json& args);

// The fourteen lower-case web-search tool names.
bool is_web_search_name(std::string_view lower_name);

}  // namespace brenwick
