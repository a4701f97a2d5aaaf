// The client cache, the parallel connect, the prompt block and the registry
// the dispatcher calls.
#include "mcp/registry.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "dispatcher/dispatch.hpp"
#include "mcp_test_support.hpp"
#include "support/wait.hpp"

namespace brenwick::mcp {
namespace {

using json::Json;
using testing::McpSandbox;
using testing::ScopedEnv;

std::string fake_entry(const std::string& mode, const std::string& extra = "") {
    return R"({"command":")" + std::string(::brenwick::testing::kSystemPython) + R"(","args":[")" +
           testing::fake_server() + R"(",")" + mode + R"("])" + extra + "}";
}

class McpRegistry : public ::testing::Test {
protected:
    void SetUp() override { clear_mcp_client_cache(); }
    void TearDown() override { clear_mcp_client_cache(); }
    void write_global(const std::string& servers) {
        std::ofstream(box.global_file()) << "{\"mcpServers\":{" << servers << "}}";
    }
    McpSandbox box;
};

TEST_F(McpRegistry, ClientsAreSharedPerWorkspaceAndReplacedOnlyWhenIdle) {
    McpServerConfig a;
    a.command = "x";
    auto first = get_or_create_mcp_client(box.workspace(), "s", a);
    EXPECT_EQ(get_or_create_mcp_client(box.workspace() / "." , "s", a), first);  // same canonical key
    EXPECT_NE(get_or_create_mcp_client(box.root(), "s", a), first);             // another workspace
    McpServerConfig b = a;
    b.args = {"--changed"};
    {
        std::lock_guard busy(first->mutex);
        EXPECT_EQ(get_or_create_mcp_client(box.workspace(), "s", b), first);  // in use: kept
    }
    auto replaced = get_or_create_mcp_client(box.workspace(), "s", b);
    EXPECT_NE(replaced, first);
    EXPECT_EQ(replaced->server_config.args, b.args);
    EXPECT_EQ(canonical_path_string("  "), "");
    EXPECT_EQ(canonical_path_string(" /no/such/dir "), "/no/such/dir");
}

TEST_F(McpRegistry, ConnectAllReportsEachServerOnItsOwn) {
    write_global("\"ok\":" + fake_entry("normal") + ",\"gone\":" + fake_entry("exit") + ",\"off\":" +
                 fake_entry("normal", ",\"disabled\":true"));
    // Servers that answer (or fail) do so within this limit however busy
    // the machine is, and the call returns as soon as they have.
    auto outcomes = connect_all_mcp_servers(box.workspace(), false, ::brenwick::testing::kWaitLimit);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes["ok"].tools.size(), 2u);
    EXPECT_FALSE(outcomes["ok"].error);
    EXPECT_EQ(*outcomes["gone"].error,
              "Failed initialize handshake with MCP server 'gone': MCP process closed stdout without replying "
              "(stderr: fatal: cannot start)");
    // The connection stays in the cache: the next connect lists from it
    // without traffic, beside a server that never answers and runs into a
    // limit of its own (a short one: it is out of time on any machine).
    write_global("\"ok\":" + fake_entry("normal") + ",\"hang\":" + fake_entry("hang"));
    auto again = connect_all_mcp_servers(box.workspace(), false, std::chrono::milliseconds(300));
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again["ok"].tools.size(), 2u);
    EXPECT_FALSE(again["ok"].error);
    EXPECT_EQ(*again["hang"].error, "Timed out after 8s during initialization/tools discovery");
}

