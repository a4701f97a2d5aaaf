#include "agent/step_lines.hpp"

#include "tools/edit_apply.hpp"
#include "tui/step_tree.hpp"

namespace brenwick::agent {

std::string run_tool_step(const ParsedToolCall& call, const StepView& view, const std::function<std::string()>& run) {
    // The step line names the call as the approval prompt does: a secret in
    // its command or query shows masked in both.
    const ParsedToolCall shown{call.name, tools::shown_arguments(call.arguments), call.create_only};
    tui::ToolStep step = tui::begin_tool_step(shown, view.workspace_root, view.silent);
    std::string output = run();
    if (view.cancelled && view.cancelled()) return output;  // the dropped step clears its spinner
    tui::finish_tool_step(std::move(step), output);
    return output;
}

}  // namespace brenwick::agent
