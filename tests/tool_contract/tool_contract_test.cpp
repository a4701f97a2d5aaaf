// The built-in tool table, the tools arrays and argument validation, checked
// against fixtures written from the published tables.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tool_contract/edit_guard.hpp"
#include "tool_contract/tool_spec.hpp"
#include "tool_contract/tools_array.hpp"
#include "tool_contract/validation.hpp"
#include "util/json.hpp"

namespace brenwick {
namespace {

using json::Json;

// Reads a fixture from the source tree, so the result does not depend on the working directory.
// Trailing line feeds are dropped because the serialized JSON it is compared with ends without
// one. If the file cannot be opened the result is an empty string, which then shows up as a parse
// failure or a text mismatch in the calling test.
std::string fixture(const char* name) {
    std::ifstream in(std::string(BRENWICK_SOURCE_DIR) + "/tests/tool_contract/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// Starts from an explicit array so that an empty list becomes [] and not null. Order is kept, so
// comparing the result with a fixture also checks the order of the argument names.
Json names(const std::vector<std::string_view>& v) {
    Json j = Json::array();
    for (auto s : v) j.push_back(std::string(s));
    return j;
}

// Walks the table and the fixture in step by index, so adding, removing or moving a tool needs the
// same change in tool_table.json.
TEST(ToolTable, MatchesTheFixtureEntryByEntry) {
    auto expected = json::parse(fixture("tool_table.json"));
    ASSERT_TRUE(expected);
    const auto& specs = builtin_tool_specs();
    // Has to stop the test on a mismatch: the loop below indexes the fixture with positions taken
    // from the table.
    ASSERT_EQ(specs.size(), expected->size());
    for (size_t i = 0; i < specs.size(); ++i) {
        const auto& s = specs[i];
        const Json& e = (*expected)[i];
        // Adds the tool name to failures inside the loop, which would otherwise show only the
        // differing values.
        SCOPED_TRACE(std::string(s.name));
        EXPECT_EQ(s.name, e["name"].get<std::string>());
        EXPECT_EQ(tool_kind_name(s.kind), e["kind"].get<std::string>());
        EXPECT_EQ(s.idempotent, e["idempotent"].get<bool>());
        EXPECT_EQ(s.timeout_secs, e["timeout_secs"].get<uint64_t>());
        EXPECT_EQ(s.max_output_bytes, e["max_output_bytes"].get<uint64_t>());
        EXPECT_EQ(names(s.required_args), e["required_args"]);
        EXPECT_EQ(names(s.allowed_args), e["allowed_args"]);
        EXPECT_EQ(s.description, e["description"].get<std::string>());
        // Compares the serialized schemas, so a failure prints both as one line of text.
        EXPECT_EQ(json::dump(s.parameters), json::dump(e["parameters"]));
    }
    // The table is one shared instance.
    EXPECT_EQ(&builtin_tool_specs(), &specs);
}

// Lookup does no trimming, case folding or alias resolution: "bash" misses here even though the
// alias table knows it. Code that starts from a model's spelling has to resolve it before asking
// for a spec.
TEST(ToolTable, LookupIsExact) {
    const ToolSpec* v = find_tool_spec("view_file");
    ASSERT_NE(v, nullptr);
    // Compares addresses, not contents: the lookup must return the entry of the shared table
    // itself, and view_file must stay at index 1.
    EXPECT_EQ(v, &builtin_tool_specs()[1]);
    for (const char* miss : {"View_File", " view_file", "bash", "read_file", "fetch_url", "mcp__fs__read", ""})
        EXPECT_EQ(find_tool_spec(miss), nullptr) << miss;
    // Object keys come out in alphabetical order, while arrays such as the enum keep the order
    // they were given ("status" before "push").
    EXPECT_EQ(json::dump(find_tool_spec("git_action")->parameters),
              R"({"additionalProperties":false,"properties":{"action":{"enum":["branch","commit","diff","status","push"],)"
              R"("type":"string"},"branch":{"type":"string"},"message":{"type":"string"}},"required":["action"],"type":"object"})");
}

// Both forms must equal their fixture character for character, so a reworded description or a
// reordered entry fails here until the fixture is updated too.
TEST(ToolsArray, FullAndCompactFormsMatchFixtures) {
    EXPECT_EQ(json::dump(tools_array_full(builtin_tool_specs())), fixture("tools_full.json"));
    EXPECT_EQ(json::dump(tools_array_compact(builtin_tool_specs())), fixture("tools_compact.json"));
}

TEST(ToolsArray, KeepsInputOrderAndCopiesOddSchemas) {
    EXPECT_EQ(json::dump(tools_array_full({})), "[]");
    EXPECT_EQ(json::dump(tools_array_compact({})), "[]");
    // The specs are copied into a fresh vector, which shows that the output follows the caller's
    // list and that any subset of the table can be passed.
    Json two = tools_array_compact(std::vector<ToolSpec>{*find_tool_spec("write_file"), *find_tool_spec("view_file")});
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0]["function"]["name"], "write_file");
    EXPECT_EQ(two[1]["function"]["name"], "view_file");
    // The short descriptions are matched by exact name as well; a miss gives an empty string.
    EXPECT_EQ(short_tool_description("Run_command"), "");
    // Three schemas of unexpected shape: "properties" as an array, a schema that is a bare string,
    // and a property whose value is a number. None of them may throw or lose data.
    for (const char* odd : {R"({"properties":[{"description":"x"}]})", R"("text")",
                            R"({"properties":{"a":{"description":"d","items":{"description":"kept"}},"b":3}})"}) {
        Json in = Json::parse(odd);
        Json out = strip_property_descriptions(in);
        // Only the third input contains a property "a", so this test picks the one case where
        // something is removed.
        if (std::string(odd).find("\"a\"") != std::string::npos) {
            // Only the description directly on a property goes. The one inside "items" stays, and
            // the plain 3 under "b" is passed through.
            EXPECT_EQ(json::dump(out), R"({"properties":{"a":{"items":{"description":"kept"}},"b":3}})");
        } else {
            EXPECT_EQ(out, in) << odd;
        }
    }
}

// Tool, arguments -> effective kind name, or the exact failure message.
std::string check(const char* tool, const char* args) {
    // The arguments must be well-formed JSON, since the parsed value goes straight into
    // validation; bad arguments are expressed as valid JSON of the wrong shape.
    auto r = validate_tool_call(tool, Json::parse(args));
    if (!r) return r.error();
    // Takes the kind from the validated call and not from the spec, because the arguments can
    // change it: web_search is "network", but "read" with cached_only set to true.
    return std::string(tool_kind_name(r->kind));
}

// Covers two results of validation at once: the exact failure text and the kind a valid call ends
// up with. The kind follows the arguments. For run_command, bg_action "logs" or "status" alone
// gives "read", while "kill", or any command next to bg_action, gives "execute". For run_selkra,
// allow_net true turns "sandbox" into "execute". Flags count only as real booleans: allow_fs given
// as the string "true" leaves the call at "sandbox".
TEST(ValidateToolCall, KindsAndMessages) {
    // One row per call; a row with several problems also fixes which one is reported.
    struct Case {
        const char* tool;
        // JSON text, not necessarily an object: some rows pass a string, null or an array to reach
        // the "expected JSON object" message.
        const char* args;
        // Either a kind name or the whole error message. The two prefixes differ on purpose of the
        // check: "in tool 'x'" goes with unknown, missing or blank required properties, "in 'x'"
        // with wrong types and rules of a single tool.
        const char* want;
    };
    // Edge cases worth knowing before changing a rule: null counts as absent, so it is fine for
    // the optional end_line but "missing" for the required content. The integer checks look at the
    // JSON number type, so 1e2 is refused although it equals 100. start_line may be 0, max_depth
    // may not. A blank path is refused while blank content is allowed. One incomplete entry in
    // "edits" fails the whole apply_patch call, yet an empty original and replacement pass. With
    // both "zeta" and "line" unknown, "line" is the one named.
    const Case cases[] = {
        {"bash", R"({"command":"ls"})", "Unknown tool: 'bash'"},
        {"view_file", R"("src/a.rs")", "Invalid arguments for tool 'view_file': expected JSON object, got \"src/a.rs\""},
        {"view_file", "null", "Invalid arguments for tool 'view_file': expected JSON object, got null"},
        {"view_file", R"([1,"a"])", "Invalid arguments for tool 'view_file': expected JSON object, got [1,\"a\"]"},
        {"view_file", R"({"path":"a","zeta":1,"line":2})", "Schema violation in tool 'view_file': unknown property 'line'"},
        {"view_file", R"({"start_line":1})", "Schema violation in tool 'view_file': missing required property 'path'"},
        {"view_file", R"({"path":"a","start_line":-1})", "Schema violation in 'view_file': 'start_line' must be a non-negative integer"},
        {"view_file", R"({"path":"a","end_line":1e2})", "Schema violation in 'view_file': 'end_line' must be a non-negative integer"},
        {"view_file", R"({"path":"a","outline":"yes"})", "Schema violation in 'view_file': 'outline' must be a boolean"},
        {"view_file", R"({"path":7})", "Schema violation in 'view_file': 'path' must be a string"},
        {"view_file", R"({"path":"a","start_line":0,"end_line":null,"outline":true})", "read"},
        {"write_file", R"({"path":"f","content":""})", "write"},
        {"write_file", R"({"path":"f","content":"  "})", "write"},
        {"write_file", R"({"path":"   ","content":"x"})",
         "Schema violation in tool 'write_file': required string property 'path' cannot be empty"},
        {"write_file", R"({"path":"f","content":null})", "Schema violation in tool 'write_file': missing required property 'content'"},
        {"write_file", R"({"path":"f","content":5})", "Schema violation in 'write_file': 'path' and 'content' must be strings"},
        {"web_search", R"({"query":"x"})", "network"},
        {"web_search", R"({"query":"x","cached_only":true})", "read"},
        {"web_search", R"({"query":"x","from_memory":"true"})", "network"},
        {"git_action", R"({"action":"status"})", "read"},
        {"git_action", R"({"action":"diff","message":3})", "read"},
        {"git_action", R"({"action":"push"})", "git_mutation"},
        {"git_action", R"({"action":"Status"})", "Schema violation in 'git_action': unsupported action 'Status'"},
        {"git_action", R"({"action":" status"})", "Schema violation in 'git_action': unsupported action ' status'"},
        {"git_action", R"({"action":5})", "Schema violation in 'git_action': 'action' must be a string"},
        {"run_command", R"({"bg_action":"logs"})", "read"},
        {"run_command", R"({"bg_action":"status","bg_id":0})", "read"},
        {"run_command", R"({"bg_action":"kill"})", "execute"},
        {"run_command", R"({"command":"ls","bg_action":"status"})", "execute"},
        {"run_command", R"({"bg_action":"restart"})",
         "Schema violation in 'run_command': required string property 'command' (or valid 'bg_action': "
         "'status'|'logs'|'kill') must be provided"},
        {"run_command", R"({"command":"   "})",
         "Schema violation in 'run_command': required string property 'command' (or valid 'bg_action': "
         "'status'|'logs'|'kill') must be provided"},
        {"run_command", R"({"command":"ls","bg_id":-1})", "Schema violation in 'run_command': 'bg_id' must be a non-negative integer"},
        {"run_command", R"({"command":"ls","bg_id":2.5})", "Schema violation in 'run_command': 'bg_id' must be a non-negative integer"},
        {"run_selkra", R"({"code":"x"})", "sandbox"},
        {"run_selkra", R"({"code":"x","allow_net":true})", "execute"},
        {"run_selkra", R"({"file_path":"a.sk","allow_fs":"true"})", "sandbox"},
        {"run_selkra", R"({"code":" "})", "Schema violation in 'run_selkra': either 'code' or 'file_path' must be non-empty"},
        {"apply_patch", R"({"path":"a","edits":[]})",
         "Schema violation in 'apply_patch': must provide ('original' and 'replacement'), 'edits', or 'patch'"},
        {"apply_patch", R"({"path":"a","edits":[{"original":"x","replacement":"","note":1}]})", "write"},
        {"apply_patch", R"({"path":"a","edits":[{"original":"x","replacement":""},{"original":"y"}]})",
         "Schema violation in 'apply_patch': must provide ('original' and 'replacement'), 'edits', or 'patch'"},
        {"apply_patch", R"({"path":"a","original":"x"})",
         "Schema violation in 'apply_patch': must provide ('original' and 'replacement'), 'edits', or 'patch'"},
        {"apply_patch", R"({"path":"a","patch":"  "})",
         "Schema violation in 'apply_patch': must provide ('original' and 'replacement'), 'edits', or 'patch'"},
        {"apply_patch", R"({"path":"a","original":"","replacement":""})", "write"},
        {"apply_patch", R"({"path":1,"patch":"@@"})", "Schema violation in 'apply_patch': 'path' must be a string"},
        {"list_files", R"({"max_depth":0})", "Schema violation in 'list_files': 'max_depth' must be a positive integer"},
        {"list_files", R"({"max_depth":2.5})", "Schema violation in 'list_files': 'max_depth' must be a positive integer"},
        {"list_files", R"({"max_depth":7})", "read"},
        {"list_files", R"({"path":3})", "Schema violation in 'list_files': 'path' must be a string"},
        {"simulate_trajectory", R"({"target_file":"a","max_steps":0})",
         "Schema violation in 'simulate_trajectory': 'max_steps' must be a positive integer"},
        {"simulate_trajectory", R"({"target_file":"a","blast_penalty_weight":-2})", "sandbox"},
        {"simulate_trajectory", R"({"target_file":"a","blast_penalty_weight":0.5})", "sandbox"},
        {"simulate_trajectory", R"({"target_file":"a","test_cmd":"  "})", "sandbox"},
        {"simulate_trajectory", R"({"target_file":"a","test_cmd":"pytest -q"})", "execute"},
        {"simulate_trajectory", R"({"target_file":"a","blast_penalty_weight":"1"})",
         "Schema violation in 'simulate_trajectory': 'blast_penalty_weight' must be a number"},
        {"simulate_trajectory", R"({"target_file":5})",
         "Schema violation in 'simulate_trajectory': 'target_file' must be a non-empty string"},
        {"fetch_web_page", R"({"url":" "})", "Schema violation in tool 'fetch_web_page': required string property 'url' cannot be empty"},
        {"fetch_web_page", R"({"url":5})", "Schema violation in 'fetch_web_page': 'url' must be a non-empty string"},
        {"fetch_web_page", R"({"url":"https://x.dev"})", "network"},
        {"send_email", R"({"to":"a","subject":"b","body":1})", "Schema violation in 'send_email': 'to', 'subject', and 'body' must be strings"},
        {"search_code", R"({"pattern":"x","path":null})", "read"},
        {"search_code", R"({"pattern":"x","subagent_query":1})", "Schema violation in 'search_code': 'subagent_query' must be a string"},
        {"find_files", R"({"pattern":"*","path":2})", "Schema violation in 'find_files': 'path' must be a string"},
        {"scan_blast_radius", R"({})", "read"},
        {"scan_blast_radius", R"({"symbol":1})", "Schema violation in 'scan_blast_radius': 'symbol' must be a string"},
        {"web_search", R"({"query":1})", "Schema violation in 'web_search': 'query' must be a string"},
        {"lookup_crystal_memory", R"({"query":"seeds"})", "read"},
    };
    // Messages are compared in full, so any rewording of an error has to be repeated in the table
    // above.
    for (const auto& c : cases) EXPECT_EQ(check(c.tool, c.args), c.want) << c.tool << " " << c.args;
    // Calls the validator directly because check() reduces its result to a string and drops the
    // spec.
    auto ok = validate_tool_call("write_file", Json::parse(R"({"path":"f","content":"x"})"));
    ASSERT_TRUE(ok);
    // The result must point into the shared table, not at a copy of the entry.
    EXPECT_EQ(ok->spec, find_tool_spec("write_file"));
}

// The second argument separates three states: nullopt and 0 both let the edit go ahead, and 12
// stands for a file that already has content and is refused.
TEST(CreateOnlyRefusal, RefusesOnlyFilesWithContent) {
    EXPECT_FALSE(create_only_refusal("a.txt", std::nullopt));
    EXPECT_FALSE(create_only_refusal("a.txt", 0));
    auto refusal = create_only_refusal("src/a.rs", 12);
    // Must stop the test when there is no refusal, because the next lines dereference it.
    ASSERT_TRUE(refusal);
    // Checks only the opening with the path and that write_file is mentioned, which leaves the
    // rest of the wording free to change.
    EXPECT_TRUE(refusal->starts_with("error: Edit block for 'src/a.rs'"));
    EXPECT_NE(refusal->find("write_file"), std::string::npos);
}

}  // namespace
}  // namespace brenwick
