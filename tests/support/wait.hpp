#pragma once
// Waiting in tests without depending on the machine's speed: every wait polls
// for the state it needs and gives up after a generous limit that only keeps
// a broken run from hanging (it is no timing claim). A caller that gives up
// fails with a message of its own.
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace brenwick::testing {

// Long enough for a child or server on a machine loaded far beyond its cores.
inline constexpr std::chrono::seconds kWaitLimit{30};

// Whether `ready` came true before `limit` ran out.
inline bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = kWaitLimit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Waits for an in-process server's accept loop (`is_running()`), which starts
// on a thread of its own after the bind; throws when it never does.
template <class Server>
void await_accept_loop(const Server& server) {
    if (!eventually([&] { return server.is_running(); }))
        throw std::runtime_error("the loopback server never started accepting connections");
}

// Runs a bound server's accept loop on a thread of its own and returns once it
// accepts; the caller stops the server and joins the thread.
template <class Server>
std::thread listen_in_background(Server& server) {
    std::thread loop([&server] { server.listen_after_bind(); });
    try {
        await_accept_loop(server);
    } catch (...) {
        server.stop();
        loop.join();
        throw;
    }
    return loop;
}

// A file that a child writes in one step: the child writes a temporary name
// and renames it (`echo $! > f.tmp && mv f.tmp f`), so the file never exists
// half-written.
inline bool file_appears(const std::filesystem::path& file, std::chrono::milliseconds limit = kWaitLimit) {
    return eventually([&] { return std::filesystem::exists(file); }, limit);
}

// The process id a child wrote into `file` (see file_appears), once it is there.
inline std::optional<pid_t> pid_from_file(const std::filesystem::path& file,
                                          std::chrono::milliseconds limit = kWaitLimit) {
    if (!file_appears(file, limit)) return std::nullopt;
    std::ifstream in(file);
    long pid = 0;
    in >> pid;
    if (pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
}

// Running, not merely a zombie waiting for its new parent to reap it.
inline bool process_running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Whether `pid` stopped running before `limit` ran out.
inline bool process_ends(pid_t pid, std::chrono::milliseconds limit = kWaitLimit) {
    return eventually([&] { return !process_running(pid); }, limit);
}

// Runs `body` in a forked child and hands back the text it returned, or none
// when it did not finish within `limit` (the child is killed then). For code
// that loops until a limit of its own stops it: with that limit broken the
// test fails at once instead of spinning until the suite's time-out.
inline std::optional<std::string> finishes_within(std::chrono::milliseconds limit,
                                                  const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    if (child == 0) {
        ::close(fds[0]);
        const std::string text = body();
        for (std::size_t at = 0; at < text.size();) {
            const ssize_t n = ::write(fds[1], text.data() + at, text.size() - at);
            if (n <= 0) ::_exit(1);
            at += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    bool done = false;
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) text.append(buf, static_cast<std::size_t>(n));
        else done = true;
    }
    ::close(fds[0]);
    if (!done) ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!done || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

}  // namespace brenwick::testing
