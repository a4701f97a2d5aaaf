#include "dispatcher/dispatch.hpp"

namespace brenwick::dispatcher {

ToolOutcome execute_tool(const ParsedToolCall& call, const ToolCallContext&) {
    return "error: tool '" + call.name + "' is not available in this build (the dispatcher is not built yet)";
}

ToolOutcome execute_tool_entry(const ParsedToolCall& call, const ToolCallContext& context) {
    ToolCallContext auto_context = context;
    auto_context.autonomy = AutonomyMode::Auto;
    return execute_tool(call, auto_context);
}

std::vector<std::string> number_lines(const std::vector<std::string_view>& lines, std::uint64_t first_index) {
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string n = std::to_string(first_index + i + 1);
        std::string line(n.size() < 4 ? 4 - n.size() : 0, ' ');
        line.append(n).append(" \u2502 ").append(lines[i]);
        out.push_back(std::move(line));
    }
    return out;
}

}  // namespace brenwick::dispatcher
