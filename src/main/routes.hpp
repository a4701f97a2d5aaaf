#pragma once
// The routes a run can take after start-up. A route that has not been built
// yet ends with an "[ERROR]" line and status 1, never a pretend success.
#include <optional>
#include <string_view>

#include "cli/cli.hpp"
#include "config/startup.hpp"
#include "telemetry/session_telemetry.hpp"
#include "util/error.hpp"

namespace brenwick {

struct RunContext {
    Cli& settings;
    const StartupWorkspace& workspace;  // canonical path, its text, trust at start
    // The command line as parsed, before the configuration was folded in:
    // the session rebuilds its settings from it when trust changes.
    std::optional<Cli> command_line = std::nullopt;
    // The session telemetry of the run, shared by every route and task.
    telemetry::SharedTelemetry telemetry = telemetry::SharedTelemetry();
};

// Prints "[ERROR] <what> is not available in this build." and gives status 1.
int route_not_available(std::string_view what);

// A named subcommand. Returns the exit status (or an error for "Error: …").
Result<int> run_subcommand(RunContext& ctx, const CliCommand& command);

// Everything after the subcommand switch: the one-shot routes in their order,
// or the interactive session.
Result<int> run_routes(RunContext& ctx);

}  // namespace brenwick
