// The MCP branch of the dispatcher against an in-process registry that plays
// the configured servers and records every call it receives.
#include <map>
#include <mutex>

#include "dispatcher/fixture.hpp"
#include "util/text.hpp"

namespace brenwick::dispatcher::testing {
namespace {

class FakeRegistry : public McpClientRegistry {
public:
    std::vector<McpServerEntry> servers;
    std::map<std::string, std::vector<McpToolInfo>> cached;  // what the client has listed so far
    std::map<std::string, std::vector<McpToolInfo>> listed;  // what a fresh listing returns
    std::function<Result<std::string>(const std::string& server, const std::string& tool)> reply =
        [](const std::string& server, const std::string& tool) -> Result<std::string> {
        return "ran " + server + "/" + tool;
    };
    std::vector<std::string> calls;
    int refreshes = 0;

    std::vector<McpServerEntry> configured_servers(const std::filesystem::path&, bool) override { return servers; }
    std::vector<McpToolInfo> cached_tools(const std::filesystem::path&, std::string_view server) override {
        auto it = cached.find(std::string(server));
        return it == cached.end() ? std::vector<McpToolInfo>{} : it->second;
    }
    Result<std::vector<McpToolInfo>> refresh_tools(const std::filesystem::path&, std::string_view server,
                                                   std::optional<std::chrono::milliseconds>, std::stop_token) override {
        ++refreshes;
        auto it = listed.find(std::string(server));
        if (it == listed.end()) return fail("connection refused");
        cached[std::string(server)] = it->second;
        return it->second;
    }
    Result<std::string> call_tool(const std::filesystem::path&, std::string_view server, std::string_view tool,
                                  const json::Json&, std::chrono::seconds, std::stop_token) override {
        calls.push_back(std::string(server) + "/" + std::string(tool));
        return reply(std::string(server), std::string(tool));
    }
};

struct McpHarness : Harness {
    std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
    explicit McpHarness(AutonomyMode mode = AutonomyMode::Auto) : Harness(mode) {
        ctx.mcp = registry;
        registry->servers = {{"github", false}};
        registry->cached["github"] = {{"create_issue", "Create an issue"}, {"list_repos", "List repositories"}};
    }
};

TEST(McpRoute, EveryNameFormReachesTheServersTool) {
    for (std::string name : {"mcp__github__create_issue", "mcp__github_create_issue", "github:create_issue",
                             "github_create_issue", "github-create_issue", "create_issue", "github_Create-Issue"}) {
        McpHarness h;
        EXPECT_EQ(h.run(name, R"({"title":"x"})"), "ran github/create_issue") << name;
        EXPECT_EQ(h.counters().tool_calls, 1u);
    }
}

TEST(McpRoute, NamesThatResolveNowhereEndOnTheBuiltinPath) {
    McpHarness h;
    h.registry->servers = {{"gh", true}, {"g", false}, {"git", false}, {"fetch", false}};
    h.registry->cached["gh"] = {{"x", std::nullopt}};
    EXPECT_EQ(h.run("mcp__nobody__x", "{}"), "unknown tool: mcp__nobody__x");
    // gh is disabled and "gh__x" does not start with "g_": nothing applies.
    EXPECT_EQ(h.run("mcp__gh__x", "{}"), "unknown tool: mcp__gh__x");
    // A server named git takes git_log (no built-in name) but not git_status,
    // which is another name of the built-in git_action ...
    EXPECT_EQ(h.run("git_log", "{}"), "ran git/log");
    EXPECT_EQ(h.run("git_status", "{}"),
              "error: Schema violation in tool 'git_action': missing required property 'action'");
    // ... but a server named fetch never turns the built-in fetch_url into "url".
    EXPECT_TRUE(h.run("fetch_url", R"({"url":"http://127.0.0.1/"})").starts_with("Security Gate"));
    EXPECT_EQ(h.registry->calls, std::vector<std::string>{"git/log"});
    // An exact built-in name never reaches a server, even one offering that tool.
    h.registry->cached["g"] = {{"view_file", std::nullopt}};
    EXPECT_EQ(h.run("view_file", R"({"path":"none.txt"})").rfind("error", 0), 0u);
    EXPECT_EQ(h.registry->calls.size(), 1u);
}

TEST(McpRoute, LongerServerNamesWinOverTheirPrefixes) {
    McpHarness h;
    h.registry->servers = {{"a", false}, {"a_b", false}};
    EXPECT_EQ(h.run("mcp__a_b_tool", "{}"), "ran a_b/tool");
    EXPECT_EQ(h.run("a_b_tool", "{}"), "ran a_b/tool");
}

// A request may carry more than the tool's name ("x_echo" reaches "echo"),
// never less: "echo" does not reach "srv_echo", cached list or not.
TEST(McpRoute, SuffixMatchingRunsOneWayOnly) {
    McpHarness h;
    h.registry->servers = {{"demo", false}};
    h.registry->cached["demo"] = {{"srv_echo", std::nullopt}};
    EXPECT_EQ(h.run("demo_echo", "{}"), "ran demo/echo");
    h.registry->cached["demo"] = {{"echo", std::nullopt}};
    EXPECT_EQ(h.run("mcp__demo__srv_echo", "{}"), "ran demo/echo");
}

TEST(McpRoute, UnknownToolRepliesRetryOrListValidNames) {
    McpHarness h;
    // Nothing listed yet: the name is kept as called, and the server's answer
    // makes the dispatcher list the tools and retry under the shorter name.
    h.registry->listed["github"] = h.registry->cached["github"];
    h.registry->cached.clear();
    h.registry->reply = [](const std::string&, const std::string& tool) -> Result<std::string> {
        if (tool == "create_issue") return std::string("created");
        return "Unknown tool: " + tool;
    };
    EXPECT_EQ(h.run("mcp__github__github_create_issue", "{}"), "created");
    EXPECT_EQ(h.registry->calls, (std::vector<std::string>{"github/github_create_issue", "github/create_issue"}));
    EXPECT_EQ(h.run("mcp__github__nothing_here", "{}"),
              "Unknown tool: nothing_here | Valid tools on `github`: mcp__github__create_issue, mcp__github__list_repos");
    // Annotated replies and errors are not counted as tool calls.
    EXPECT_EQ(h.counters().tool_calls, 1u);
    h.registry->reply = [](const std::string&, const std::string&) -> Result<std::string> {
        return std::unexpected(Error("timed out").context("Tool call 'list_repos' failed on MCP server 'github'"));
    };
    EXPECT_EQ(h.run("mcp__github__list_repos", "{}"),
              "MCP Execution Error [list_repos]: Tool call 'list_repos' failed on MCP server 'github': timed out");
}

TEST(McpRoute, UnknownToolTextsOfTheOfficialSdksAreRecognised) {
    struct Case {
        const char* reply;  // what the server answers for a tool it does not have
        bool unknown;
    } cases[] = {
        {"MCP Error [-32602]: MCP error -32602: Tool nothing_here not found", true},
        {"MCP error -32602: Tool nothing_here not found", true},
        {"Unknown tool: nothing_here", true},
        // The same code also means invalid arguments; alone it says nothing about the name.
        {"MCP Error [-32602]: Invalid arguments for tool nothing_here", false},
        {"MCP Error [-32602]: Tool other not found", false},
    };
    for (const auto& c : cases) {
        McpHarness h;
        h.registry->reply = [&](const std::string&, const std::string&) -> Result<std::string> { return c.reply; };
        const std::string out = h.run("mcp__github__nothing_here", "{}");
        EXPECT_EQ(text::contains(out, " | Valid tools on `github`: mcp__github__create_issue, mcp__github__list_repos"),
                  c.unknown)
            << c.reply << " -> " << out;
        EXPECT_TRUE(out.starts_with(c.reply)) << out;
    }
}

TEST(McpRoute, RepliesAreRedactedAndCapped) {
    McpHarness h;
    h.registry->reply = [](const std::string&, const std::string&) -> Result<std::string> {
        return "key ghp_" + std::string(36, 'D') + " " + std::string(20000, 'y');
    };
    std::string out = h.run("mcp__github__list_repos", "{}");
    EXPECT_EQ(out.find("ghp_"), std::string::npos);
    EXPECT_TRUE(text::contains(out, "\n[Vestrel Output Cap: Truncated at 16384 bytes (of ")) << out.substr(16000);
    EXPECT_LE(out.find("\n[Vestrel Output Cap"), 16384u);
}

TEST(McpRoute, GatesByModeAndMutation) {
    {
        // Manual: a reading call is asked about once, and a refusal runs nothing.
        McpHarness h(AutonomyMode::Manual);
        h.ctx.approve = [&h](std::string_view tool, std::string_view label, std::string_view) {
            h.asked.push_back(std::string(tool) + "/" + std::string(label));
            return false;
        };
        EXPECT_EQ(h.run("mcp__github__list_repos", "{}"),
                  "Approval Gate: MCP tool 'mcp__github__list_repos' blocked under 'manual' autonomy mode (operator "
                  "approval required).");
        EXPECT_EQ(h.asked, std::vector<std::string>{"mcp__github__list_repos/mcp"});
        EXPECT_TRUE(h.registry->calls.empty());
    }
    {
        // Supervised: reading calls run unasked; changing ones need the operator.
        McpHarness h(AutonomyMode::Supervised);
        EXPECT_EQ(h.run("mcp__github__list_repos", "{}"), "ran github/list_repos");
        EXPECT_TRUE(h.asked.empty());
        EXPECT_EQ(h.run("mcp__github__create_issue", "{}"),
                  "Approval Gate: Mutating MCP tool 'mcp__github__create_issue' blocked (operator approval required).");
        h.ctx.dry_run = true;
        EXPECT_EQ(h.run("mcp__github__create_issue", "{}"),
                  "[DRY-RUN] Mutating MCP tool 'mcp__github__create_issue' execution skipped in dry-run mode.");
        EXPECT_EQ(h.registry->calls.size(), 1u);
    }
}

TEST(McpRoute, EmptyToolListIsRefreshedBeforeJudgingTheCall) {
    McpHarness h(AutonomyMode::Supervised);
    h.registry->cached.clear();
    h.registry->listed["github"] = {{"list_users", "Lists users"}};
    EXPECT_EQ(h.run("mcp__github__list_users", "{}"), "ran github/list_users");
    EXPECT_EQ(h.registry->refreshes, 1);
    // A name that may change data is refused without a listing.
    EXPECT_EQ(h.run("mcp__github__drop_users", "{}"),
              "Approval Gate: Mutating MCP tool 'mcp__github__drop_users' blocked (operator approval required).");
    EXPECT_EQ(h.registry->calls, std::vector<std::string>{"github/list_users"});
}

TEST(McpRoute, ServerRemovedOrDisabledBetweenResolutionAndCall) {
    McpHarness h;
    int loads = 0;
    struct Flaky : FakeRegistry {
        int* loads;
        std::vector<McpServerEntry> configured_servers(const std::filesystem::path&, bool) override {
            return ++*loads == 1 ? std::vector<McpServerEntry>{{"github", false}}
                                 : std::vector<McpServerEntry>{{"github", true}};
        }
    };
    auto flaky = std::make_shared<Flaky>();
    flaky->loads = &loads;
    flaky->cached = h.registry->cached;
    h.ctx.mcp = flaky;
    EXPECT_EQ(h.run("mcp__github__list_repos", "{}"), "MCP Error: Server 'github' is disabled");
}

TEST(QualifiedNames, KeepNamesAsGiven) {
    EXPECT_EQ(qualified_mcp_tool_names("My-Server", {{"Get.Item", std::nullopt}, {"c", std::nullopt}}),
              (std::vector<std::string>{"mcp__My-Server__Get.Item", "mcp__My-Server__c"}));
    EXPECT_TRUE(qualified_mcp_tool_names("x", {}).empty());
    EXPECT_EQ(enabled_mcp_server_names({{"beta", false}, {"alpha", true}, {"zeta", false}}),
              (std::vector<std::string>{"beta", "zeta"}));
}

}  // namespace
}  // namespace brenwick::dispatcher::testing
