// The mutating MCP tool classification and gate.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "security/mcp_gate.hpp"

namespace brenwick::security {
namespace {

using json::Json;

// Pins the verdicts behind the MCP tool gate, one layer at a time: whether a SQL text is a single
// read-only statement, which strings are gathered from nested JSON arguments, whether a call
// counts as mutating, and what refusal text results. The layers are tested separately, so the gate
// test passes the mutating flag by hand instead of taking it from the classifier. Doubt counts as
// mutating: an unknown or empty tool name, or a SQL tool without a recognisable statement, is
// expected to be true.
struct McpCase {
    std::string name;
    std::optional<std::string> description;
    Json args;
    bool mutating;
};

TEST(McpGate, Classification) {
    const Json select = {{"sql", "SELECT name FROM users WHERE id = 1"}};
    // For SQL tools the statement decides. `SELECT 1; SELECT 2` in one string is mutating because
    // it holds two statements, while an array of `SELECT 1` and `VALUES (1)` is not, as each
    // string is judged alone; a single DELETE among them turns the call mutating.
    const McpCase cases[] = {
        {"create_issue", std::nullopt, Json::object(), true},
        {"mcp__gh__create_issue", std::nullopt, Json::object(), true},
        {"config-set", std::nullopt, Json::object(), true},
        {"git_push", std::nullopt, Json::object(), true},
        {"list_issues", std::nullopt, Json::object(), false},
        {"mcp__gh__list_issues", std::nullopt, Json::object(), true},
        {"mcp__gh__issues_list", std::nullopt, Json::object(), false},
        {"get_weather", "Gets the weather and updates the cache.", Json::object(), true},
        {"get_weather", "Returns the forecast.", Json::object(), false},
        {"run_report", std::nullopt, Json::object(), true},
        {"frobnicate", std::nullopt, Json::object(), true},
        {"", std::nullopt, Json::object(), true},
        {"query", std::nullopt, select, false},
        {"mcp__pg__query", std::nullopt, {{"sql", "SELECT 1;"}}, false},
        {"mcp__pg__query", std::nullopt, {{"sql", "SELECT 1; SELECT 2"}}, true},
        {"mcp__pg__query", "Runs SQL that deletes nothing", select, true},
        {"mcp__pg__query", "Posts a query", select, false},  // "posts" is not a verb for SQL tools
        {"sql", std::nullopt, {{"SQL", {"SELECT 1", "VALUES (1)"}}}, false},
        {"sql", std::nullopt, {{"Query", {"SELECT 1", "DELETE FROM t"}}}, true},
        {"sql", std::nullopt, {{"limit", 5}}, true},
        {"sql", std::nullopt, Json::object(), true},
        {"sql", std::nullopt, {{"table", "users"}}, true},
        {"sql", std::nullopt, {{"opts", {{"nested", {{"statement", "SHOW TABLES"}}}}}}, false},
        {"search_query", std::nullopt, {{"query", "cheap flights"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.args.dump());
        // Stays empty when the row has no description, so a missing one is not passed as an empty
        // text. The view points into the row, which outlives the call.
        std::optional<std::string_view> desc;
        if (c.description) desc = *c.description;
        EXPECT_EQ(is_mutating_mcp_call(c.name, desc, c.args), c.mutating);
    }
}

TEST(McpGate, ReadOnlyStatements) {
    // Words inside quotes or comments are data, but a bare `comment` is refused even as a column
    // name. In 'it\'s' the closing quote depends on whether a backslash escapes, so the text is
    // refused; 'a\\' ends at the same quote under both readings and passes.
    const std::pair<std::string, bool> cases[] = {
        {"SELECT name FROM users WHERE id = 1", true},
        {"select 1;", true},
        {"SELECT * INTO backup FROM users", false},
        {"SELECT comment FROM posts", false},
        {"EXPLAIN ANALYZE SELECT 1", false},
        {"EXPLAIN SELECT 1", true},
        {"EXPLAIN", false},
        {"SELECT 'DROP TABLE x'", true},
        {"SELECT \"update\" FROM t", true},
        {"SELECT `delete` FROM t", true},
        {"WITH recent AS (SELECT 1) SELECT * FROM recent", true},
        {"((SELECT 1))", true},
        {"PRAGMA table_info(users)", true},
        {"PRAGMA journal_mode = WAL", false},
        {"SELECT 'it''s'", true},
        {"SELECT 'it\\'s'", false},
        {"SELECT 'a\\\\'", true},
        {"SELECT 1 /* open", false},
        {"SELECT 1 /* a /* b */ c */", true},
        {"SELECT 1 -- DROP TABLE x", true},
        {"SELECT $fn$ DELETE $fn$", true},
        {"SELECT $$ x", false},
        {"SELECT $1 FROM t", true},
        {"SELECT 'unclosed", false},
        {"SELECT \"unclosed", false},
        {"", false},
        {";;", false},
        {"VACUUM", false},
        {"users", false},
        {"DESCRIBE t", true},
    };
    for (const auto& [sql, ok] : cases) {
        EXPECT_EQ(is_single_read_only_statement(sql), ok) << sql;
    }
}

TEST(McpGate, Collectors) {
    std::vector<std::string> out;
    // Stmt and q are keys whose strings are taken, at any depth and through arrays. The number 3
    // is skipped, and "no" is left out because its key c is not such a key.
    collect_sql_texts(Json{{"a", {{"Stmt", "S1"}}}, {"b", Json::array({Json{{"q", {"S2", 3, "S3"}}}})}, {"c", "no"}},
                      out);
    EXPECT_EQ(out, (std::vector<std::string>{"S1", "S2", "S3"}));
    // Keeps the first collector's strings out of the second comparison.
    out.clear();
    // Here keys do not matter: each string value is taken in order, while the number and the null
    // are passed over.
    collect_string_values(Json{{"a", {1, "x", {{"b", "y"}}}}, {"c", nullptr}}, out);
    EXPECT_EQ(out, (std::vector<std::string>{"x", "y"}));
}

TEST(McpGate, Decisions) {
    const Json args = {{"table", "users"}};
    // A call not marked mutating passes although the third flag is set and the tool is called
    // drop_table; the gate goes by the argument, not the name.
    EXPECT_EQ(gate_mutating_mcp_tool("drop_table", false, args, {false, false, true}), std::nullopt);
    // Dry-run refuses every mutating call, whatever the mode.
    EXPECT_EQ(gate_mutating_mcp_tool("drop_table", true, args, {true, true, true}),
              std::optional<std::string>("[DRY-RUN] Mutating MCP tool 'drop_table' execution skipped in dry-run mode."));
    // The first flag alone lets the mutating call through. With all three off, the same call is
    // refused below.
    EXPECT_EQ(gate_mutating_mcp_tool("drop_table", true, args, {true, false, false}), std::nullopt);
    EXPECT_EQ(gate_mutating_mcp_tool("drop_table", true, args, {false, false, false}),
              std::optional<std::string>(
                  "Approval Gate: Mutating MCP tool 'drop_table' blocked (operator approval required)."));
}

}  // namespace
}  // namespace brenwick::security
