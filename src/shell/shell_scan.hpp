#pragma once
// Word-level helpers of the privilege detection and the non-interactive sudo
// guard, applied to the words the shared walk hands over (shell_walk.hpp);
// the line itself is read only there.
#include <string>
#include <string_view>

namespace brenwick::security {

// NAME=value with NAME of ASCII letters, digits and "_" (not an option).
bool is_env_assignment(std::string_view word);

// Program name of a command word: leading "!({@" removed, directory dropped,
// ASCII lower-cased, a final ".exe", ".cmd" or ".bat" removed.
std::string normalize_command_word(std::string_view word);

}  // namespace brenwick::security
