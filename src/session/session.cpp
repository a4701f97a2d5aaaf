/*
 * Takes the session from a line of text to its effect. The loop reads a line, joins multi-line
 * input, and hands each complete input to the dispatcher, which tries the shell, the
 * direct-command shortcuts and then the router, whose result may be a built-in action, a custom
 * command or an agent turn. All of them share one SessionState, so what a step stores (history,
 * record, conversation, telemetry, end flag) is what later steps read. The agent turn itself is a
 * plugged-in function, to be set before the first prompt. Piped text uses separate entry points
 * that bypass the loop.
 */
#include "session/session.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "mcp/registry.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "platform/terminal.hpp"
#include "config/credentials.hpp"
#include "config/model_view.hpp"
#include "doctor/project.hpp"
#include "security/command_policy.hpp"
#include "login/device_flow.hpp"
#include "telemetry/telemetry_cards.hpp"
#include "session/fast_paths.hpp"
#include "session/internal.hpp"
#include "session_store/redact_secrets.hpp"
#include "session_store/state.hpp"
#include "tui/command_palette.hpp"
#include "tui/console_lines.hpp"
#include "tui/output_lock.hpp"
#include "tui/plain_output.hpp"
#include "tui/prompt_box.hpp"
#include "tui/spinner.hpp"
#include "tui/style.hpp"
#include "tui/term.hpp"
#include "updater/update.hpp"
#include "util/fs.hpp"
#include "util/terminal_text.hpp"
#include "util/utf8.hpp"

