#pragma once
// The session main body: start-up, then exactly one route.
#include "cli/cli.hpp"
#include "util/error.hpp"

namespace brenwick {

// Runs start-up and one route for an already parsed command line.
// Returns the exit status for a normal end, or the error that `main` reports
// as "Error: …" with status 1. Some routes end the process themselves
// (statuses 1 and 130).
Result<int> run_main_session(Cli settings);

}  // namespace brenwick
