/*
 * Serves HTTP from its own thread for the object's lifetime: construction binds a free port and
 * waits for the accept loop, so tests can send requests at once.
 */
#pragma once
// An in-process HTTP server on 127.0.0.1 standing in for a model back end.
#include <httplib.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/wait.hpp"

namespace brenwick::testing_support {

class LoopbackServer {
public:
    LoopbackServer() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        ::brenwick::testing::await_accept_loop(server_);
    }
    ~LoopbackServer() {
        server_.stop();
        // Must follow stop(), because listen_after_bind returns only when the server ends.
        thread_.join();
    }
    httplib::Server& server() { return server_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace brenwick::testing_support
