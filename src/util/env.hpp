#pragma once
// Environment access. A variable "is set" only when its value is valid UTF-8.
#include <optional>
#include <string>

namespace brenwick::env {

// The value as given, when set and valid UTF-8.
std::optional<std::string> get(const char* name);
// Trimmed value; blank counts as unset.
std::optional<std::string> get_nonblank(const char* name);
// True when the variable exists at all (any bytes, empty included).
bool is_present(const char* name);
// Removes the variable from this process's environment (children started
// later no longer see it). Not thread-safe against concurrent readers.
void unset(const char* name);

}  // namespace brenwick::env
