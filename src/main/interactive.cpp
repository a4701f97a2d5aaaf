#include "main/interactive.hpp"

#include <optional>
#include <utility>

#include "agent/oneshot.hpp"
#include "agent/turn.hpp"
#include "mcp/registry.hpp"
#include "patch_engine/checkpoint.hpp"
#include "platform/signals.hpp"
#include "session_store/session.hpp"
#include "platform/terminal.hpp"
#include "tui/console_lines.hpp"

namespace brenwick {
namespace {

// One prompt of the session: the conversation grows across turns, and a turn
// that changed the workspace leaves its checkpoint on the undo stack so /undo
// restores what the model edited. Ctrl+C ends the turn and returns to the
// prompt; the changes made so far stay undoable.
Status run_session_turn(agent::AgentRuntime& runtime, agent::TurnCounter& counter, session::SessionState& state,
                        const session::AgentTurnRequest& request) {
    runtime.trusted = state.trusted;
    if (state.conversation.empty()) state.conversation.push_back({"system", ""});
    if (state.conversation.front().content.empty()) {
        state.conversation.front().content = mcp::build_session_system_prompt(state.workspace, state.trusted);
    }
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
    // The model's answers join the saved record, so /resume brings them back.
    for (std::size_t i = before; i < state.conversation.size(); ++i) {
        const ChatMessage& m = state.conversation[i];
        if (m.role == "assistant" && !m.content.empty()) state.record.messages.push_back({m.role, m.content});
    }
    if (state.conversation.size() > before) (void)save_session_in(state.sessions_dir, state.record);
    if (!done) {
        tui::print_interrupted("Turn interrupted by user.");
        return {};
    }
    return std::move(*done);
}

}  // namespace

int run_interactive_session(session::SessionState& state) {
    agent::AgentRuntime runtime(state.settings, state.workspace, state.trusted);
    agent::TurnCounter counter;
    session::set_agent_turn_handler([&](session::SessionState& s, const session::AgentTurnRequest& request) {
        return run_session_turn(runtime, counter, s, request);
    });
    auto reader = session::make_plain_line_reader();
    int code = session::run_line_loop(state, *reader);
    session::set_agent_turn_handler({});
    return code;
}

}  // namespace brenwick
