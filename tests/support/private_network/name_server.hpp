#pragma once
// A stand-in for the name servers of this machine: a loopback name server
// that speaks DNS over UDP, and the private network whose resolver asks
// only it. Tests that look names up use these, so that they never depend on
// a name server being configured or answering (offline machines have none).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/private_network/private_network.hpp"
#include "util/fs.hpp"

namespace brenwick::testing {

// Runs the tests `filter` selects inside a private network whose resolver
// asks only a name server on 127.0.0.1:53 (after the hosts file), with the
// resolver `options` given (e.g. "timeout:1 attempts:1"); the inner tests
// start their `TableNameServer` there. No look-up then depends on a name
// server of this machine, or on one being reachable at all. Skipped with a
// clear message where the private network cannot be made.
inline void run_with_name_server(const std::string& filter, const std::string& options) {
    auto dir = ::brenwick::fs::make_private_temp_dir("name_server");
    ASSERT_TRUE(dir.has_value());
    std::ofstream(*dir / "resolv.conf") << "nameserver 127.0.0.1\noptions " << options << "\n";
    std::ofstream(*dir / "nsswitch.conf") << "hosts: files dns\n";
    auto run = run_in_private_network(filter, {}, {}, std::nullopt, {},
                                               {{*dir / "resolv.conf", "/etc/resolv.conf"},
                                                {*dir / "nsswitch.conf", "/etc/nsswitch.conf"}});
    std::filesystem::remove_all(*dir);
    if (!run.permitted) GTEST_SKIP() << "unshare --net --mount is not permitted here";
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_EQ(run.output.find("SKIPPED"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("[  PASSED  ] 0 tests"), std::string::npos) << run.output;
}

// A name server on 127.0.0.1:53 (inside a private network) that answers A
// questions from its table (a late entry only once the resolver has given up
// on it), every other question with no record, and names it does not know
// with "no such name". It answers until it is destroyed, from a thread of
// its own; `bound()` says whether it got the port.
class TableNameServer {
public:
    struct Entry {
        std::string name;
        std::array<std::uint8_t, 4> address;
        bool late = false;
    };
    static constexpr auto kLateBy = std::chrono::seconds(3);

    explicit TableNameServer(std::vector<Entry> table) : table_(std::move(table)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(53);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
        if (bound_) thread_ = std::thread([this] { serve(); });
    }
    ~TableNameServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool bound() const { return bound_; }

private:
    struct Pending {
        std::chrono::steady_clock::time_point due;
        std::string reply;
        sockaddr_in to;
    };

    // The question's name ("a.b") and the offset just past its type and class.
    static std::optional<std::pair<std::string, std::size_t>> question(const std::string& q) {
        std::string name;
        std::size_t i = 12;
        while (i < q.size() && q[i] != 0) {
            const std::size_t len = static_cast<unsigned char>(q[i]);
            if (len > 63 || i + 1 + len > q.size()) return std::nullopt;
            if (!name.empty()) name += '.';
            name += q.substr(i + 1, len);
            i += 1 + len;
        }
        if (i + 5 > q.size()) return std::nullopt;
        return std::pair{name, i + 5};
    }

    void serve() {
        std::vector<Pending> pending;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                char buf[512];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n > 12) answer(std::string(buf, static_cast<std::size_t>(n)), from, pending);
            }
            const auto now = std::chrono::steady_clock::now();
            std::erase_if(pending, [&](const Pending& r) {
                if (r.due > now) return false;
                ::sendto(fd_, r.reply.data(), r.reply.size(), 0, reinterpret_cast<const sockaddr*>(&r.to), sizeof r.to);
                return true;
            });
        }
    }

    void answer(const std::string& q, const sockaddr_in& from, std::vector<Pending>& pending) {
        const auto asked = question(q);
        if (!asked) return;
        const auto& [name, end] = *asked;
        const bool type_a = q[end - 4] == 0 && q[end - 3] == 1;
        const Entry* entry = nullptr;
        for (const auto& e : table_)
            if (e.name == name) entry = &e;
        std::string r = q.substr(0, end);
        r[2] = static_cast<char>(0x81);                          // a reply to a recursive question
        r[3] = static_cast<char>(entry ? 0x80 : 0x83);          // recursion available; "no such name"
        r[6] = 0, r[7] = static_cast<char>(entry && type_a);    // answers
        r[8] = r[9] = r[10] = r[11] = 0;                        // no authority or additional records
        if (entry && type_a) {
            r += std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04", 12);
            r.append(reinterpret_cast<const char*>(entry->address.data()), entry->address.size());
        }
        const auto due = std::chrono::steady_clock::now() +
                         (entry && entry->late ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(kLateBy)
                                               : std::chrono::steady_clock::duration::zero());
        pending.push_back({due, std::move(r), from});
    }

    std::vector<Entry> table_;
    int fd_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace brenwick::testing
