#pragma once
// Private to the session module: the handlers the router and the piped route
// share. Each returns the exit status the piped route ends with (0 or 1); the
// interactive loop ignores it.
#include <optional>
#include <string>
#include <string_view>

#include "session/session.hpp"
#include "tool_contract/parsed_call.hpp"
#include "tui/command_palette.hpp"

namespace brenwick::session::detail {

// "[ERROR] <what> is not available in this build." (status 1).
int not_available(std::string_view what);

int run_action(SessionState& state, const Route& route, std::string_view line);

// The workspace's test command: the settings' override, else detected.
std::optional<std::string> test_command(const SessionState& state);
// The "no test runner" [FAIL] line and its tip.
void print_no_test_runner(const SessionState& state, std::string_view fail_text);

// The conversation's estimate stands in for the context use until the next
// request reports a real figure.
void reset_context_estimate(SessionState& state);

// The hosted gateway's base URL: the configured one, else the default.
std::string gateway_base_url(const Cli& settings);

int handle_fix(SessionState& state, std::string_view line);
int handle_compact(SessionState& state, std::string_view args);
int handle_undo(SessionState& state);
int handle_diff(SessionState& state);
int handle_pr(SessionState& state);
int handle_test(SessionState& state);
int handle_trust(SessionState& state);
int handle_search(SessionState& state, std::string_view query);
// One tool call the user asked for, as a single tool run (no approval gate
// of an agent turn's mode) raced against Ctrl+C; none when Ctrl+C won, after
// every tracked child process was killed.
std::optional<std::string> run_single_tool(const SessionState& state, const ParsedToolCall& call);
// Spinners stopped, the terminal restored, then the grey "[INTERRUPTED] …"
// line after an empty line, or over the cleared current line.
void print_interrupt_notice(std::string_view text, bool empty_line_before);
int handle_background(std::string_view args);
int handle_untrust(SessionState& state);
// The custom commands as the cockpit and the palette list them.
std::vector<tui::CustomCommand> cockpit_custom_commands(const std::vector<CustomCommand>& commands);

// git with the options that keep a repository's own configuration from
// running programs; output captured. Fails when git cannot be started.
struct GitOutput {
    int exit_code = 0;
    std::string out;
    std::string err;
};
Result<GitOutput> run_git(const std::filesystem::path& cwd, std::vector<std::string> args);
// The same for a command whose failure ends the handler: a git that cannot
// start or exits non-zero is reported as "<what>" failing, and none returned.
std::optional<GitOutput> run_git_or_report(const std::filesystem::path& cwd, std::vector<std::string> args,
                                           std::string_view what);

}  // namespace brenwick::session::detail