TEST_F(McpRegistry, PromptBlockListsToolsAndRedactsErrors) {
    EXPECT_FALSE(build_mcp_tools_prompt(box.workspace(), false).has_value());
    write_global("\"gh\":" + fake_entry("normal") + ",\"leaky\":" +
                 fake_entry("exit", R"(,"env":{"FAKE_STDERR":"token ghp_abcdefghijklmnopqrstuvwxyz0123456789 rejected"})"));
    auto block = build_mcp_tools_prompt(box.workspace(), false);
    ASSERT_TRUE(block.has_value());
    EXPECT_NE(block->find("* Server `gh` (transport: stdio):\n  - `mcp__gh__echo` (raw MCP tool `echo` on `gh`): Echoes\n"
                          "    Arguments Schema: {\"type\":\"object\"}\n"),
              std::string::npos)
        << *block;
    EXPECT_NE(block->find("`mcp__gh__create_issue` (raw MCP tool `create_issue` on `gh`): No description provided\n"
                          "    Arguments Schema: null\n"),
              std::string::npos);
    EXPECT_NE(block->find("* Server `leaky` (transport: stdio):\n  - Status: UNAVAILABLE ("), std::string::npos);
    EXPECT_EQ(block->find("ghp_abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << *block;
    EXPECT_NE(block->find("{\"name\": \"mcp__gh__echo\", \"arguments\": {}}"), std::string::npos);
}

TEST_F(McpRegistry, WarmUpStartsOnlyWithAnEnabledServer) {
    write_global("\"off\":" + fake_entry("normal", ",\"disabled\":true"));
    EXPECT_FALSE(start_mcp_warmup_task(box.workspace(), false).has_value());
    write_global("\"off\":" + fake_entry("normal", ",\"disabled\":true") + ",\"on\":" + fake_entry("normal"));
    auto task = start_mcp_warmup_task(box.workspace(), false);
    ASSERT_TRUE(task.has_value());
    auto block = task->get();
    ASSERT_TRUE(block.has_value());
    EXPECT_NE(block->find("* Server `on`"), std::string::npos);
    EXPECT_EQ(block->find("* Server `off`"), std::string::npos);
    std::string prompt = build_session_system_prompt(box.workspace(), false);
    EXPECT_NE(prompt.find("\n\nConnected Model Context Protocol (MCP) Tools:\n"), std::string::npos);
}

TEST_F(McpRegistry, DispatcherRegistryListsAndCallsConfiguredServers) {
    write_global("\"gh\":" + fake_entry("normal") + ",\"off\":" + fake_entry("normal", ",\"disabled\":true"));
    std::ofstream(project_mcp_config_path(box.workspace()).string().c_str());
    auto registry = make_mcp_client_registry();
    auto servers = registry->configured_servers(box.workspace(), false);
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0], (dispatcher::McpServerEntry{"gh", false}));
    EXPECT_EQ(servers[1], (dispatcher::McpServerEntry{"off", true}));

    EXPECT_TRUE(registry->cached_tools(box.workspace(), "gh").empty());  // never listed yet
    auto listed = registry->refresh_tools(box.workspace(), "gh", std::chrono::seconds(8), {});
    ASSERT_TRUE(listed.has_value()) << listed.error().report();
    EXPECT_EQ(registry->cached_tools(box.workspace(), "gh").size(), 2u);
    auto out = registry->call_tool(box.workspace(), "gh", "echo", Json{{"q", 1}}, std::chrono::seconds(5), {});
    ASSERT_TRUE(out.has_value()) << out.error().report();
    EXPECT_EQ(*out, R"(echo:{"q": 1})");
    auto missing = registry->call_tool(box.workspace(), "nobody", "echo", Json::object(), std::chrono::seconds(5), {});
    EXPECT_FALSE(missing.has_value());
}

// A server built on the official SDK answers a call of a tool it does not
// have with "Tool <name> not found": the dispatcher retries under the
// server's own name, or lists the valid names.
TEST_F(McpRegistry, DispatcherRecognisesTheSdkUnknownToolAnswer) {
    BW_REQUIRE_NODE_PEERS();
    write_global(R"("peer":{"command":"node","args":[")" + testing::sdk_peer("sdk_server.mjs") + R"("]})");
    dispatcher::ToolCallContext ctx;
    ctx.workspace_root = box.workspace();
    ctx.autonomy = AutonomyMode::Auto;
    ctx.timeout_secs = 20;
    ctx.mcp = make_mcp_client_registry();
    auto run = [&](const char* name, Json args) {
        return dispatcher::execute_tool(ParsedToolCall{name, std::move(args), false}, ctx);
    };
    EXPECT_EQ(run("mcp__peer__peer_add", Json{{"a", 1}, {"b", 2}}), "3");
    const std::string missing = run("mcp__peer__nothing_here", Json::object());
    EXPECT_NE(missing.find("Tool nothing_here not found"), std::string::npos) << missing;
    EXPECT_NE(missing.find(" | Valid tools on `peer`: mcp__peer__ask_client, mcp__peer__add"), std::string::npos)
        << missing;
}

}  // namespace
}  // namespace brenwick::mcp
