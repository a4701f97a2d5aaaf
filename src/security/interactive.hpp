#pragma once
// Interactive-terminal detection: whether a command line would sit waiting
// for keyboard input (run_command starts commands with standard input
// disabled, so such a command would hang). A heuristic over the command text
// and the scripts and sources it names; read-only file-system work only. The
// line is read through the shared walk (command_reading.hpp): each command it
// runs is tested with its words as bash hands them over.
#include <filesystem>
#include <string_view>
#include <vector>

namespace brenwick::security {

class CommandReading;

bool needs_interactive_terminal(std::string_view command, const std::filesystem::path& workspace_root);
bool needs_interactive_terminal(const CommandReading& reading, const std::filesystem::path& workspace_root);

// Whether a text contains an interactive-input call ("input(", "sys.stdin",
// "std::cin", "Read-Host"...).
bool source_reads_stdin(std::string_view text);

}  // namespace brenwick::security
