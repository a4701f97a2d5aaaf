#pragma once
// The gate for tools served by MCP servers. Such a tool is foreign code: only
// its name, its description and the call's arguments are known. A call counts
// as read-only only when its name begins or ends with a read-only word, or,
// for a SQL tool, when every SQL text it carries is one read-only statement;
// anything that cannot be judged counts as mutating.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace brenwick::security {

bool is_mutating_mcp_call(std::string_view tool_name, std::optional<std::string_view> description,
                          const json::Json& arguments);

struct McpGateSettings {
    bool autonomy_auto = false;         // the session's AutonomyMode is Auto
    bool interactive_approval = false;  // the session may ask the operator
    bool dry_run = false;
};

// Nothing when the call may go ahead, else the refusal that becomes the tool
// result ("[DRY-RUN] ..." or "Approval Gate: ..."). A mutating call outside
// Auto mode is asked through the execution-approval prompt with the
// arguments, secrets masked, as its subject.
std::optional<std::string> gate_mutating_mcp_tool(std::string_view tool_name, bool is_mutating,
                                                  const json::Json& arguments, const McpGateSettings& settings);

// The SQL-carrying strings of the arguments (values of keys such as "sql",
// "query", "statement", in any ASCII case), appended in order.
void collect_sql_texts(const json::Json& value, std::vector<std::string>& out);
// Every string inside the value, appended in order.
void collect_string_values(const json::Json& value, std::vector<std::string>& out);

// Whether a SQL text is exactly one read-only statement (SELECT, VALUES,
// SHOW, DESCRIBE, WITH ... SELECT, PRAGMA without "=", EXPLAIN of those) with
// no mutating keyword anywhere outside strings and quoted names.
bool is_single_read_only_statement(std::string_view sql);

}  // namespace brenwick::security
