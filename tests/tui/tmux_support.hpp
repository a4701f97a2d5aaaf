#pragma once
// A private tmux server for terminal tests: start a program in a pane of a
// given size, send keys, read the screen and the pane's terminal modes.
// Every wait polls for the expected state with a generous limit that only
// keeps a broken run from hanging (no timing claims).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "support/tmux_pane.hpp"
#include "support/wait.hpp"

namespace brenwick::tui::testing {

namespace tmux_fs = std::filesystem;

inline void touch(const tmux_fs::path& p) { std::ofstream(p) << "x"; }

using ::brenwick::testing::eventually;

// Quoting and running a command line are the shared pane helpers'.
using ::brenwick::testing::run_command;
using ::brenwick::testing::shell_quote;

inline std::string read_file(const tmux_fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::string trim_end(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

inline bool tmux_available() { return !run_command("command -v tmux").empty(); }

// One tmux server on a private socket; killed on destruction.
class TmuxServer {
public:
    explicit TmuxServer(std::string socket) : socket_(std::move(socket)) {}
    ~TmuxServer() { kill(); }
    TmuxServer(const TmuxServer&) = delete;
    TmuxServer& operator=(const TmuxServer&) = delete;

    std::string cmd(const std::string& args) const {
        return "env -u TMUX tmux -L " + shell_quote(socket_) + " -f /dev/null " + args;
    }
    std::string operator()(const std::string& args) const { return run_command(cmd(args)); }
    void kill() { run_command(cmd("kill-server")); }

    void new_session(const std::string& name, int cols, int rows, const std::string& command) const {
        (*this)("new-session -d -s " + name + " -x " + std::to_string(cols) + " -y " + std::to_string(rows) + " " +
                shell_quote(command));
    }
    std::string screen(const std::string& target) const { return (*this)("capture-pane -p -t " + target); }
    std::string format(const std::string& target, const std::string& f) const {
        return (*this)("display-message -p -t " + target + " " + shell_quote(f));
    }

private:
    std::string socket_;
};

}  // namespace brenwick::tui::testing
