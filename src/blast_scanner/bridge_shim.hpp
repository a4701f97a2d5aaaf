#pragma once
// Advice for symbols used in more than one file: a ready-made deprecated shim
// in the language of the defining file (keep the old name, delegate to a new
// variant, migrate callers, then remove the shim). Shown to the user and the
// model; never written into a file. Pure; any thread.
#include <optional>
#include <string>
#include <string_view>

namespace brenwick::blast {

// The shim text for `name` defined in `defining_file` (a display path): the
// template of the name's family (type-like when it begins with an upper-case
// letter) and the file's lower-cased extension, with every {name} filled.
// Always a text; optional only for the callers that store it as such.
std::optional<std::string> bridge_shim_hint(std::string_view defining_file, std::string_view name);

}  // namespace brenwick::blast
