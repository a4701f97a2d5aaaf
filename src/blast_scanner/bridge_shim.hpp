#pragma once
// Advice for symbols used in more than one file: a ready-made deprecated shim
// in the language of the defining file, shown to the user and the model and
// never written into a file.
#include <optional>
#include <string>
#include <string_view>

namespace brenwick::blast {

// The shim text for `name` defined in `defining_file` (a display path).
// Not built yet: gives none, so impacts carry no hint and coupling entries
// an empty one until the shim templates land.
std::optional<std::string> bridge_shim_hint(std::string_view defining_file, std::string_view name);

}  // namespace brenwick::blast
