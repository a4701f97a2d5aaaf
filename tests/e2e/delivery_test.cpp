// Delivering a repair and guarding commits, through the built binary: what
// the commit may carry, which hooks run, and how the guard's hook keeps the
// repository's own verdict.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/bash_sandbox.hpp"
#include "support/file_text.hpp"
#include "support/fake_model/fake_model.hpp"
#include "support/fixture_git.hpp"
#include "support/interpreters.hpp"
#include "support/run_brenwick.hpp"
#include "model_turn.hpp"

namespace brenwick::testing {
namespace {

namespace stdfs = std::filesystem;
constexpr auto npos = std::string::npos;


// A pytest project with one failing test, committed on main.
void make_project(const Sandbox& box) {
    const stdfs::path ws = box.workspace();
    write_text(ws / "calc.py", "def greet(name):\n    return \"Hello, \" + name + \"?\"\n");
    write_text(ws / "test_calc.py",
          "from calc import greet\n\n\ndef test_greet():\n    assert greet(\"Bob\") == \"Hello, Bob!\"\n");
    fixture_git(ws, {"init", "-q", "-b", "main"});
    fixture_git(ws, {"config", "user.email", "dev@example.com"});
    fixture_git(ws, {"config", "user.name", "Dev"});
    fixture_git(ws, {"add", "-A"});
    fixture_git(ws, {"commit", "-q", "-m", "init"});
}

void trust(const Sandbox& box) {
    write_text(box.home() / "state" / "trusted_workspaces.json",
          nlohmann::json{{"trusted_paths", {stdfs::canonical(box.workspace()).string()}}}.dump());
}

// A repair whose one patch fixes the bug, with `extra` after the fixed line.
std::string fix_patch(const std::string& extra = "") {
    return tool_call_text("apply_patch",
                          {{"path", "calc.py"}, {"original", "name + \"?\""}, {"replacement", "name + \"!\"" + extra}});
}

std::vector<std::string> fix_args(const FakeModelServer& model) {
    return model_args(model, {"--commit", "--branch", "fixb", "--no-symbolic", "fix", "-n", "1"});
}

// Made-up values in the shapes the guard knows; no real credentials.
const std::string kKeyId = "AKIAQ7R2L5XBN3M4P6TZ";
const std::string kSecret = "q8Lr2Vx7Nk4Tz1Wm6Hc9Bp3Yd5Fs0Gj2Ka7Ue4Rn";

TEST(Delivery, ARepairThatAddsAKeyPairIsNotCommitted) {
    Sandbox box;
    make_project(box);
    FakeModelServer model;
    model.script("/v1/chat/completions",
                 {openai_reply(fix_patch("\n\n\nAWS_ACCESS_KEY_ID = \"" + kKeyId + "\"\naws_secret_access_key = \"" +
                                         kSecret + "\"")),
                  openai_reply("Done.")});
    auto r = run_brenwick(box, fix_args(model), {{"NO_COLOR", "1"}});
    const std::string said = r.stdout_text + r.stderr_text;
    EXPECT_EQ(r.exit_code, 1) << said;
    EXPECT_NE(r.stderr_text.find("[FAIL] Delivery failed: the change adds 2 secret(s) and was not committed (it is "
                                 "left on disk): calc.py:5 AWS Access Key ID detected in diff `AWS_ACCESS_KEY_ID = "
                                 "\"[AWS_KEY_REDACTED]\"`; calc.py:6 AWS Secret Access Key detected in diff"),
              npos)
        << said;
    EXPECT_EQ(said.find(kKeyId), npos) << "the key is shown masked only";
    EXPECT_EQ(said.find(kSecret), npos) << "the key is shown masked only";
    EXPECT_EQ(said.find("Fix committed cleanly"), npos) << said;
    EXPECT_EQ(git_out(box.workspace(), {"rev-list", "--count", "HEAD"}), "1\n");
    EXPECT_EQ(git_out(box.workspace(), {"diff", "--cached", "--name-only"}), "") << "nothing is left staged";
    EXPECT_NE(read_text(box.workspace() / "calc.py").find(kKeyId), npos) << "the change stays on disk";
}

// In a trusted workspace the repository's hooks run and a failing one fails
// the delivery; in an untrusted one none runs, and the commit says so.
TEST(Delivery, HooksRunOnlyWhenTrustedAndAFailingCommitFailsTheRun) {
    for (bool trusted : {true, false}) {
        Sandbox box;
        make_project(box);
        const stdfs::path ran = box.root / "hook-ran";
        const stdfs::path hook = box.workspace() / ".git/hooks/pre-commit";
        write_text(hook, "#!/bin/sh\ntouch '" + ran.string() + "'\necho refused by hook >&2\nexit 1\n");
        stdfs::permissions(hook, stdfs::perms::owner_all);
        if (trusted) trust(box);
        FakeModelServer model;
        model.script("/v1/chat/completions", {openai_reply(fix_patch()), openai_reply("Done.")});
        auto r = run_brenwick(box, fix_args(model), {{"NO_COLOR", "1"}});
        const std::string said = r.stdout_text + r.stderr_text;
        EXPECT_EQ(stdfs::exists(ran), trusted);
        const std::string info = "  [INFO] The repository's hooks were not run: the workspace is untrusted.";
        if (trusted) {
            EXPECT_EQ(r.exit_code, 1) << said;
            EXPECT_NE(r.stderr_text.find("[FAIL] Delivery failed: git commit: refused by hook"), npos) << said;
            EXPECT_EQ(said.find("Fix committed cleanly"), npos) << said;
            EXPECT_EQ(said.find(info), npos) << said;
            EXPECT_EQ(git_out(box.workspace(), {"rev-list", "--count", "HEAD"}), "1\n");
        } else {
            EXPECT_EQ(r.exit_code, 0) << said;
            EXPECT_NE(r.stdout_text.find("Fix committed cleanly"), npos) << said;
            EXPECT_NE(r.stdout_text.find(info), npos) << said;
            EXPECT_EQ(git_out(box.workspace(), {"rev-list", "--count", "HEAD"}), "2\n");
        }
    }
}

// The test run's own report is no part of the repair: the fix commit holds
// the repaired file alone and names what it left out.
TEST(Delivery, AReportTheTestRunWroteIsLeftOutOfTheCommit) {
    Sandbox box;
    make_project(box);
    FakeModelServer model;
    model.script("/v1/chat/completions", {openai_reply(fix_patch()), openai_reply("Done.")});
    auto args = model_args(model, {"--commit", "--branch", "fixb", "--no-symbolic", "fix", "-n", "1", "--test-cmd",
                                   std::string(kSystemPython) + " -m pytest -q -p no:cacheprovider --junitxml=r.xml"});
    auto r = run_brenwick(box, args, {{"NO_COLOR", "1"}});
    const std::string said = r.stdout_text + r.stderr_text;
    ASSERT_EQ(r.exit_code, 0) << said;
    EXPECT_TRUE(stdfs::exists(box.workspace() / "r.xml")) << said;
    EXPECT_NE(said.find("not written by the repair: r.xml"), npos) << said;
    EXPECT_EQ(git_out(box.workspace(), {"show", "--name-only", "--format=", "HEAD"}), "calc.py\n") << said;
}

// A template the user keeps beside the code (`.env.example`, placeholders
// only) is a file the picture taken before the repair never holds: whether
// the repair changed it is not known, so the fix commit leaves it out and
// names it, never silently.
TEST(Delivery, AnEnvTemplateTheRepairDidNotWriteIsNamedAsLeftOut) {
    BRENWICK_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    make_project(box);
    write_text(box.workspace() / ".env.example", "SECRET_KEY=\nAPI_KEY=<your-api-key>\n");
    FakeModelServer model;
    model.script("/v1/chat/completions", {openai_reply(fix_patch()), openai_reply("Done.")});
    auto r = run_brenwick_in_sandbox(box, fix_args(model), {{"NO_COLOR", "1"}}, std::nullopt);
    const std::string said = r.stdout_text + r.stderr_text;
    ASSERT_EQ(r.exit_code, 0) << said;
    EXPECT_NE(said.find("Left out of the commit, not in the copy taken before the repair, so not known to be its "
                        "change: .env.example"),
              npos)
        << said;
    // The sandbox's user owns the repository now.
    EXPECT_EQ(git_out(box.workspace(), {"-c", "safe.directory=*", "show", "--name-only", "--format=", "HEAD"}),
              "calc.py\n")
        << said;
}

// Past the limits of the copy taken before the repair (1,500 files), the
// fix commit still holds the repaired file alone: the user's own
// uncommitted edit beside it stays uncommitted.
TEST(Delivery, AFixCommitInALargeRepositoryHoldsTheRepairAlone) {
    BRENWICK_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    const stdfs::path ws = box.workspace();
    for (int i = 0; i < 2000; ++i) write_text(ws / ("data/part" + std::to_string(i / 100)) / (std::to_string(i) + ".txt"), "x\n");
    write_text(ws / "notes.txt", "committed\n");
    make_project(box);
    write_text(ws / "notes.txt", "committed\nmy unsaved thought\n");
    FakeModelServer model;
    model.script("/v1/chat/completions", {openai_reply(fix_patch()), openai_reply("Done.")});
    auto r = run_brenwick_in_sandbox(box, fix_args(model), {{"NO_COLOR", "1"}}, std::nullopt);
    const std::string said = r.stdout_text + r.stderr_text;
    EXPECT_EQ(git_out(ws, {"-c", "safe.directory=*", "show", "--name-only", "--format=", "fixb"}), "calc.py\n")
        << said;
    EXPECT_EQ(read_text(ws / "notes.txt"), "committed\nmy unsaved thought\n");
}

// A repository beside the folder made its common dir by a relative
// `commondir`, through a worktree git never made: delivery refuses before the
// repair changes anything, and nothing lands in that repository.
TEST(Delivery, AMadeUpWorktreeOfARepositoryBesideTheFolderIsRefused) {
    Sandbox box;
    make_project(box);
    const stdfs::path side = box.root / "side";
    fixture_git(box.root, {"clone", "-q", "--bare", box.workspace().string(), side.string()});
    const stdfs::path meta = side / "worktrees" / "ws";
    write_text(meta / "HEAD", "ref: refs/heads/main\n");
    write_text(meta / "commondir", "../..\n");
    write_text(meta / "gitdir", (box.workspace() / ".git").string() + "\n");
    stdfs::remove_all(box.workspace() / ".git");
    write_text(box.workspace() / ".git", "gitdir: ../side/worktrees/ws\n");
    const std::string before = git_out(side, {"rev-parse", "main"});
    FakeModelServer model;
    model.script("/v1/chat/completions", {openai_reply(fix_patch()), openai_reply("Done.")});
    auto r = run_brenwick(box, fix_args(model), {{"NO_COLOR", "1"}});
    EXPECT_EQ(r.exit_code, 1) << r.stdout_text << r.stderr_text;
    EXPECT_NE(r.stderr_text.find("[FAIL] Delivery failed: git refused: '" + (box.workspace() / ".git").string() +
                                 "' leads to the repository"),
              npos)
        << r.stderr_text;
    EXPECT_NE(r.stderr_text.find("nothing was changed"), npos) << r.stderr_text;
    EXPECT_EQ(git_out(side, {"rev-parse", "main"}), before);
    EXPECT_FALSE(stdfs::exists(side / "refs" / "heads" / "fixb"));
}

// `guard --install` over the user's own hooks, then real commits.
TEST(Delivery, GuardInstallKeepsTheHooksVerdict) {
    Sandbox box;
    make_project(box);
    const stdfs::path hook = box.workspace() / ".git/hooks/pre-commit";
    write_text(hook, "#!/bin/sh\nfalse\nexit $?\n");
    stdfs::permissions(hook, stdfs::perms::owner_all);
    auto install = run_brenwick(box, {"guard", "--install"}, {{"NO_COLOR", "1"}});
    EXPECT_EQ(install.exit_code, 0) << install.stdout_text << install.stderr_text;
    EXPECT_NE(install.stdout_text.find("Pre-commit hook (inserted_before_exec)"), npos) << install.stdout_text;
    write_text(box.workspace() / "notes.txt", "plain text\n");
    fixture_git(box.workspace(), {"add", "notes.txt"});
    platform::SpawnOptions o;
    o.argv = {"git", "commit", "-q", "-m", "notes"};
    o.cwd = box.workspace();
    o.env = {{"HOME", box.home().string()},
             {"BRENWICK_STATE_DIR", (box.home() / "state").string()},
             {"XDG_CONFIG_HOME", (box.home() / ".config").string()},
             {"ASAN_OPTIONS", "detect_leaks=0"}};
    auto commit = platform::run_capture(o);
    ASSERT_TRUE(commit.has_value());
    EXPECT_NE(commit->exit_code, 0) << "the user's failing check still blocks: " << read_text(hook);
    EXPECT_EQ(git_out(box.workspace(), {"rev-list", "--count", "HEAD"}), "1\n");

    const std::string unreachable = "#!/bin/sh\nfalse && exit 0; exit 1\n";
    write_text(hook, unreachable);
    auto refused = run_brenwick(box, {"guard", "--install"}, {{"NO_COLOR", "1"}});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.stderr_text.find("[!] Pre-commit hook ends in a way the guard cannot precede: add `brenwick "
                                       "guard || exit 1` by hand on a line of its own before line 2, the first "
                                       "command that can end the hook"),
              npos)
        << refused.stdout_text << refused.stderr_text;
    EXPECT_EQ(refused.stdout_text.find("appended"), npos) << refused.stdout_text;
    EXPECT_EQ(read_text(hook), unreachable);
}

}  // namespace
}  // namespace brenwick::testing
