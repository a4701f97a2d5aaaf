/*
 * Checks how the mcpServers configuration is found, read, merged, saved and expanded. Tests that
 * touch files create a McpSandbox first: it points BRENWICK_CONFIG_DIR at a private folder, and
 * that is how load_mcp_servers, which is given no global path, arrives at the file that put has
 * just written. Results are then compared as maps, as parsed JSON, or byte for byte through slurp.
 * The remaining tests work on tables of inputs and need only environment overrides or nothing at
 * all.
 */
#include "mcp/config.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "mcp_test_support.hpp"
#include "util/fs.hpp"

namespace brenwick::mcp {
namespace {

using testing::McpSandbox;
using testing::ScopedEnv;
namespace stdfs = std::filesystem;

// Dereferences the result directly, so the file has to exist and be readable when this is called.
std::string slurp(const stdfs::path& p) { return *fs::read_regular_file(p, 1 << 20); }
// Creates the parent folders because the sandbox does not make the one for the project file. The
// temporary stream closes at the end of its statement, so the text is on disk before the caller
// reads it.
void put(const stdfs::path& p, std::string_view text) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

TEST(McpConfig, PrettyFormMatchesTheFileLayout) {
    McpConfig empty;
    EXPECT_EQ(serialize_mcp_config(empty), "{\n  \"mcpServers\": {}\n}");
    McpConfig one;
    one.servers["github"] = *mcp_preset_server("github");
    one.servers["bare"] = McpServerConfig{};
    // Entries come out in key order, so "bare" precedes "github" although it was added later.
    // Unset members are left out, scope is not written, and ${GITHUB_TOKEN} stays unexpanded.
    EXPECT_EQ(serialize_mcp_config(one),
              "{\n  \"mcpServers\": {\n    \"bare\": {},\n    \"github\": {\n      \"command\": \"npx\",\n"
              "      \"args\": [\n        \"-y\",\n        \"@modelcontextprotocol/server-github@2025.4.8\"\n      ],\n"
              "      \"env\": {\n        \"GITHUB_PERSONAL_ACCESS_TOKEN\": \"${GITHUB_TOKEN}\"\n      },\n"
              "      \"transport\": \"stdio\",\n      \"timeout_secs\": 30\n    }\n  }\n}");
}

TEST(McpConfig, ReadingMergingAndScopes) {
    McpSandbox box;
    put(box.global_file(), R"({"mcpServers":{"a":{"command":"x","env":{"K":"v"}},"shared":{"url":"http://g"}}})");
    // "shared" is in both files with different members, which lets the test tell replacement from
    // merging. A null timeout_secs does not spoil the entry.
    put(project_mcp_config_path(box.workspace()),
        R"({"mcpServers":{"shared":{"command":"p","timeout_secs":null},"Zeta":{}}})");
    auto global_only = load_mcp_servers(box.workspace(), false);
    ASSERT_EQ(global_only.size(), 2u);
    EXPECT_EQ(global_only["shared"].scope, McpConfigScope::Global);
    auto merged = load_mcp_servers(box.workspace(), true);
    // Two global names and two project names with "shared" in common make three.
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_EQ(merged.begin()->first, "Zeta");  // byte order: upper case first
    EXPECT_EQ(merged["shared"].scope, McpConfigScope::Project);
    EXPECT_EQ(*merged["shared"].command, "p");
    EXPECT_FALSE(merged["shared"].url.has_value());  // replaced whole, not field by field
}

TEST(McpConfig, UnusableFilesGiveNoServersAndNoPhantoms) {
    McpSandbox box;
    // One bad entry empties the whole result: "good" is lost along with "bad", whose disabled is a
    // string. A byte order mark or trailing text has the same effect, and "other" must not be
    // taken for a server.
    const char* files[] = {
        "{}",
        "\xEF\xBB\xBF{\"mcpServers\":{\"a\":{}}}",
        R"({"mcpServers":{"a":{}}} trailing)",
        R"({"mcpServers":{"a":{"timeout_secs":-1}}})",
        R"({"mcpServers":{"a":{"args":"not a list"}}})",
        R"({"mcpServers":{"good":{},"bad":{"disabled":"yes"}}})",
        R"({"other":{"command":"x"}})",
        "not json",
    };
    for (const char* text : files) {
        put(box.global_file(), text);
        EXPECT_TRUE(read_mcp_config_file(box.global_file(), McpConfigScope::Global).empty()) << text;
    }
}

TEST(McpConfig, SavingKeepsUnknownMembersAndNeverDamagesAFile) {
    McpSandbox box;
    put(box.global_file(),
        R"({"note":"keep me","mcpServers":{"a":{"command":"x","custom":{"deep":[1,2]}}},"zz":1})");
    auto servers = read_mcp_config_file(box.global_file(), McpConfigScope::Global);
    // Indexing a new name inserts a default entry, so this adds a second server beside "a".
    servers["b"].url = "http://b";
    ASSERT_TRUE(save_mcp_config(box.global_file(), servers).has_value());
    // The saver is handed only the server map, so "note" and "zz" can survive only by being taken
    // from the file already on disk.
    auto doc = json::Json::parse(slurp(box.global_file()));
    EXPECT_EQ(doc["note"], "keep me");
    EXPECT_EQ(doc["zz"], 1);
    EXPECT_EQ(doc["mcpServers"]["a"]["custom"]["deep"][1], 2);
    EXPECT_EQ(doc["mcpServers"]["b"]["url"], "http://b");
    // Masking with perms::all drops the set-id and sticky bits, leaving exactly 0600 to compare.
    EXPECT_EQ(stdfs::status(box.global_file()).permissions() & stdfs::perms::all,
              stdfs::perms::owner_read | stdfs::perms::owner_write);

    // Files that cannot be read as a configuration are refused and left byte-identical.
    for (const char* text : {"{\"mcpServers\": {\"a\": {\"command\": 5}}}", "{ broken", "{\"other\":true}"}) {
        // The servers being saved are the ones that were accepted above, so each refusal is due to
        // the text already in the file.
        put(box.global_file(), text);
        auto saved = save_mcp_config(box.global_file(), servers);
        ASSERT_FALSE(saved.has_value()) << text;
        EXPECT_NE(saved.error().message().find(box.global_file().string()), std::string::npos);
        EXPECT_EQ(slurp(box.global_file()), text);
    }
}

TEST(McpConfig, GlobalPathRules) {
    {
        ScopedEnv dir("BRENWICK_CONFIG_DIR", "/cfg");
        EXPECT_EQ(global_mcp_config_path(), stdfs::path("/cfg/mcp.json"));
    }
    {
        // Set but empty is not the same as unset: the folder is then the empty path, and the
        // result is a relative file name.
        ScopedEnv dir("BRENWICK_CONFIG_DIR", "");
        EXPECT_EQ(global_mcp_config_path(), stdfs::path("mcp.json"));
    }
    {
        // These bytes are not valid UTF-8, so the variable is passed over and BRENWICK_HOME
        // decides.
        ScopedEnv dir("BRENWICK_CONFIG_DIR", "\xFF\xFE");
        ScopedEnv home("BRENWICK_HOME", "/bh");
        EXPECT_EQ(global_mcp_config_path(), stdfs::path("/bh/.brenwick/mcp.json"));
    }
}

TEST(McpConfig, ValuesExpandAtUse) {
    ScopedEnv home("HOME", "/home/u");
    ScopedEnv set("MCP_T_SET", "val");
    ScopedEnv empty("MCP_T_EMPTY", "");
    // The value itself holds a tilde and a variable, which shows that expanded text is not
    // expanded again.
    ScopedEnv tilde("MCP_T_TILDE", "~/x$HOME");
    ScopedEnv unset("MCP_T_UNSET", std::nullopt);
    ScopedEnv digit("1", std::nullopt);
    struct Case {
        const char* in;
        const char* out;
    };
    // A default applies only when the variable is unset, so the empty one yields "" and not "dflt"
    // as a shell would. A missing closing brace is tolerated, and an unset name gets the brace
    // added back. In "$$MCP_T_SET" the first dollar stays literal and the second starts the name.
    const Case cases[] = {
        {"~", "/home/u"},
        {"~/bin", "/home/u/bin"},
        {"~user", "~user"},
        {"a~/b", "a~/b"},
        {"${MCP_T_SET}", "val"},
        {"${MCP_T_UNSET}", "${MCP_T_UNSET}"},
        {"${MCP_T_UNSET:-dflt $X}", "dflt $X"},
        {"${MCP_T_EMPTY:-dflt}", ""},
        {"${MCP_T_SET", "val"},
        {"${MCP_T_UNSET", "${MCP_T_UNSET}"},
        {"$MCP_T_SET/$MCP_T_SET", "val/val"},
        {"$MCP_T_UNSET", "$MCP_T_UNSET"},
        {"$$MCP_T_SET", "$val"},
        {"$", "$"},
        {"a $ b", "a $ b"},
        {"$1", "$1"},
        {"$MCP_T_TILDE", "~/x$HOME"},
    };
    for (const auto& c : cases) EXPECT_EQ(expand_config_value(c.in), c.out) << c.in;

    // Preset names are trimmed and matched without regard to case.
    auto pg = *mcp_preset_server(" PostgreSQL ");
    EXPECT_EQ(expanded_server_args(pg).back(), "postgresql://localhost:5432/mydb");
}

TEST(McpConfig, TransportLabelsPresetsAndEquality) {
    struct Case {
        std::optional<std::string> transport;
        bool url;
        const char* label;
    };
    // The url decides only when transport is absent. Once transport is set it wins, so "" and
    // "pipe" give stdio even with a url.
    const Case cases[] = {{std::nullopt, true, "http"}, {std::nullopt, false, "stdio"}, {"SSE", false, "sse"},
                          {"http+sse", false, "sse"},  {"streamable-http", false, "http"}, {"https", false, "http"},
                          {"", true, "stdio"},         {"pipe", true, "stdio"}};
    for (const auto& c : cases) {
        McpServerConfig e;
        e.transport = c.transport;
        if (c.url) e.url = "http://x";
        EXPECT_EQ(mcp_transport_label(e), c.label) << c.transport.value_or("<none>");
    }
    EXPECT_TRUE(mcp_preset_server("  GitHub ").has_value());
    EXPECT_FALSE(mcp_preset_server("gitlab").has_value());
    EXPECT_EQ(mcp_preset_server("playwright")->timeout_secs, 60u);
    // Tokens travel in the environment, never on the command line.
    for (const char* name : {"postgres", "github", "linear", "sentry", "slack", "playwright"}) {
        auto preset = *mcp_preset_server(name);
        for (const auto& arg : preset.args)
            EXPECT_EQ(arg.find("TOKEN"), std::string::npos) << name << ": " << arg;
    }
    // Scope says where an entry came from and does not count in equality, but an empty command
    // differs from an unset one.
    McpServerConfig a, b;
    b.scope = McpConfigScope::Project;
    EXPECT_TRUE(mcp_server_config_equals(a, b));
    b.command = "";
    EXPECT_FALSE(mcp_server_config_equals(a, b));
}

}  // namespace
}  // namespace brenwick::mcp
