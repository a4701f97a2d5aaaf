#pragma once
// The one way a loop shows a tool call it runs: as an entry of the step tree
// (tui/step_tree.hpp). The step opens before the tool runs (spinner on a
// terminal, the step line at once otherwise) and closes with the tool's
// output after it (result lines, preview, edit diff).
//
// Ownership: the step lives only inside the call. Cancellation: when
// `cancelled` reports true after the tool returned, the step is dropped: its
// spinner is cleared and nothing more is printed. Thread-safety: one step at a
// time per caller; the step tree's shared slot is locked by the tui module.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tool_contract/parsed_call.hpp"

namespace brenwick::agent {

struct StepView {
    // Relative paths in the call resolve against it (the current folder without one).
    std::optional<std::filesystem::path> workspace_root;
    // Draw nothing at all (quiet runs, or standard output reserved for a JSON document).
    bool silent = false;
    std::function<bool()> cancelled;
};

// Runs `run` as one step and gives back its output unchanged.
std::string run_tool_step(const ParsedToolCall& call, const StepView& view, const std::function<std::string()>& run);

}  // namespace brenwick::agent
