// /undo in a session whose turn ran commands the checkpoint cannot take
// back: a workspace too large for the checkpoint's walk, and a link the turn
// made. What was not restored is named, and the session ends with status 1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model_turn.hpp"
#include "platform/process.hpp"
#include "support/bash_sandbox.hpp"
#include "support/file_text.hpp"
#include "support/fake_model/fake_model.hpp"
#include "support/run_brenwick.hpp"
#include "support/tmux_pane.hpp"

namespace brenwick::testing {
namespace {

namespace stdfs = std::filesystem;
constexpr auto npos = std::string::npos;

// A session in a tmux pane whose turns' commands run in the suite's sandbox
// (support/bash_sandbox.hpp): a private user and mount namespace where / is
// read-only and only the sandbox is writable, under a process limit that
// binds (as an unprivileged user when the tests run as root); the session's
// own command time-out kills a command's whole process group, and the
// pane's end takes the rest.
std::unique_ptr<TmuxPane> confined_session(const Sandbox& box, const FakeModelServer& model) {
    stdfs::create_directories(box.root / "tmp");
    hand_to_sandbox_user(box.root);
    std::vector<std::string> words = sandbox_argv({"--mount", "--fork"});
    const auto program = platform::find_program(words.front());
    EXPECT_TRUE(program.has_value()) << words.front();
    std::vector<std::string> args(words.begin() + 1, words.end());
    const std::vector<std::string> rest = {
        "bash", "-c", "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro / && ulimit -u 4096 && exec \"$@\"",
        box.root.string(), BRENWICK_EXE, "--workspace", box.workspace().string()};
    args.insert(args.end(), rest.begin(), rest.end());
    for (auto& a : model_args(model, {"--mode", "auto", "--timeout", "30"})) args.push_back(std::move(a));
    return std::make_unique<TmuxPane>(
        box.home(), args,
        std::vector<std::pair<std::string, std::string>>{
            {"TMPDIR", (box.root / "tmp").string()}, {"LANG", "C.UTF-8"}, {"ASAN_OPTIONS", "detect_leaks=0"}},
        160, 50, program.value_or(words.front()));
}

void enter(const TmuxPane& pane, const std::string& line) {
    pane.type(line);
    pane.keys("Enter");
}

// One command, then an answer.
void script_command_turn(FakeModelServer& model, const std::string& command) {
    model.script("/v1/chat/completions",
                 {openai_reply(tool_call_text("run_command", {{"command", command}})), openai_reply("Done it.")});
}

// More files than the checkpoint's walk may copy: the turn says once that
// /undo will not restore what its commands change, and /undo says it again
// in place of "nothing to undo".
TEST(UndoInSession, AWorkspaceOverTheCheckpointBudgetIsNamedAtTheTurnAndByUndo) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    BRENWICK_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    for (int i = 0; i < 1600; ++i) write_text(box.workspace() / "many" / ("f" + std::to_string(i) + ".txt"), "x\n");
    FakeModelServer model;
    script_command_turn(model, "for f in many/*.txt; do echo rewritten > \"$f\"; done");
    auto pane = confined_session(box, model);
    enter(*pane, "rewrite every file");
    ASSERT_TRUE(pane->wait_for("Done it.")) << pane->screen();
    EXPECT_EQ(read_text(box.workspace() / "many" / "f7.txt"), "rewritten\n");
    // The walk stops at whichever budget it meets first (the time budget on
    // a loaded machine), and names it.
    const std::string notice = "No checkpoint of the workspace covers this turn's commands (Workspace snapshot exceeded ";
    ASSERT_TRUE(pane->wait_for(notice)) << pane->screen();
    EXPECT_NE(pane->screen().find(" budget ("), npos) << pane->screen();
    EXPECT_NE(pane->screen().find("/undo will not restore what they changed."), npos) << pane->screen();
    enter(*pane, "/undo");
    ASSERT_TRUE(pane->wait_for("[FAIL] Not restored by turn `rewrite every file`: " + notice)) << pane->screen();
    EXPECT_EQ(pane->count(notice), 2u) << "once at the turn, once by /undo: " << pane->screen();
    EXPECT_EQ(pane->screen().find("Nothing to undo"), npos) << pane->screen();
    EXPECT_EQ(pane->screen().find("Reverted turn checkpoint"), npos) << pane->screen();
    enter(*pane, "/exit");
    EXPECT_TRUE(pane->wait_for("EXIT=1")) << pane->screen();
}

// A link the turn made is neither followed nor deleted by /undo: it is named,
// and the session ends with status 1.
TEST(UndoInSession, ALinkTheTurnCreatedIsNamedAndKept) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    BRENWICK_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    write_text(box.workspace() / "pkg" / "calc.py", "x = 1\n");
    write_text(box.root / "outside.py", "elsewhere = True\n");
    FakeModelServer model;
    script_command_turn(model, "echo 'x = 2' > pkg/calc.py && ln -s ../../outside.py pkg/new.py");
    auto pane = confined_session(box, model);
    enter(*pane, "link it");
    ASSERT_TRUE(pane->wait_for("Done it.")) << pane->screen();
    enter(*pane, "/undo");
    ASSERT_TRUE(pane->wait_for("\u21b3 pkg/new.py (a link the turn created; not removed)")) << pane->screen();
    EXPECT_NE(pane->screen().find("Reverted turn checkpoint: `link it` (1 file(s) restored)"), npos) << pane->screen();
    EXPECT_NE(pane->screen().find("[FAIL] Not restored by turn checkpoint `link it`: 1 file(s)"), npos)
        << pane->screen();
    EXPECT_EQ(read_text(box.workspace() / "pkg" / "calc.py"), "x = 1\n");
    EXPECT_TRUE(stdfs::is_symlink(box.workspace() / "pkg" / "new.py"));
    EXPECT_EQ(read_text(box.root / "outside.py"), "elsewhere = True\n");
    enter(*pane, "/exit");
    EXPECT_TRUE(pane->wait_for("EXIT=1")) << pane->screen();
}

}  // namespace
}  // namespace brenwick::testing
