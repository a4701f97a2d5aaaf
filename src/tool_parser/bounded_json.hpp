#pragma once
// Internal to the parser: strict JSON parsing with a nesting limit. Model
// text is untrusted, and values nested tens of thousands deep would exhaust
// the stack when later copied or walked; no real tool call nests anywhere
// near the limit, so a deeper text simply does not parse.
#include <cstddef>
#include <optional>
#include <string_view>

#include "util/json.hpp"

namespace brenwick::detail {

inline constexpr size_t kMaxJsonDepth = 256;

// Strict JSON, or none when invalid or nested deeper than kMaxJsonDepth.
std::optional<json::Json> parse_json_bounded(std::string_view text);

}  // namespace brenwick::detail
