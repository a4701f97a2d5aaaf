/*
 * Checks how a tool's plain text output is judged as success or failure, using a table of tool
 * name, output and expected verdict. The verdict depends on the tool: empty output is fine for
 * view_file, while blank output from run_command fails.
 */
#include "tool_contract/tool_outcome.hpp"

#include <gtest/gtest.h>

namespace brenwick {
namespace {

TEST(ToolOutcome, JudgesOutputsByTheirMarkers) {
    struct Case {
        const char* tool;
        const char* output;
        bool ok;
    };
    // Near misses matter most: "Errors?" is not "Error:", the syntax marker counts only in its
    // bracketed form, and a later exit_code 0 does not cancel an earlier 2.
    const Case cases[] = {
        {"view_file", "", true},
        {"run_command", "  \n", false},
        {"view_file", "   1 │ hi", true},
        {"view_file", "  error: no such file", false},
        {"view_file", "Error: x", false},
        {"view_file", "Failed to read", false},
        {"write_file", "Approval Gate: blocked", false},
        {"write_file", "Security Gate (HTTP 451 / x): y", false},
        {"search_code", "unknown tool: x", false},
        {"mcp__a__b", "MCP Execution Error [b]: down", false},
        {"mcp__a__b", "MCP Tool Error: bad", false},
        {"mcp__a__b", "MCP Error [-32601]: nope", false},
        {"write_file", "Wrote 3 lines\n[SYNTAX VERIFICATION FAILED (x)]", false},
        {"view_file", "mentions SYNTAX VERIFICATION FAILED", true},
        {"run_command", "exit_code: 0\nok", true},
        {"run_command", "header\n  exit_code: 2\nexit_code: 0", false},
        {"run_selkra", "test result: ok. 3 passed", true},
        {"run_selkra", "no verdict", false},
        {"run_command", "[DRY-RUN] would run ls", true},
        {"run_command", "Errors? none\nexit_code: 0", true},
    };
    for (const auto& c : cases) EXPECT_EQ(tool_output_succeeded(c.tool, c.output), c.ok) << c.tool << ": " << c.output;
}

}  // namespace
}  // namespace brenwick
