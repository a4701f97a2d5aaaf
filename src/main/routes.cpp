#include "main/routes.hpp"

#include <fmt/format.h>

#include "crystal/knowledge_command.hpp"
#include "main/exit.hpp"
#include "main/startup.hpp"
#include "platform/signals.hpp"
#include "prune/prune.hpp"
#include "tui/console_lines.hpp"
#include "updater/update.hpp"
#include "watch/watch.hpp"

namespace brenwick {

int route_not_available(std::string_view what) {
    tui::print_error(fmt::format("{} is not available in this build.", what));
    return 1;
}

namespace {

knowledge::Command to_knowledge_command(const KnowledgeCommand& command) {
    return std::visit(
        [](const auto& c) -> knowledge::Command {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, knowledge_cmd::Export>) {
                return knowledge::Export{c.out, c.topic, c.limit};
            } else if constexpr (std::is_same_v<T, knowledge_cmd::Import>) {
                return knowledge::Import{c.input};
            } else if constexpr (std::is_same_v<T, knowledge_cmd::Search>) {
                return knowledge::Search{c.query, c.limit};
            } else {
                return knowledge::Sync{c.gateway};
            }
        },
        command);
}

// The self-update, stopped by Ctrl+C before the swap: the interrupt line and
// status 130 instead of a half-finished card.
Result<int> run_update(updater::UpdateFlags flags) {
    auto done = updater::run_update_command(flags, platform::CtrlC::token());
    if (!done && done.error().is(ErrorKind::Cancelled)) {
        tui::print_interrupted("Update cancelled by user.");
        return kExitInterrupted;
    }
    if (!done) return fail(std::move(done.error()));
    return kExitOk;
}

bool is_update_prompt(const std::string& p) {
    return p == "update" || p == "/update" || p.starts_with("update ") || p.starts_with("/update ");
}

}  // namespace

Result<int> run_subcommand(RunContext& ctx, const CliCommand& command) {
    if (const auto* k = std::get_if<cmd::Knowledge>(&command)) {
        auto done = run_knowledge_command(ctx.workspace.path, to_knowledge_command(k->command));
        // Ctrl+C ends the command quietly, like any interrupted one-shot run.
        if (!done && done.error().is(ErrorKind::Cancelled)) return kExitInterrupted;
        if (!done) return fail(std::move(done.error()));
        return kExitOk;
    }
    if (const auto* u = std::get_if<cmd::Update>(&command)) return run_update({u->check, u->force});
    if (const auto* p = std::get_if<cmd::Prune>(&command)) {
        prune::PruneOptions options{p->max_lines, !p->no_redact, p->keep_ansi};
        auto done = prune::run_prune_command(options, p->stats, p->json || ctx.settings.json);
        if (!done) return fail(std::move(done.error()));
        return kExitOk;
    }
    if (const auto* w = std::get_if<cmd::Watch>(&command)) {
        watch::WatchArgs args{ctx.workspace.path,
                              w->test_cmd ? w->test_cmd : ctx.settings.test_cmd,
                              w->interval_ms,
                              w->debounce_ms,
                              ctx.settings.timeout,
                              w->once,
                              w->offline,
                              w->yes};
        auto done = watch::run_watch_command(args);
        if (!done) return fail(std::move(done.error()));
        return (w->once && !*done) ? kExitFailure : kExitOk;
    }
    return route_not_available(fmt::format("The '{}' command", command_word(command)));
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

Result<int> run_routes(RunContext& ctx) {
    const Cli& c = ctx.settings;
    if (!c.procedural_stats && !c.harvest_diff && !c.doctor && c.prompt && is_update_prompt(*c.prompt)) {
        const std::string& p = *c.prompt;
        updater::UpdateFlags flags{p.find("--check") != std::string::npos, p.find("--force") != std::string::npos};
        return run_update(flags);
    }
    std::string_view route = pending_route(c);
    if (route == "The interactive session" && !c.quiet) updater::spawn_background_update_check();
    return route_not_available(route);
}

}  // namespace brenwick
