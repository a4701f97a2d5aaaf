// The HTTP transport against a loopback server speaking the exact wire
// format, and the client against an SDK-written streamable-HTTP server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "mcp/client.hpp"
#include "mcp/transport.hpp"
#include "mcp_test_support.hpp"
#include "support/wait.hpp"

namespace brenwick::mcp {
namespace {

using json::Json;

// An HTTP server on a free loopback port, run by its own thread for the lifetime of the object.
// Handlers are added after listening has begun, so a test must register them before its first
// request.
class Loopback {
public:
    // Binding comes first so that the port is known before the thread starts. Waiting for the
    // accept loop keeps a request, or an early stop in the destructor, from arriving before the
    // server runs.
    Loopback() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        ::brenwick::testing::await_accept_loop(server_);
    }
    // Stop has to precede join, because the thread stays inside listen_after_bind until the server
    // is stopped.
    ~Loopback() {
        server_.stop();
        thread_.join();
    }
    httplib::Server& server() { return server_; }
    std::string url(const std::string& path = "/mcp") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// What the handler received, one entry per request in order of arrival. The handler runs on server
// threads, so both it and the test take the mutex before touching the vectors.
struct Seen {
    std::mutex mu;
    std::vector<std::string> session_ids, accepts, custom, bodies;
};

JsonRpcRequest req(uint64_t id) { return build_tools_list_request(id); }

TEST(McpHttpTransport, RepliesAsJsonOrEventsWithTheSessionIdKept) {
    Loopback lb;
    Seen seen;
    int n = 0;
    lb.server().Post("/mcp", [&](const httplib::Request& r, httplib::Response& res) {
        {
            std::lock_guard lock(seen.mu);
            seen.session_ids.push_back(r.get_header_value("Mcp-Session-Id"));
            seen.accepts.push_back(r.get_header_value("Accept"));
            seen.custom.push_back(r.get_header_value("X-Token"));
            seen.bodies.push_back(r.body);
        }
        // Picks the reply by arrival: the request with id 1 gets case 0, id 2 gets case 1, and so
        // on. Adding a request in the middle shifts every later case.
        switch (n++) {
            case 0:  // JSON body; the id of another request is taken all the same
                // The padding is trimmed, and the next request carries "abc".
                res.set_header("Mcp-Session-Id", " abc ");
                res.set_content(R"({"jsonrpc":"2.0","id":99,"result":{"n":0}})", "application/json");
                break;
            case 1:  // events: another id, [DONE], then ours split over two data lines
                // A blank session id is ignored, so "abc" stays in force.
                res.set_header("mcp-session-id", "   ");
                // The search has to pass over the reply with id 7, the [DONE] marker and the
                // comment line before it joins the two data lines into the reply for id 2. The
                // stray carriage return before the second data line must not split them. The
                // content type is recognised despite its capitals and charset.
                res.set_content("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\n\ndata: [DONE]\n\n"
                                ": comment\ndata: {\"jsonrpc\":\"2.0\",\n\rdata: \"id\":2,\"result\":{\"n\":1}}\n\n",
                                "Text/Event-Stream; charset=UTF-8");
                break;
            case 2:  // text/plain that is an event stream after all, last line without a blank
                res.set_header("Mcp-Session-Id", "def");
                // The "id: 1" line is the event's own id and has nothing to do with the JSON-RPC
                // id 3 inside the data.
                res.set_content("\n  id: 1\ndata: {\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"n\":2}}", "text/plain");
                break;
            case 3:  // a failing status still sets the session id
                res.status = 404;
                res.set_header("Mcp-Session-Id", "ghi");
                res.set_content("no such endpoint", "text/plain");
                break;
            case 4:  // event stream whose only reply has no id
                // An error without an id cannot be tied to request 5, so the caller gets a "no
                // matching response" failure and never sees this error's text.
                res.set_content("data: {\"jsonrpc\":\"2.0\",\"error\":{\"code\":1,\"message\":\"m\"}}\n\n",
                                "text/event-stream");
                break;
            default:  // 202 with an empty body
                // An empty body is no answer to a request, so even a success status ends in a
                // parse failure.
                res.status = 202;
                break;
        }
    });
    // The lower-case "accept" takes the place of the transport's own Accept header. The last two
    // entries, a value with a line break and a name with a space, are not valid headers, yet they
    // must not keep the transport from opening or sending.
    auto t = *open_mcp_http_transport(lb.url(), {{"X-Token", "t1"}, {"accept", "text/event-stream"},
                                                 {"X-Bad", "a\nb"}, {"Bad Name", "x"}});
    ExchangeLimits limits{5, std::nullopt, {}};
    auto r0 = send_mcp_request(*t, req(1), limits);
    ASSERT_TRUE(r0.has_value()) << r0.error().report();
    EXPECT_EQ((*r0->result)["n"], 0);
    auto r1 = send_mcp_request(*t, req(2), limits);
    ASSERT_TRUE(r1.has_value()) << r1.error().report();
    EXPECT_EQ((*r1->result)["n"], 1);
    auto r2 = send_mcp_request(*t, req(3), limits);
    ASSERT_TRUE(r2.has_value()) << r2.error().report();
    EXPECT_EQ((*r2->result)["n"], 2);
    auto r3 = send_mcp_request(*t, req(4), limits);
    ASSERT_FALSE(r3.has_value());
    // The message joins the status, its reason phrase and the body text.
    EXPECT_EQ(r3.error().message(), "MCP HTTP server responded with 404 Not Found: no such endpoint");
    auto r4 = send_mcp_request(*t, req(5), limits);
    ASSERT_FALSE(r4.has_value());
    EXPECT_EQ(r4.error().message(),
              "MCP SSE endpoint '" + lb.url() + "' returned no JSON-RPC response matching request id 5");
    auto r5 = send_mcp_request(*t, req(6), limits);
    ASSERT_FALSE(r5.has_value());
    EXPECT_EQ(r5.error().message(), "Failed to parse JSON-RPC response from MCP HTTP endpoint");

    std::lock_guard lock(seen.mu);
    // Each entry is what the client sent, so it reflects the replies before it. The first is
    // empty, "abc" goes out twice because the blank id changed nothing, "ghi" comes from the 404,
    // and it is repeated because the fifth reply set no id.
    EXPECT_EQ(seen.session_ids, (std::vector<std::string>{"", "abc", "abc", "def", "ghi", "ghi"}));
    EXPECT_EQ(seen.accepts[0], "text/event-stream");
    EXPECT_EQ(seen.custom[0], "t1");
    EXPECT_EQ(seen.bodies[0], R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})");
}

TEST(McpHttpTransport, NotificationsIgnoreFailuresAndLegacySseGetsAHint) {
    Loopback lb;
    lb.server().Post("/mcp", [](const httplib::Request&, httplib::Response& res) {
        res.status = 405;
        res.set_content("method not allowed", "text/plain");
    });
    auto t = *open_mcp_http_transport(lb.url(), {}, /*legacy_sse=*/true);
    // A notification expects no answer, so the 405 that fails the request below still counts as
    // success here.
    EXPECT_TRUE(send_mcp_notification(*t, new_initialized_notification(), {}).has_value());
    auto r = send_mcp_request(*t, req(1), {5, std::nullopt, {}});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("MCP HTTP server responded with 405 Method Not Allowed: method not "
                                                "allowed (hint: the legacy HTTP+SSE transport is not supported"))
        << r.error().message();
    // An HTTP transport has no child process, so the answer is false even after a failed exchange.
    EXPECT_FALSE(mcp_stdio_child_exited(*t));

