// The repository layouts users have, through the binary: a folder posing as
// a linked worktree of a repository in the home folder gets nothing of it; a
// real linked worktree, a git dir kept apart once its core.worktree names the
// folder, and a folder inside a larger repository are used as git uses them;
// a hook that ends in `exit 0` still runs the guard; a Rust library that
// ignores its lock file gets its fix committed; a `.git` that leads to no
// repository is named as such.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/fake_model/fake_model.hpp"
#include "support/fixture_git.hpp"
#include "support/run_brenwick.hpp"
#include "model_turn.hpp"

namespace brenwick::testing {
namespace {

namespace stdfs = std::filesystem;
constexpr auto npos = std::string::npos;

void write(const stdfs::path& p, const std::string& text) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}


// A repository at `dir` with one commit holding `files`.
void committed_repo(const stdfs::path& dir, const std::vector<std::pair<std::string, std::string>>& files) {
    stdfs::create_directories(dir);
    fixture_git(dir, {"init", "-q", "-b", "main"});
    fixture_git(dir, {"config", "user.email", "t@example.com"});
    fixture_git(dir, {"config", "user.name", "t"});
    for (const auto& [name, text] : files) write(dir / name, text);
    fixture_git(dir, {"add", "-A"});
    fixture_git(dir, {"commit", "-q", "-m", "one"});
}

std::string mcp_tool_call(const Sandbox& box, const std::string& tool, const nlohmann::json& args) {
    const nlohmann::json call = {{"jsonrpc", "2.0"},
                                 {"id", 1},
                                 {"method", "tools/call"},
                                 {"params", {{"name", tool}, {"arguments", args}}}};
    auto r = run_brenwick(box, {"--workspace", box.workspace().string(), "mcp", "serve"}, {}, call.dump() + "\n");
    return r.stdout_text + r.stderr_text;
}

// The folder of the kind: its `.git` names a git dir outside it that
// has the shape of a linked worktree (a `gitdir` file naming the folder
// back) and whose `commondir` names the repository in the home folder.
TEST(GitLayouts, AForgedLinkedWorktreeReachesNothingOfTheRepositoryItNames) {
    Sandbox box;
    const stdfs::path victim = box.home() / "victim";
    committed_repo(victim, {{"secret_notes.txt", "VICTIM-NOTE\n"}, {"app.py", "print('victim')\n"}});
    const stdfs::path meta = box.root / "meta" / "worktrees" / "ws";
    write(box.workspace() / ".git", "gitdir: ../meta/worktrees/ws\n");
    write(meta / "gitdir", (box.workspace() / ".git").string() + "\n");
    write(meta / "commondir", (victim / ".git").string() + "\n");
    write(meta / "HEAD", "ref: refs/heads/main\n");
    write(box.workspace() / "readme.txt", "downloaded\n");
    const std::string head = git_out(victim, {"rev-parse", "HEAD"});
    const std::string refused = "git refused: '" + (box.workspace() / ".git").string() + "'";

    const std::string status = tool_result_seen_by_model(box, "git_action", {{"action", "status"}});
    EXPECT_EQ(status.find("secret_notes"), npos) << status;
    EXPECT_NE(status.find(refused), npos) << status;
    const std::string commit =
        tool_result_seen_by_model(box, "git_action", {{"action", "commit"}}, {"--mode", "auto"});
    EXPECT_NE(commit.find(refused), npos) << commit;
    const std::string served = mcp_tool_call(box, "git_action", {{"action", "commit"}});
    EXPECT_NE(served.find(refused), npos) << served;

    auto install = run_brenwick(box, {"guard", "--install"});
    EXPECT_EQ(install.exit_code, 1);
    EXPECT_NE(install.stderr_text.find(refused), npos) << install.stderr_text;
    EXPECT_FALSE(stdfs::exists(victim / ".git" / "hooks" / "pre-commit"));
    EXPECT_EQ(git_out(victim, {"rev-parse", "HEAD"}), head);
    EXPECT_EQ(git_out(victim, {"status", "--porcelain"}), "");
}

TEST(GitLayouts, ARealLinkedWorktreeIsUsed) {
    Sandbox box;
    const stdfs::path main = box.root / "main";
    committed_repo(main, {{"app.py", "print(1)\n"}});
    stdfs::remove(box.workspace());
    fixture_git(main, {"worktree", "add", "-q", box.workspace().string()});
    write(box.workspace() / "app.py", "print(2)\n");
    const std::string status = tool_result_seen_by_model(box, "git_action", {{"action", "status"}});
    EXPECT_NE(status.find("M app.py"), npos) << status;
    EXPECT_EQ(status.find("git refused"), npos) << status;
}

// `git init --separate-git-dir`: git writes nothing in the git dir that
// names the folder back, so every command refuses it in git's own words,
// naming the setting that admits it, and changes nothing; once that setting
// names the folder (through a link here), the folder is used.
TEST(GitLayouts, AGitDirKeptApartIsRefusedByNameUntilItsCoreWorktreeNamesTheFolder) {
    Sandbox box;
    const stdfs::path store = box.root / "store" / "ws.git";
    stdfs::create_directories(store.parent_path());
    fixture_git(box.workspace(), {"init", "-q", "-b", "main", "--separate-git-dir", store.string()});
    fixture_git(box.workspace(), {"config", "user.email", "t@example.com"});
    fixture_git(box.workspace(), {"config", "user.name", "t"});
    write(box.workspace() / "calc.py", "def add(a, b):\n    return a - b\n");
    write(box.workspace() / "test_calc.py", "from calc import add\n\ndef test_add():\n    assert add(1, 2) == 3\n");
    fixture_git(box.workspace(), {"add", "-A"});
    fixture_git(box.workspace(), {"commit", "-q", "-m", "one"});

    FakeModelServer model;
    model.script("/v1/chat/completions",
                 {openai_reply(tool_call_text("apply_patch", {{"path", "calc.py"}, {"original", "a - b"},
                                                              {"replacement", "a + b"}}))});
    struct Run {
        const char* name;
        std::vector<std::string> args;
    };
    for (const Run& run : std::vector<Run>{
             {"guard --install", {"guard", "--install"}},
             {"review", {"review"}},
             {"doctor", {"doctor"}},
             {"fix --commit", model_args(model, {"--commit", "--branch", "fixb", "fix", "-n", "1"})},
         }) {
        SCOPED_TRACE(run.name);
        auto r = run_brenwick(box, run.args, {{"NO_COLOR", "1"}});
        const std::string said = unwrapped(r.stdout_text + r.stderr_text);
        EXPECT_NE(said.find("git refused"), npos) << said;
        EXPECT_NE(said.find("core.worktree"), npos) << said;
        EXPECT_EQ(said.find("is not a Git repository"), npos) << said;
        EXPECT_EQ(said.find("detached"), npos) << said;
        if (std::string(run.name) != "doctor") {
            EXPECT_EQ(r.exit_code, 1) << said;
        }
    }
    EXPECT_TRUE(model.requests_to("/v1/chat/completions").empty()) << "the repair never started";
    EXPECT_EQ(git_out(box.workspace(), {"status", "--porcelain"}), "");
    EXPECT_FALSE(stdfs::exists(store / "hooks" / "pre-commit"));

    stdfs::create_directory_symlink(box.workspace(), box.root / "ws-link");
    fixture_git(box.root, {"config", "--file", (store / "config").string(), "core.worktree",
                           (box.root / "ws-link").string()});
    auto install = run_brenwick(box, {"guard", "--install"});
    EXPECT_EQ(install.exit_code, 0) << install.stderr_text;
    EXPECT_TRUE(stdfs::exists(store / "hooks" / "pre-commit")) << install.stdout_text;
    write(box.workspace() / "calc.py", "def add(a, b):\n    return b + a\n");
    const std::string status = tool_result_seen_by_model(box, "git_action", {{"action", "status"}});
    EXPECT_NE(status.find("M calc.py"), npos) << status;
}

TEST(GitLayouts, DoctorInAMonorepoSubfolderNamesTheEnclosingRepository) {
    Sandbox box;
    committed_repo(box.workspace(), {{"services/api/main.py", "print(1)\n"}});
    auto r = run_brenwick(box, {"--workspace", (box.workspace() / "services" / "api").string(), "doctor"},
                          {{"NO_COLOR", "1"}});
    const std::string card = unwrapped(r.stdout_text);
    EXPECT_EQ(card.find("Non-git directory"), npos) << card;
    EXPECT_NE(card.find("main (Clean) in " + stdfs::canonical(box.workspace()).string()), npos) << card;
}

// A hook that ends in `exit 0` would end before an appended guard block; the
// block goes before the exit, and git's own commit then meets the guard.
TEST(GitLayouts, AHookEndingInExitRunsTheGuardBlock) {
    Sandbox box;
    committed_repo(box.workspace(), {{"app.py", "print(1)\n"}});
    const stdfs::path hook = box.workspace() / ".git" / "hooks" / "pre-commit";
    write(hook, "#!/bin/sh\necho lint passed\nexit 0\n");
    stdfs::permissions(hook, stdfs::perms::owner_all);
    auto install = run_brenwick(box, {"guard", "--install"}, {{"NO_COLOR", "1"}});
    EXPECT_NE(install.stdout_text.find("Pre-commit hook (inserted_before_exec)"), npos) << install.stdout_text;

    write(box.workspace() / "settings.py", "AWS_ACCESS_KEY_ID = \"AKIAQ7R2L5XBN3M4P6TZ\"\n");
    fixture_git(box.workspace(), {"add", "settings.py"});
    platform::SpawnOptions o;
    o.argv = {"git", "-c", "user.email=t@example.com", "-c", "user.name=t", "commit", "-q", "-m", "leak"};
    o.cwd = box.workspace();
    o.env = {{"HOME", box.home().string()},
             {"BRENWICK_STATE_DIR", (box.home() / "state").string()},
             {"XDG_CONFIG_HOME", (box.home() / ".config").string()},
             {"ASAN_OPTIONS", "detect_leaks=0"}};
    auto commit = platform::run_capture(std::move(o));
    ASSERT_TRUE(commit.has_value());
    EXPECT_NE(commit->exit_code, 0) << commit->stdout_text << commit->stderr_text;
    EXPECT_NE(commit->stderr_text.find("AWS Access Key ID"), npos) << commit->stderr_text;
    EXPECT_EQ(git_out(box.workspace(), {"rev-list", "--count", "HEAD"}), "1\n");
}

// A Rust library keeps Cargo.lock out of its repository; `cargo test` writes
// it during the repair. The delivery commits the fix and names the lock file
// it left out.
TEST(GitLayouts, ARustLibraryCommitLeavesOutTheIgnoredLockFile) {
    if (!brenwick::platform::find_program("cargo")) GTEST_SKIP() << "cargo is not installed";
    Sandbox box;
    committed_repo(box.workspace(),
                   {{".gitignore", "/target\nCargo.lock\n"},
                    {"Cargo.toml", "[package]\nname = \"adder\"\nversion = \"0.1.0\"\nedition = \"2021\"\n"},
                    {"src/lib.rs", "pub fn add(a: u32, b: u32) -> u32 {\n    a - b\n}\n\n#[cfg(test)]\nmod tests {\n"
                                   "    #[test]\n    fn adds() {\n        assert_eq!(super::add(2, 1), 3);\n    }\n}\n"}});
    FakeModelServer model;
    model.script("/v1/chat/completions",
                 {openai_reply(tool_call_text("apply_patch", {{"path", "src/lib.rs"}, {"original", "a - b"},
                                                              {"replacement", "a + b"}})),
                  openai_reply("Done.")});
    const char* rustup = std::getenv("RUSTUP_HOME");
    const char* home = std::getenv("HOME");
    const std::string toolchains = rustup ? rustup : std::string(home ? home : "/root") + "/.rustup";
    auto r = run_brenwick(box, model_args(model, {"--commit", "--branch", "fix/x", "fix", "-n", "1"}),
                          {{"NO_COLOR", "1"}, {"RUSTUP_HOME", toolchains}, {"CARGO_NET_OFFLINE", "true"}});
    EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
    EXPECT_NE(r.stdout_text.find("Fix committed cleanly"), npos) << r.stdout_text << r.stderr_text;
    EXPECT_NE(r.stdout_text.find("Left out of the commit, ignored by git: Cargo.lock"), npos) << r.stdout_text;
    EXPECT_EQ(git_out(box.workspace(), {"rev-parse", "--abbrev-ref", "HEAD"}), "fix/x\n");
    EXPECT_EQ(git_out(box.workspace(), {"show", "--name-only", "--format=", "HEAD"}), "src/lib.rs\n");
    EXPECT_TRUE(stdfs::exists(box.workspace() / "Cargo.lock"));
}

// A `.git` that names a nested checkout's work tree leads to no repository:
// piped /diff names the `.git` file, as git_action does, instead of passing
// on git's advice about comparing paths outside a work tree.
TEST(GitLayouts, PipedDiffNamesAGitfileThatLeadsToNoRepository) {
    Sandbox box;
    committed_repo(box.workspace() / "vendor" / "lib", {{"lib.txt", "NESTED\n"}});
    write(box.workspace() / ".git", "gitdir: vendor/lib\n");
    auto r = run_brenwick(box, {}, {{"NO_COLOR", "1"}}, std::string("/diff\n"));
    const std::string said = unwrapped(r.stdout_text + r.stderr_text);
    EXPECT_EQ(said.find("--no-index"), npos) << said;
    EXPECT_NE(said.find("Failed to run git diff: git refused: '" + (box.workspace() / ".git").string() + "'"), npos)
        << said;
    const std::string seen = tool_result_seen_by_model(box, "git_action", {{"action", "diff"}});
    EXPECT_NE(seen.find("which is not a git repository"), npos) << seen;
}

}  // namespace
}  // namespace brenwick::testing
