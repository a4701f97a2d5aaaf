// `mcp serve`: the message handler, the framing loop, and the real binary
// driven by the official SDK client.
#include "mcp/server.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "mcp/config.hpp"
#include "mcp_test_support.hpp"
#include "util/unique_fd.hpp"

namespace brenwick::mcp {
namespace {

using json::Json;

struct Runs {
    std::vector<std::pair<std::string, Json>> calls;
};

ServeContext recording(Runs& runs, bool read_only = false, std::string output = "done") {
    return ServeContext{read_only, [&runs, output](const std::string& tool, const Json& args) {
                            runs.calls.emplace_back(tool, args);
                            return output;
                        }};
}

std::string reply_text(std::string_view message, const ServeContext& ctx) {
    auto r = handle_mcp_request(message, ctx);
    return r ? json::dump(*r) : "<none>";
}

TEST(McpServe, AnswersEachMethodWithSortedCompactReplies) {
    Runs runs;
    auto ctx = recording(runs);
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
        {R"({"id":"a","method":"initialize","params":{"protocolVersion":"1999"}})",
         R"({"id":"a","jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2024-11-05","serverInfo":{"name":"brenwick-vestrel","version":"1.3.0"}}})"},
        {R"({"id":0,"method":"resources/list"})", R"({"id":0,"jsonrpc":"2.0","result":{"resources":[]}})"},
        {R"({"id":false,"method":"prompts/list"})", R"({"id":false,"jsonrpc":"2.0","result":{"prompts":[]}})"},
        {R"({"id":{"k":1},"method":"nope"})",
         R"({"error":{"code":-32601,"message":"Method not found: nope"},"id":{"k":1},"jsonrpc":"2.0"})"},
        {R"({"id":3})", R"({"error":{"code":-32601,"message":"Method not found: "},"id":3,"jsonrpc":"2.0"})"},
        {R"({"id":4,"method":"notifications/initialized"})",
         R"({"error":{"code":-32601,"message":"Method not found: notifications/initialized"},"id":4,"jsonrpc":"2.0"})"},
        {R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
        {R"({"id":null,"method":"notifications/initialized"})", "<none>"},
        {R"({"method":"ping"})", "<none>"},
        {R"([{"id":1,"method":"ping"}])", "<none>"},
        {R"({"id":5,"method":"tools/call","params":{"name":"  "}})",
         R"({"error":{"code":-32602,"message":"Missing required 'name' parameter in tools/call"},"id":5,"jsonrpc":"2.0"})"},
        {R"({"id":6,"method":"tools/call","params":{"name":7}})",
         R"({"error":{"code":-32602,"message":"Missing required 'name' parameter in tools/call"},"id":6,"jsonrpc":"2.0"})"},
        {R"({"id":7,"method":"tools/call","params":{"name":" view_file "}})",
         R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"done","type":"text"}],"isError":false}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(reply_text(c.in, ctx), c.out) << c.in;
    ASSERT_EQ(runs.calls.size(), 1u);
    EXPECT_EQ(runs.calls[0].first, "view_file");
    EXPECT_EQ(runs.calls[0].second, Json::object());

    auto bad = *handle_mcp_request("{\"id\":1,", ctx);
    EXPECT_EQ(bad["id"], nullptr);
    EXPECT_EQ(bad["error"]["code"], -32700);
    std::string message = bad["error"]["message"];
    EXPECT_TRUE(message.starts_with("Parse error: ")) << message;
    EXPECT_TRUE(message.ends_with(" at line 1 column 9")) << message;
}

TEST(McpServe, ToolOutcomesBecomeResultsNeverRpcErrors) {
    Runs runs;
    auto failing = recording(runs, false, "unknown tool: frobnicate");
    EXPECT_EQ(reply_text(R"({"id":1,"method":"tools/call","params":{"name":"frobnicate","arguments":{"a":1}}})", failing),
              R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"unknown tool: frobnicate","type":"text"}],"isError":true}})");
    auto exit_one = recording(runs, false, "exit_code: 1\nboom");
    EXPECT_EQ((*handle_mcp_request(R"({"id":2,"method":"tools/call","params":{"name":"run_command"}})", exit_one))
                  ["result"]["isError"],
              true);
}

