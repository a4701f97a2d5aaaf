/*
 * Builds fixed settings, session counts and one custom command in inline functions, so callers
 * that pass the same workspace and start time get equal values.
 */
#pragma once
// The inputs the card driver prints with and the tmux tests compare against.
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "telemetry/session_telemetry.hpp"
#include "tui/command_palette.hpp"

namespace brenwick::hud::testing {

inline Cli demo_settings(const std::string& workspace) {
    Cli s;
    s.backend = "ollama";
    s.ollama_host = "http://127.0.0.1:11434";
    s.workspace = workspace;
    return s;
}

// The caller supplies the start time because elapsed time depends on the clock; the token counts
// are fixed and add up to 12345 + 678 = 13023.
inline telemetry::SessionTelemetry demo_telemetry(std::chrono::steady_clock::time_point started) {
    telemetry::SessionTelemetry t;
    t.turns = 4;
    t.tool_calls = 9;
    t.total_prompt_tokens = 12345;
    t.total_completion_tokens = 678;
    t.pruned_lines = 10;
    t.pruned_tokens = 2000;
    t.started_at = started;
    return t;
}

inline std::vector<tui::CustomCommand> demo_custom_commands() { return {{"deploy", "Ship the build", true}}; }

}  // namespace brenwick::hud::testing
