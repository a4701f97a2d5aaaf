/*
 * Prepares shell commands and the environment they run in. child_environment turns the parent's
 * variables and a route into a list of overrides, which build_shell_command hands to the spawn and
 * child_shell_environment applies for reading a command line. Because both draw on that one
 * function, a variable added or removed there affects how lines are judged as well as how they
 * run.
 */
#include "tools/command_prep.hpp"

#include <span>
#include <string>

#include "util/text.hpp"

// The C library's array of "NAME=value" strings, ended by a null pointer.
extern char** environ;

namespace brenwick::tools {
namespace {

// Upper case, like the markers below, because names are upper-cased before the comparison.
constexpr std::string_view kProgramPrefix = "BRENWICK_";
// Name parts that mark a credential among the program's own variables.
constexpr std::string_view kCredentialMarkers[] = {"TOKEN", "KEY", "SECRET", "PASSWORD", "PASSWD", "CREDENTIAL"};

struct FixedVar {
    std::string_view name;
    std::string_view value;
};
constexpr FixedVar kToolVars[] = {
    {"PYTHONUNBUFFERED", "1"},   {"PYTHONDONTWRITEBYTECODE", "1"}, {"DEBIAN_FRONTEND", "noninteractive"},
    {"GIT_TERMINAL_PROMPT", "0"}, {"SUDO_ASKPASS", "/bin/false"},
};
constexpr FixedVar kDevServerVars[] = {
    {"PYTHONUNBUFFERED", "1"}, {"DEBIAN_FRONTEND", "noninteractive"}, {"GIT_TERMINAL_PROMPT", "0"}};
constexpr FixedVar kInteractiveVars[] = {{"PYTHONUNBUFFERED", "1"}};

}  // namespace

// Needs both the prefix and a marker, in any letter case. "brenwick_cf_key" matches;
// "GITHUB_TOKEN" lacks the prefix and BRENWICK_GATEWAY_URL has no marker, so both stay. Markers
// match anywhere, so BRENWICK_KEYBOARD would be removed too.
bool is_program_credential_variable(std::string_view name) {
    std::string upper = text::ascii_upper(name);
    if (!text::starts_with(upper, kProgramPrefix)) return false;
    for (std::string_view marker : kCredentialMarkers)
        if (text::contains(upper, marker)) return true;
    return false;
}

std::vector<platform::EnvOverride> child_environment(ChildEnvRoute route, bool run_tests) {
    std::vector<platform::EnvOverride> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        // An override without a value removes the variable, whereas an empty string would leave it
        // set.
        if (is_program_credential_variable(name)) out.push_back({std::string(name), std::nullopt});
    }
    // Tool is the starting choice, so a route added without a line here gets the full tool set.
    std::span<const FixedVar> fixed = kToolVars;
    if (route == ChildEnvRoute::DevServer) fixed = kDevServerVars;
    if (route == ChildEnvRoute::Interactive) fixed = kInteractiveVars;
    for (const auto& v : fixed) out.push_back({std::string(v.name), std::string(v.value)});
    if (route == ChildEnvRoute::Tool && run_tests) out.push_back({"CI", "true"});
    return out;
}

security::ShellEnvironment child_shell_environment(const std::filesystem::path& workspace) {
    return security::shell_environment_from(platform::environment_with(child_environment(ChildEnvRoute::Tool)),
                                            workspace);
}

security::CommandReading read_child_command_line(std::string_view line, const std::filesystem::path& workspace) {
    return security::read_command_line(line, child_shell_environment(workspace));
}

platform::SpawnOptions build_shell_command(std::string_view command, const std::filesystem::path& workspace,
                                           bool run_tests) {
    platform::SpawnOptions spawn;
    spawn.argv = platform::shell_argv(platform::translate_posix_command(command));
    spawn.cwd = workspace;
    spawn.env = child_environment(ChildEnvRoute::Tool, run_tests);
    // A command that reads its input meets end of file at once instead of waiting for a user.
    spawn.std_in = platform::Stdio::null();
    // run_captured collects output through these pipes and relies on both being present.
    spawn.std_out = platform::Stdio::pipe();
    spawn.std_err = platform::Stdio::pipe();
    spawn.group = platform::ProcessGroup::NewGroup;
    // Covers paths that drop the child before it has finished; a task that must live on has to
    // switch this off, as register_task does.
    spawn.kill_on_drop = true;
    return spawn;
}

}  // namespace brenwick::tools