TEST(McpServe, ToolListsFollowTheTableAndTheMode) {
    std::vector<std::string> full, read_only;
    for (const auto& t : mcp_server_tool_list(false)) full.push_back(t["name"]);
    for (const auto& t : mcp_server_tool_list(true)) read_only.push_back(t["name"]);
    EXPECT_EQ(full, (std::vector<std::string>{"run_command", "view_file", "search_code", "find_files", "list_files",
                                              "write_file", "apply_patch", "git_action", "run_selkra",
                                              "scan_blast_radius", "web_search", "fetch_web_page",
                                              "lookup_crystal_memory", "simulate_trajectory"}));
    // A search query leaves the machine: a read-only server does not offer it.
    EXPECT_EQ(read_only, (std::vector<std::string>{"view_file", "search_code", "find_files", "list_files", "run_selkra",
                                                   "scan_blast_radius", "lookup_crystal_memory",
                                                   "simulate_trajectory"}));
    auto first = json::dump(mcp_server_tool_list(false)[0]);
    EXPECT_TRUE(first.starts_with(R"({"description":)")) << first;
}

TEST(McpServe, ReadOnlyRefusesEveryToolThatCanChangeAnything) {
    Runs runs;
    auto ctx = recording(runs, true);
    struct Case {
        const char* name;
        const char* args;
        bool refused;
    };
    const Case cases[] = {
        {"run_command", "{}", true},          {"write_file", "{}", true},     {"apply_patch", "{}", true},
        {"git_action", "{}", true},           {"send_email", "{}", true},     {"fetch_web_page", "{}", true},
        {"web_search", R"({"query":"x"})", true}, {"google_search", R"({"query":"x"})", true},
        {"bash", "{}", true},                 {"mcp__srv__drop", "{}", true}, {"frobnicate", "{}", true},
        {"run_selkra", R"({"allow_fs":true})", true},
        {"run_selkra", R"({"allow_net":"yes"})", true},
        {"simulate_trajectory", R"({"test_cmd":"make"})", true},
        {"view_file", R"({"path":"a"})", false},
        {"run_selkra", R"({"allow_fs":false})", false},
        {"simulate_trajectory", R"({"test_cmd":"  "})", false},
    };
    for (const auto& c : cases) {
        std::string msg = std::string(R"({"id":1,"method":"tools/call","params":{"name":")") + c.name +
                          R"(","arguments":)" + c.args + "}}";
        auto reply = *handle_mcp_request(msg, ctx);
        std::string text = reply["result"]["content"][0]["text"];
        EXPECT_EQ(text.starts_with("Security Gate: Tool '"), c.refused) << c.name << " " << c.args << ": " << text;
        if (c.refused) {
            EXPECT_EQ(reply["result"]["isError"], true);
        }
    }
    EXPECT_EQ((*handle_mcp_request(R"({"id":1,"method":"tools/call","params":{"name":"write_file"}})", ctx))
                   ["result"]["content"][0]["text"],
              "Security Gate: Tool 'write_file' requires 'write' permission, but this Brenwick MCP server is running in "
              "--read-only mode.");
    EXPECT_EQ(runs.calls.size(), 3u);  // only the three allowed calls ran
}

// Runs serve_mcp over pipes with `input` and returns what it wrote.
std::pair<Status, std::string> serve(const std::string& input, const ServeContext& ctx) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    UniqueFd in_r(in[0]), in_w(in[1]), out_r(out[0]), out_w(out[1]);
    std::thread writer([&] {
        (void)platform::write_all(in_w.get(), input);
        in_w.reset();
    });
    std::string written;
    std::thread reader([&] {
        for (;;) {
            auto r = platform::read_some(out_r.get(), written, 65536);
            if (!r || r->eof) break;
        }
    });
    Status done = serve_mcp(in_r.get(), out_w.get(), ctx);
    out_w.reset();
    writer.join();
    reader.join();
    return {done, written};
}

