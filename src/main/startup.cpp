/*
 * Settles from the parsed command line, plus whether standard input is a terminal, if the run must
 * keep to plain output. The quiet and json settings are weighed first, then the chosen subcommand
 * is searched for a form of output meant for programs.
 */
#include "main/startup.hpp"

#include <type_traits>

namespace brenwick {

namespace {

bool is_one_shot(const Cli& c) {
    if (c.prompt || c.fix || c.loop || c.doctor || c.procedural_stats || c.harvest_diff) return true;
    // The fix and doctor jobs count whether they arrive as a switch or as a subcommand.
    if (c.command && (std::holds_alternative<cmd::Fix>(*c.command) || std::holds_alternative<cmd::Doctor>(*c.command)))
        return true;
    return false;
}

bool writes_machine_output(const CliCommand& command) {
    return std::visit(
        [](const auto& v) -> bool {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, cmd::Hunt> || std::is_same_v<T, cmd::Audit> ||
                          std::is_same_v<T, cmd::Blast> || std::is_same_v<T, cmd::Guard> ||
                          std::is_same_v<T, cmd::Review>) {
                return v.json;
            } else if constexpr (std::is_same_v<T, cmd::Init>) {
                return v.json || v.stdout;
            } else if constexpr (std::is_same_v<T, cmd::Prune>) {
                return true;
            } else if constexpr (std::is_same_v<T, cmd::Mcp>) {
                if (!v.command) return false;
                if (auto* list = std::get_if<mcp_cmd::List>(&*v.command)) return list->json;
                return std::holds_alternative<mcp_cmd::Serve>(*v.command);
            } else {
                // A subcommand type without a branch above counts as output for people, so a new
                // one with a json form needs its own branch.
                return false;
            }
        },
        command);
}

}  // namespace

bool decide_plain_output(const Cli& cli, bool stdin_is_terminal) {
    if (cli.quiet && is_one_shot(cli)) return true;
    if (cli.quiet && !stdin_is_terminal) return true;
    if (cli.json) return true;
    return cli.command && writes_machine_output(*cli.command);
}

}  // namespace brenwick
