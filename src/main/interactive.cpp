#include "main/interactive.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <utility>

#include "agent/delivery.hpp"
#include "agent/oneshot.hpp"
#include "agent/turn.hpp"
#include "doctor/project.hpp"
#include "hud/banners.hpp"
#include "mcp/config.hpp"
#include "patch_engine/checkpoint.hpp"
#include "platform/process_registry.hpp"
#include "platform/signals.hpp"
#include "session_store/session.hpp"
#include "platform/terminal.hpp"
#include "telemetry/session_telemetry.hpp"
#include "tui/console_lines.hpp"
#include "tui/output_lock.hpp"
#include "tui/plain_output.hpp"
#include "tui/prompt_box.hpp"
#include "tui/style.hpp"
#include "updater/update.hpp"
#include "util/utf8.hpp"

namespace brenwick {
namespace {

// The session record after a turn: every message of the conversation but
// the system prompt, and the tokens saved so far; then saved.
void rewrite_session_record(session::SessionState& state, std::string_view input) {
    state.record.updated_at = telemetry::unix_now();
    if (state.record.preview == "New session") state.record.preview = std::string(utf8::take_chars(input, 80));
    state.record.messages.clear();
    for (std::size_t i = 1; i < state.conversation.size(); ++i) {
        state.record.messages.push_back({state.conversation[i].role, state.conversation[i].content});
    }
    state.record.tokens_saved = state.telemetry.snapshot().pruned_tokens;
    session::save_session_record(state);
}

// One prompt of the session: the conversation grows across turns, and a turn
// that changed the workspace leaves its checkpoint on the undo stack so /undo
// restores what the model edited. Ctrl+C ends the turn and returns to the
// prompt: its checkpoint is dropped (so /undo does not reach the changes it
// made before the interrupt) and its messages go.
// A custom command's turn takes no checkpoint and rewrites the record
// whatever its outcome.
Status run_session_turn(agent::AgentRuntime& runtime, agent::TurnCounter& counter, session::SessionState& state,
                        const session::AgentTurnRequest& request) {
    runtime.trusted = state.trusted;
    if (state.conversation.empty()) state.conversation.push_back({"system", state.system_prompt});
    // Without a checkpoint the turn still runs; there is just nothing to undo.
    // The model's file tools copy each file into it before they first write
    // it, wherever it lies, so /undo restores every file they wrote.
    std::optional<WorkspaceCheckpoint> checkpoint;
    if (!request.custom_command) {
        if (auto taken = checkpoint_for_tools(state.workspace)) checkpoint = std::move(*taken);
    }
    const std::size_t before = state.conversation.size();
    auto done = [&] {
        auto scope = runtime.checkpoints->open(checkpoint);
        return platform::race_ctrl_c([&](std::stop_token stop) {
            agent::AgentContext ctx = runtime.context(stop);
            const std::optional<std::string> record_before = agent::last_receipt_hash(ctx.client_env.telemetry);
            Status turn = agent::run_agent_turn({request.input, state.conversation, &counter, platform::stdin_is_tty()},
                                                ctx);
            // `--commit` and `--branch` act on what the turn verified, or say why not.
            if (turn) agent::deliver_turn_change(ctx, record_before, false);
            return turn;
        });
    }();
    if (checkpoint && done) {
        // Said once, here, and again by /undo.
        if (auto uncovered = uncovered_commands_notice(*checkpoint)) tui::print_info(*uncovered);
        session::push_undo_if_changed(state, request.input, std::move(*checkpoint));
    }
    // A cancelled or failed turn leaves the conversation as it was before
    // it, so the next request carries no half-finished exchange.
    Status outcome = done ? std::move(*done) : Status{};
    if (!done || !outcome) state.conversation.resize(std::min(state.conversation.size(), before));
    if (!done) {
        platform::ProcessRegistry::instance().kill_all_tracked_processes();
        tui::write_stdout("\n");
        tui::print_interrupted(request.custom_command ? "Custom command cancelled by user."
                                                      : "Generation cancelled by user.");
    }
    if (request.custom_command || (done && outcome)) rewrite_session_record(state, request.input);
    return outcome;
}

// Lines from the prompt box: editing, history recall and the slash-command
// palette (built-in commands, then the custom ones in force, which /trust and
// /untrust change).
class PromptBoxReader final : public session::LineReader {
public:
    explicit PromptBoxReader(const session::SessionState& state) : state_(state) {}

    session::LineRead read_line(const session::LineRequest& request) override {
        using Kind = session::LineRead::Kind;
        static const std::vector<std::string> kNoHistory;
        auto outcome = tui::run_prompt_box(request.continuation, request.history ? *request.history : kNoHistory,
                                           palette());
        if (!outcome) return {Kind::Error, outcome.error().message()};
        switch (outcome->kind) {
            case tui::PromptOutcome::Kind::Submitted:
                return {Kind::Text, std::move(outcome->text)};
            case tui::PromptOutcome::Kind::Interrupted:
                return {Kind::Interrupted, {}};
            case tui::PromptOutcome::Kind::EndOfInput:
                break;
        }
        return {Kind::EndOfInput, {}};
    }

private:
    std::vector<tui::PaletteEntry> palette() const {
        std::vector<tui::PaletteEntry> entries;
        for (const auto& c : session::kSlashCommands) {
            entries.push_back({std::string(c.name), std::string(c.description)});
        }
        for (const auto& c : state_.custom_commands) entries.push_back({"/" + c.name, c.description});
        return entries;
    }
    const session::SessionState& state_;
};

}  // namespace

int run_interactive_session(session::SessionState& state) {
    if (!tui::plain_output()) {
        updater::spawn_background_update_check();
        // A console also loses its scroll-back, so the banner starts a clean page.
        tui::write_stdout(platform::stdout_is_tty() ? "\x1b[3J\x1b[2J\x1b[H" : "\x1b[2J\x1b[1;1H");
        hud::BannerInputs banner{state.workspace, doctor::detect_project_label(state.workspace),
                                 mcp::load_mcp_servers(state.workspace, state.trusted).size(),
                                 count_workspace_sessions(state.workspace_text)};
        hud::print_session_greeting(banner, state.settings);
        if (!state.trusted) {
            tui::print_tag_line(tui::Tag::Security,
                                "Workspace untrusted — project AGENTS.md and .brenwick/commands are paused.");
            tui::print_tip("Type `/trust` to enable project instructions and custom commands.");
            tui::write_stdout("\n");
        }
    }
    session::begin_interactive_session(state);
    agent::AgentRuntime runtime(state.settings, state.workspace, state.trusted);
    runtime.telemetry = state.telemetry;
    agent::TurnCounter counter;
    session::set_agent_turn_handler([&](session::SessionState& s, const session::AgentTurnRequest& request) {
        return run_session_turn(runtime, counter, s, request);
    });
    std::unique_ptr<session::LineReader> reader;
    if (platform::stdin_is_tty()) {
        reader = std::make_unique<PromptBoxReader>(state);
    } else {
        reader = session::make_plain_line_reader();
    }
    int code = session::run_line_loop(state, *reader);
    session::set_agent_turn_handler({});
    return code;
}

}  // namespace brenwick
