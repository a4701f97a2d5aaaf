// The client and its stdio transport against a scripted server and against
// real MCP servers from npm.
#include "mcp/client.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "mcp_test_support.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace brenwick::mcp {
namespace {

using json::Json;
using testing::McpSandbox;
namespace stdfs = std::filesystem;

// Runs the scripted Python server; the mode word picks how it behaves. With a log path, the server
// records what it receives, one JSON message per line.
McpServerConfig fake(const std::string& mode, std::optional<stdfs::path> log = std::nullopt) {
    McpServerConfig c;
    c.command = ::brenwick::testing::kSystemPython;
    c.args = {testing::fake_server(), mode};
    if (log) c.env["FAKE_LOG"] = log->string();
    // Generous: no test here waits for this limit to run out.
    c.timeout_secs = 30;
    return c;
}

std::vector<Json> logged(const stdfs::path& log) {
    std::vector<Json> out;
    // The result is used unchecked, so the log must exist and stay within 1 MiB. Call this only
    // after the server has received something.
    std::string content = *fs::read_regular_file(log, 1 << 20);
    for (auto line : text::split_lines(content))
        if (!line.empty()) out.push_back(Json::parse(line));
    return out;
}

TEST(McpClient, ListsAndCallsThroughANoisyServerWithIdsCountedPerTransport) {
    McpSandbox box;
    stdfs::path log = box.root() / "log.jsonl";
    McpClient client("fake", fake("normal", log));
    // The first operation on a new client also starts the server and does the handshake, so no
    // separate connect step is needed.
    auto tools = list_mcp_tools(client, box.workspace());
    ASSERT_TRUE(tools.has_value()) << tools.error().report();
    ASSERT_EQ(tools->size(), 2u);
    EXPECT_EQ((*tools)[0].name, "echo");
    auto out = call_mcp_tool(client, "echo", Json{{"b", 2}, {"a", 1}}, box.workspace(), 0);
    ASSERT_TRUE(out.has_value()) << out.error().report();
    // The arguments were given as b, a and come back as a, b, so a caller cannot count on their
    // order being kept.
    EXPECT_EQ(*out, R"(echo:{"a": 1, "b": 2})");
    // Cached: the second listing sends nothing.
    ASSERT_TRUE(list_mcp_tools(client, box.workspace()).has_value());

    auto sent = logged(log);
    // Four messages: the initialize request, the initialized notification, the listing and the
    // call. The notification carries no id and uses up no number, so the listing gets 2 and the
    // call 3.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0]["method"], "initialize");
    EXPECT_EQ(sent[0]["id"], 1);
    EXPECT_EQ(sent[1], Json::parse(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
    EXPECT_EQ(sent[2]["id"], 2);
    EXPECT_EQ(sent[3]["id"], 3);

    // The server dies; the next operation starts a new one, whose first id is 1 again.
    ::kill(*mcp_transport_pid(*client.active_transport), SIGKILL);
    // Waits up to two seconds until the transport itself sees the exit, since the next operation
    // has to find the server dead in order to start another.
    for (int i = 0; i < 200 && !mcp_stdio_child_exited(*client.active_transport); ++i) ::usleep(10000);
    ASSERT_TRUE(call_mcp_tool(client, "echo", Json::object(), box.workspace(), 0).has_value());
    sent = logged(log);
    // The log runs on across both servers, so the new one's first message is at index 4, behind
    // the four from before.
    EXPECT_EQ(sent[4]["method"], "initialize");
    EXPECT_EQ(sent[4]["id"], 1);
}

TEST(McpClient, ServerRequestsMidCallAreAnsweredAndNeverTakenAsTheReply) {
    McpSandbox box;
    McpClient client("fake", fake("chatty"));
    auto out = call_mcp_tool(client, "echo", Json::object(), box.workspace(), 0);
    ASSERT_TRUE(out.has_value()) << out.error().report();
    // The server sends its own requests before it replies. The roots request gets an empty list,
    // and sampling is refused with -32601, the JSON-RPC code for an unknown method.
    EXPECT_EQ(*out, R"(roots={"roots": []} sampling=-32601)");
    EXPECT_NE(*out, "Tool executed successfully (empty output)");
}

TEST(McpClient, FailuresQuoteTheServersStandardError) {
    McpSandbox box;
    McpClient exiting("gone", fake("exit"));
    auto r = list_mcp_tools(exiting, box.workspace());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Failed initialize handshake with MCP server 'gone'");
    // The message names the failed step and the server, while the cause holds the detail with the
    // server's last words from standard error.
    ASSERT_EQ(r.error().causes().size(), 1u);
    EXPECT_EQ(r.error().causes()[0], "MCP process closed stdout without replying (stderr: fatal: cannot start)");
    EXPECT_FALSE(exiting.active_transport);  // the ended process was released

    McpClient noisy("noisy", fake("stderr20"));
    r = list_mcp_tools(noisy, box.workspace());
    ASSERT_FALSE(r.has_value());
    const std::string& cause = r.error().causes()[0];
    // Adding 9 skips "(stderr: " itself, so the tail starts with the first quoted line.
    auto tail = cause.substr(cause.find("(stderr: ") + 9);
    EXPECT_TRUE(tail.starts_with("line 09 ")) << tail;  // twelve lines kept: 09..19 and the fatal line
    // The closing parenthesis is not part of the quote, hence the minus one. The quote is limited
    // in length as well as in lines.
    EXPECT_LE(tail.size() - 1, 300u);

    // Here the server replies, but with an error. Its text becomes part of the message, and the
    // process is kept, unlike the one that exited above.
    McpClient rejected("rej", fake("reject"));
    r = list_mcp_tools(rejected, box.workspace());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "MCP server 'rej' rejected initialization: not today");
    EXPECT_TRUE(rejected.active_transport);  // still alive, the next operation tries again

    McpServerConfig nothing;
    McpClient empty("none", nothing);
    r = list_mcp_tools(empty, box.workspace());
    EXPECT_EQ(r.error().message(), "MCP server 'none' has neither command nor url specified");

    // This fails before any process exists, so the message names the command instead of the
    // handshake.
    McpServerConfig missing;
    missing.command = "/no/such/program";
    McpClient spawnfail("bad", missing);
    r = list_mcp_tools(spawnfail, box.workspace());
    EXPECT_EQ(r.error().message(), "Failed to spawn MCP command '/no/such/program'");
}

TEST(McpClient, AReadTimeOutLeavesTheServerRunning) {
    McpSandbox box;
    McpClient client("slow", fake("silent"));
    // The listing comes first so that the handshake is already done and the short limit below
    // applies to the tool call alone.
    ASSERT_TRUE(list_mcp_tools(client, box.workspace()).has_value());
    int pid = *mcp_transport_pid(*client.active_transport);
    // The call's own time-out is at least 10 s; an outer limit ends it sooner,
    // and the message names the time really waited.
    OperationLimits limits{platform::Clock::now() + std::chrono::milliseconds(300), {}};
    auto r = call_mcp_tool(client, "echo", Json::object(), box.workspace(), 0, limits);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Tool call 'echo' failed on MCP server 'slow'");
    // The 300 ms wait is reported as 1s, so a short wait is not shown as zero seconds.
    EXPECT_EQ(r.error().causes()[0], "MCP response timed out after 1s");
    ASSERT_TRUE(client.active_transport);
    // The same pid shows that the server was kept and not quietly replaced by a new one.
    EXPECT_EQ(*mcp_transport_pid(*client.active_transport), pid);
    EXPECT_FALSE(mcp_stdio_child_exited(*client.active_transport));
}

TEST(McpClient, AWriteThatCannotFinishKillsTheServer) {
    McpSandbox box;
    McpClient client("deaf", fake("deaf"));
    ASSERT_TRUE(list_mcp_tools(client, box.workspace()).has_value());
    // Noted now, because the transport that knows the pid is gone after the failure.
    int pid = *mcp_transport_pid(*client.active_transport);
    // Far more than a pipe holds: the write itself runs into the limit.
    Json big{{"blob", std::string(4 << 20, 'x')}};
    // Set only after the listing, so the start of the server does not use up any of the 300 ms.
    OperationLimits limits{platform::Clock::now() + std::chrono::milliseconds(300), {}};
    auto r = call_mcp_tool(client, "echo", big, box.workspace(), 0, limits);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().causes()[0], "write to the MCP server timed out");
    // Half a line may sit in the pipe: the transport is released and the server gone.
    EXPECT_FALSE(client.active_transport);
    // Signal 0 only asks whether the pid exists. A killed child that nobody has waited for would
    // still be found, so this also requires that it was reaped.
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST(McpClient, ReleasingTheClientEndsTheServer) {
    McpSandbox box;
    int pid = 0;
    {
        // The client lives only inside this block. The check after it does not poll, so the server
        // must have ended and been reaped by the time the destructor returns.
        McpClient client("fake", fake("normal"));
        ASSERT_TRUE(list_mcp_tools(client, box.workspace()).has_value());
        pid = *mcp_transport_pid(*client.active_transport);
        EXPECT_EQ(::kill(pid, 0), 0);
    }
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST(McpClient, CommandsResolveAlongAbsolutePathEntries) {
    McpSandbox box;
    auto make = [&](const std::string& rel) {
        stdfs::create_directories((box.root() / rel).parent_path());
        (void)fs::atomic_write(box.root() / rel, "#!/bin/sh\n");
    };
    make("a/python");
    make("b/python3");
    make("b/srv");
    // With c ahead of b in the path, a search that looked at names alone would stop at this folder
    // instead of going on to b/srv.
    stdfs::create_directories(box.root() / "c" / "srv");  // a folder is no program
    std::string a = (box.root() / "a").string(), b = (box.root() / "b").string(), c = (box.root() / "c").string();
    struct Case {
        std::string command;
        std::optional<std::string> path;
        std::string program;
    };
    // For python3 the name python is accepted too, and the first folder with either one wins: a
    // holds only python, b only python3. A command that already contains a slash is left as it is,
    // and one that is not found comes back unchanged for the system to resolve.
    const Case cases[] = {
        {"python3", a + ":" + b, a + "/python"},  // directory order wins over the candidate order
        {"python3", b + ":" + a, b + "/python3"},
        {"srv", c + ":" + b, b + "/srv"},
        {"srv", "b:" + c, "srv"},  // relative entries are not searched
        {"srv", std::nullopt, "srv"},
        {"./srv", b, "./srv"},
        {"srv.js", b, "srv.js"},
        {"/abs/srv", b, "/abs/srv"},
    };
    for (const auto& k : cases) EXPECT_EQ(resolve_command_on_path(k.command, k.path), k.program) << k.command;
}

TEST(McpClient, RealEverythingAndFilesystemServersOverStdio) {
    BW_REQUIRE_NODE_PEERS();
    McpSandbox box;
    {
        McpServerConfig c;
        c.command = "node";
        c.args = {testing::everything_server(), "stdio"};
        McpClient client("everything", c);
        auto tools = list_mcp_tools(client, box.workspace());
        ASSERT_TRUE(tools.has_value()) << tools.error().report();
        bool has_echo = false;
        for (const auto& t : *tools) has_echo = has_echo || t.name == "echo";
        EXPECT_TRUE(has_echo);
        auto out = call_mcp_tool(client, "echo", Json{{"message", "hi there"}}, box.workspace(), 30);
        ASSERT_TRUE(out.has_value()) << out.error().report();
        EXPECT_EQ(*out, "Echo: hi there");
        out = call_mcp_tool(client, "get-sum", Json{{"a", 2}, {"b", 40}}, box.workspace(), 30);
        ASSERT_TRUE(out.has_value());
        // Only the sum is looked for, because the wording around it belongs to the server.
        EXPECT_NE(out->find("42"), std::string::npos) << *out;
        out = call_mcp_tool(client, "no-such-tool", Json::object(), box.workspace(), 30);
        // An unknown tool is still an answered call: the result has a value, and the server's
        // complaint is its text. An error result is kept for calls that got no usable answer.
        ASSERT_TRUE(out.has_value());
        EXPECT_NE(out->find("not found"), std::string::npos) << *out;
    }
    {
        fs::atomic_write(box.workspace() / "note.txt", "from the workspace");
        McpServerConfig c;
        c.command = "node";
        // This server serves only the folders named in its arguments, so the workspace is passed
        // and the note is written inside it.
        c.args = {testing::filesystem_server(), box.workspace().string()};
        McpClient client("files", c);
        auto tools = list_mcp_tools(client, box.workspace());
        ASSERT_TRUE(tools.has_value()) << tools.error().report();
        auto out = call_mcp_tool(client, "read_text_file", Json{{"path", (box.workspace() / "note.txt").string()}},
                                 box.workspace(), 30);
        ASSERT_TRUE(out.has_value()) << out.error().report();
        EXPECT_EQ(*out, "from the workspace");
    }
}

TEST(McpClient, OfficialSdkServerAsksForRootsAndSamplingMidCall) {
    BW_REQUIRE_NODE_PEERS();
    McpSandbox box;
    McpServerConfig c;
    c.command = "node";
    c.args = {testing::sdk_peer("sdk_server.mjs")};
    McpClient client("sdk", c);
    auto out = call_mcp_tool(client, "ask_client", Json::object(), box.workspace(), 30);
    ASSERT_TRUE(out.has_value()) << out.error().report();
    // The same exchange as with the scripted chatty server, now judged by the official SDK: the
    // empty roots list has to parse there as zero roots, and the refusal has to arrive as an error
    // code.
    EXPECT_EQ(*out, "roots=0; sampling refused (-32601)");
}

}  // namespace
}  // namespace brenwick::mcp