namespace brenwick::session {

namespace {

// Guards g_agent_turn; both the setter and the getter below take it.
std::mutex g_agent_mutex;
AgentTurnFn g_agent_turn;

// Returns a copy, so the lock is released before the turn runs. A long turn therefore does not
// block set_agent_turn_handler, and a handler replaced meanwhile stays alive until its running
// call ends.
AgentTurnFn agent_turn() {
    std::lock_guard lock(g_agent_mutex);
    return g_agent_turn;
}

std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Expects text that is already redacted, because it goes to disk as it stands. The save happens
// before the line is acted on, so the line is kept even if its turn fails.
void record_user_line(SessionState& state, const std::string& redacted) {
    state.record.turns += 1;
    state.record.updated_at = unix_now();
    // The first recorded line names the session: once the preview holds other text, later lines
    // leave it alone. It is cut by characters rather than bytes, so a multi-byte character is not
    // split.
    if (state.record.preview.empty() || state.record.preview == "New session") {
        state.record.preview = std::string(utf8::take_chars(redacted, 80));
    }
    state.record.messages.push_back({"user", redacted});
    save_session_record(state);
}

void print_dimmed_tagged(std::string_view symbol, std::string_view text) {
    tui::write_stdout_line(fmt::format("  {} {}", tui::paint(symbol, tui::dimmed()), tui::paint(text, tui::dimmed())));
}

void print_sub_line(std::string_view text) { tui::print_detail_line(text); }

// A shell line reads the terminal when there is one; piped input belongs to
// the session, never to the child.
platform::Stdio Stdio_inherit_if_tty() {
    return platform::stdin_is_tty() ? platform::Stdio::inherit() : platform::Stdio::null();
}

// A "!" line, or a direct command: run through the command policy, then in
// the workspace with the terminal handed to it; Ctrl+C kills its tree.
void run_shell_line(SessionState& state, std::string_view command) {
    // Reached for a bare "!" and for "!" followed only by blanks, since the dispatcher trims what
    // follows the mark.
    if (command.empty()) {
        print_dimmed_tagged("", "Usage: !<command> (e.g. !cargo test, !git status, !ls -la)");
        return;
    }
    // The check comes before the activity flag and the counter, so a blocked command changes
    // neither. A command that passes but fails to spawn has already been counted.
    security::SecurityVerdict verdict = security::check_command_policy(command, true);
    if (verdict.is_blocked()) {
        tui::print_tag_line("[SECURITY BLOCK]", tui::bold(tui::palette::kAlertRed), verdict.message(),
                            tui::Stream::Stdout);
        return;
    }
    state.anything_done = true;
    state.telemetry.with([](telemetry::SessionTelemetry& t) { ++t.shell_commands; });
    // Only the echoed text is made terminal-safe; the child receives the command unaltered.
    tui::write_stdout_line(fmt::format("  {} direct exec: {}", tui::paint("◆", tui::bold(tui::palette::kBrightWhite)),
                                       tui::paint(text::terminal_safe(command), tui::fg(tui::palette::kBrightWhite))));
    platform::SpawnOptions options;
    options.argv = platform::shell_argv(std::string(command));
    options.cwd = state.workspace;
    // Makes Python programs write their output at once instead of holding it in a buffer, so
    // progress shows while they run.
    options.env.push_back({"PYTHONUNBUFFERED", "1"});
    options.std_in = Stdio_inherit_if_tty();
    // With a group of its own, the child is not in the terminal's foreground group, and on POSIX a
    // background group that reads the terminal is stopped. That is why the terminal is handed over
    // through foreground_tty below; -1 means there is none to hand over.
    options.group = platform::ProcessGroup::NewGroup;
    int tty = platform::stdin_is_tty() ? platform::terminal_fd() : -1;
    options.foreground_tty = tty;
    auto child = platform::spawn(options);
    if (!child) {
        print_sub_line(fmt::format("{} failed to spawn process: {}", tui::paint("✖", tui::bold(tui::palette::kAlertRed)),
                                   text::terminal_safe(child.error().message())));
        return;
    }
    auto waited = platform::race_ctrl_c([&](std::stop_token stop) { return child->wait({std::nullopt, stop}); });
    // Must run on both outcomes and before anything else uses the terminal: until then the
    // foreground may still belong to the child's group, and the session's own next read could stop
    // it.
    if (tty >= 0) (void)platform::reclaim_terminal_foreground(tty);
    // An interrupted race and a wait that ended without an exit are handled alike: the whole tree
    // is killed first, so no descendant keeps writing, and then the terminal is put back in order.
    if (!waited || !waited->exited()) {
        child->kill_tree();
        tui::stop_all_spinners();
        if (!tui::plain_output()) tui::restore_terminal();
        tui::write_stdout("\n");
        print_sub_line(fmt::format("{} Command cancelled by user", tui::paint("✖", tui::fg(tui::palette::kMutedText))));
        return;
    }
    int code = waited->status.exit_code();
    if (code == 0) {
        print_sub_line(fmt::format("{} exit 0", tui::paint("✔", tui::bold(tui::palette::kBrightWhite))));
    } else {
        print_sub_line(fmt::format("{} exit {}", tui::paint("✖", tui::bold(tui::palette::kAlertRed)), code));
    }
}

// A back end that can be called as configured passes at once; otherwise a
// stored login (refreshed when due) is needed before anything is sent.
// A renewal the gateway refused says so itself ("Session has expired or was
// revoked..."): that text is shown instead of the generic one.
bool passes_sign_in_gate(const SessionState& state) {
    if (has_usable_credentials(state.settings)) return true;
    auto token = login::fresh_access_token(detail::gateway_base_url(state.settings));
    // The result has three cases: an error, whose own text is shown; a token, which passes; and
    // success without a token, meaning no stored login, which gets the generic hint below.
    if (!token) {
        tui::print_tag_line(tui::Tag::Auth, text::terminal_safe(token.error().message()));
        return false;
    }
    if (*token) return true;
    tui::print_tag_line(tui::Tag::Auth,
                        "Authentication required. Type /login to authenticate or switch to a local model with '/model'.");
    return false;
}

// The input must be redacted by the caller. A failed turn is only reported here, so the session
// goes on to the next line.
void run_agent_turn(SessionState& state, std::string input, bool custom) {
    AgentTurnFn fn = agent_turn();
    if (!fn) {
        detail::not_available("The agent turn");
        return;
    }
    // The turn needs the MCP tools in its system prompt: wait for the
    // warm-up now if it is still connecting.
    collect_mcp_warmup(state, true);
    state.anything_done = true;
    Status done = fn(state, AgentTurnRequest{std::move(input), custom});
    if (!done) {
        tui::write_stderr_line("");
        tui::print_fail(text::terminal_safe(mcp::error_chain_text(done.error())));
    }
}

// "check for bugs in src": the local, model-free bug hunt on the named path.
void run_bug_hunt_fast_path(SessionState& state, std::string_view input) {
    std::string target = target_path_from_prompt(input, state.workspace);
    tui::write_stdout_line(fmt::format("  {} Fast-Path: AutonomousBugHunter",
                                       tui::paint("◆", tui::bold(tui::palette::kBrightWhite))));
    print_sub_line("(100% offline with zero LLM tokens)");
    state.anything_done = true;
    // Builds the route by hand instead of sending text through the router. For a target of src,
    // the action is Hunt on src and the accompanying text is "/hunt src".
    detail::run_action(state, Route{Action::Hunt, target, {}}, fmt::format("/hunt {}", target));
}

// Holds the built-in commands only; custom ones are passed to the palette separately.
std::vector<tui::PaletteEntry> palette_table() {
    std::vector<tui::PaletteEntry> entries;
    for (const auto& c : kSlashCommands) entries.push_back({std::string(c.name), std::string(c.description)});
    return entries;
}

}  // namespace

// Takes effect from the next turn. An empty function brings back the "not available" answer.
void set_agent_turn_handler(AgentTurnFn fn) {
    std::lock_guard lock(g_agent_mutex);
    g_agent_turn = std::move(fn);
}

void save_session_record(SessionState& state) {
    // A full disk must not pass unnoticed: the user would resume a session
    // that lacks this turn.
    if (auto saved = save_session_in(state.sessions_dir, state.record); !saved)
        tui::print_fail(fmt::format("Session not saved: {}", saved.error().message()));
}

void push_undo_if_changed(SessionState& state, std::string_view prompt, WorkspaceCheckpoint checkpoint) {
    // The checkpoint is tested before it is moved; after the move it must not be read.
    if (checkpoint_has_changes(checkpoint)) push_undo(state, prompt, std::move(checkpoint));
}

void push_undo(SessionState& state, std::string_view prompt, WorkspaceCheckpoint checkpoint) {
    // The newest entry sits at the back, so the limit is enforced from the front: an eleventh push
    // makes the size 11, and one pop brings it back to 10.
    state.undo_stack.push_back({std::string(utf8::take_chars(prompt, 60)), std::move(checkpoint)});
    while (state.undo_stack.size() > kUndoStackLimit) state.undo_stack.pop_front();
}

// The text should itself begin with the tag, because the next call finds this note by that prefix.
// The match looks at content and not at role, so a tag has to be distinctive.
void record_local_ui_event(SessionState& state, std::string_view tag, std::string_view text) {
    if (state.piped) return;
    auto& conv = state.conversation;
    // Skips message 0. The empty case is separate because stepping past the beginning of an empty
    // vector is undefined.
    auto first = conv.empty() ? conv.begin() : conv.begin() + 1;
    conv.erase(std::remove_if(first, conv.end(), [&](const ChatMessage& m) { return m.content.starts_with(tag); }),
               conv.end());
    conv.push_back({"system", redact_secrets(text)});
}

// The string and settings parameters are moved from early on, so later steps read them through the
// state, as the new record does with workspace_text.
SessionState make_session_state(Cli settings, Cli command_line, const std::filesystem::path& workspace,
                                std::string workspace_text, bool trusted) {
    SessionState state;
    state.settings = std::move(settings);
    state.command_line = std::move(command_line);
    state.workspace = workspace;
    state.workspace_text = std::move(workspace_text);
    state.trusted = trusted;
    state.project_label = doctor::detect_project_label(workspace);
    const uint64_t window = active_context_window(state.settings);
    state.telemetry.with([&](telemetry::SessionTelemetry& t) { t.context_window = window; });
    state.sessions_dir = sessions_dir();
    state.record = new_stored_session(state.workspace_text);
    auto names = builtin_command_names();
    state.custom_commands = load_custom_commands(workspace, names, trusted);
    state.history_path = state_dir() / "history.txt";
    state.history = tui::load_prompt_history(state.history_path->string());
    // Reserves message 0 for the system prompt. The later set-up fills it in only if the first
    // message has the role "system"; without this entry the prompt would not reach the
    // conversation.
    state.conversation.push_back({"system", ""});
    return state;
}

// No value means that more lines are needed; an empty string means a complete but blank input,
// which the loop skips.
std::optional<std::string> assemble_input(SessionState& state, std::string_view text) {
    size_t quotes = 0;
    // Counts separate triple quotes by stepping three characters past each match. One line holding
    // an opening and a closing mark counts 2 and leaves the block state alone; an odd count flips
    // it.
    for (size_t at = text.find("\"\"\""); at != std::string_view::npos; at = text.find("\"\"\"", at + 3)) ++quotes;
    if (quotes % 2 == 1) state.block_open = !state.block_open;
    // Tested before the backslash rule, so a trailing backslash inside a block is ordinary text.
    // The lines """, foo and bar""" yield one input of three lines, with the quote marks kept.
    if (state.block_open) {
        state.pending_block.append(text);
        state.pending_block += '\n';
        return std::nullopt;
    }
    std::string_view trimmed_end = utf8::trim_end(text);
    // Blanks after the backslash are ignored. The backslash is replaced by a newline, so "one\"
    // followed by "two" gives "one", a newline and "two".
    if (trimmed_end.ends_with('\\')) {
        state.pending_block.append(trimmed_end.substr(0, trimmed_end.size() - 1));
        state.pending_block += '\n';
        return std::nullopt;
    }
    // Empties the buffer while taking it, so the next input starts afresh.
    std::string input = std::exchange(state.pending_block, {});
    input.append(text);
    return std::string(utf8::trim(input));
}

bool dispatch_line(SessionState& state, std::string_view input) {
    // The redacted form is for whatever is stored or sent to the agent. Shell commands below use
    // the original input, since a redacted command would no longer do what was typed.
    std::string redacted = redact_secrets(input);
    // Only an immediate repeat is dropped: typing a, a, b, a leaves a, b, a. The comparison uses
    // redacted text on both sides, because that is what the history holds.
    if (state.history.empty() || state.history.back() != redacted) {
        state.history.push_back(redacted);
        if (state.history_path) tui::append_prompt_history(state.history_path->string(), redacted);
    }
    if (!is_command_line(input)) record_user_line(state, redacted);

    if (input.starts_with('!')) {
        run_shell_line(state, utf8::trim(input.substr(1)));
        return true;
    }
    // The order of these checks matters: the first match wins, and the router sees only what no
    // shortcut claimed. The command found here replaces the typed words, but still goes through
    // the policy check in run_shell_line.
    if (auto command = direct_command_for_prompt(input, state.workspace)) {
        tui::write_stdout_line(fmt::format("  {} Fast-Path: {}", tui::paint("◆", tui::bold(tui::palette::kBrightWhite)),
                                           tui::paint(text::terminal_safe(*command), tui::fg(tui::palette::kBrightWhite))));
        print_sub_line("(zero LLM latency)");
        run_shell_line(state, *command);
        return true;
    }
    if (is_direct_shell_command(input, state.workspace)) {
        run_shell_line(state, input);
        return true;
    }
    const auto& customs = state.custom_commands;
    auto is_custom = [&](std::string_view name) { return find_custom_command(customs, name) != nullptr; };
    Route route = route_line(input, is_custom);
    // Declared outside the branch because input is a view and is pointed at this string; the
    // switch below still reads it after the branch has ended.
    std::string chosen;
    if (route.action == Action::Palette && platform::stdin_is_tty()) {
        // The palette's choice runs as if typed, past the fast paths and the
        // palette check, and is neither recorded nor added to the history.
        auto picked = tui::run_command_palette(palette_table(), detail::cockpit_custom_commands(customs), "");
        if (!picked) return true;
        chosen = std::move(*picked);
        input = chosen;
        route = route_line(input, is_custom);
        // A choice that leads back to the palette ends the line here instead of opening it again.
        if (route.action == Action::Palette) return true;
    }
    switch (route.action) {
        case Action::Exit:
            print_dimmed_tagged("✔", "Session closed.");
            return false;
        case Action::Custom: {
            const CustomCommand* cmd = find_custom_command(customs, route.name);
            if (!cmd) break;
            // The expanded prompt is a string of its own, and cmd, which points into the state's
            // command list, is not used once the turn has started.
            std::string prompt = expand_custom_command(*cmd, route.args);
            print_custom_command_start(cmd->name);
            // Redaction follows expansion, so it covers both the command's template and its
            // arguments.
            run_agent_turn(state, redact_secrets(prompt), true);
            return true;
        }
        case Action::Unknown:
            print_unknown_command(text::terminal_safe(input));
            return true;
        case Action::Prompt:
            // A refusal ends only this line. By now the line is already in the history, so it can
            // be recalled after signing in.
            if (!passes_sign_in_gate(state)) return true;
            if (is_bug_hunt_request(input)) {
                run_bug_hunt_fast_path(state, input);
            } else {
                run_agent_turn(state, redacted, false);
            }
            return true;
        default:
            detail::run_action(state, route, input);
            // The action's own status is dropped; a command that wants to close the session sets
            // end_requested instead.
            return !state.end_requested;
    }
    // Reached only when a route names a custom command that the lookup cannot find.
    return true;
}

// Every way out of the loop is a break, so the usage card and the terminal clean-up below always
// follow.
int run_line_loop(SessionState& state, LineReader& reader) {
    const bool terminal = platform::stdin_is_tty();
    for (;;) {
        // Picks up the MCP tools without waiting. It is repeated just before dispatch because the
        // warm-up may finish while the user is typing.
        collect_mcp_warmup(state, false);
        if (terminal) refresh_status_line(state);
        LineRead read = reader.read_line({!state.pending_block.empty() || state.block_open, &state.history});
        if (read.kind == LineRead::Kind::Error) {
            tui::write_stderr_line(fmt::format("{}: {}", tui::paint("read prompt error", tui::bold(tui::palette::kBrightWhite)),
                                               text::terminal_safe(read.text)));
            break;
        }
        if (read.kind == LineRead::Kind::Interrupted) {
            // Ctrl+C in the middle of a multi-line input discards only that input; at a fresh
            // prompt it closes the session.
            if (!state.pending_block.empty() || state.block_open) {
                state.pending_block.clear();
                state.block_open = false;
                continue;
            }
            print_dimmed_tagged("✔", "Session closed.");
            break;
        }
        if (read.kind == LineRead::Kind::EndOfInput) {
            tui::write_stdout("\n");
            print_dimmed_tagged("✔", "Session closed.");
            break;
        }
        std::optional<std::string> input = assemble_input(state, read.text);
        if (!input || input->empty()) continue;
        // The quiet test comes first, so a quiet session does not take the notice at all.
        if (!state.settings.quiet) {
            if (auto notice = updater::take_pending_update_notice()) {
                tui::print_tag_line("[AUTO-UPDATE]", tui::bold(tui::palette::kBrightWhite), text::terminal_safe(*notice),
                                    tui::Stream::Stdout);
            }
        }
        collect_mcp_warmup(state, false);
        if (!dispatch_line(state, *input)) break;
    }
    // Works on a snapshot because background probes share the live telemetry; the test and the
    // card thus see the same figures.
    const telemetry::SessionTelemetry spent = state.telemetry.snapshot();
    if (telemetry::telemetry_has_activity(spent)) telemetry::print_session_telemetry_card(spent);
    if (!tui::plain_output()) {
        tui::stop_all_spinners();
        tui::restore_terminal();
    }
    return state.undo_status;
}

void print_custom_command_start(std::string_view name) {
    tui::write_stdout_line(fmt::format("  {} Executing custom command `/{}`...",
                                       tui::paint("[CUSTOM]", tui::bold(tui::palette::kMutedText)),
                                       tui::paint(text::terminal_safe(name), tui::fg(tui::palette::kBrightWhite))));
}

std::optional<PipedCustomCommand> piped_custom_command(const SessionState& state, std::string_view text) {
    text = utf8::trim(text);
    // One line only: a document whose first line reads like a command is
    // text for the agent, as for the built-in commands.
    if (!text.starts_with('/') || !is_single_command_line(text)) return std::nullopt;
    const auto& customs = state.custom_commands;
    const Route route =
        route_line(text, [&](std::string_view name) { return find_custom_command(customs, name) != nullptr; });
    // Built-in commands, unknown names and plain prompts give no value, which leaves them to the
    // caller's other routes.
    if (route.action != Action::Custom) return std::nullopt;
    const CustomCommand* cmd = find_custom_command(customs, route.name);
    if (!cmd) return std::nullopt;
    // Both fields are independent strings, so the result stays valid if the command list changes
    // later.
    return PipedCustomCommand{cmd->name, redact_secrets(expand_custom_command(*cmd, route.args))};
}

std::optional<int> run_piped_command(SessionState& state, std::string_view text) {
    // Set before the action runs, so that record_local_ui_event adds no conversation notes. It
    // stays set even when no value is returned.
    state.piped = true;
    Route route = route_piped(text);
    if (route.action == Action::Prompt) return std::nullopt;
    return detail::run_action(state, route, text);
}

}  // namespace brenwick::session
