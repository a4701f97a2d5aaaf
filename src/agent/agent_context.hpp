#pragma once
// What an agent turn and a repair run need from their surroundings: the
// workspace, the settings in force, the chat-client environment (transport,
// session telemetry, cancellation, console), the tool runner and where the
// loops' own console lines go. The session routes wire the real ones; tests
// replace single members (a loopback model, a captured console).
//
// Ownership: the context borrows the settings and is borrowed by the loops
// for one turn or run. Thread-safety: one turn at a time uses a context; the
// tool runner may be called from several threads for a read-only batch.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli.hpp"
#include "config/autonomy.hpp"
#include "patch_engine/checkpoint.hpp"
#include "streaming/client_env.hpp"
#include "tool_contract/parsed_call.hpp"

namespace brenwick::agent {

// How one tool call is run (the arguments every execution shares).
struct ToolRunOptions {
    std::string workspace;
    uint64_t timeout_secs = 120;
    AutonomyMode mode = AutonomyMode::Supervised;
    // Whether approval prompts may be shown at the console.
    bool approval = false;
    bool dry_run = false;
    // Whether a failed command may install a missing package and rerun.
    bool auto_install = true;
    // The run's own test command (`--test-cmd`): a dry run that cannot hold
    // test runs still runs this one.
    std::optional<std::string> test_cmd;
};

// The options of a call made under `settings`, which give its dry run and
// its test command.
inline ToolRunOptions tool_run_options(const Cli& settings, std::string workspace, uint64_t timeout_secs,
                                       AutonomyMode mode, bool approval) {
    return {std::move(workspace), timeout_secs, mode, approval, settings.dry_run, true, settings.test_cmd};
}

// Runs one call and gives its outcome text; never fails (a refusal or an
// error is the text itself, beginning with the refusing gate's prefix).
using ToolExecutor = std::function<std::string(const ParsedToolCall&, const ToolRunOptions&)>;

// The loops' console. `out` is standard output (standard error under
// --json, where only the JSON document may reach standard output); `err` is
// standard error; `result` is the one place a final JSON document or quiet
// answer is written (standard output). Each writes one line and adds the
// line feed.
struct AgentConsole {
    std::function<void(std::string_view)> out;
    std::function<void(std::string_view)> err;
    std::function<void(std::string_view)> result;
};

AgentConsole default_agent_console(bool json_output);

struct AgentContext {
    std::filesystem::path workspace;
    const Cli& settings;
    streaming::ClientEnv client_env;
    ToolExecutor run_tool;
    AgentConsole console;
    // The checkpoints open while this context's tools run; `run_tool` reports
    // to the same object. Unset: no checkpoint sees the tools' writes.
    std::shared_ptr<OpenCheckpoints> checkpoints;

    std::string workspace_text() const { return workspace.string(); }
};

}  // namespace brenwick::agent
