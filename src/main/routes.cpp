#include "main/routes.hpp"

#include <fmt/format.h>

#include "blast_scanner/command.hpp"
#include "blast_scanner/card.hpp"
#include "bug_hunter/hunt.hpp"
#include "bug_hunter/review.hpp"
#include "bug_hunter/sentinel.hpp"
#include <chrono>
#include <future>

#include "crystal/knowledge_command.hpp"
#include "doctor/doctor.hpp"
#include "init_agents/command.hpp"
#include "http/client.hpp"
#include "guard/scan.hpp"
#include "main/exit.hpp"
#include "main/startup.hpp"
#include "platform/signals.hpp"
#include "platform/terminal.hpp"
#include "prune/prune.hpp"
#include "session/commands.hpp"
#include "session/fix_options.hpp"
#include "session/session.hpp"
#include "tui/console_lines.hpp"
#include "util/terminal_text.hpp"
#include "tui/output_lock.hpp"
#include "tui/spinner.hpp"
#include "tui/style.hpp"
#include "updater/install.hpp"
#include "updater/update.hpp"
#include "util/utf8.hpp"
#include "watch/watch.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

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

// The hunt target of the `hunt` subcommand: the workspace by default; a
// relative target that exists under the workspace is taken from there.
std::string hunt_target(const RunContext& ctx, const std::optional<std::string>& target) {
    if (!target) return ctx.workspace.text;
    std::filesystem::path given(*target);
    if (given.is_absolute()) return *target;
    std::filesystem::path joined = ctx.workspace.path / given;
    std::error_code ec;
    if (std::filesystem::exists(joined, ec)) return joined.string();
    return *target;
}

Result<int> run_hunt_route(const std::string& target, bool json) {
    run_one_shot_raced([&](std::stop_token stop) { bug_hunter::run_hunt_command(target, json, stop); });
    return kExitOk;
}

Result<int> run_audit_route(const std::string& dir, bool skip_opening_card) {
    run_one_shot_raced([&](std::stop_token stop) { bug_hunter::run_sentinel_audit(dir, skip_opening_card, stop); });
    return kExitOk;
}

// The zero-model hunt and audit a one-shot run asks for (the --hunt flag or a
// prompt naming them); none when the run asks for neither.
std::optional<Result<int>> hunt_or_audit_route(const RunContext& ctx) {
    const Cli& c = ctx.settings;
    const std::string prompt = c.prompt ? *c.prompt : std::string();
    if (c.hunt) {
        std::string target = ctx.workspace.text;
        if (prompt.starts_with("/hunt ")) target = std::string(utf8::trim(std::string_view(prompt).substr(6)));
        return run_hunt_route(target, c.json);
    }
    if (!c.prompt) return std::nullopt;
    if (prompt == "hunt" || prompt == "/hunt") return run_hunt_route(ctx.workspace.text, c.json);
    if (prompt.starts_with("/hunt ")) {
        return run_hunt_route(std::string(utf8::trim(std::string_view(prompt).substr(6))), c.json);
    }
    if (prompt == "audit" || prompt == "/audit") return run_audit_route(ctx.workspace.text, c.json);
    return std::nullopt;
}

