#pragma once
// Lenient readers of the optional members of a JSON object, as tool-call
// arguments are read: a member of the wrong type counts as absent, and so
// does every member of a value that is not an object. Pure; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace brenwick::json {

// The member's text only when it is a JSON string.
std::optional<std::string> string_member(const Json& obj, std::string_view key);
// True only for the JSON literal true.
bool true_member(const Json& obj, std::string_view key);
// Only a non-negative JSON integer.
std::optional<std::uint64_t> count_member(const Json& obj, std::string_view key);

}  // namespace brenwick::json
