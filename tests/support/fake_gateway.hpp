/*
 * Serves HTTP from a background thread while the test thread sets up replies and reads the log, so
 * scripts and log share one mutex. A request is logged and matched to its reply in one locked
 * step, and the response is written after the lock is released. Scripts should be in place before
 * the code under test sends its request, since a path without one gets a 404.
 */
#pragma once
// A loopback stand-in for the hosted gateway's sign-in endpoints (and any
// other JSON service): each path answers from its own script of replies, the
// last one repeating, and every request is logged for assertions.
#include <httplib.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.hpp"

namespace brenwick::testing {

struct FakeReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
};

struct LoggedRequest {
    std::string method;
    std::string path;
    std::string body;
    std::string authorization;  // empty when absent
    std::string content_type;
};

class FakeGateway {
public:
    FakeGateway() {
        auto handler = [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); };
        server_.Get(".*", handler);
        server_.Post(".*", handler);
        // Binding happens before the thread starts, so the port chosen by the system is already
        // known to base() when the constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        ::brenwick::testing::await_accept_loop(server_);
    }
    ~FakeGateway() {
        // Stopping makes the listen call return; joining first would wait forever, and not joining
        // would end the process when the thread member is destroyed.
        server_.stop();
        thread_.join();
    }
    // The handlers and the thread hold this object's address, so it must not be copied.
    FakeGateway(const FakeGateway&) = delete;
    FakeGateway& operator=(const FakeGateway&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Replies for `path`, in order; the last keeps answering.
    void script(const std::string& path, std::vector<FakeReply> replies) {
        std::lock_guard lock(mu_);
        // Scripting a path again replaces whatever was left of its earlier replies.
        scripts_[path] = std::deque<FakeReply>(replies.begin(), replies.end());
    }
    std::vector<LoggedRequest> requests() const {
        std::lock_guard lock(mu_);
        return log_;
    }
    std::vector<LoggedRequest> requests_to(const std::string& path) const {
        std::vector<LoggedRequest> out;
        // The loop runs over a copy, so the lock is not held here and requests may keep arriving.
        for (auto& r : requests())
            if (r.path == path) out.push_back(r);
        return out;
    }

private:
    void answer(const httplib::Request& req, httplib::Response& res) {
        FakeReply reply{404, "{\"error\":\"not_found\"}"};
        {
            std::lock_guard lock(mu_);
            log_.push_back({req.method, req.path, req.body, req.get_header_value("Authorization"),
                            req.get_header_value("Content-Type")});
            // The path is matched without its query string.
            auto it = scripts_.find(req.path);
            if (it != scripts_.end() && !it->second.empty()) {
                reply = it->second.front();
                // The last reply is never removed: a script of A, B answers A, B, B and so on.
                if (it->second.size() > 1) it->second.pop_front();
            }
        }
        res.status = reply.status;
        res.set_content(reply.body, reply.content_type);
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    std::map<std::string, std::deque<FakeReply>> scripts_;
    std::vector<LoggedRequest> log_;
};

}  // namespace brenwick::testing
