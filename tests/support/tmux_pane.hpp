#pragma once
// Runs the built brenwick binary (or another test program) in a tmux pane on a private server socket
// with a private HOME and configuration folder, types keys into it and reads
// the screen back. The pane stays open after the program ends so its last
// screen (and "EXIT=<status>") can still be read.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brenwick::testing {

inline std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline std::string run_command(const std::string& command) {
    std::string out;
    if (std::FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

inline bool have_tmux() { return !run_command("command -v tmux").empty(); }
inline std::filesystem::path brenwick_binary() { return std::filesystem::path(BRENWICK_BINARY_DIR) / "brenwick"; }

class TmuxPane {
public:
    // `env` is applied over a minimal environment rooted in `home`.
    TmuxPane(const std::filesystem::path& home, const std::vector<std::string>& args,
             const std::vector<std::pair<std::string, std::string>>& env = {}, int columns = 110, int rows = 40,
             const std::filesystem::path& program = brenwick_binary())
        : socket_("bwtest-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++)) {
        std::string line = "env -i PATH=/usr/bin:/bin TERM=xterm-256color NO_COLOR=1 HOME=" + shell_quote(home.string()) +
                           " XDG_CONFIG_HOME=" + shell_quote((home / ".config").string()) +
                           " BRENWICK_STATE_DIR=" + shell_quote((home / "state").string());
        for (const auto& [k, v] : env) line += " " + k + "=" + shell_quote(v);
        line += " " + shell_quote(program.string());
        for (const auto& a : args) line += " " + shell_quote(a);
        line += "; echo EXIT=$?; sleep 600";
        run_command("tmux -L " + socket_ + " -f /dev/null new-session -d -x " + std::to_string(columns) + " -y " +
                    std::to_string(rows) + " -c " + shell_quote(home.string()) + " " +
                    shell_quote("sh -c " + shell_quote(line)));
    }
    ~TmuxPane() { run_command("tmux -L " + socket_ + " kill-server"); }

    std::string screen() const { return run_command("tmux -L " + socket_ + " capture-pane -p -J -S -200"); }
    void keys(const std::string& keys) const { run_command("tmux -L " + socket_ + " send-keys " + keys); }
    void type(const std::string& text) const { run_command("tmux -L " + socket_ + " send-keys -l " + shell_quote(text)); }

    // Waits until the screen holds `text` (a generous limit only keeps a
    // broken run from hanging; it is no timing claim).
    bool wait_for(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(40)) const {
        const auto give_up = std::chrono::steady_clock::now() + limit;
        while (screen().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
    // The count of `text` on screen, for waiting on the n-th appearance.
    size_t count(const std::string& text) const {
        const std::string s = screen();
        size_t n = 0;
        for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
        return n;
    }
    bool wait_for_count(const std::string& text, size_t n) const {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(40);
        while (count(text) < n) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::string socket_;
};

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace brenwick::testing
