#pragma once
// Pure text classifiers of shell commands shared by the command policy and
// the run_command tool: test runs, development servers, read-only pipelines,
// and the small word-level helpers behind them. None touches the file system.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenwick::security {

// Simple commands (lists of words) of a command line, cut at "&&", "||",
// "|", ";" and newline; quotes and backslashes resolved.
std::vector<std::vector<std::string>> tokenize_command_line(std::string_view command);

// The program (lower-cased, ".exe"/".cmd" removed) and its arguments, after
// assignments and launchers (env, npx, sudo, nice, timeout, npm exec...).
std::optional<std::pair<std::string, std::vector<std::string>>> resolve_program_and_args(
    const std::vector<std::string>& words);

// The first lower-cased argument that is not an option or an option's value.
std::optional<std::string> first_positional_argument(const std::vector<std::string>& args);

// "exec" or "dlx" in any ASCII case.
bool is_exec_subcommand(std::string_view word);

bool is_test_command(std::string_view command);
bool is_dev_server_command(std::string_view command);
bool has_command_substitution(std::string_view command);
// Every stage of the pipeline is a known read-only program (and the command
// passes the command policy and is not mutating).
bool is_read_only_command(std::string_view command);

// Words after assignments and env/time/nice/command with their options.
std::vector<std::string_view> effective_command_words(std::string_view command);

// The first word that is not an assignment, quotes included.
std::optional<std::string_view> first_command_word(std::string_view command);

// The parts around the last "|" outside quotes, both trimmed and non-empty.
std::optional<std::pair<std::string_view, std::string_view>> split_last_pipe(std::string_view command);

}  // namespace brenwick::security
