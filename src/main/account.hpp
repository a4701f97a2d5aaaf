#pragma once
// The set-up and account routes of a one-shot run: the `setup`, `login`,
// `logout` and `whoami` subcommands and the same words given as the prompt
// ("/setup", "/login", "/logout [--all] [-y]", "/whoami").
#include <optional>
#include <string_view>

#include "main/routes.hpp"

namespace brenwick {

// None when the command is not one of the four.
std::optional<Result<int>> run_account_subcommand(RunContext& ctx, const CliCommand& command);
// None when the prompt names none of them.
std::optional<Result<int>> run_account_prompt(RunContext& ctx);
// A command line (trimmed) whose first word is one of the four, run as the
// one-shot form: piped text "/login" signs in as `brenwick login` does. None
// for any other word.
std::optional<Result<int>> run_account_line(RunContext& ctx, std::string_view line);

}  // namespace brenwick
