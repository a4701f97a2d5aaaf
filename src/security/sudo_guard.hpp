#pragma once
// The non-interactive sudo guard: a command may obtain administrator rights
// only through the operator's terminal, never by feeding sudo a password on
// standard input ("-S", "--stdin"), through an askpass program ("-A",
// "--askpass") or by setting SUDO_ASKPASS. The last rule of the command policy.
#include <string_view>

#include "security/verdict.hpp"

namespace brenwick::security {

class CommandReading;

// Allowed, or Blocked with one of the two "Security Block: " texts. Text
// nested five or more levels deep is not examined (always Allowed there).
SecurityVerdict check_sudo_injection(const CommandReading& reading);

// NAME=value whose name is SUDO_ASKPASS in any ASCII letter case.
bool is_sudo_askpass_assignment(std::string_view word);

}  // namespace brenwick::security
