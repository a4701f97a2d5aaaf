#pragma once
// Helpers shared by the platform tests.
#include <poll.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/process_tree.hpp"

namespace brenwick::platform::testing {

// Generous bound that only keeps a broken test from hanging.
inline constexpr auto kHangGuard = std::chrono::seconds(60);

inline std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::string comm_of(pid_t pid) {
    std::string comm = read_text("/proc/" + std::to_string(pid) + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

// A pidfd turns readable once its process has ended (zombie or reaped).
inline bool has_exited(const ProcessRef& p) {
    if (!p.valid()) return true;
    pollfd fd{p.pidfd(), POLLIN, 0};
    return ::poll(&fd, 1, 0) == 1;
}

inline bool wait_until_exited(const ProcessRef& p, std::chrono::seconds limit = std::chrono::seconds(30)) {
    pollfd fd{p.pidfd(), POLLIN, 0};
    return !p.valid() || ::poll(&fd, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) == 1;
}

// Handles on `root` and each of its descendants whose command is `comm`,
// waiting until `count` of them exist.
inline std::vector<ProcessRef> wait_for_processes(pid_t root, const std::string& comm, std::size_t count) {
    auto give_up = std::chrono::steady_clock::now() + kHangGuard;
    for (;;) {
        std::vector<ProcessRef> found;
        std::vector<pid_t> pids = descendants_of(root);
        pids.push_back(root);
        for (pid_t p : pids)
            if (comm_of(p) == comm) found.push_back(ProcessRef::open(p));
        if (found.size() >= count || std::chrono::steady_clock::now() > give_up) return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace brenwick::platform::testing
