#pragma once
// Turns a run_command text into the child the dispatcher starts: `bash -c`
// with the line as one argument, the workspace as working folder, no standard
// input, piped output, a process group of its own (so a time-out or Ctrl+C
// kills the whole tree), and a fixed child environment.
//
// The child environment is the parent's minus the program's own credentials
// (BRENWICK_TOKEN, BRENWICK_CF_KEY and every other BRENWICK_* key, token,
// secret or password): a model that runs `env` must never see them. The
// user's own variables stay, since project commands rely on them.
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "security/command_reading.hpp"

namespace brenwick::tools {

// Which fixed variables a route adds.
enum class ChildEnvRoute {
    Tool,         // the normal run: the full non-interactive set (plus CI for tests)
    DevServer,    // background dev servers: unbuffered Python, no prompts
    Interactive,  // commands on the operator's console: unbuffered Python only
};

// True for the program's own credential variables that no child may inherit.
bool is_program_credential_variable(std::string_view name);

// The overrides applied over the inherited environment: credential removals
// first, then the route's fixed variables.
std::vector<platform::EnvOverride> child_environment(ChildEnvRoute route, bool run_tests = false);

// The child for one command line (stdout and stderr piped, stdin null).
platform::SpawnOptions build_shell_command(std::string_view command, const std::filesystem::path& workspace,
                                           bool run_tests);

// What a command's shell starts with on the normal route: this process's
// environment with `child_environment(Tool)` applied, in `workspace`. Every
// decision on a run_command line reads it through this, so none judges the
// line by variables the child will not have (a credential removed, CI or
// SUDO_ASKPASS set).
security::ShellEnvironment child_shell_environment(const std::filesystem::path& workspace);
// The one reading of `line` as that shell will run it.
security::CommandReading read_child_command_line(std::string_view line, const std::filesystem::path& workspace);

}  // namespace brenwick::tools
