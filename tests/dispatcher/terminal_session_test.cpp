// The operator-attended routes of run_command on a real terminal: tmux runs
// this test binary in a pane (so standard input is a terminal), the outer
// test answers the approval questions and the script's own prompt with
// send-keys, and the inner test writes the tool results to a file.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "dispatcher/fixture.hpp"
#include "platform/process.hpp"
#include "platform/terminal.hpp"
#include "util/text.hpp"

namespace brenwick::dispatcher::testing {
namespace {

constexpr const char* kWorkspaceVar = "DISPATCH_TTY_WORKSPACE";
constexpr const char* kResultVar = "DISPATCH_TTY_RESULT";

std::string tmux(const std::vector<std::string>& args) {
    platform::SpawnOptions s;
    s.argv = {"tmux", "-L", "dispatch-test"};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    auto r = platform::run_capture(s);
    return r ? r->stdout_text : std::string();
}

// Waits until the pane shows `text`; false after 20 seconds.
bool wait_for_pane(const std::string& session, const std::string& text) {
    for (int i = 0; i < 400; ++i) {
        if (text::contains(tmux({"capture-pane", "-p", "-t", session}), text)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST(TerminalSessions, AnsweredOnARealTerminal) {
    if (std::getenv(kWorkspaceVar) != nullptr) GTEST_SKIP() << "outer half only";
    if (!platform::find_program("tmux")) GTEST_SKIP() << "tmux is not installed";
    Workspace ws;
    ws.write("ask.py", "import sys\nname = input('name? ')\nprint('hello ' + name)\nsys.exit(2)\n");
    const std::string result = ws.path("result.txt").string();
    const std::string session = "dispatch" + std::to_string(::getpid());
    // su asks a user who is not root for a password: there a stand-in that
    // runs its -c line plays the elevation program (the route is the same).
    std::string path_prefix;
    if (::geteuid() != 0) {
        ws.write(".elevation/su", "#!/bin/sh\n[ \"$1\" = -c ] && exec /bin/sh -c \"$2\"\nexit 1\n");
        stdfs::permissions(ws.path(".elevation/su"), stdfs::perms::owner_all);
        path_prefix = "PATH='" + ws.path(".elevation").string() + "':\"$PATH\" ";
    }
    const std::string command = std::string("cd '") + BRENWICK_SOURCE_DIR + "/tests/dispatcher' && " + path_prefix + kWorkspaceVar +
                                "='" + ws.root().string() + "' " + kResultVar + "='" + result + "' '" +
                                BRENWICK_BINARY_DIR +
                                "/tests/dispatcher/dispatcher_tests' --gtest_filter='TerminalInside.*'; sleep 30";
    tmux({"new-session", "-d", "-s", session, "-x", "200", "-y", "50", command});
    bool asked_interactive = wait_for_pane(session, "Approve execution? [y/N]");
    if (asked_interactive) tmux({"send-keys", "-t", session, "y", "Enter"});
    bool script_prompt = asked_interactive && wait_for_pane(session, "name?");
    if (script_prompt) tmux({"send-keys", "-t", session, "bob", "Enter"});
    bool asked_elevated = script_prompt && wait_for_pane(session, "Proceed with su? [y/N]");
    if (asked_elevated) tmux({"send-keys", "-t", session, "y", "Enter"});
    bool finished = asked_elevated && wait_for_pane(session, "[  PASSED  ]");
    std::string pane = tmux({"capture-pane", "-p", "-S", "-200", "-t", session});
    tmux({"kill-session", "-t", session});
    ASSERT_TRUE(finished) << pane;
    EXPECT_TRUE(text::contains(pane, "Interactive session: python3 ask.py")) << pane;
    EXPECT_TRUE(text::contains(pane, "Elevated session (su): su -c 'echo elevated; echo warned >&2'")) << pane;
    EXPECT_EQ(ws.read("result.txt"),
              "exit_code: 2\n[Interactive session completed directly by user in terminal with exit code 2]\n---\n"
              "exit_code: 0\nelevated\nwarned\n");
}

TEST(TerminalInside, RunsTheSessions) {
    const char* root = std::getenv(kWorkspaceVar);
    if (root == nullptr) GTEST_SKIP() << "runs only inside the tmux pane";
    ASSERT_TRUE(platform::stdin_is_tty());
    ToolCallContext ctx;
    ctx.workspace_root = root;
    ctx.autonomy = AutonomyMode::Auto;
    ctx.interactive_approval = true;
    ctx.timeout_secs = 30;
    std::string interactive =
        execute_tool(ParsedToolCall{"run_command", json::Json{{"command", "python3 ask.py"}}, false}, ctx);
    std::string elevated = execute_tool(
        ParsedToolCall{"run_command", json::Json{{"command", "su -c 'echo elevated; echo warned >&2'"}}, false}, ctx);
    std::ofstream(std::getenv(kResultVar)) << interactive << "\n---\n" << elevated;
}

}  // namespace
}  // namespace brenwick::dispatcher::testing
