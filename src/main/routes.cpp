#include "main/routes.hpp"

#include <fmt/format.h>

#include "blast_scanner/command.hpp"
#include "blast_scanner/card.hpp"

#include "agent/fix_driver.hpp"
#include "agent/oneshot.hpp"
#include "doctor/project.hpp"
#include "bug_hunter/hunt.hpp"
#include "bug_hunter/review.hpp"
#include "bug_hunter/sentinel.hpp"
#include <chrono>
#include <future>

#include "crystal/knowledge_command.hpp"
#include "doctor/doctor.hpp"
#include "init_agents/command.hpp"
#include "main/account.hpp"
#include "http/client.hpp"
#include "guard/scan.hpp"
#include "main/exit.hpp"
#include "main/interactive.hpp"
#include "main/startup.hpp"
#include "config/trust.hpp"
#include "mcp/commands.hpp"
#include "mcp/scaffold.hpp"
#include "mcp/registry.hpp"
#include "mcp/server.hpp"

#include "config/credentials.hpp"
#include "config/credentials_probe.hpp"
#include "platform/signals.hpp"
#include "platform/stdin_reader.hpp"
#include "platform/terminal.hpp"
#include "quillstrip/redact.hpp"
#include "prune/prune.hpp"
#include "session/commands.hpp"
#include "session/fix_options.hpp"
#include "session/session.hpp"
#include "setup/widgets.hpp"
#include "streaming/context_probe.hpp"
#include "streaming/startup.hpp"
#include "streaming/usage_headers.hpp"
#include "tools/fallback.hpp"
#include "setup/wizard.hpp"
#include "trajectory/cards.hpp"
#include "tui/console_lines.hpp"
#include "util/terminal_text.hpp"
#include "tui/output_lock.hpp"
#include "tui/spinner.hpp"
#include "tui/style.hpp"
#include "updater/install.hpp"
#include "updater/update.hpp"
#include "util/utf8.hpp"
#include "watch/watch.hpp"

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
        if (installed->status == guard::kHookCannotPrecede) {
            if (json)
                tui::write_stdout_line(guard::to_json(*installed).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
            else
                tui::write_stderr_line(fmt::format("[!] {}", installed->advice));
            return kExitFailure;
        }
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

// The `mcp` subcommand; `mcp` alone lists.
Result<int> run_mcp(RunContext& ctx, const cmd::Mcp& m) {
    const auto& ws = ctx.workspace.path;
    Status done = std::visit(
        [&](const auto& c) -> Status {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, mcp_cmd::List>) {
                return mcp::run_mcp_list_command(ws, is_workspace_trusted(ws), c.json);
            } else if constexpr (std::is_same_v<T, mcp_cmd::Add>) {
                return mcp::run_mcp_add_command({c.name, c.command, c.preset, c.url, c.global}, ws);
            } else if constexpr (std::is_same_v<T, mcp_cmd::Remove>) {
                return mcp::run_mcp_remove_command(ws, c.name, c.global);
            } else if constexpr (std::is_same_v<T, mcp_cmd::Create>) {
                auto created = mcp::run_mcp_create_command({c.name, c.lang, c.dir, c.global}, ws);
                if (!created) return fail(std::move(created.error()));
                return {};
            } else {
                return mcp::run_mcp_serve_command(ws, ctx.settings.timeout, c.read_only, ctx.settings.dry_run,
                                                  ctx.settings.test_cmd);
            }
        },
        m.command ? *m.command : McpCommand{mcp_cmd::List{}});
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

    if (const auto* f = std::get_if<cmd::Fix>(&command)) {
        // The arm only adjusts the settings; start-up then goes on to the
        // repair-loop route, in the target folder when one is named.
        Cli& c = ctx.settings;
        std::optional<StartupWorkspace> moved;
        if (f->target) {
            c.workspace = *f->target;
            moved = prepare_workspace_and_settings(c);
            tools::note_backend_choice(c.backend);
        }
        if (f->test_cmd) c.test_cmd = f->test_cmd;
        if (f->dry_run) c.dry_run = true;
        if (f->max_iterations) c.max_iterations = *f->max_iterations == 0 ? 1 : *f->max_iterations;
        c.fix = true;
        c.command.reset();
        if (moved) {
            RunContext retargeted{c, *moved};
            return run_routes(retargeted);
        }
        return run_routes(ctx);
    }

    if (auto done = run_account_subcommand(ctx, command)) return std::move(*done);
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
    if (const auto* m = std::get_if<cmd::Mcp>(&command)) return run_mcp(ctx, *m);
    return route_not_available(fmt::format("The '{}' command", command_word(command)));
}

