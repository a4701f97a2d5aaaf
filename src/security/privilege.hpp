#pragma once
// Privilege-escalation detection: which privilege word ("sudo", "su", "doas",
// "pkexec", "runas", "gsudo") a command line would run, looking through
// assignments, wrappers, shell -c strings, cmd /c, PowerShell -Command, eval
// and command or process substitutions, up to four nested levels.
#include <optional>
#include <string_view>

namespace brenwick::security {

// The privilege word found, or nothing. "sudoedit" is reported as "sudo".
std::optional<std::string_view> find_privilege_command(std::string_view command);

}  // namespace brenwick::security
