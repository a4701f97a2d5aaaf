#include "main/routes.hpp"

#include <fmt/format.h>

#include "main/startup.hpp"
#include "tui/console_lines.hpp"

namespace brenwick {

int route_not_available(std::string_view what) {
    tui::print_error(fmt::format("{} is not available in this build.", what));
    return 1;
}

Result<int> run_subcommand(RunContext&, const CliCommand& command) {
    return route_not_available(fmt::format("The '{}' command", subcommand_name(command)));
}

namespace {

// Names the first one-shot route that applies, in start-up order.
std::string_view pending_route(const Cli& c) {
    if (c.procedural_stats) return "--procedural-stats";
    if (c.harvest_diff) return "--harvest-diff";
    if (c.hunt) return "--hunt";
    if (c.blast) return "--blast";
    if (c.doctor) return "--doctor";
    if (c.prompt) return "A one-shot prompt";
    if (c.fix || c.loop) return "The repair loop (--fix/--loop)";
    return "The interactive session";
}

}  // namespace

Result<int> run_routes(RunContext& ctx) { return route_not_available(pending_route(ctx.settings)); }

}  // namespace brenwick
