#pragma once
// Start-up decisions that do not depend on the route.
#include "cli/cli.hpp"

namespace brenwick {

// True when nothing may touch terminal modes or animate: --json, a quiet
// one-shot run, quiet with piped standard input, or a subcommand that writes
// machine output. `stdin_is_terminal` is passed in so the rule stays pure.
bool decide_plain_output(const Cli& cli, bool stdin_is_terminal);

}  // namespace brenwick
