#include "agent/step_lines.hpp"

#include "security/command_class.hpp"
#include "tools/edit_apply.hpp"
#include "tui/step_tree.hpp"

namespace brenwick::agent {

std::string run_tool_step(const ParsedToolCall& call, const StepView& view, const std::function<std::string()>& run) {
    // The step line names the call as the approval prompt does: a secret in
    // its command or query shows masked in both.
    const ParsedToolCall shown{call.name, tools::shown_arguments(call.arguments), call.create_only};
    tui::ToolStep step = tui::begin_tool_step(shown, view.workspace_root, view.silent);
    // A test run's line claims a pass only where the judge of test runs
    // has one; other commands keep their plain exit line.
    if (call.name == "run_command")
        if (auto command = call.arguments.find("command");
            command != call.arguments.end() && command->is_string())
            step.test_run = security::is_test_command(command->get<std::string>(), view.workspace_root.value_or(
                                                                                       std::filesystem::path()));
    std::string output = run();
    if (view.cancelled && view.cancelled()) return output;  // the dropped step clears its spinner
    tui::finish_tool_step(std::move(step), output);
    return output;
}

}  // namespace brenwick::agent
