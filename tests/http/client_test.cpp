/*
 * Runs HttpClient over real loopback sockets and checks replies, limits, timeouts, cancellation
 * and the loading of libcurl. LoopbackServer answers on its own thread with a fixed set of routes,
 * and SilentPort takes connections without replying, so a test can choose how a request goes
 * wrong. A reply with any tested status, even 429, comes back as a result, while transport
 * failures, refused input, cancels and oversized bodies come back as errors. Whether libcurl is
 * loaded is state of the whole process, so it is sampled before the first test runs.
 */
#include "http/client.hpp"
#include "http/curl_library.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>

#include <chrono>
#include <thread>

#include "support/wait.hpp"

namespace brenwick::http {
namespace {

using namespace std::chrono_literals;

// Builds the compressed body in 1 MiB steps, so the full decoded size is never held in memory. For
// 32 MiB the outer loop runs 32 times over the same block of zeros.
std::string gzip_of_zeros(size_t size) {
    // The zeroed struct matters: null allocator fields make zlib use its own defaults.
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);  // +16: gzip wrapper
    std::string zeros(1u << 20, '\0'), out;
    char buf[65536];
    for (size_t left = size; left > 0 || z.avail_in > 0;) {
        int flush = Z_NO_FLUSH;
        if (z.avail_in == 0) {
            size_t take = std::min(left, zeros.size());
            z.next_in = reinterpret_cast<Bytef*>(zeros.data());
            z.avail_in = static_cast<uInt>(take);
            left -= take;
        }
        // left reaches 0 in the same pass that hands over the last block, so that block is
        // compressed with Z_FINISH, which also writes the gzip trailer. Without it the stream
        // would be cut short.
        if (left == 0) flush = Z_FINISH;
        // A full output buffer means deflate may hold more, so it is called again until it leaves
        // room. Only then is the input used up and next_in free to be set again.
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf);
            z.avail_out = sizeof buf;
            deflate(&z, flush);
            out.append(buf, sizeof buf - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
}

// A server on a free loopback port that lives as long as the test's local variable. The
// constructor registers the routes, binds, starts the thread and waits for the accept loop, so a
// request made right after construction finds a listener.
class LoopbackServer {
public:
    LoopbackServer() {
        server_.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
            res.set_header("X-Custom-Thing", "yes");
            // Without an X-Who header the value is empty and the body is "hi ", which the redirect
            // test relies on.
            res.set_content("hi " + req.get_header_value("X-Who"), "text/plain");
        });
        server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.status = 201;
            res.set_content(req.method + ":" + req.body, "text/plain");
        });
        server_.Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.method + ":" + req.body, "text/plain");
        });
        server_.Get("/limited", [](const httplib::Request&, httplib::Response& res) {
            res.status = 429;
            res.set_content("slow down", "text/plain");
        });
        server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/hello");
        });
        server_.Get("/stream", [](const httplib::Request&, httplib::Response& res) {
            // offset counts the body bytes already sent, and a part is 4 bytes long, so offset 8
            // gives "p2__". At offset 20, after five parts, the provider ends the body.
            res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
                if (offset >= 5 * 4) {
                    sink.done();
                    return true;
                }
                std::string part = "p" + std::to_string(offset / 4) + "__";
                sink.write(part.data(), part.size());
                std::this_thread::sleep_for(20ms);
                return true;
            });
        });
        server_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            // Long enough that the cancel after 200 ms arrives while the client is still waiting.
            std::this_thread::sleep_for(3s);
            res.set_content("late", "text/plain");
        });
        // 32 MiB of zeros, gzip-compressed to about 32 KB.
        server_.Get("/bomb", [](const httplib::Request&, httplib::Response& res) {
            // Static, so the compression runs once, on the first request, and later requests reuse
            // the result.
            static const std::string bomb = gzip_of_zeros(32u << 20);
            res.set_header("Content-Encoding", "gzip");
            res.set_content(bomb, "application/json");
        });
        server_.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
                static const std::string block(64 * 1024, 'x');
                // The provider does not call done, so the body ends only when a write fails
                // because the client has gone.
                return sink.write(block.data(), block.size());
            });
        });
        server_.Get("/exact", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(4096, 'y'), "text/plain");
        });
        // Binding comes before the thread starts, so port_ is final before url() or the server
        // thread can use it.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        ::brenwick::testing::await_accept_loop(server_);
    }
    // stop() makes the listen call return so that join() can finish. The thread works on server_
    // through this, and destroying a thread that was not joined would terminate the program.
    ~LoopbackServer() {
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// A port that accepts connections through the kernel backlog and never answers.
class SilentPort {
public:
    SilentPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address leaves the port at 0, which asks the kernel for a free one;
        // getsockname then reads back the number it chose.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentPort() { ::close(fd_); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(HttpClient, GetPostAndLowerCasedHeaders) {
    LoopbackServer server;
    HttpClient client;
    auto r = client.get(server.url("/hello"), {{"X-Who", "me"}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hi me");
    EXPECT_EQ(r->header("x-custom-thing"), std::optional<std::string>("yes"));
    EXPECT_EQ(r->header("X-CUSTOM-THING"), std::optional<std::string>("yes"));
    // Compares each stored name with its own lower-cased copy, so headers the server library adds
    // by itself are covered too. The cast to unsigned char is needed because tolower is undefined
    // for negative values.
    for (const auto& [name, value] : r->headers) EXPECT_EQ(name, [&] {
            std::string l = name;
            for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return l;
        }());

    auto p = client.post(server.url("/echo"), {{"Content-Type", "application/json"}}, R"({"a":1})");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->status, 201);
    EXPECT_EQ(p->body, "POST:{\"a\":1}");
    // The method is given in lower case, and the server's echo shows that it went out as PUT.
    auto put = client.request("put", server.url("/echo"), {}, "data");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->body, "PUT:data");

    // An HTTP error status is not a failed request: the result holds a value, and callers must
    // look at the status themselves.
    auto limited = client.get(server.url("/limited"));
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->status, 429);
    EXPECT_EQ(status_line(limited->status), "429 Too Many Requests");
}

