// The interactive session in a real terminal (a tmux pane): commands, a
// custom command, shell lines, /trust in a fresh workspace and /exit.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/process.hpp"
#include "support/run_brenwick.hpp"

namespace brenwick::testing {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class Pane {
public:
    explicit Pane(const Sandbox& box) : socket_("bw-session-" + std::to_string(::getpid())) {
        std::string env = "env -i HOME=" + box.home().string() + " BRENWICK_STATE_DIR=" + (box.home() / "state").string() +
                          " XDG_CONFIG_HOME=" + (box.home() / "config").string() +
                          " BRENWICK_CONFIG_DIR=" + (box.home() / "config").string() +
                          " PATH=/usr/bin:/bin TERM=xterm NO_COLOR=1 ASAN_OPTIONS=detect_leaks=0 ";
        tmux({"new-session", "-d", "-x", "160", "-y", "50", "-c", box.workspace().string(),
              env + BRENWICK_EXE + " --workspace " + box.workspace().string() + "; echo PANE-DONE:$?; sleep 30"});
    }
    ~Pane() { tmux({"kill-server"}); }

    void type(const std::string& line) {
        tmux({"send-keys", "-l", line});
        tmux({"send-keys", "Enter"});
    }
    std::string screen() { return tmux({"capture-pane", "-p", "-S", "-400"}); }
    // Waits for `text` (a generous limit only keeps a broken run from hanging).
    bool shows(const std::string& text) {
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (screen().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

private:
    std::string tmux(std::vector<std::string> args) {
        platform::SpawnOptions o;
        o.argv = {"tmux", "-L", socket_};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        auto r = platform::run_capture(o);
        return r ? r->stdout_text : std::string();
    }
    std::string socket_;
};

TEST(InteractiveSession, RunsCommandsCustomCommandsAndShellLines) {
    Sandbox box;
    stdfs::create_directories(box.workspace() / ".brenwick" / "commands");
    std::ofstream(box.workspace() / ".brenwick" / "commands" / "update-deps.md") << "Update deps $ARGUMENTS";
    std::ofstream(box.workspace() / ".brenwick" / "commands" / "review-pr.md") << "Review PR $ARGUMENTS";
    stdfs::create_directories(box.home() / "config" / "commands");
    std::ofstream(box.home() / "config" / "commands" / "hello.md") << "Say hello";
    Pane pane(box);
    pane.type("/status");
    ASSERT_TRUE(pane.shows("0 project, 1 global")) << pane.screen();
    // The project command appears only once the workspace is trusted.
    pane.type("/review-pr 42");
    ASSERT_TRUE(pane.shows("Unknown command `/review-pr 42`")) << pane.screen();
    pane.type("/trust");
    ASSERT_TRUE(pane.shows("Workspace trusted")) << pane.screen();
    pane.type("/review-pr 42");
    ASSERT_TRUE(pane.shows("Executing custom command `/review-pr`")) << pane.screen();
    // An exactly named custom command is not the self-update's prefix.
    pane.type("/update-deps now");
    ASSERT_TRUE(pane.shows("Executing custom command `/update-deps`")) << pane.screen();
    pane.type("/mode supervised");
    ASSERT_TRUE(pane.shows("Switched autonomy policy to `supervised` for current session.")) << pane.screen();
    pane.type("!echo shell-said-$((6*7))");
    ASSERT_TRUE(pane.shows("shell-said-42")) << pane.screen();
    pane.type("!rm -rf /");
    ASSERT_TRUE(pane.shows("[SECURITY BLOCK]")) << pane.screen();
    pane.type("/exit");
    ASSERT_TRUE(pane.shows("PANE-DONE:0")) << pane.screen();
}

}  // namespace
}  // namespace brenwick::testing
