#pragma once
// Whether a shell command line may change the workspace: any output
// redirection, a file-changing command, or a subcommand of git, npm, bun,
// pnpm, yarn, pip, uv or cargo that installs, builds, commits or publishes.
// Leading wrappers (sudo, env, nice, timeout...) with their options, the
// global options of those tools, shell -c strings, eval and command
// substitutions are looked through, so a mutating command is never taken for
// a harmless one because of how it is wrapped.
#include <string>
#include <string_view>

namespace brenwick::security {

bool is_mutating_command(std::string_view command);

// The characters outside double-, single- and backtick-quoted spans (the
// quotes dropped with their spans; an unclosed span runs to the end).
std::string strip_quoted_segments(std::string_view text);

}  // namespace brenwick::security