TEST(HttpClient, RedirectsAreNotFollowedUnlessAsked) {
    LoopbackServer server;
    auto r = HttpClient().get(server.url("/moved"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302);
    ClientOptions follow;
    follow.follow_redirects = true;
    auto f = HttpClient(follow).get(server.url("/moved"));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->status, 200);
    // The second request goes to /hello without X-Who, hence nothing after "hi ".
    EXPECT_EQ(f->body, "hi ");
}

TEST(HttpClient, BodyChunksStreamAndCanStop) {
    LoopbackServer server;
    HttpClient client;
    std::vector<std::string> chunks;
    RequestOptions opts;
    // The chunk is a view, so its text is copied into a string to be compared after the call. The
    // head must already hold the status when body data arrives.
    opts.on_body_chunk = [&](const HttpResponse& head, std::string_view chunk) {
        EXPECT_EQ(head.status, 200);
        chunks.emplace_back(chunk);
        return true;
    };
    auto r = client.request("GET", server.url("/stream"), {}, {}, {}, opts);
    ASSERT_TRUE(r) << r.error().message();
    // With a chunk handler set, the body goes to the handler alone and is not collected in the
    // response as well.
    EXPECT_TRUE(r->body.empty());
    std::string joined;
    // Only the joined text is compared, since the transport may split or merge the server's parts.
    for (const auto& c : chunks) joined += c;
    EXPECT_EQ(joined, "p0__p1__p2__p3__p4__");

    // Returning false ends the transfer, and the caller gets an error instead of a partial
    // response.
    opts.on_body_chunk = [&](const HttpResponse&, std::string_view) { return false; };
    auto stopped = client.request("GET", server.url("/stream"), {}, {}, {}, opts);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "response body handler stopped the transfer");
}

TEST(HttpClient, StopTokenCancelsAWaitingRequest) {
    LoopbackServer server;
    ClientOptions opts;
    // Far above both the 200 ms cancel and the 3 s reply, so a timeout cannot be what ends the
    // request.
    opts.read_timeout = 30s;
    HttpClient client(opts);
    std::stop_source stop;
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    auto r = client.get(server.url("/slow"), {}, stop.get_token());
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("was cancelled"), std::string::npos) << r.error().message();
    // Callers tell a cancel from a failure by its kind.
    EXPECT_TRUE(r.error().is(ErrorKind::Cancelled));

    // /hello would answer at once, so an error here shows that a token stopped beforehand is
    // honoured and not only one stopped during the wait.
    std::stop_source already;
    already.request_stop();
    auto pre = client.get(server.url("/hello"), {}, already.get_token());
    ASSERT_FALSE(pre);
    EXPECT_NE(pre.error().message().find("was cancelled"), std::string::npos);
    EXPECT_TRUE(pre.error().is(ErrorKind::Cancelled));
}

// The kernel completes the connection from the listen backlog, so the client gets past connecting
// and the time runs out while it waits for a reply.
TEST(HttpClient, ReadTimeoutEndsASilentRequest) {
    SilentPort silent;
    ClientOptions opts;
    opts.read_timeout = 1s;
    auto r = HttpClient(opts).get(silent.url());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();

    // The read timeout is raised out of the way, which leaves the total timeout of 1 s as the
    // limit that must end the request.
    opts.read_timeout = 30s;
    opts.total_timeout = 1s;
    auto t = HttpClient(opts).get(silent.url());
    ASSERT_FALSE(t);
    EXPECT_NE(t.error().message().find("timed out"), std::string::npos);
}

TEST(HttpClient, TransportErrorsAndUnsafeInput) {
    HttpClient client;
    SilentPort closed_later;
    std::string url = closed_later.url();
    {
        // A port with nothing listening.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        // The port number is noted while the socket still holds it. Closing the socket then leaves
        // an address that refuses connections.
        url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
        ::close(fd);
    }
    auto refused = client.get(url);
    ASSERT_FALSE(refused);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
    // reason after "failed: " is left open because its wording comes from below the client.
    EXPECT_EQ(refused.error().message().rfind("HTTP request to " + url + " failed: ", 0), 0u);

    auto file = client.get("file:///etc/passwd");
    EXPECT_FALSE(file);
    // A line break in a value would start a second header on the wire. The URL points at the
    // refusing port, yet the error names the header, so the header check decides before any
    // connection failure is reported. The message gives the name but not the value.
    auto injected = client.get(url, {{"X-A", "1\r\nX-Injected: 2"}});
    ASSERT_FALSE(injected);
    EXPECT_EQ(injected.error().message(), "Invalid HTTP header `X-A`");
}

