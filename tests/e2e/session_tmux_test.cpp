// The interactive session in a real terminal (a tmux pane): commands, a
// custom command, shell lines, /trust in a fresh workspace and /exit.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/process.hpp"
#include "support/fake_model/fake_model.hpp"
#include "util/json.hpp"
#include "support/run_brenwick.hpp"

namespace brenwick::testing {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class Pane {
public:
    explicit Pane(const Sandbox& box, const std::string& extra_args = "") : socket_("bw-session-" + std::to_string(::getpid())) {
        std::string env = "env -i HOME=" + box.home().string() + " BRENWICK_STATE_DIR=" + (box.home() / "state").string() +
                          " XDG_CONFIG_HOME=" + (box.home() / "config").string() +
                          " BRENWICK_CONFIG_DIR=" + (box.home() / "config").string() +
                          " PATH=/usr/bin:/bin TERM=xterm NO_COLOR=1 ASAN_OPTIONS=detect_leaks=0 ";
        tmux({"new-session", "-d", "-x", "160", "-y", "50", "-c", box.workspace().string(),
              env + BRENWICK_EXE + " --workspace " + box.workspace().string() + " " + extra_args + "; echo PANE-DONE:$?; sleep 30"});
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

// A prompt whose turn edits a file through a tool call; /undo puts the file
// back, and the conversation goes on with the model's earlier answer in it.
TEST(InteractiveSession, AgentTurnEditsAndUndoRestores) {
    Sandbox box;
    stdfs::create_directories(box.workspace());
    std::ofstream(box.workspace() / "app.py") << "print('v1')\n";
    FakeModelServer server;
    std::atomic<int> served{0};
    std::atomic<bool> history_seen{false};
    server.handle("/v1/chat/completions", [&](const LoggedRequest& request) {
        const int n = served++;
        std::string reply;
        auto call = [](const char* name, json::Json args) {
            return "<tool_call>\n" + json::dump(json::Json{{"name", name}, {"arguments", std::move(args)}}) +
                   "\n</tool_call>";
        };
        if (n == 0) {
            reply = call("view_file", {{"path", "app.py"}});
        } else if (n == 1) {
            reply = call("apply_patch", {{"path", "app.py"}, {"original", "v1"}, {"replacement", "v2"}});
        } else if (n == 2) {
            reply = "Changed app.py to print v2.";
        } else {
            if (request.body.find("Changed app.py to print v2.") != std::string::npos) history_seen = true;
            reply = "Second answer.";
        }
        FakeReply r;
        r.pieces = split_every(sse_body({openai_delta(reply)}), 7);
        return r;
    });
    Pane pane(box, "--backend openai --openai-url " + server.base_url() + "/v1 --openai-key sk-test -m gpt-test "
                   "--mode auto");
    pane.type("make app.py print v2");
    ASSERT_TRUE(pane.shows("Changed app.py to print v2.")) << pane.screen();
    std::ifstream edited(box.workspace() / "app.py");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(edited), {}), "print('v2')\n");
    pane.type("and now?");
    ASSERT_TRUE(pane.shows("Second answer.")) << pane.screen();
    EXPECT_TRUE(history_seen);
    pane.type("/undo");
    pane.type("/exit");
    ASSERT_TRUE(pane.shows("PANE-DONE:0")) << pane.screen();
    std::ifstream restored(box.workspace() / "app.py");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(restored), {}), "print('v1')\n");
}

}  // namespace
}  // namespace brenwick::testing
