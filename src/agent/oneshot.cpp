/*
 * Runs a command-line prompt or piped text as a single agent turn and builds the context such a
 * turn needs. An AgentRuntime hands out contexts that share its telemetry and checkpoints, each
 * tied to the stop token it was given. run_one_shot_turn stores piped input on disk as it receives
 * it, so that input must first go through piped_turn_text, which redacts secrets.
 */
#include "agent/oneshot.hpp"

#include <fmt/format.h>


#include "agent/delivery.hpp"
#include "agent/turn.hpp"
#include "dispatcher/dispatch.hpp"
#include "prompt_engine/session_prompt.hpp"
#include "session_store/redact_secrets.hpp"
#include "session_store/session.hpp"
#include "session_store/state.hpp"
#include "tui/console_lines.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::agent {

ToolExecutor dispatcher_tool_executor(telemetry::SharedTelemetry telemetry, std::stop_token stop,
                                      std::shared_ptr<OpenCheckpoints> checkpoints) {
    // Everything is captured by value, so the executor does not depend on this function's
    // arguments staying alive. Limits and approval mode come from the options of each call.
    return [telemetry, stop, checkpoints](const ParsedToolCall& call, const ToolRunOptions& o) {
        dispatcher::ToolCallContext c;
        c.workspace_root = o.workspace;
        c.timeout_secs = o.timeout_secs;
        c.telemetry = telemetry;
        c.autonomy = o.mode;
        c.interactive_approval = o.approval;
        c.dry_run = o.dry_run;
        c.test_cmd = o.test_cmd;
        c.auto_install = o.auto_install;
        c.stop = stop;
        c.checkpoints = checkpoints;
        return dispatcher::execute_tool(call, c);
    };
}

AgentRuntime::AgentRuntime(const Cli& s, std::filesystem::path ws, bool trusted_at_start)
    : settings(s), workspace(std::move(ws)), trusted(trusted_at_start) {}

AgentContext AgentRuntime::context(std::stop_token stop) const {
    streaming::ClientEnv env = streaming::default_client_env(transport, telemetry, settings.quiet, settings.json);
    // The same token goes to the client environment and to the tool executor, so one stop request
    // reaches both.
    env.stop = stop;
    return AgentContext{workspace, settings, env, dispatcher_tool_executor(telemetry, stop, checkpoints),
                        default_agent_console(settings.json), checkpoints};
}

std::string piped_turn_text(const std::optional<std::string>& prompt, std::string_view piped) {
    std::string text = prompt ? *prompt + "\n\nContext:\n" + std::string(piped) : std::string(piped);
    // Redacts the joined text, so the prompt is covered as well as the piped part.
    return redact_secrets(text);
}

namespace {

// Failures here do not stop the turn: an unsaved session is reported on the console, and a failed
// history write is ignored.
void remember_piped_text(const AgentContext& ctx, std::string_view text) {
    StoredSession session = new_stored_session(ctx.workspace_text());
    session.preview = std::string(utf8::take_chars(text, 80));
    session.messages.push_back({"user", std::string(text)});
    if (auto saved = save_session(session); !saved)
        ctx.console.err(tui::console_line(tui::Tag::Fail, fmt::format("Session not saved: {}", saved.error().message())));
    const auto dir = state_dir();
    if (!fs::create_dirs(dir)) return;
    std::string lines;
    for (std::string_view line : text::split_lines(text)) {
        lines += line;
        // Ends the last line too, so the next append starts on a line of its own.
        lines += '\n';
    }
    // The same private, link-refusing append as the prompt box's history.
    (void)fs::append_file_nofollow(dir / "history.txt", lines, 0600);
}

}  // namespace

Status run_one_shot_turn(const AgentContext& ctx, std::string system_prompt, std::string_view turn_input, bool piped) {
    if (piped) remember_piped_text(ctx, turn_input);
    std::vector<ChatMessage> conversation;
    conversation.push_back({"system", std::move(system_prompt)});
    AgentTurnArgs args{turn_input, conversation, nullptr, false};
    // Read before the turn, which may add records of its own, and handed to deliver_turn_change as
    // the starting point.
    const std::optional<std::string> record_before = last_receipt_hash(ctx.client_env.telemetry);
    Status done = run_agent_turn(args, ctx);
    // `--commit` and `--branch` act on what the turn verified, or say why not.
    if (done) deliver_turn_change(ctx, record_before);
    return done;
}

}  // namespace brenwick::agent