TEST(McpServe, FramingFollowsEachRequest) {
    Runs runs;
    auto ctx = recording(runs);
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const std::string pong = R"({"id":1,"jsonrpc":"2.0","result":{}})";
    ASSERT_EQ(pong.size(), 36u);
    std::string body2 = "{\"id\":2,\n\"method\":\"ping\"}";
    std::string input = "  \t" + ping + "  \n\n" +                                                  // one line, padded
                        "Content-Length: " + std::to_string(ping.size()) + "\r\nX-Other: 1\r\n\r\n" + ping +  // framed
                        "content-length:+" + std::to_string(body2.size()) + "\n\n" + body2 +          // no blank, plus
                        "CONTENT-LENGTH: 5\n" +                                                       // not a header
                        "Content-Length: 0\n\n" + "Content-Length: 16777217\n\n" + "Content-Length: abc\n\n" +
                        ping;  // last line without a line feed
    auto [done, out] = serve(input, ctx);
    ASSERT_TRUE(done.has_value()) << done.error().report();
    std::string expected = pong + "\n" + "Content-Length: 36\r\n\r\n" + pong + "Content-Length: 36\r\n\r\n" +
                           R"({"id":2,"jsonrpc":"2.0","result":{}})";
    ASSERT_TRUE(out.starts_with(expected)) << out;
    std::string rest = out.substr(expected.size());
    EXPECT_NE(rest.find("\"code\":-32700"), std::string::npos) << rest;  // the capitalised header line
    EXPECT_TRUE(rest.ends_with(pong + "\n")) << rest;
    EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 2);

    auto [short_body, _] = serve("Content-Length: 50\r\n\r\n{\"id\":1}", ctx);
    EXPECT_FALSE(short_body.has_value());
    auto [bad_utf8, __] = serve("{\"id\":1,\"method\":\"ping\"}\xFF\n", ctx);
    EXPECT_FALSE(bad_utf8.has_value());
}

// Tool results are written straight to the wire without building a value
// first; what arrives must be exactly what the handler's value dumps to.
TEST(McpServe, WrittenToolResultsMatchTheHandlersValue) {
    const std::vector<std::string> outputs = {
        "",
        "plain",
        "quote \" backslash \\ slash / tab \t cr \r lf \n nul " + std::string(1, '\0') + " del \x7F",
        std::string("controls \x01\x1F\x08\x0C"),
        "unicode \xC3\xA9 \xE2\x94\x82 \xF0\x9F\x98\x80",
        "invalid \xFF\xFE and truncated \xE2\x94",
        "surrogate half \xED\xA0\x80",
        "error: tool 'x' failed",
    };
    for (const auto& output : outputs) {
        Runs runs;
        auto ctx = recording(runs, false, output);
        for (const std::string id : {"7", "\"req-\\u00e9\"", "null", "1.5"}) {
            const std::string request =
                R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":"view_file"}})";
            auto [done, written] = serve(request + "\n", ctx);
            ASSERT_TRUE(done.has_value()) << done.error().report();
            auto value = handle_mcp_request(request, ctx);
            ASSERT_TRUE(value.has_value());
            EXPECT_EQ(written, json::dump(*value) + "\n") << "output: " << output << " id: " << id;
        }
    }
}