// Bodies are bounded after decompression: a gzip bomb and an endless body
// end with a clear error instead of exhausting memory, streamed or buffered.
TEST(HttpClient, BodyLimitCountsDecodedBytes) {
    LoopbackServer server;
    HttpClient client;
    // The compressed body is only about 32 KB, far below the default limit of 16777216 bytes (16
    // MiB), so the error can come only from counting the 32 MiB it decodes to.
    auto bomb = client.get(server.url("/bomb"));
    ASSERT_FALSE(bomb);
    EXPECT_EQ(bomb.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(bomb.error().message(), "HTTP response from " + server.url("/bomb") +
                                          " is too large (the limit is 16777216 bytes after decompression)");

    RequestOptions small;
    // 1 MiB, set for the single request; it takes the place of the client's default limit.
    small.max_body_bytes = 1u << 20;
    auto endless = client.request("GET", server.url("/endless"), {}, {}, {}, small);
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().kind(), ErrorKind::InvalidData);

    size_t streamed = 0;
    RequestOptions streaming = small;
    streaming.on_body_chunk = [&](const HttpResponse&, std::string_view chunk) {
        streamed += chunk.size();
        return true;
    };
    auto endless_streamed = client.request("GET", server.url("/endless"), {}, {}, {}, streaming);
    ASSERT_FALSE(endless_streamed);
    EXPECT_EQ(endless_streamed.error().kind(), ErrorKind::InvalidData);
    // The chunk that would cross the limit must not reach the handler whole, so a streaming caller
    // never receives more than max_body_bytes.
    EXPECT_LE(streamed, 1u << 20);

    // A body of exactly the limit is whole.
    RequestOptions exact;
    exact.max_body_bytes = 4096;
    auto at_limit = client.request("GET", server.url("/exact"), {}, {}, {}, exact);
    ASSERT_TRUE(at_limit) << at_limit.error().message();
    EXPECT_EQ(at_limit->body.size(), 4096u);
    // The limit can also be raised for a whole client. kBulkReplyLimit has to be at least 33554432
    // bytes for the 32 MiB body to pass, and the direct use of the result depends on that.
    ClientOptions bulk;
    bulk.max_body_bytes = kBulkReplyLimit;
    EXPECT_EQ(HttpClient(bulk).get(server.url("/bomb"))->body.size(), 32u << 20);
}

// One client serves 8 threads with 10 requests each, so 80 successes are expected. The threads
// only count, through an atomic, and the check waits until they are joined.
TEST(HttpClient, SharedAcrossThreads) {
    LoopbackServer server;
    HttpClient client;
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                auto r = client.get(server.url("/hello"));
                if (r && r->status == 200) ++ok;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 80);
}

// Whether libcurl is in the process, without loading it.
bool curl_is_loaded() {
    // RTLD_NOLOAD returns a handle only if the library is already resident. A handle still adds a
    // reference, so it is closed again to keep the count as it was.
    void* handle = ::dlopen(kCurlLibraryName, RTLD_NOW | RTLD_NOLOAD);
    if (handle) ::dlclose(handle);
    return handle != nullptr;
}
// Taken before any test runs: building the program must not load libcurl.
const bool kCurlLoadedAtStart = curl_is_loaded();

TEST(HttpClient, LoadsTheNetworkLibraryOnFirstUse) {
    // Uses the early sample and not a fresh call, because other tests in the same process may have
    // loaded the library by now.
    EXPECT_FALSE(kCurlLoadedAtStart);
    LoopbackServer server;
    HttpClient client;
    ASSERT_TRUE(client.get(server.url("/hello")));
    EXPECT_TRUE(curl_is_loaded());
    auto lib = curl_library();
    ASSERT_TRUE(lib);
    EXPECT_EQ(*lib, *curl_library());  // one table for the process
}

// A code without a known reason gives the bare number, "599" with no trailing space, and
// status_reason gives an empty text for it.
TEST(StatusReason, OwnTable) {
    struct Case {
        int code;
        const char* line;
    };
    const Case cases[] = {{200, "200 OK"},          {401, "401 Unauthorized"},
                          {403, "403 Forbidden"},   {429, "429 Too Many Requests"},
                          {500, "500 Internal Server Error"}, {503, "503 Service Unavailable"},
                          {599, "599"}};
    for (const auto& c : cases) EXPECT_EQ(status_line(c.code), c.line);
    EXPECT_EQ(status_reason(429), "Too Many Requests");
    EXPECT_EQ(status_reason(799), "");
}

}  // namespace
}  // namespace brenwick::http
