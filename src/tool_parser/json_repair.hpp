#pragma once
// Repairs almost-JSON written by models. Both the call extraction and the
// argument normalisation use it, so it stands on its own below them.
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/json.hpp"

namespace brenwick {

// Repairs almost-JSON: raw line breaks and tabs inside strings are escaped,
// empty values become "", bare relative paths (./src, ..) become strings and
// trailing commas go. The passes look at the text outside string values
// only, so code inside a string is never changed. Never fails.
std::string repair_loose_json(std::string_view text);

// repair_loose_json, then the one bounded parse (its depth limit and error
// texts).
Result<json::Json> parse_repaired_json(std::string_view text);

namespace detail {

// The four repair passes (escapes in strings, empty values, bare paths,
// trailing commas) without the final parse checks of repair_loose_json.
std::string repair_passes(std::string_view text);

}  // namespace detail

}  // namespace brenwick