// `guard --install` writes the hook; plain `guard` scans on a worker thread
// (git may take a while) while this thread watches for Ctrl+C, and a report
// that did not pass ends the process with status 1 after it is printed.
Result<int> run_guard(RunContext& ctx, const cmd::Guard& g) {
    const bool json = g.json || ctx.settings.json;
    if (g.install) {
        auto exe = updater::running_executable_path();
        if (!exe) return fail("Cannot locate the running executable for the pre-commit hook");
        auto installed = guard::install_guard_hook(ctx.workspace.path, *exe);
        if (!installed) return fail(std::move(installed.error()));
        if (json) {
            tui::write_stdout_line(guard::to_json(*installed).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
        } else {
            tui::write_stdout_line(fmt::format("  {} Pre-commit hook ({}) -> {}",
                                               tui::paint("✔", tui::bold(tui::palette::kBrightWhite)),
                                               tui::paint(installed->status, tui::fg(tui::palette::kWhite)),
                                               tui::paint(installed->hook_path, tui::bold(tui::palette::kBrightWhite))));
        }
        return kExitOk;
    }
    guard::GuardOptions options{g.all, g.strict, g.warn_only, json};
    std::filesystem::path workspace = ctx.workspace.path;
    auto job = std::async(std::launch::async, [workspace, options] { return guard::run_guard_scan(workspace, options); });
    std::stop_token interrupt = platform::CtrlC::token();
    while (job.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (interrupt.stop_requested()) exit_after_cleanup(kExitInterrupted);
    }
    Result<guard::GuardReport> done = fail("no result");
    try {
        done = job.get();
    } catch (const std::exception& e) {
        return fail(fmt::format("Guard worker failed: {}", e.what()));
    }
    if (!done) return fail(std::move(done.error()));
    if (json) {
        tui::write_stdout_line(guard::report_json_text(*done));
    } else {
        guard::print_guard_report(*done);
    }
    return done->passed ? kExitOk : kExitFailure;
}

// The init run, as the subcommand and a one-shot "/init" prompt share it:
// Ctrl+C ends the run with 130, a failure is the command's error.
Result<int> run_init(const RunContext& ctx, const init_agents::InitOptions& options) {
    auto report = run_one_shot_raced([&](std::stop_token) { return init_agents::run_init_agents(ctx.workspace.path, options); });
    if (!report) return fail(std::move(report.error()));
    init_agents::print_init_outcome(*report, options);
    return kExitOk;
}

// The diagnostics raced against Ctrl+C; the interrupt ends the process with 130.
Result<int> run_doctor(const RunContext& ctx) {
    const http::HttpClient client;
    doctor::DoctorInputs in{ctx.workspace.text, ctx.workspace.trusted};
    auto done = run_one_shot_raced(
        [&](std::stop_token stop) { return doctor::run_doctor_command(in, client, ctx.settings, stop); });
    if (!done) return fail(std::move(done.error()));
    return kExitOk;
}

// The set-up and account words a prompt may name; they are tried before the
// doctor flag, so "/setup" with --doctor still runs the wizard.
bool names_account_command(const std::optional<std::string>& prompt) {
    if (!prompt) return false;
    const std::string& p = *prompt;
    return p == "/setup" || p == "/login" || p == "/logout" || p.starts_with("/logout ") || p == "/whoami";
}

// The offline branch review runs on a worker thread while this thread
// watches for Ctrl+C; with --fail-on-high a HIGH or CRITICAL verdict ends the
// process with status 1 once the report is printed.
Result<int> run_review(RunContext& ctx, const cmd::Review& r) {
    const bool json = r.json || ctx.settings.json;
    std::optional<tui::Spinner> spinner;
    if (!json) spinner = tui::start_spinner("Running offline pre-PR risk review (blast + AST + diff audit)...");
    auto outcome = bug_hunter::run_branch_review_raced(ctx.workspace.text, r.branch);
    if (!outcome) exit_after_cleanup(kExitInterrupted);
    if (spinner) spinner->finish_and_clear();
    auto& done = *outcome;
    if (!done) return fail(std::move(done.error()));
    if (json) {
        tui::write_stdout_line(bug_hunter::serialize_review_report(*done));
    } else {
        bug_hunter::print_review_card(*done);
    }
    if (r.fail_on_high && done->overall_risk >= bug_hunter::ReviewRisk::High) return kExitFailure;
    return kExitOk;
}

// The blast scan of the `blast` subcommand, `--blast` and a prompt naming the
// blast command: Ctrl+C prints the scan's own notice and ends with 130.
Result<int> run_blast(const RunContext& ctx, const std::optional<std::string>& target, bool json) {
    std::optional<std::string> symbol;
    if (target && !utf8::trim(*target).empty()) symbol = std::string(utf8::trim(*target));
    auto outcome = blast::run_blast_scan(std::move(symbol), ctx.workspace.text, !json);
    if (outcome.interrupted) exit_after_cleanup(kExitInterrupted);
    if (!outcome.report) return kExitOk;
    if (json) {
        tui::write_stdout_line(blast::serialize_blast_report(*outcome.report));
    } else {
        blast::print_blast_card(*outcome.report);
    }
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
    if (const auto* h = std::get_if<cmd::Hunt>(&command)) return run_hunt_route(hunt_target(ctx, h->target), h->json);
    if (const auto* a = std::get_if<cmd::Audit>(&command)) {
        return run_audit_route(a->target ? *a->target : ctx.workspace.text, a->json);
    }
    if (const auto* u = std::get_if<cmd::Update>(&command)) return run_update({u->check, u->force});
    if (const auto* g = std::get_if<cmd::Guard>(&command)) return run_guard(ctx, *g);
    if (const auto* i = std::get_if<cmd::Init>(&command)) {
        return run_init(ctx, {i->output, i->force, i->stdout, i->json || ctx.settings.json});
    }
    if (std::holds_alternative<cmd::Doctor>(command)) {
        // The arm only turns the doctor route on; start-up then goes on to it.
        ctx.settings.doctor = true;
        ctx.settings.command.reset();
        return run_routes(ctx);
    }
    if (const auto* r = std::get_if<cmd::Review>(&command)) return run_review(ctx, *r);
    if (const auto* b = std::get_if<cmd::Blast>(&command)) return run_blast(ctx, b->symbol, b->json);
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

// Piped standard input is read whole, but bounded: it is a command or a
// prompt, never a stream to keep in memory without limit.
constexpr std::size_t kPipedInputCap = 16 * 1024 * 1024;

Result<std::string> read_piped_input() {
    std::string text;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(0, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(fmt::format("Failed to read standard input: {}", std::strerror(errno)));
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
        if (text.size() > kPipedInputCap) return fail("Standard input is larger than 16 MiB");
    }
    return text;
}

session::SessionState session_state_for(RunContext& ctx) {
    return session::make_session_state(ctx.settings, ctx.command_line.value_or(ctx.settings), ctx.workspace.path,
                                       ctx.workspace.text, ctx.workspace.trusted);
}

bool names_repair_loop(std::string_view text) {
    return text == "/fix" || text == "/loop" || text.starts_with("/fix ") || text.starts_with("/loop ");
}

// Text piped on standard input: a local slash command runs once; other text
// would be one agent turn. None when nothing was piped.
std::optional<Result<int>> piped_input_route(RunContext& ctx) {
    const Cli& c = ctx.settings;
    if (platform::stdin_is_tty() || c.fix || c.loop) return std::nullopt;
    auto piped = read_piped_input();
    if (!piped) return Result<int>(std::unexpected(std::move(piped.error())));
    std::string text(utf8::trim(*piped));
    if (text.empty()) return std::nullopt;
    if (names_repair_loop(text)) {
        // The piped line's options hold for the repair run, as if given on
        // the command line; the repair route then takes over.
        session::apply_fix_line_options(text, ctx.settings);
        ctx.settings.fix = true;
        return std::nullopt;
    }
    if (text.starts_with('/') && session::is_local_command_line(text)) {
        session::SessionState state = session_state_for(ctx);
        if (auto status = session::run_piped_command(state, text)) return *status;
    }
    return route_not_available("The piped agent turn");
}

// Names the first one-shot route that applies, in start-up order.
std::string_view pending_route(const Cli& c) {
    if (c.procedural_stats) return "--procedural-stats";
    if (c.harvest_diff) return "--harvest-diff";
    if (c.hunt) return "--hunt";
    if (c.prompt) return "A one-shot prompt";
    if (c.fix || c.loop) return "The repair loop (--fix/--loop)";
    return "The interactive session";
}

}  // namespace

Result<int> run_routes(RunContext& ctx) {
    const Cli& c = ctx.settings;
    if (!c.procedural_stats && !c.harvest_diff && !names_account_command(c.prompt) &&
        (c.doctor || (c.prompt && (*c.prompt == "doctor" || *c.prompt == "/doctor"))))
        return run_doctor(ctx);
    if (!c.procedural_stats && !c.harvest_diff && c.prompt) {
        if (auto options = init_agents::parse_init_line(*c.prompt)) {
            options->json = c.json;
            auto done = run_init(ctx, *options);
            if (done) return done;
            // The one-shot prompt reports like the slash command does.
            tui::print_fail(text::terminal_safe(done.error().message()));
            return kExitFailure;
        }
    }
    if (!c.procedural_stats && !c.harvest_diff && !c.doctor && c.prompt && is_update_prompt(*c.prompt)) {
        const std::string& p = *c.prompt;
        updater::UpdateFlags flags{p.find("--check") != std::string::npos, p.find("--force") != std::string::npos};
        return run_update(flags);
    }
    if (!c.procedural_stats && !c.harvest_diff) {
        if (auto done = hunt_or_audit_route(ctx)) return std::move(*done);
        if (auto target = blast::blast_target_from_prompt(c.blast, c.prompt)) return run_blast(ctx, target, c.json);
    }
    if (!c.procedural_stats && !c.harvest_diff && !c.prompt) {
        if (auto done = piped_input_route(ctx)) return std::move(*done);
    }
    std::string_view route = pending_route(c);
    if (route == "The interactive session") {
        if (!c.quiet) updater::spawn_background_update_check();
        session::SessionState state = session_state_for(ctx);
        auto reader = session::make_plain_line_reader();
        return session::run_line_loop(state, *reader);
    }
    return route_not_available(route);
}

}  // namespace brenwick
