/*
 * Carries out a recognised slash command and prints what came of it. run_action takes the route
 * already worked out, switches on its action and returns the command's exit status. The handlers
 * share one SessionState, and its piped flag splits many of them in two: a typed command goes to a
 * session form whose note is recorded as a local event, while a piped one prints a report or JSON
 * once. Changes to model, mode or trust reach the live settings first; prompt and context are
 * refreshed after that. Choices made by /model and /mode are also kept apart, so reload_settings
 * can put them back.
 */
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "blast_scanner/card.hpp"
#include "git/run.hpp"
#include "blast_scanner/command.hpp"
#include "bug_hunter/hunt.hpp"
#include "bug_hunter/review.hpp"
#include "bug_hunter/sentinel.hpp"
#include "bug_hunter/session_commands.hpp"
#include "config/autonomy.hpp"
#include "config/config_file.hpp"
#include "config/model_view.hpp"
#include "config/settings.hpp"
#include "config/trust.hpp"
#include "doctor/doctor.hpp"
#include "doctor/project.hpp"
#include "doctor/runner_command.hpp"
#include "guard/scan.hpp"
#include "http/client.hpp"
#include "init_agents/command.hpp"
#include "mcp/commands.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "security/command_policy.hpp"
#include "selkra/commands.hpp"
#include "session/fix_options.hpp"
#include "session/internal.hpp"
#include "session_store/redact_secrets.hpp"
#include "platform/terminal.hpp"
#include "setup/session_commands.hpp"
#include "setup/wizard.hpp"
#include "streaming/startup.hpp"
#include "streaming/usage_headers.hpp"
#include "tui/console_lines.hpp"
#include "tui/output_lock.hpp"
#include "tui/plain_output.hpp"
#include "tui/spinner.hpp"
#include "tool_contract/runner_report.hpp"
#include "tui/step_tree.hpp"
#include "tools/fallback.hpp"
#include "tui/style.hpp"
#include "tui/term.hpp"
#include "updater/update.hpp"
#include "util/terminal_text.hpp"
#include "util/utf8.hpp"

