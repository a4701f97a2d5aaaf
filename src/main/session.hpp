#pragma once
// The session main body: start-up, then exactly one route.
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "util/error.hpp"

namespace brenwick {

// Runs start-up and one route for an already parsed command line (`argv` are
// the process's own arguments, which settings resolution reads again).
// Returns the exit status for a normal end, or the error that `main` reports
// as "Error: …" with status 1. Some routes end the process themselves
// (statuses 1 and 130).
Result<int> run_main_session(Cli settings, std::vector<std::string> argv);

}  // namespace brenwick
