#include "main/interactive.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <utility>

#include "agent/oneshot.hpp"
#include "agent/turn.hpp"
#include "doctor/project.hpp"
#include "hud/banners.hpp"
#include "mcp/config.hpp"
#include "patch_engine/checkpoint.hpp"
#include "platform/signals.hpp"
#include "session_store/session.hpp"
#include "platform/terminal.hpp"
#include "tui/console_lines.hpp"
#include "tui/output_lock.hpp"
#include "tui/prompt_box.hpp"

namespace brenwick {
namespace {

// One prompt of the session: the conversation grows across turns, and a turn
// that changed the workspace leaves its checkpoint on the undo stack so /undo
// restores what the model edited. Ctrl+C ends the turn and returns to the
// prompt; the changes made so far stay undoable, the turn's messages go.
Status run_session_turn(agent::AgentRuntime& runtime, agent::TurnCounter& counter, session::SessionState& state,
                        const session::AgentTurnRequest& request) {
    runtime.trusted = state.trusted;
    if (state.conversation.empty()) state.conversation.push_back({"system", state.system_prompt});
    // Without a checkpoint the turn still runs; there is just nothing to undo.
    auto checkpoint = checkpoint_workspace(state.workspace);
    const std::size_t before = state.conversation.size();
    auto done = platform::race_ctrl_c([&](std::stop_token stop) {
        agent::AgentContext ctx = runtime.context(stop);
        return agent::run_agent_turn({request.input, state.conversation, &counter, platform::stdin_is_tty()}, ctx);
    });
    if (checkpoint) {
        auto changed = changed_files_since_checkpoint(*checkpoint);
        if (!changed || !changed->empty()) session::push_undo(state, request.input, std::move(*checkpoint));
    }
    // A cancelled or failed turn leaves the conversation as it was before
    // it, so the next request carries no half-finished exchange.
    if (!done || !*done) {
        state.conversation.resize(std::min(state.conversation.size(), before));
        if (!done) {
            tui::write_stdout("\n");
            tui::print_interrupted("Generation cancelled by user.");
            return {};
        }
        return std::move(*done);
    }
    // The model's answers join the saved record, so /resume brings them back.
    for (std::size_t i = before; i < state.conversation.size(); ++i) {
        const ChatMessage& m = state.conversation[i];
        if (m.role == "assistant" && !m.content.empty()) state.record.messages.push_back({m.role, m.content});
    }
    if (state.conversation.size() > before) (void)save_session_in(state.sessions_dir, state.record);
    return std::move(*done);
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
    if (!state.settings.quiet) {
        hud::BannerInputs banner{state.workspace, doctor::detect_project_label(state.workspace),
                                 mcp::load_mcp_servers(state.workspace, state.trusted).size(),
                                 list_sessions(state.workspace_text).size()};
        hud::print_session_greeting(banner, state.settings);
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