    // Opening succeeds although nothing is expected to listen on port 1; the failure appears with
    // the first request and names the endpoint.
    auto unreachable = *open_mcp_http_transport("http://127.0.0.1:1/mcp", {});
    r = send_mcp_request(*unreachable, req(1), {5, std::nullopt, {}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "HTTP request to MCP endpoint 'http://127.0.0.1:1/mcp' failed");
}

TEST(McpHttpTransport, EventStreamSearchTable) {
    struct Case {
        const char* body;
        std::optional<int> n;  // the "n" of the reply found
    };
    // JSON without a "data:" prefix is not an event, and the string id "1" matches the number 1.
    // When two adjacent data lines each hold a whole reply the first one wins, while a reply cut
    // across two lines is joined. The space after "data:" is optional.
    const Case cases[] = {
        {"data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"n\":1}}", 1},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"n\":1}}", std::nullopt},
        {"data: {\"jsonrpc\":\"2.0\",\"id\":\"1\",\"result\":{\"n\":2}}\n\n", 2},
        {"data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"n\":1}}\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"n\":2}}",
         1},
        {"data: {\"jsonrpc\":\"2.0\",\ndata: \"id\":1,\"result\":{\"n\":3}}", 3},
        {"data:[DONE]\n\n", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = find_reply_in_event_stream(c.body, 1);
        // Must be an ASSERT, since the lines below rely on both sides being present or absent
        // together.
        ASSERT_EQ(r.has_value(), c.n.has_value()) << c.body;
        if (r) {
            EXPECT_EQ((*r->result)["n"], *c.n) << c.body;
        }
    }
}

TEST(McpHttpTransport, ClientTalksToSdkAndEverythingStreamableHttpServers) {
    // GTEST_SKIP returns from the function it is written in, so this has to stand directly in the
    // test body, ahead of any spawn.
    BW_REQUIRE_NODE_PEERS();
    testing::McpSandbox box;
    // The SDK-written server prints its port once it listens.
    platform::SpawnOptions options;
    options.argv = {"node", testing::sdk_peer("sdk_server.mjs"), "http"};
    options.std_out = platform::Stdio::pipe();
    options.std_err = platform::Stdio::null();
    auto child = platform::spawn(options);
    ASSERT_TRUE(child.has_value());
    std::string port;
    // The deadline is fixed here and used again for the second server, so the 20 seconds cover
    // both start-ups and the client calls in between.
    platform::WaitOptions wait{platform::deadline_after(std::chrono::seconds(20)), {}};
    // A pipe read may deliver only part of the line, so reading goes on until the newline shows
    // that the port number is complete.
    while (port.find('\n') == std::string::npos) {
        auto r = platform::read_some(child->stdout_pipe().get(), port, 64, wait);
        ASSERT_TRUE(r && !r->eof && !r->timed_out) << "the SDK server did not start";
    }
    // Drops the newline, which must be the last character read, so that only digits go into the
    // url.
    port.pop_back();
    McpServerConfig c;
    c.url = "http://127.0.0.1:" + port + "/mcp";
    McpClient client("remote", c);
    auto tools = list_mcp_tools(client, box.workspace());
    ASSERT_TRUE(tools.has_value()) << tools.error().report();
    EXPECT_EQ(tools->size(), 2u);
    auto out = call_mcp_tool(client, "add", Json{{"a", 20}, {"b", 22}}, box.workspace(), 30);
    ASSERT_TRUE(out.has_value()) << out.error().report();
    EXPECT_EQ(*out, "42");
    child->kill_tree();

    // The everything server's own streamable-HTTP mode, on a port that was free a moment ago.
    int free_port = 0;
    {
        // The address keeps port 0, which lets the kernel choose a free one; getsockname then
        // reports the choice. The socket is closed before the server starts, because the server
        // has to bind that same port itself.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // getsockname reads the buffer size from this variable and writes the real length back, so
        // it must be set beforehand.
        socklen_t len = sizeof addr;
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        free_port = ntohs(addr.sin_port);
        ::close(fd);
    }
    platform::SpawnOptions ev;
    ev.argv = {"node", testing::everything_server(), "streamableHttp"};
    ev.env = {{"PORT", std::to_string(free_port)}};
    // This server's start-up message is awaited on stderr, so that stream is piped and stdout is
    // discarded, the reverse of the first server.
    ev.std_out = platform::Stdio::null();
    ev.std_err = platform::Stdio::pipe();
    auto everything = platform::spawn(ev);
    ASSERT_TRUE(everything.has_value());
    std::string banner;
    // Connecting before the banner appears could be refused, so no client is made until then.
    while (banner.find("listening") == std::string::npos) {
        auto r = platform::read_some(everything->stderr_pipe().get(), banner, 256, wait);
        ASSERT_TRUE(r && !r->eof && !r->timed_out) << "the everything server did not start: " << banner;
    }
    McpServerConfig e;
    e.url = "http://127.0.0.1:" + std::to_string(free_port) + "/mcp";
    McpClient ev_client("everything-http", e);
    // This is the first use of the client, with no listing beforehand, so the call has to set up
    // the session by itself.
    auto echoed = call_mcp_tool(ev_client, "echo", Json{{"message", "over http"}}, box.workspace(), 30);
    ASSERT_TRUE(echoed.has_value()) << echoed.error().report();
    EXPECT_EQ(*echoed, "Echo: over http");
    everything->kill_tree();
}

}  // namespace
}  // namespace brenwick::mcp
