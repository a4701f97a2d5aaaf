#pragma once
// The `tools` array of a chat request in the function-calling form, built
// from table entries: the full form (descriptions and schemas as they are)
// and the compact form (one-line descriptions, no property descriptions).
#include <span>
#include <string_view>

#include "tool_contract/tool_spec.hpp"
#include "util/json.hpp"

namespace brenwick {

// One {"type":"function","function":{...}} object per spec, in input order:
// the whole table or a selection copied from it.
json::Json tools_array_full(std::span<const ToolSpec> specs);
json::Json tools_array_compact(std::span<const ToolSpec> specs);

// The one-line summary of a built-in tool; empty for any other name.
std::string_view short_tool_description(std::string_view name);

// A copy of a schema whose object-valued properties have lost their
// "description" member; anything else is copied unchanged.
json::Json strip_property_descriptions(const json::Json& schema);

}  // namespace brenwick
