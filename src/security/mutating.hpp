#pragma once
// Whether a shell command line may change the workspace: any output
// redirection, a file-changing command, or a subcommand of git, npm, bun,
// pnpm, yarn, pip, uv or cargo that installs, builds, commits or publishes.
// The line is read through the shared walk (command_reading.hpp): every
// command it runs is looked up as bash will run it, past assignments,
// wrappers, quoting (`s\ed -i` is sed), `command`/`exec`, eval, `sh -c` and
// substitutions, and with the global options of those tools skipped.
#include <string>
#include <string_view>

namespace brenwick::security {

class CommandReading;

bool is_mutating_command(std::string_view command);
bool is_mutating_command(const CommandReading& reading);

// Whether every output redirection of the line throws its output away: its
// target is the null device (`2>/dev/null`, `&> /dev/null`) or another of
// the command's streams (`2>&1`, `>&2`, `>&-`). Any other, one whose target
// is not written plainly included, may write a file. (A dry run held by
// the kernel's read-only view asks this instead of `is_mutating_command`.)
bool writes_only_discarded_output(const CommandReading& reading);

// Whether the command table calls one command of a reading mutating (its
// program and words; its redirections aside). A dry run held by the
// kernel's view asks this of each command, with the question above.
struct ReadCommand;
bool is_mutating_by_table(const ReadCommand& command);

// The characters outside double-, single- and backtick-quoted spans (the
// quotes dropped with their spans; an unclosed span runs to the end).
std::string strip_quoted_segments(std::string_view text);

}  // namespace brenwick::security
