#pragma once
// Privilege-escalation detection: which privilege word ("sudo", "su", "doas",
// "pkexec", "runas", "gsudo") a command line would run. The line is read
// through the shared walk (command_reading.hpp), so assignments, wrappers,
// quoting, eval, `sh -c` strings and command or process substitutions are
// looked through as bash runs them; cmd /c and PowerShell -Command strings
// are read as lines of their own. Nested text is examined four levels deep.
#include <optional>
#include <string_view>

namespace brenwick::security {

class CommandReading;

// The privilege word found, or nothing. "sudoedit" is reported as "sudo".
std::optional<std::string_view> find_privilege_command(std::string_view command);
std::optional<std::string_view> find_privilege_command(const CommandReading& reading);

}  // namespace brenwick::security
