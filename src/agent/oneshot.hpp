#pragma once
// The one-shot agent routes: a prompt from the command line, or text piped
// on standard input, run as one agent turn; and the pieces the session
// routes share to build an agent context (the chat-client environment and
// the dispatcher as the tool runner).
//
// Ownership: an AgentRuntime owns the model transport and shares the session
// telemetry; it borrows the settings for the run. Cancellation: the stop
// token given to `context` reaches every request and tool call.
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/agent_context.hpp"
#include "cli/cli.hpp"
#include "streaming/transport.hpp"
#include "telemetry/chat_message.hpp"
#include "telemetry/session_telemetry.hpp"
#include "util/error.hpp"

namespace brenwick::agent {

// Runs calls through the tool dispatcher with the run's telemetry and stop;
// the file tools' writes and the commands are reported to `checkpoints`.
ToolExecutor dispatcher_tool_executor(telemetry::SharedTelemetry telemetry, std::stop_token stop,
                                      std::shared_ptr<OpenCheckpoints> checkpoints = {});

struct AgentRuntime {
    const Cli& settings;
    std::filesystem::path workspace;
    bool trusted = false;
    streaming::ModelTransport transport;
    telemetry::SharedTelemetry telemetry;
    // Shared by every context this runtime makes.
    std::shared_ptr<OpenCheckpoints> checkpoints = std::make_shared<OpenCheckpoints>();

    AgentRuntime(const Cli& s, std::filesystem::path ws, bool trusted_at_start);
    AgentContext context(std::stop_token stop) const;
};

// The turn input of a piped run: the prompt, a blank line, "Context:" and
// the piped text, or the piped text alone; secrets redacted.
std::string piped_turn_text(const std::optional<std::string>& prompt, std::string_view piped);

// One turn with the given session system prompt (the caller builds it with
// the MCP servers connected) as message 0. `piped` additionally saves a
// session record and appends the text to the prompt history.
Status run_one_shot_turn(const AgentContext& ctx, std::string system_prompt, std::string_view turn_input, bool piped);

}  // namespace brenwick::agent