TEST(McpServe, OfficialSdkClientDrivesTheRealBinary) {
    BW_REQUIRE_NODE_PEERS();
    testing::McpSandbox box;
    ASSERT_TRUE(fs::atomic_write(box.workspace() / "hello.txt", "hello from the workspace\n").has_value());
    // A secret that a tool prints (a file name find_files lists) reaches the
    // client masked.
    const std::string secret = "ghp_" + std::string(36, 'S');
    ASSERT_TRUE(fs::atomic_write(box.workspace() / ("key-" + secret + ".txt"), "x\n").has_value());
    for (bool read_only : {false, true}) {
        platform::SpawnOptions o;
        o.argv = {"node", testing::sdk_peer("sdk_client.mjs"), BRENWICK_EXE, box.workspace().string()};
        if (read_only) o.argv.push_back("--read-only");
        o.env = {{"HOME", (box.root() / "home").string()}, {"BRENWICK_STATE_DIR", (box.root() / "state").string()},
                 {"XDG_CONFIG_HOME", (box.root() / "xdg").string()}};
        auto run = platform::run_capture(o, {platform::deadline_after(std::chrono::seconds(60)), {}, {}});
        ASSERT_TRUE(run.has_value());
        ASSERT_EQ(run->exit_code, 0) << run->stdout_text << run->stderr_text;
        auto report = Json::parse(run->stdout_text);
        EXPECT_EQ(report["server"]["name"], "brenwick-vestrel");
        EXPECT_EQ(report["tools"].size(), read_only ? 8u : 14u);
        EXPECT_EQ(report["view"]["isError"], false) << report.dump();
        EXPECT_NE(report["view"]["text"].get<std::string>().find("hello from the workspace"), std::string::npos);
        EXPECT_EQ(report["unknown"]["isError"], true) << report.dump();
        const std::string found = report["search"]["text"].get<std::string>();
        EXPECT_NE(found.find("key-"), std::string::npos) << found;
        EXPECT_EQ(found.find(secret), std::string::npos) << found;
        if (read_only) {
            for (auto& [name, result] : report["refused"].items()) {
                EXPECT_EQ(result["isError"], true) << name;
                EXPECT_TRUE(result["text"].get<std::string>().starts_with("Security Gate: Tool '")) << name;
            }
            EXPECT_TRUE(report["selkra"]["text"].get<std::string>().starts_with("Security Gate:"));
            EXPECT_TRUE(report["simulate"]["text"].get<std::string>().starts_with("Security Gate:"));
            EXPECT_FALSE(std::filesystem::exists(box.workspace() / "pwned"));
            EXPECT_FALSE(std::filesystem::exists(box.workspace() / "pwned.txt"));
        }
    }
    // A raw malformed line, then end of input: one parse-error reply and a clean exit.
    platform::SpawnOptions o;
    o.argv = {BRENWICK_EXE, "--workspace", box.workspace().string(), "mcp", "serve"};
    o.env = {{"HOME", (box.root() / "home").string()}};
    auto raw = platform::run_capture(o, {platform::deadline_after(std::chrono::seconds(30)), {}, "{not json\n"});
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->exit_code, 0) << raw->stderr_text;
    auto reply = Json::parse(raw->stdout_text);
    EXPECT_EQ(reply["error"]["code"], -32700);
    EXPECT_EQ(reply["id"], nullptr);
    EXPECT_EQ(raw->stderr_text, "");
}

TEST(McpServe, ServedCallsReachTheWorkspacesOwnMcpServers) {
    BW_REQUIRE_NODE_PEERS();
    testing::McpSandbox box;
    McpServerConfig ev;
    ev.command = "node";
    ev.args = {testing::everything_server(), "stdio"};
    ASSERT_TRUE(save_mcp_config(box.global_file(), {{"ev", ev}}).has_value());
    platform::SpawnOptions o;
    o.argv = {BRENWICK_EXE, "--workspace", box.workspace().string(), "mcp", "serve"};
    o.env = {{"HOME", (box.root() / "home").string()}, {"BRENWICK_CONFIG_DIR", (box.root() / "global").string()}};
    std::string input = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"mcp__ev__echo","arguments":{"message":"routed"}}})"
                        "\n";
    auto run = platform::run_capture(o, {platform::deadline_after(std::chrono::seconds(60)), {}, input});
    ASSERT_TRUE(run.has_value());
    ASSERT_EQ(run->exit_code, 0) << run->stderr_text;
    auto reply = Json::parse(run->stdout_text);
    EXPECT_EQ(reply["result"]["content"][0]["text"], "Echo: routed") << run->stdout_text;
    EXPECT_EQ(reply["result"]["isError"], false);
}

}  // namespace
}  // namespace brenwick::mcp
