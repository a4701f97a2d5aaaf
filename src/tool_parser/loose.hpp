#pragma once
// Last rung of the parsing ladder: a call that is not JSON at all because the
// model left quotes, backslashes or line breaks in code unescaped, but whose
// shape is clear (a known tool name, then an arguments object keyed by known
// argument names). The body is split at known keys; code-like values are
// taken raw.
#include <optional>
#include <string_view>

#include "util/json.hpp"

namespace brenwick {

// One candidate object, braces included. Returns {"arguments":{...},"name":..}
// or nothing; failures are silent.
std::optional<json::Json> parse_loose_tool_json(std::string_view text);

// The fixed list of argument names the key scan accepts (any ASCII case).
bool is_known_argument_key(std::string_view key);

}  // namespace brenwick
