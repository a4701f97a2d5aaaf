#include "agent/step_lines.hpp"

#include "tui/step_tree.hpp"

namespace brenwick::agent {

std::string run_tool_step(const ParsedToolCall& call, const StepView& view, const std::function<std::string()>& run) {
    tui::ToolStep step = tui::begin_tool_step(call, view.workspace_root, view.silent);
    std::string output = run();
    if (view.cancelled && view.cancelled()) return output;  // the dropped step clears its spinner
    tui::finish_tool_step(std::move(step), output);
    return output;
}

}  // namespace brenwick::agent