namespace {

bool is_fix_word(std::string_view t) { return t == "fix" || t == "/fix" || t == "loop" || t == "/loop"; }
bool is_fix_line_with_options(std::string_view t) {
    return t.starts_with("/fix ") || t.starts_with("fix -") || t.starts_with("/loop ") || t.starts_with("loop -");
}

// Piped text when standard input is not a terminal and no repair loop is
// asked for. An inherited pipe nobody writes to gets one hint line after two
// seconds; Ctrl+C ends the wait with 130.
Result<std::optional<std::string>> read_piped_text(const Cli& c) {
    if (platform::stdin_is_tty() || c.fix || c.loop) return std::optional<std::string>();
    auto text = run_one_shot_raced([](std::stop_token stop) {
        platform::StdinReadOptions options;
        options.stop = stop;
        options.on_quiet = [] {
            tui::write_stderr_line(
                "  Waiting for piped input on standard input... (run with </dev/null to skip it, Ctrl+C to stop)");
        };
        return platform::read_all_stdin(options);
    });
    if (!text) return fail(std::move(text.error()));
    return std::optional<std::string>(std::move(*text));
}

bool provider_ready(const Cli& c) {
    return c.fix || c.loop || load_access_token() || has_usable_credentials(c) || backend_credentials_available(c);
}

[[noreturn]] void exit_without_provider() {
    tui::write_stderr_line(tui::console_line(tui::Tag::Auth,
                                             "No inference provider configured. Run 'brenwick setup', set "
                                             "OPENAI_API_KEY, or run 'brenwick login'."));
    exit_after_cleanup(kExitFailure);
}

// The provider check of every run that still needs a model: passed with a
// provider; without one, the setup wizard on a console, else the "[AUTH]"
// line and status 1. A value ends the run; none goes on to the turn or the
// session.
std::optional<Result<int>> provider_gate(RunContext& ctx) {
    Cli& c = ctx.settings;
    if (provider_ready(c)) return std::nullopt;
    if (c.quiet || c.json || !platform::stdin_is_tty() || !platform::stdout_is_tty()) {
        if (!c.quiet && !c.json) setup::print_setup_requires_tty();
        exit_without_provider();
    }
    const http::HttpClient client;
    auto outcome = setup::run_setup_wizard(c, client);
    if (!outcome) {
        tui::write_stderr_line(tui::console_line(
            tui::Tag::Error, fmt::format("Setup wizard failed: {}. Tip: Run 'brenwick setup', set 'OPENAI_API_KEY', or "
                                         "use '--backend ollama'.",
                                         text::terminal_safe(outcome.error().message()))));
        return kExitFailure;
    }
    switch (outcome->kind) {
        case setup::SetupOutcome::Kind::NotConfigured:
            tui::write_stdout_line(tui::console_line(
                "[INFO]", tui::bold(tui::palette::kMutedText),
                fmt::format("Setup cancelled. Run `{}` anytime to configure a provider.",
                            tui::paint("brenwick setup", tui::fg(tui::palette::kBrightWhite)))));
            // A run that asked for work did not get it.
            if (c.prompt || c.fix) return kExitFailure;
            return kExitOk;
        case setup::SetupOutcome::Kind::CloudSignedIn:
            if (!load_access_token() && !(c.cf_key && !utf8::trim(*c.cf_key).empty())) {
                tui::print_error("Authentication did not complete. Exiting.");
                return kExitFailure;
            }
            if (c.backend == "cloudflare") {
                (void)streaming::fetch_gateway_usage(streaming::gateway_base_url(c), c.cf_key, client, ctx.telemetry);
            }
            break;
        case setup::SetupOutcome::Kind::Configured:
            break;
    }
    (void)streaming::probe_model_context_window(c, client, ctx.telemetry);
    return std::nullopt;
}

Result<int> run_turn_route(RunContext& ctx, std::string turn_input, bool piped) {
    agent::AgentRuntime runtime(ctx.settings, ctx.workspace.path, ctx.workspace.trusted);
    runtime.telemetry = ctx.telemetry;
    auto done = run_one_shot_raced([&](std::stop_token stop) {
        // The configured MCP servers are connected first, so their tools
        // are in the system prompt of this one turn too.
        std::string system_prompt = mcp::build_session_system_prompt(ctx.workspace.path, ctx.workspace.trusted);
        agent::AgentContext agent_ctx = runtime.context(stop);
        return agent::run_one_shot_turn(agent_ctx, std::move(system_prompt), turn_input, piped);
    });
    if (!done) return fail(std::move(done.error()));
    return kExitOk;
}

session::SessionState session_state_for(RunContext& ctx) {
    session::SessionState state = session::make_session_state(
        ctx.settings, ctx.command_line.value_or(ctx.settings), ctx.workspace.path, ctx.workspace.text,
        ctx.workspace.trusted);
    // One telemetry record for the whole run: what start-up learnt (the
    // context window, the gateway's figures) stays in force.
    state.telemetry = ctx.telemetry;
    return state;
}

// A "/fix" or "/loop" line (typed as the prompt or piped) turns the repair
// loop on with the line's options, as if they were given on the command line.
void take_fix_line(Cli& c, std::string_view line) {
    session::apply_fix_line_options(line, c);
    c.fix = true;
    c.prompt.reset();
}

// The agent routes of start-up: repair-loop words, piped text (a local slash
// command runs once), the provider check, then the piped turn, the prompt
// turn or the repair loop.
std::optional<Result<int>> agent_routes(RunContext& ctx) {
    Cli& c = ctx.settings;
    if (c.prompt) {
        std::string trimmed(utf8::trim(*c.prompt));
        if (is_fix_word(trimmed) || is_fix_line_with_options(trimmed)) take_fix_line(c, trimmed);
    }
    if (!c.prompt && !c.fix && !c.loop && platform::stdin_is_tty()) return provider_gate(ctx);
    auto piped = read_piped_text(c);
    if (!piped) return fail(std::move(piped.error()));
    std::string piped_text = piped->value_or("");
    std::string trimmed_piped(utf8::trim(piped_text));
    // Piped text may be a document whose first line happens to read like a
    // command ("/pr", "/logout"): one decision says whether it is a command
    // line, for skipping the provider check and for running it; anything else
    // is text for the agent.
    const bool piped_command_line = !c.prompt && session::is_local_command_line(trimmed_piped);
    if (piped_command_line && session::route_piped(trimmed_piped).action == session::Action::Fix1Shot) {
        take_fix_line(c, trimmed_piped);
        trimmed_piped.clear();
    }
    if (piped_command_line && !trimmed_piped.empty()) {
        // The account commands read once from a pipe are their one-shot
        // forms: an error they return is the run's failure.
        if (auto done = run_account_line(ctx, trimmed_piped)) return std::move(*done);
        session::SessionState state = session_state_for(ctx);
        if (auto status = session::run_piped_command(state, trimmed_piped)) return *status;
    }
    // A piped line naming a custom command runs it as typed in a session.
    std::optional<session::PipedCustomCommand> custom;
    if (!c.prompt && trimmed_piped.starts_with('/'))
        custom = session::piped_custom_command(session_state_for(ctx), trimmed_piped);
    if (auto ended = provider_gate(ctx)) return std::move(*ended);
    if (custom) {
        session::print_custom_command_start(custom->name);
        return run_turn_route(ctx, std::move(custom->prompt), true);
    }
    if (!trimmed_piped.empty()) return run_turn_route(ctx, agent::piped_turn_text(c.prompt, piped_text), true);
    if (c.prompt) return run_turn_route(ctx, quillstrip::redacted(*c.prompt), false);
    if (c.fix || c.loop) {
        agent::AgentRuntime runtime(c, ctx.workspace.path, ctx.workspace.trusted);
        runtime.telemetry = ctx.telemetry;
        const std::string label = doctor::detect_project_label(ctx.workspace.path);
        int code = run_one_shot_raced([&](std::stop_token stop) {
            return agent::run_oneshot_fix(runtime.context(stop), label);
        });
        return code;
    }
    return std::nullopt;
}

// "word" alone or followed by a blank and more.
bool word_or_rest(std::string_view prompt, std::string_view word) {
    return prompt == word || (prompt.size() > word.size() && prompt.starts_with(word) && prompt[word.size()] == ' ');
}

// A command the prompt names that runs once through the session's own
// handler, as if piped.
int run_once_as_piped(RunContext& ctx, std::string_view line) {
    session::SessionState state = session_state_for(ctx);
    return session::run_piped_command(state, line).value_or(kExitOk);
}

// The further prompt words of start-up (search, help, MCP, logo, usage,
// status) and the one-shot guard scan: each runs once and ends the run, with
// no provider needed.
std::optional<Result<int>> prompt_word_route(RunContext& ctx) {
    const Cli& c = ctx.settings;
    const std::string& p = *c.prompt;
    for (std::string_view word : {"search", "/search"}) {
        if (!word_or_rest(p, word)) continue;
        std::string query(utf8::trim(std::string_view(p).substr(std::min(p.size(), word.size() + 1))));
        if (query.empty()) {
            tui::write_stdout_line("Usage: brenwick search <query> or brenwick \"/search <query>\"");
            return kExitOk;
        }
        session::SessionState state = session_state_for(ctx);
        state.piped = true;
        if (!session::run_web_search(state, query)) exit_after_cleanup(kExitInterrupted);
        return kExitOk;
    }
    if (p == "help" || p == "/help") return run_once_as_piped(ctx, "/help");
    if (auto done = mcp::run_mcp_prompt_command(p, ctx.workspace.path, c.json)) {
        if (!*done) return fail(std::move(done->error()));
        return kExitOk;
    }
    if (p == "logo" || p == "/logo") return run_once_as_piped(ctx, "/logo");
    for (std::string_view word : {"usage", "/usage", "quota", "/quota", "/context"}) {
        if (p == word) return run_once_as_piped(ctx, "/usage");
    }
    for (std::string_view word : {"stats", "/stats", "status", "/status"}) {
        if (p == word) return run_once_as_piped(ctx, "/status");
    }
    if (word_or_rest(p, "/guard")) {
        // The verdict is shown, never turned into the exit status.
        guard::run_guard_prompt_direct(ctx.workspace.path, p, c.json);
        return kExitOk;
    }
    return std::nullopt;
}

// Names the first one-shot route that applies, in start-up order.
std::string_view pending_route(const Cli& c) {
    if (c.hunt) return "--hunt";
    if (c.prompt) return "A one-shot prompt";
    if (c.fix || c.loop) return "The repair loop (--fix/--loop)";
    return "The interactive session";
}

}  // namespace

Result<int> run_routes(RunContext& ctx) {
    const Cli& c = ctx.settings;
    if (c.procedural_stats) {
        BW_TRY(trajectory::run_procedural_stats());
        return kExitOk;
    }
    if (c.harvest_diff) {
        BW_TRY(trajectory::run_harvest_diff(*c.harvest_diff));
        return kExitOk;
    }
    if (!c.procedural_stats && !c.harvest_diff) {
        if (auto done = run_account_prompt(ctx)) return std::move(*done);
    }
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
    if (!c.procedural_stats && !c.harvest_diff && c.prompt) {
        if (auto done = prompt_word_route(ctx)) return std::move(*done);
    }
    if (!c.procedural_stats && !c.harvest_diff && !c.blast) {
        if (auto done = agent_routes(ctx)) return std::move(*done);
    }
    std::string_view route = pending_route(c);
    if (route == "The interactive session") {
        session::SessionState state = session_state_for(ctx);
        return run_interactive_session(state);
    }
    return route_not_available(route);
}

}  // namespace brenwick