namespace brenwick::session::detail {

namespace {

using tui::paint;
namespace pal = tui::palette;

// 8 * 1024 * 1024 is 8,388,608 bytes; run_git passes it as the byte limit of each git run it
// starts.
constexpr std::size_t kGitOutputCap = 8 * 1024 * 1024;

std::string bright(std::string_view s) { return paint(s, tui::fg(pal::kBrightWhite)); }
std::string bold_bright(std::string_view s) { return paint(s, tui::bold(pal::kBrightWhite)); }

void print_done(std::string_view text) { tui::print_tag_line(tui::Tag::Check, text); }

}  // namespace

// Spinners stop before anything is written, so that no frame is drawn over the notice. With
// `empty_line_before` the current line is left as it is and the notice starts below it; without it
// the line is wiped by a carriage return and an erase sequence. Plain output gets neither the
// terminal reset nor the erase sequence, since both are meant for a live terminal.
void print_interrupt_notice(std::string_view text, bool empty_line_before) {
    tui::stop_all_spinners();
    if (!tui::plain_output()) tui::restore_terminal();
    if (empty_line_before) {
        tui::write_stdout("\n");
    } else if (!tui::plain_output()) {
        // Over whatever the interrupted work left on the current line.
        tui::write_stdout("\r\x1b[2K");
    }
    tui::write_stdout_line(fmt::format("  {}", paint(text, tui::bold(pal::kMutedText))));
}

// Prefers the project label stored in the state and detects one only when that is empty. The state
// is const here, so a detected label is not kept and the next call detects it again. The result
// can be empty, and handle_test and the Apr action check for that before they run anything.
std::optional<std::string> test_command(const SessionState& state) {
    std::string label = state.project_label.empty() ? doctor::detect_project_label(state.workspace) : state.project_label;
    return doctor::detect_test_command(state.workspace, label, state.settings.test_cmd);
}

// The tip depends on how the command came in: a piped run has no session in which to type `/fix`,
// so it is pointed to the command-line flag instead.
void print_no_test_runner(const SessionState& state, std::string_view fail_text) {
    tui::print_fail(fail_text);
    // The tip belongs to the failure, so it goes where the failure goes.
    tui::print_tag_line(tui::tag_text(tui::Tag::Tip), tui::tag_style(tui::Tag::Tip),
                        state.piped ? "Specify a test command via `.brenwick.toml` (`[autonomy] test_command = \"...\"`) "
                                      "or pass `--test-cmd \"<cmd>\"`."
                                    : "Specify a test command via `.brenwick.toml` (`[autonomy] test_command = \"...\"`) "
                                      "or run `/fix --test-cmd \"<cmd>\"`.",
                        tui::Stream::Stderr);
}

namespace {

// Built anew for each command, so a test command or flag changed since the last one, for example
// by /trust or /untrust, is picked up. The second field is an optional: it stays empty when no
// test runner is found.
bug_hunter::SessionContext hunter_context(const SessionState& state) {
    return {state.workspace_text, test_command(state), state.settings.timeout, state.settings.quiet,
            state.settings.dry_run};
}

// An empty note means the command left nothing to record, and the conversation then stays as it
// was.
void record_note(SessionState& state, std::optional<std::string> note, std::string_view tag) {
    if (note) record_local_ui_event(state, tag, *note);
}

// The settings as the configuration files give them now, with the command
// line on top and the session's own /model and /mode choices kept.
void reload_settings(SessionState& state) {
    // Starts from the command line and not from the live settings; otherwise values taken from an
    // earlier configuration file would survive the reload. The subcommand and the prompt are
    // cleared so that the live settings do not carry them.
    Cli fresh = state.command_line;
    fresh.command.reset();
    fresh.prompt.reset();
    resolve_runtime_settings(fresh, load_merged_config_file(state.workspace_text, state.trusted));
    // These two are copied from the live settings after resolving, so a configuration file cannot
    // switch the output form in the middle of a session.
    fresh.json = state.settings.json;
    fresh.quiet = state.settings.quiet;
    if (state.chosen_mode) fresh.mode = *state.chosen_mode;
    // Goes last so that the session's choice wins over the files. The name is put in the field of
    // the backend resolved just now, so this test must read `fresh` and not the settings about to
    // be replaced.
    if (state.chosen_model) {
        if (fresh.backend == "ollama") {
            fresh.ollama_model = *state.chosen_model;
        } else {
            fresh.openai_model = *state.chosen_model;
            fresh.model_explicit = true;
        }
    }
    // `fresh` is moved from here, which is why the next line reads the backend from the state. The
    // tools are told of it because the reload may have changed the backend.
    state.settings = std::move(fresh);
    tools::note_backend_choice(state.settings.backend);
}

// Depends on `state.trusted`, so callers set that flag first. The built-in names are handed to the
// loader along with the workspace.
void reload_custom_commands(SessionState& state) {
    auto names = builtin_command_names();
    state.custom_commands = load_custom_commands(state.workspace, names, state.trusted);
}

// A piped change lasts for that one run only, so it does not say "session".
std::string_view session_suffix(const SessionState& state) { return state.piped ? "" : " for current session"; }

// A blank name changes nothing and counts as success. Otherwise the name goes into the field the
// current backend uses, then into `chosen_model` so that it outlives reload_settings. The context
// is refreshed only after both are set, and the event comes last, so it names the model now in
// force.
int handle_model_set(SessionState& state, std::string_view name) {
    std::string model(utf8::trim(name));
    if (model.empty()) return 0;
    Cli& s = state.settings;
    if (s.backend == "ollama") {
        s.ollama_model = model;
        print_done(fmt::format("Switched local Ollama model to `{}`{}.", bold_bright(text::terminal_safe(model)),
                               session_suffix(state)));
    } else {
        // Normalized before it is stored, so the settings, the printed line and `chosen_model`
        // hold the same form of the name.
        if (s.backend == "cloudflare") model = normalize_gateway_model_id(model);
        s.openai_model = model;
        s.model_explicit = true;
        print_done(fmt::format("Switched model to `{}`{}.", bold_bright(text::terminal_safe(model)), session_suffix(state)));
    }
    state.chosen_model = model;
    refresh_model_context(state);
    record_local_ui_event(state, "[Local UI Event: User changed /model]",
                          fmt::format("[Local UI Event: User changed /model]\nBackend: {} | Active Model: {}", s.backend,
                                      active_model_name(s)));
    return 0;
}

void handle_model_show(const SessionState& state) {
    const Cli& s = state.settings;
    tui::print_tag_line(tui::Tag::Model, fmt::format("Current inference model: `{}` (backend: `{}`)",
                                                     bold_bright(text::terminal_safe(active_model_name(s))),
                                                     bright(text::terminal_safe(s.backend))));
    if (s.backend != "cloudflare") {
        tui::print_tip("To switch model: `/model <model_name>`");
    } else {
        tui::print_tip("Switch model & effort (-low / -medium / -high): `/model lumbra-low`, `/model narrel-high`, or "
                       "`/model ostra` (shorthand: `/m <model>`)");
    }
}

// /model on a console: the picker changes the live settings itself.
int handle_model_picker(SessionState& state) {
    const http::HttpClient client;
    // The result has two layers: a failed outer result is an error and returns 1, while a good
    // result holding no name means nothing was picked, and returns 0 with no event recorded.
    auto picked = setup::run_model_picker(std::nullopt, state.settings, client);
    if (!picked) {
        tui::print_error(fmt::format("Model picker error: {}", text::terminal_safe(picked.error().message())));
        return 1;
    }
    if (!*picked) return 0;
    // The picker has already written the model into the settings; this copy is what lets the
    // choice survive a later reload_settings.
    state.chosen_model = **picked;
    const std::string model = refresh_model_context(state);
    record_local_ui_event(state, "[Local UI Event: User changed /model]",
                          fmt::format("[Local UI Event: User changed /model]\nBackend: {} | Active Model: {}",
                                      state.settings.backend, model));
    return 0;
}

// Serves both showing and setting: empty arguments print the mode in effect, and other text must
// parse as a mode. When it does not, the parser's message is printed, 1 is returned and the old
// mode stays in force.
int handle_mode(SessionState& state, const Route& route) {
    if (route.args.empty()) {
        AutonomyMode mode = effective_autonomy_mode(state.settings);
        tui::print_tag_line(tui::Tag::Policy,
                            fmt::format("Current autonomy mode: `{}`", bold_bright(autonomy_mode_text(mode))));
        if (!state.piped) tui::print_tip("To switch policy: `/mode <auto|supervised|plan_first|manual>`");
        return 0;
    }
    auto mode = parse_autonomy_mode(route.args);
    if (!mode) {
        tui::print_tag_line("[FAIL]", tui::bold(pal::kAlertRed), text::terminal_safe(mode.error()), tui::Stream::Stdout);
        return 1;
    }
    // Stores the canonical text of the parsed mode and not the typed words, so that later readers
    // such as policy_text can parse it again.
    state.settings.mode = autonomy_mode_text(*mode);
    state.chosen_mode = state.settings.mode;
    print_done(fmt::format("Switched autonomy policy to `{}`{}.", autonomy_mode_text(*mode), session_suffix(state)));
    return 0;
}

int handle_clear(SessionState& state) {
    // Keeps the first message, which is the system prompt, and drops the rest: a conversation of
    // 12 messages shrinks to 1. The check for empty matters, since resize(1) would otherwise add a
    // blank message. The context estimate is reset afterwards because it was made for the longer
    // conversation.
    if (!state.conversation.empty()) state.conversation.resize(1);
    reset_context_estimate(state);
    // Clears the screen and moves the cursor to the top left corner. Plain output may be going to
    // a file or a pipe, where the escape codes would show up as text.
    if (!tui::plain_output()) tui::write_stdout("\x1b[2J\x1b[1;1H");
    tui::write_stdout_line(fmt::format("  {}", paint("✔ Terminal screen & conversation buffer cleared.", tui::dimmed())));
    return 0;
}

// "/resume <number>" picks from the sessions card's list; anything else is an id.
int handle_resume(SessionState& state, std::string_view arg) {
    std::string key(utf8::trim(arg));
    // Starts as a failure so that each path below just overwrites it. The text is a placeholder:
    // the failure line further down names the key the user gave and does not print the stored
    // message.
    Result<StoredSession> loaded = fail("no session");
    // Numbered as the sessions card numbers them (the card reads the same
    // folder: state.sessions_dir is the state store's sessions folder).
    auto list = list_sessions(state.workspace_text);
    std::string_view digits = key;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    bool numeric =
        !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    // With at most five digits the value cannot pass 99999, so std::stoul cannot overflow or
    // throw. A longer run of digits is taken as a session id. With 4 sessions listed, "2" or "+2"
    // picks list[1], "0" and "5" fail, and "123456" goes to load_session.
    if (numeric && digits.size() < 6) {
        std::size_t n = std::stoul(std::string(digits));
        if (n >= 1 && n <= list.size()) {
            loaded = list[n - 1];
        } else {
            loaded = fail(fmt::format("No session number {} (the list has {}).", n, list.size()));
        }
    } else {
        loaded = load_session(key);
    }
    if (!loaded) {
        tui::print_tag_line("[FAIL]", tui::bold(pal::kAlertRed),
                            fmt::format("Could not find session `{}` in state store.", text::terminal_safe(key)),
                            tui::Stream::Stdout);
        return 1;
    }
    // Worked out before the conversation is cleared, because the fallback reads its first message.
    // The current system prompt is preferred. With neither at hand the text is empty, but a system
    // message is still pushed, so index 0 keeps the role that handle_clear relies on.
    std::string system = !state.system_prompt.empty() ? state.system_prompt
                         : state.conversation.empty() ? std::string()
                                                      : state.conversation.front().content;
    state.conversation.clear();
    state.conversation.push_back({"system", system});
    for (const StoredMessage& m : loaded->messages) {
        // Stored system messages are skipped: the conversation already starts with the current
        // one, and an old one would bring back outdated instructions.
        if (m.role != "system") state.conversation.push_back({m.role, m.content});
    }
    // Moved only after the loop has copied the messages out. From here on `loaded` must not be
    // read, so the line printed below takes its id and turn count from the record.
    state.record = std::move(*loaded);
    reset_context_estimate(state);
    print_done(fmt::format("Resumed session `{}` with {} previous turns.", bold_bright(text::terminal_safe(state.record.id)),
                           state.record.turns));
    return 0;
}

int handle_guard(SessionState& state, std::string_view line) {
    if (!state.piped) {
        record_note(state, guard::run_guard_slash_command(state.workspace, line), guard::kGuardEventPrefix);
        return 0;
    }
    // Once on piped input the report is shown and the run ends normally,
    // whatever the verdict.
    guard::run_guard_prompt_direct(state.workspace, line, state.settings.json);
    return 0;
}

int handle_init(SessionState& state, std::string_view line) {
    if (!state.piped) {
        record_note(state, init_agents::run_init_slash_command(state.workspace, line), "[Local UI Event: User ran /init]");
        return 0;
    }
    // A line that does not parse falls back to default options instead of failing. The JSON choice
    // is then taken from the settings, replacing whatever the line gave.
    auto options = init_agents::parse_init_line(line).value_or(init_agents::InitOptions{});
    options.json = state.settings.json;
    auto report = init_agents::run_init_agents(state.workspace, options);
    if (!report) {
        tui::print_fail(text::terminal_safe(report.error().message()));
        return 1;
    }
    init_agents::print_init_outcome(*report, options);
    return 0;
}

int handle_review(SessionState& state, std::string_view line, const std::string& base) {
    if (!state.piped) {
        record_note(state, bug_hunter::handle_review_command(line, hunter_context(state)),
                    "[Local UI Event: User ran /review]");
        return 0;
    }
    std::optional<std::string> ref;
    // An empty base becomes no reference at all, so run_branch_review is not asked to compare
    // against a branch with an empty name.
    if (!base.empty()) ref = base;
    auto report = bug_hunter::run_branch_review(state.workspace_text, ref);
    if (!report) {
        tui::print_fail(text::terminal_safe(report.error().message()));
        return 1;
    }
    if (state.settings.json) {
        tui::write_stdout_line(bug_hunter::serialize_review_report(*report));
    } else {
        bug_hunter::print_review_card(*report);
    }
    return 0;
}

int handle_blast(SessionState& state, const std::string& target) {
    if (!state.piped) {
        // The typed form takes a whole command line, so one is rebuilt from the target: an empty
        // target gives "/blast", and "parse" gives "/blast parse".
        std::string line = target.empty() ? "/blast" : fmt::format("/blast {}", target);
        record_note(state, blast::handle_blast_command(line, state.workspace_text), "[Local UI Event: User ran /blast]");
        return 0;
    }
    std::optional<std::string> symbol;
    if (!target.empty()) symbol = target;
    auto outcome = blast::run_blast_scan(symbol, state.workspace_text, !state.settings.json);
    // No report has two causes: a scan the user interrupted returns 0, and one that ended without
    // a report for another reason returns 1.
    if (!outcome.report) return outcome.interrupted ? 0 : 1;
    if (state.settings.json) {
        tui::write_stdout_line(blast::serialize_blast_report(*outcome.report));
    } else {
        blast::print_blast_card(*outcome.report);
    }
    return 0;
}

int handle_doctor(SessionState& state) {
    const http::HttpClient client;
    doctor::DoctorInputs in{state.workspace_text, state.trusted};
    if (!state.piped) {
        record_note(state, doctor::run_doctor_blocking(in, client, state.settings), "[Local UI Event: User ran /doctor]");
        return 0;
    }
    // Only the piped form turns a failed check into status 1; the typed form above records its
    // note and returns 0.
    Status done = doctor::run_doctor_command(in, client, state.settings, {});
    if (!done) {
        tui::print_error(text::terminal_safe(done.error().message()));
        return 1;
    }
    return 0;
}

int handle_update(std::string_view line) {
    Status done = updater::run_update_command(updater::update_flags_from_line(line), platform::CtrlC::token());
    // Cancellation also arrives as a failed status, so it is tested first; otherwise Ctrl-C would
    // be printed as an ordinary update error. Both cases return 1.
    if (!done && done.error().is(ErrorKind::Cancelled)) {
        tui::print_interrupted("Update cancelled by user.");
        return 1;
    }
    if (!done) {
        tui::print_fail(text::terminal_safe(done.error().message()));
        return 1;
    }
    return 0;
}

// "/mcp add ... -- <command>" would start a program named by the text; piped
// text is often file content, so that form runs only when typed.
bool is_mcp_add_with_command(std::string_view args) {
    std::vector<std::string> words = split_quoted_words(args);
    return !words.empty() && words.front() == "add" && std::find(words.begin(), words.end(), "--") != words.end();
}

// The MCP commands: the piped form prints like the `mcp` subcommand, the
// typed form like the session's own lines.
int handle_mcp(SessionState& state, std::string_view args) {
    if (state.piped) {
        // The piped runner takes the command as typed, so the prefix is put back: "list" becomes
        // "/mcp list".
        std::string piped = args.empty() ? std::string("/mcp") : fmt::format("/mcp {}", args);
        auto done = mcp::run_mcp_piped_command(piped, state.workspace, state.settings.json);
        // The optional and the status inside it mean different things: an empty optional says this
        // form is not offered for piped input, while a failed status says it ran and went wrong.
        if (!done) return not_available("This /mcp form");
        if (!*done) {
            tui::print_error(text::terminal_safe(done->error().message()));
            return 1;
        }
        return 0;
    }
    switch (mcp::run_mcp_slash_command(args, state.workspace, state.trusted)) {
        case mcp::McpSlashOutcome::Failed:
            return 1;
        case mcp::McpSlashOutcome::Changed:
            // The next turn must see the servers as they are configured now.
            rebuild_system_prompt(state);
            return 0;
        case mcp::McpSlashOutcome::Shown:
            break;
    }
    return 0;
}

// The policy as the setup lines show it: the canonical text, "supervised"
// when the setting does not parse.
std::string policy_text(const Cli& s) {
    auto mode = parse_autonomy_mode(s.mode);
    return mode ? autonomy_mode_text(*mode) : "supervised";
}

int handle_setup(SessionState& state) {
    const http::HttpClient client;
    auto done = setup::run_setup_slash(state.settings, client);
    if (!done) return 1;
    const Cli& s = state.settings;
    // The user left setup without configuring anything, so the line shows the settings as they
    // stand. Neither the usage figures nor the model context is refreshed.
    if (done->kind == setup::SetupOutcome::Kind::NotConfigured) {
        tui::print_tag_line("[INFO]", tui::bold(pal::kMutedText),
                            fmt::format("Keeping active config: {} · model `{}` · policy `{}`",
                                        bright(text::terminal_safe(provider_display_label(s))),
                                        bold_bright(text::terminal_safe(active_model_name(s))),
                                        paint(policy_text(s), tui::fg(pal::kWhite))),
                            tui::Stream::Stdout);
        return 0;
    }
    // Runs only after a cloud sign-in with that backend active. The result is dropped on purpose:
    // setup has succeeded by now, and missing usage figures should not turn it into a failure.
    if (done->kind == setup::SetupOutcome::Kind::CloudSignedIn && s.backend == "cloudflare") {
        (void)streaming::fetch_gateway_usage(gateway_base_url(s), s.cf_key, client, state.telemetry);
    }
    refresh_model_context(state);
    // Read after refresh_model_context, since setup may have changed the model. The card shows
    // whole thousands by integer division: a window of 131072 prints as 131k.
    const uint64_t window = state.telemetry.snapshot().context_window;
    tui::print_tag_line(tui::Tag::Ready,
                        fmt::format("Active config: {} · model `{}` · {}k context · policy `{}`",
                                    bright(text::terminal_safe(provider_display_label(s))),
                                    bold_bright(text::terminal_safe(active_model_name(s))), window / 1000,
                                    paint(policy_text(s), tui::fg(pal::kWhite))));
    return 0;
}

// A new sign-in brings current quota figures in the background.
void refresh_usage_after_login(SessionState& state) {
    streaming::spawn_usage_refresh_after_login(gateway_base_url(state.settings), http::HttpClient(), state.telemetry);
}

}  // namespace

// Returns the failure status itself, so that a caller can print and leave in one statement, as
// handle_mcp does.
int not_available(std::string_view what) {
    tui::print_error(fmt::format("{} is not available in this build.", what));
    return 1;
}

// Handlers that parse options of their own get the whole `line`; the others get `route.args`, the
// part after the command word. Commands that print a report return 0 once it has been shown,
// whatever it found.
int run_action(SessionState& state, const Route& route, std::string_view line) {
    switch (route.action) {
        case Action::Palette:
        case Action::Help:
            print_help(state);
            return 0;
        case Action::Clear:
            return handle_clear(state);
        case Action::Usage:
            // A command that arrives once has no live conversation: the
            // newest stored session stands in for it.
            if (state.piped) load_latest_conversation(state);
            // Comes after the stored conversation is loaded and before the card is printed, so the
            // figures belong to the conversation being shown.
            refresh_model_context(state);
            print_usage(state);
            return 0;
        case Action::Status:
            if (state.piped) load_latest_conversation(state);
            refresh_model_context(state);
            print_status(state);
            return 0;
        case Action::Compact:
            return handle_compact(state, route.args);
        case Action::SessionsCard:
            print_sessions_card(state, !state.piped);
            return 0;
        case Action::Resume:
            return handle_resume(state, route.args);
        case Action::ModelShow:
            // A name that arrives on piped input sets the model even under this action. The picker
            // needs a terminal on both sides, to read keys and to draw; when either stdin or
            // stdout is redirected, the current model is printed as text instead.
            if (state.piped && !route.args.empty()) return handle_model_set(state, route.args);
            if (!state.piped && platform::stdin_is_tty() && platform::stdout_is_tty()) return handle_model_picker(state);
            handle_model_show(state);
            return 0;
        case Action::ModelSet:
            return handle_model_set(state, route.args);
        case Action::ModeShow:
        case Action::ModeSet:
            return handle_mode(state, route);
        case Action::Undo:
            return handle_undo(state);
        case Action::Diff:
            return handle_diff(state);
        case Action::Pr:
            return handle_pr(state);
        case Action::Test:
            return handle_test(state);
        case Action::Trust:
            return handle_trust(state);
        case Action::Untrust:
            return handle_untrust(state);
        case Action::Config:
            print_config_card(state);
            return 0;
        case Action::Logo:
            print_logo();
            return 0;
        case Action::Hunt: {
            if (!state.piped) {
                record_note(state, bug_hunter::handle_hunt_command(line, hunter_context(state)),
                            "[Local UI Event: User ran /hunt]");
                return 0;
            }
            // Without arguments the whole workspace is scanned; otherwise the arguments name the
            // target.
            bug_hunter::run_hunt_command(route.args.empty() ? state.workspace_text : route.args, state.settings.json);
            return 0;
        }
        case Action::Audit:
            if (!state.piped) {
                bug_hunter::handle_audit_command(hunter_context(state));
            } else {
                bug_hunter::run_sentinel_audit(state.workspace_text, state.settings.json);
            }
            return 0;
        case Action::Apr: {
            // The context is built once and serves both the check and the run, so the test command
            // that was checked is the one used.
            bug_hunter::SessionContext ctx = hunter_context(state);
            if (!ctx.test_command) {
                print_no_test_runner(state, "Cannot run Symbolic APR: no test runner detected in workspace.");
                return 1;
            }
            // Piped text is not searched for "--dry-run": the settings decide.
            bug_hunter::handle_apr_command(state.piped ? std::string_view("/apr") : line, ctx);
            return 0;
        }
        case Action::Guard:
            return handle_guard(state, line);
        case Action::Init:
            return handle_init(state, line);
        case Action::Review:
            return handle_review(state, line, route.args);
        case Action::Blast:
            return handle_blast(state, route.args);
        case Action::Doctor:
            return handle_doctor(state);
        case Action::Update:
            return handle_update(line);
        case Action::Mcp:
            // Must come before handle_mcp, whose piped branch passes its arguments on without
            // looking for a command in them.
            if (state.piped && is_mcp_add_with_command(route.args)) {
                tui::print_error("Refusing `/mcp add ... -- <command>` from piped input: it would start a program named "
                                 "by the piped text. Run it in an interactive session or as `brenwick mcp add`.");
                return 1;
            }
            return handle_mcp(state, route.args);
        case Action::Sandbox:
            if (state.piped) {
                selkra::handle_piped_sk_command(line, state.workspace);
            } else {
                selkra::handle_sk_command(line, state.workspace);
            }
            return 0;
        case Action::Search:
            return handle_search(state, route.args);
        case Action::Background:
            return handle_background(route.args);
        case Action::Fix:
        case Action::Fix1Shot:
            return handle_fix(state, line);
        case Action::Setup:
            return handle_setup(state);
        case Action::Login:
            // A failed login returns before the refresh, so usage is not fetched with a sign-in
            // that did not happen.
            if (!setup::run_login_slash(state.settings)) return 1;
            refresh_usage_after_login(state);
            return 0;
        case Action::Logout:
            // Ending the session only raises `end_requested`; nothing is torn down here. Signing
            // in again refreshes the usage figures because the account may be a different one.
            // Each outcome returns status 0.
            switch (setup::run_logout_slash(state.settings, line)) {
                case setup::LogoutSlashOutcome::EndSession:
                    state.end_requested = true;
                    break;
                case setup::LogoutSlashOutcome::SignedInAgain:
                    refresh_usage_after_login(state);
                    break;
                case setup::LogoutSlashOutcome::Unchanged:
                case setup::LogoutSlashOutcome::SignedOut:
                    break;
            }
            return 0;
        case Action::Whoami:
            setup::run_whoami_slash();
            return 0;
        // These have no work here and return 0, so a caller has to deal with them itself. They are
        // listed by name and not under a default label, which lets compiler warnings point out a
        // new action that has no case.
        case Action::Exit:
        case Action::Custom:
        case Action::Unknown:
        case Action::Prompt:
            break;
    }
    return 0;
}

// An error result means the git run itself went wrong. A git that ran and exited with a non-zero
// status is a normal result here, so callers check both, as handle_diff and run_git_or_report do.
Result<GitOutput> run_git(const std::filesystem::path& cwd, std::vector<std::string> args) {
    BW_ASSIGN_OR_RETURN(auto done, git::run_git(cwd, std::move(args), git::GitRun{.max_bytes = kGitOutputCap}));
    return GitOutput{done.exit_code, std::move(done.stdout_text), std::move(done.stderr_text)};
}

int handle_test(SessionState& state) {
    auto command = test_command(state);
    if (!command) {
        print_no_test_runner(state, "No test runner detected in workspace.");
        return 1;
    }
    // The test run is a run_command call like any other: command policy,
    // approvals and output caps all apply, and the step line shows it.
    ParsedToolCall call{"run_command", json::Json{{"command", *command}}};
    // Begun before the run so that the step line is visible while the tests are working. Quiet
    // mode hides it only on piped input; a typed /test shows its step either way.
    tui::ToolStep step = tui::begin_tool_step(call, state.workspace, state.piped && state.settings.quiet);
    step.test_run = true;
    auto done = run_single_tool(state, call);
    // No value means the run was interrupted. The step is moved into a scope of its own so that
    // its destructor runs before the notice is printed and not at the return, where it could still
    // touch the terminal.
    if (!done) {
        // The unfinished step line goes with the interrupted run.
        { tui::ToolStep dropped = std::move(step); }
        print_interrupt_notice("[INTERRUPTED] Test execution cancelled by user.", true);
        return 1;
    }
    const std::string output = std::move(*done);
    tui::finish_tool_step(std::move(step), output);
    std::string lines;
    std::size_t count = 0;
    // Copies at most the first 20 lines into the event, so 25 lines of output lose their last 5
    // there. The line break goes in front of each line but the first, which leaves none at the
    // end. The verdict below is judged on the full output, not on this cut.
    for (std::string_view rest = output; !rest.empty() && count < 20; ++count) {
        size_t nl = rest.find('\n');
        std::string_view l = rest.substr(0, nl);
        if (l.ends_with('\r')) l.remove_suffix(1);
        if (count) lines += '\n';
        lines += l;
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    // Recorded before the verdict, so a failed run reaches the conversation as well as a passed
    // one.
    record_local_ui_event(state, "[Local UI Event: User ran /test]",
                          fmt::format("[Local UI Event: User ran /test]\nCommand: {}\nOutput:\n{}", *command, lines));
    // The run passed when its output shows it, not by its status alone.
    return runner_report::judge_run_evidence(output).passed() ? 0 : 1;
}

int handle_trust(SessionState& state) {
    if (state.piped) {
        tui::print_error("Refusing /trust from piped input: piped text may come from a file. Run /trust in an "
                         "interactive session.");
        return 1;
    }
    // A warm-up started under the old trust must not write into the new prompt.
    state.mcp_warmup.reset();
    // A trust store that cannot be written still trusts this session.
    std::vector<std::string> changes = trust_workspace(state.workspace).value_or(std::vector<std::string>{});
    // The flag comes first because reload_settings and reload_custom_commands both read it to
    // decide what the workspace may contribute. The system prompt is rebuilt after them so that it
    // sees the new settings, and the context is refreshed last, once the prompt is final.
    state.trusted = true;
    reload_settings(state);
    reload_custom_commands(state);
    rebuild_system_prompt(state);
    refresh_model_context(state);
    if (!changes.empty()) {
        tui::print_tag_line("[DIFF]", tui::bold(pal::kMutedText), "Workspace trust audit diff:", tui::Stream::Stdout);
        for (const std::string& change : changes) {
            const std::string safe = text::terminal_safe(change);
            // The prefix picks only the sign and the colour; the text is printed whole, so "Added:
            // x" appears as "+ Added: x". Lines with neither prefix are marked "~".
            if (change.starts_with("Added:")) {
                tui::write_stdout_line(fmt::format("    {} {}", bold_bright("+"), bright(safe)));
            } else if (change.starts_with("Removed:")) {
                tui::write_stdout_line(fmt::format("    {} {}", paint("-", tui::bold(pal::kMutedText)),
                                                   paint(safe, tui::fg(pal::kMutedText))));
            } else {
                tui::write_stdout_line(fmt::format("    {} {}", paint("~", tui::Style{std::nullopt, true, true}), paint(safe, tui::dimmed())));
            }
        }
    }
    tui::write_stdout_line(
        fmt::format("  {}", bold_bright("✔ Workspace trusted. Project instructions and custom commands activated.")));
    // Looked up after the reload, so a test command set by the newly trusted workspace file is the
    // one shown.
    auto runner = test_command(state);
    tui::print_tag_line(tui::Tag::Test,
                        fmt::format("Project Test Runner: `{}`",
                                    paint(runner ? text::terminal_safe(*runner)
                                                 : std::string("(none detected — configure via .brenwick.toml)"),
                                          tui::fg(pal::kWhite))));
    return 0;
}

int handle_untrust(SessionState& state) {
    state.mcp_warmup.reset();
    // A trust store that cannot be written still untrusts this session.
    (void)untrust_workspace(state.workspace);
    // Set before the custom commands are reloaded below; with the old value the workspace's own
    // commands would be loaded again.
    state.trusted = false;
    // Only the test command goes back to what the global configuration says;
    // the rest of what the workspace file chose stays for this process.
    Cli global = state.command_line;
    global.command.reset();
    global.prompt.reset();
    // Passes false outright, so the workspace file is not merged in. Suppose it had set the test
    // command to "make check" and the global file says "ctest": /test then goes back to "ctest".
    resolve_runtime_settings(global, load_merged_config_file(state.workspace_text, false));
    state.settings.test_cmd = global.test_cmd;
    reload_custom_commands(state);
    // A piped command is the whole run, with no later turn to use a rebuilt prompt, so this work
    // is done only for a live session.
    if (!state.piped) {
        rebuild_system_prompt(state);
        refresh_model_context(state);
    }
    tui::write_stdout_line(fmt::format(
        "  {}", paint("✔ Workspace untrusted. Project instructions and custom commands disabled.", tui::fg(pal::kWhite))));
    return 0;
}

}  // namespace brenwick::session::detail
