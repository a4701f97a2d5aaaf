// Runs the fake release hosts over HTTPS on 127.0.0.1:<port> and, while they
// serve, one command; exits with the command's status. Meant to run inside a
// private network namespace where the hosts file sends the release host names
// to 127.0.0.1 and the test CA is the system's bundle.
//
//   release_server_driver --root DIR --cert PEM --key PEM --port N --log FILE -- command args...
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/release_server/release_server.hpp"

int main(int argc, char** argv) {
    std::string root, cert, key, log;
    int port = 443;
    std::vector<std::string> command;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            command.assign(argv + i + 1, argv + argc);
            break;
        }
        if (i + 1 >= argc) break;
        if (a == "--root") root = argv[++i];
        else if (a == "--cert") cert = argv[++i];
        else if (a == "--key") key = argv[++i];
        else if (a == "--log") log = argv[++i];
        else if (a == "--port") port = std::stoi(argv[++i]);
    }
    if (root.empty() || command.empty()) {
        std::fprintf(stderr, "usage: release_server_driver --root DIR --cert PEM --key PEM [--port N] [--log FILE] -- cmd...\n");
        return 2;
    }
    brenwick::testing::FakeReleaseServer server(port, brenwick::testing::TlsFiles{cert, key});
    if (!server.ok()) {
        std::fprintf(stderr, "release_server_driver: cannot listen on 127.0.0.1:%d\n", port);
        return 3;
    }
    server.serve_tree(root);

    brenwick::platform::SpawnOptions spawn;
    spawn.argv = command;
    spawn.group = brenwick::platform::ProcessGroup::Inherit;
    auto child = brenwick::platform::spawn(spawn);
    if (!child) {
        std::fprintf(stderr, "release_server_driver: %s\n", child.error().message().c_str());
        return 4;
    }
    auto waited = child->wait();
    if (!log.empty()) {
        std::ofstream out(log);
        for (const auto& r : server.requests()) out << r << "\n";
    }
    return waited.status.exit_code();
}
