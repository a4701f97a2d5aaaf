/*
 * Fills the console with lambdas that capture nothing, so it can outlive its maker; the JSON flag
 * changes only the stream behind `out`.
 */
#include "agent/agent_context.hpp"

#include "tui/output_lock.hpp"

namespace brenwick::agent {

AgentConsole default_agent_console(bool json_output) {
    AgentConsole c;
    if (json_output)
        c.out = [](std::string_view l) { tui::write_stderr_line(l); };
    else
        c.out = [](std::string_view l) { tui::write_stdout_line(l); };
    c.err = [](std::string_view l) { tui::write_stderr_line(l); };
    c.result = [](std::string_view l) { tui::write_stdout_line(l); };
    return c;
}

}  // namespace brenwick::agent
