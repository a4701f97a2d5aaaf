/*
 * Runs an HTTP server on a loopback port that answers requests with prepared replies and records
 * what it was asked, alongside helpers that build streamed body text. A request passes from the
 * catch-all route to `serve`, which copies it with lower-cased header names, gets a reply from
 * `next_reply`, and streams the pieces with the configured pauses. Test threads and server workers
 * share the scripts, handlers and log under one mutex, while an atomic flag cuts pauses short at
 * shutdown. The constructor returns only once the server accepts connections.
 */
#include "support/fake_model/fake_model.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <deque>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/wait.hpp"

namespace brenwick::testing {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // `std::tolower` is undefined for negative values other than EOF, so bytes above 127 go
    // through `unsigned char` first.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::string LoggedRequest::header(std::string_view name, bool* present) const {
    // Only the asked name is lowered here; the stored names were lowered when `serve` logged the
    // request.
    const std::string n = lower(name);
    for (const auto& [k, v] : headers)
        if (k == n) {
            if (present) *present = true;
            return v;
        }
    if (present) *present = false;
    return {};
}

std::string sse_body(const std::vector<std::string>& payloads, bool done) {
    std::string out;
    for (const auto& p : payloads) out += "data: " + p + "\n\n";
    if (done) out += "data: [DONE]\n\n";
    return out;
}

std::string openai_delta(std::string_view content) {
    nlohmann::json j = {{"choices", nlohmann::json::array({{{"delta", {{"content", std::string(content)}}}}})}};
    return j.dump();
}

std::string ndjson_body(const std::vector<std::string>& objects) {
    std::string out;
    for (const auto& o : objects) out += o + "\n";
    return out;
}

std::vector<std::string> split_every(std::string_view body, size_t size) {
    std::vector<std::string> out;
    // `size` must be above zero, or `i` would never advance. Ten bytes cut by 4 give pieces of 4,
    // 4 and 2; an empty body gives no pieces.
    for (size_t i = 0; i < body.size(); i += size) out.emplace_back(body.substr(i, size));
    return out;
}

std::string tool_call_text(std::string_view name, const nlohmann::json& arguments) {
    const nlohmann::json call = {{"name", std::string(name)}, {"arguments", arguments}};
    return "<tool_call>\n" + call.dump() + "\n</tool_call>";
}

FakeReply openai_reply(std::string_view content) {
    FakeReply r;
    r.pieces = {sse_body({openai_delta(content)})};
    return r;
}

struct FakeModelServer::Impl {
    httplib::Server server;
    std::thread thread;
    std::atomic<bool> stopping{false};
    // Guards `scripts`, `handlers` and `log`, which test threads and server workers both use.
    mutable std::mutex mu;
    std::map<std::string, std::deque<FakeReply>> scripts;
    std::map<std::string, std::function<FakeReply(const LoggedRequest&)>> handlers;
    std::vector<LoggedRequest> log;

    // Sleeps in small steps so a stopping server never waits long.
    bool pause(std::chrono::milliseconds d) {
        // Returns false once the server is stopping, which tells the caller to give up the reply.
        // A zero duration skips the loop and only checks the flag.
        const auto end = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < end) {
            if (stopping.load()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return !stopping.load();
    }

    FakeReply next_reply(const LoggedRequest& req) {
        // The handler is copied under the lock but called after its release, so it may itself call
        // `requests` or `script` without deadlocking on `mu`.
        std::function<FakeReply(const LoggedRequest&)> fn;
        {
            std::lock_guard lock(mu);
            // Logged before a reply is chosen, so requests answered with 404 are recorded too.
            log.push_back(req);
            if (auto h = handlers.find(req.path); h != handlers.end()) fn = h->second;
            if (!fn) {
                auto s = scripts.find(req.path);
                if (s == scripts.end() || s->second.empty()) {
                    FakeReply r;
                    r.status = 404;
                    r.content_type = "text/plain";
                    r.pieces = {"no script for " + req.path};
                    return r;
                }
                FakeReply r = s->second.front();
                // The last reply stays in the queue: a script of A, B answers A, B, B and so on.
                if (s->second.size() > 1) s->second.pop_front();
                return r;
            }
        }
        return fn(req);
    }

    void serve(const httplib::Request& hreq, httplib::Response& res) {
        LoggedRequest req;
        req.method = hreq.method;
        req.path = hreq.path;
        req.body = hreq.body;
        for (const auto& [k, v] : hreq.headers) req.headers.emplace_back(lower(k), v);
        const FakeReply reply = next_reply(req);
        if (!pause(reply.delay_before_headers)) return;
        res.status = reply.status;
        for (const auto& [k, v] : reply.headers) res.set_header(k, v);
        // The provider runs after `serve` has returned, so it shares ownership of a copy instead
        // of referring to the local `reply`.
        auto shared = std::make_shared<FakeReply>(reply);
        res.set_chunked_content_provider(reply.content_type, [this, shared](size_t, httplib::DataSink& sink) {
            for (size_t i = 0; i < shared->pieces.size(); ++i) {
                if (i > 0 && !pause(shared->delay_between_pieces)) return false;
                const auto& p = shared->pieces[i];
                // A zero-length chunk marks the end of a chunked body in HTTP, so an empty piece
                // adds only its pause.
                if (!p.empty() && !sink.write(p.data(), p.size())) return false;
            }
            // The stall comes before `done`, so the client has all the pieces but still sees an
            // unfinished body.
            if (!pause(shared->stall_after)) return false;
            sink.done();
            return true;
        });
    }
};

FakeModelServer::FakeModelServer() : impl_(std::make_unique<Impl>()) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->serve(req, res); };
    impl_->server.Post(".*", handler);
    impl_->server.Get(".*", handler);
    // A pausing or stalled reply holds its worker thread throughout, so the pool leaves others
    // free for concurrent requests.
    impl_->server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    // Binding happens before the thread starts, so `port_` is already known when the constructor
    // returns.
    port_ = impl_->server.bind_to_any_port("127.0.0.1");
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    // The socket already listens after binding; wait for the accept loop too.
    ::brenwick::testing::await_accept_loop(impl_->server);
}

FakeModelServer::~FakeModelServer() {
    // Set before stopping and joining, so workers inside a long pause leave it within a step
    // instead of holding up the join.
    impl_->stopping.store(true);
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeModelServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeModelServer::script(const std::string& path, std::vector<FakeReply> replies) {
    std::lock_guard lock(impl_->mu);
    // Replaces whatever remains of an earlier script for the path; an empty list makes it answer
    // 404.
    impl_->scripts[path] = std::deque<FakeReply>(replies.begin(), replies.end());
}

void FakeModelServer::handle(const std::string& path, std::function<FakeReply(const LoggedRequest&)> fn) {
    std::lock_guard lock(impl_->mu);
    impl_->handlers[path] = std::move(fn);
}

std::vector<LoggedRequest> FakeModelServer::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->log;
}

std::vector<LoggedRequest> FakeModelServer::requests_to(std::string_view path) const {
    std::vector<LoggedRequest> out;
    // `requests` takes the lock and returns a copy, so this method must not hold `mu` itself.
    for (auto& r : requests())
        if (r.path == path) out.push_back(r);
    return out;
}

int closed_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port zero lets the kernel pick a free port, which `getsockname` then reads back. The socket
    // never listens.
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

}  // namespace brenwick::testing
