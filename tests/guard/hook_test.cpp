#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "guard/scan.hpp"
#include "repo_fixture.hpp"
#include "support/bash_sandbox.hpp"
#include "util/fs.hpp"

namespace brenwick::guard {
namespace {

using testing::TempRepo;

const std::filesystem::path kExe = "/opt/brenwick tools/brenwick";
const std::string kBlock = "# --- brenwick guard (pre-commit safety hook) ---\n'/opt/brenwick tools/brenwick' guard || exit 1\n";
// Appended, the block keeps the status of the hook's last command.
const std::string kAppended = "s=$?\n" + kBlock + "exit $s\n";

std::string read(const std::filesystem::path& p) { return fs::read_regular_file(p, 1 << 20).value_or("<missing>"); }

constexpr int kCommitProcessLimit = 64;
constexpr auto kCommitTimeLimit = std::chrono::seconds(60);

// `git commit` of the staged `a.txt`, its hooks run in the tests' sandbox:
// a private user, mount and pid namespace (its own /proc) as an unprivileged user, / read-only
// but for the repository, a process limit and a time-out. Its exit status.
int commit_in_sandbox(const TempRepo& repo) {
    if (const std::string& problem = brenwick::testing::sandbox_problem(); !problem.empty()) {
        ADD_FAILURE() << problem;
        return -1;
    }
    brenwick::testing::hand_to_sandbox_user(repo.root());
    platform::SpawnOptions spawn;
    spawn.argv = brenwick::testing::sandbox_argv({"--mount", "--pid", "--fork", "--kill-child", "--mount-proc"});
    for (const char* a : {"bash", "-c",
                          "mount --bind \"$WS\" \"$WS\" && mount -o remount,bind,ro / && ulimit -u \"$NPROC\" "
                          "&& cd \"$WS\" && git commit -q -m c -- a.txt"})
        spawn.argv.emplace_back(a);
    spawn.cwd = repo.root();
    spawn.clear_env = true;
    spawn.env = {{"PATH", "/usr/bin:/bin"},
                 {"HOME", repo.root().string()},
                 {"WS", repo.root().string()},
                 {"NPROC", std::to_string(kCommitProcessLimit)}};
    platform::CaptureOptions capture;
    capture.deadline = platform::deadline_after(kCommitTimeLimit);
    auto r = platform::run_capture(std::move(spawn), capture);
    // The repository is the test's again, so that git trusts it outside.
    if (::geteuid() == 0) {
        std::error_code ec;
        (void)::lchown(repo.root().c_str(), 0, 0);
        for (auto it = std::filesystem::recursive_directory_iterator(repo.root(), ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            (void)::lchown(it->path().c_str(), 0, 0);
    }
    EXPECT_TRUE(r.has_value());
    EXPECT_FALSE(r && r->timed_out) << "the commit ran out of time";
    return r && !r->timed_out ? r->exit_code : -1;
}

TEST(HookInstaller, CreatesExecutableHookThenIsIdempotent) {
    TempRepo repo;
    auto first = install_guard_hook(repo.root(), kExe);
    ASSERT_TRUE(first.has_value()) << first.error().report();
    EXPECT_EQ(first->status, "created");
    auto hook = repo.root() / ".git/hooks/pre-commit";
    EXPECT_EQ(first->hook_path, hook.string());
    EXPECT_EQ(read(hook),
              "#!/usr/bin/env sh\n# Installed by `brenwick guard --install` (0-LLM local safety hook)\n"
              "exec '/opt/brenwick tools/brenwick' guard\n");
    struct stat st {};
    ASSERT_EQ(::stat(hook.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    auto second = install_guard_hook(repo.root(), kExe);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->status, "already_installed");
    EXPECT_EQ(to_json(*second).dump(), "{\"hook_path\":\"" + hook.string() + "\",\"status\":\"already_installed\"}");
}

TEST(HookInstaller, ConfiguredRelativeHooksPath) {
    TempRepo repo;
    repo.git({"config", "core.hooksPath", ".githooks"});
    auto r = install_guard_hook(repo.root(), kExe);
    ASSERT_TRUE(r.has_value()) << r.error().report();
    EXPECT_EQ(r->hook_path, (repo.root() / ".githooks/pre-commit").string());
    EXPECT_TRUE(std::filesystem::is_regular_file(repo.root() / ".githooks/pre-commit"));
}

TEST(HookInstaller, ExtendsExistingShellHooks) {
    struct Case {
        std::string before;
        std::string after;
        std::string status;
    };
    for (const auto& c : std::vector<Case>{
             {"#!/bin/sh\nnpm test\nexec lint-staged\n", "#!/bin/sh\nnpm test\n" + kBlock + "exec lint-staged\n",
              "inserted_before_exec"},
             {"#!/usr/bin/env bash\n# exec later\n  exec_tool\nmake", "#!/usr/bin/env bash\n# exec later\n  exec_tool\nmake\n\n" + kAppended,
              "appended"},
             {"npm test\nexec\n", "#!/usr/bin/env sh\nnpm test\n" + kBlock + "exec\n", "inserted_before_exec"},
             {"npm test\n", "#!/usr/bin/env sh\nnpm test\n\n" + kAppended, "appended"},
             // A final top-level exit ends the hook: the block goes before it,
             // past trailing comments and blank lines.
             {"#!/bin/sh\nnpm test\nexit 0\n# done\n\n", "#!/bin/sh\nnpm test\n" + kBlock + "exit 0\n# done\n\n",
              "inserted_before_exec"},
             // A final exit whose status is the last command's keeps that status past the block.
             {"#!/bin/sh\nnpm test\nexit", "#!/bin/sh\nnpm test\ns=$?\n" + kBlock + "exit $s\n", "inserted_before_exec"},
             {"#!/bin/sh\nnpm test\n  exit \"$?\" # keep\n",
              "#!/bin/sh\nnpm test\ns=$?\n" + kBlock + "  exit \"$s\" # keep\n", "inserted_before_exec"},
             {"#!/bin/sh\nrc=1\nexit $rc\n", "#!/bin/sh\nrc=1\n" + kBlock + "exit $rc\n", "inserted_before_exec"},
             // bash's PIPESTATUS, which the block would reset, is saved with the status and read back.
             {"#!/bin/bash\nfalse | cat\nexit ${PIPESTATUS[0]}\n",
              "#!/bin/bash\nfalse | cat\ns=$? s_pipe=(\"${PIPESTATUS[@]}\")\n" + kBlock + "exit ${s_pipe[0]}\n",
              "inserted_before_exec"},
             // An exit inside a branch, or an earlier exit, is no end of the hook.
             {"#!/bin/sh\nif false; then\n  exit 1\nfi\n", "#!/bin/sh\nif false; then\n  exit 1\nfi\n\n" + kAppended,
              "appended"},
             {"#!/bin/sh\n  exit 0\n", "#!/bin/sh\n" + kBlock + "  exit 0\n", "inserted_before_exec"},
             {"#!/bin/sh\n(exit 3) | cat\n", "#!/bin/sh\n(exit 3) | cat\n\n" + kAppended, "appended"},
             {"#!/bin/sh\nexit_code=0\n", "#!/bin/sh\nexit_code=0\n\n" + kAppended, "appended"},
         }) {
        TempRepo repo;
        auto hook = repo.root() / ".git/hooks/pre-commit";
        repo.write(".git/hooks/pre-commit", c.before);
        ::chmod(hook.c_str(), 0644);
        auto r = install_guard_hook(repo.root(), kExe);
        ASSERT_TRUE(r.has_value()) << r.error().report();
        EXPECT_EQ(r->status, c.status) << c.before;
        EXPECT_EQ(read(hook), c.after) << c.before;
        struct stat st {};
        ::stat(hook.c_str(), &st);
        EXPECT_EQ(st.st_mode & 0111, 0111u) << "the hook must be runnable";
    }
}

TEST(HookInstaller, LastLinesThatMayEndTheHookFirstAreLeftToTheUser) {
    // The advice names the line of the first command that can end the hook
    // (the shebang is line 1): a guard put before it runs on every path.
    const std::string before_line = "add `brenwick guard || exit 1` by hand on a line of its own before line ";
    const std::string saving = "add `s=$?; brenwick guard || exit 1` by hand on a line of its own before line ";
    struct Case {
        const char* body;
        std::string advice;
    };
    for (const Case& c : std::vector<Case>{
             {"false && exit 0; exit 1\n", before_line + "2,"},
             {"check || exec true\n", before_line + "2,"},
             {"if a; then exit 0; else exit 1; fi\n", before_line + "2,"},
             {"{ exit 2; }\n", before_line + "2,"},
             {"! exit 1\n", before_line + "2,"},
             // Every path ends before the last line, or the paths that
             // pass end before it and only failing ones reach it.
             {"true && exit 0\nexit 1\n", before_line + "2,"},
             {"npm test\nnpm run lint && exit 0\nexit 1\n", before_line + "3,"},
             {"# checks\n\nif npm test; then\n  exit 0\nelse\n  exit 1\nfi\n", before_line + "4,"},
             {"if a; then exit 0; elif b; then exit 2; else exit 1; fi\n# end\n", before_line + "2,"},
             {"true\nreturn $?\n", saving + "3,"},
             {"exit 0\nexec lint-staged\n", before_line + "2,"},
             // A function of the hook runs in its shell: its exit ends the hook.
             {"main() {\n  npm test || exit 1\n  exit 0\n}\nmain \"$@\"\n", before_line + "6,"},
             {"run() { exec lint-staged; }\nrun\n", before_line + "3,"},
             {"#!/bin/bash\nfalse | cat\nif [ ${PIPESTATUS[0]} = 0 ]; then exit 0; else exit 1; fi\n",
              "add `s=(\"${PIPESTATUS[@]}\"); brenwick guard || exit 1` by hand on a line of its own before line 3,"},
         }) {
        TempRepo repo;
        const std::string text = std::string(c.body).starts_with("#!") ? c.body : std::string("#!/bin/sh\n") + c.body;
        repo.write(".git/hooks/pre-commit", text);
        auto r = install_guard_hook(repo.root(), kExe);
        ASSERT_TRUE(r.has_value()) << r.error().report();
        EXPECT_EQ(r->status, kHookCannotPrecede) << c.body;
        EXPECT_TRUE(r->advice.starts_with(kHookCannotPrecedeAdvice)) << r->advice;
        EXPECT_NE(r->advice.find(c.advice), std::string::npos) << c.body << "\n" << r->advice;
        EXPECT_EQ(read(repo.root() / ".git/hooks/pre-commit"), text) << "nothing is written";
    }
}

// Real git runs the installed hooks: the user's verdict still decides, and
// the guard runs before the hook ends.
TEST(HookInstaller, InstalledHooksStillDecideUnderRealGit) {
    BRENWICK_SKIP_WITHOUT_SANDBOX();
    struct Case {
        std::string hook;
        bool commits;
        std::string status = "inserted_before_exec";
    };
    for (const auto& c : std::vector<Case>{{"#!/bin/bash\nfalse | cat\nexit ${PIPESTATUS[0]}\n", false},
                                            {"#!/bin/bash\ntrue | cat\nexit ${PIPESTATUS[0]}\n", true},
                                            {"#!/bin/bash\nfalse | cat\nexit $(( PIPESTATUS[0] + $? ))\n", false},
                                            {"#!/bin/sh\nfalse\nexit \"$?\"\n", false},
                                            {"#!/bin/bash\n[ -f skip ] && exit 0\nfalse\n", false, "appended"},
                                            {"#!/bin/bash\ntrue\nreturn $?\n", false, "appended"},
                                            {"#!/bin/sh\nfalse\nexit $?\n", false},
                                            {"#!/bin/sh\nfalse\n", false, "appended"},
                                            {"#!/bin/sh\ntrue\n", true, "appended"},
                                            {"#!/bin/sh\nfalse\nexit\n", false},
                                            {"#!/bin/sh\ntrue\nexit 0\n", true},
                                            {"#!/bin/sh\nexec true\n", true},
                                            {"#!/bin/sh\nexec false\n", false},
                                            // A failing check's own exit ends the hook only where
                                            // the commit fails anyway; a function's exits are the hook's.
                                            {"#!/bin/sh\ntrue || exit 1\n", true, "appended"},
                                            {"#!/bin/sh\n[ -f seed.txt ] || exit 1\n", true, "appended"},
                                            {"#!/bin/sh\nmain() {\n  true || exit 1\n}\nmain \"$@\"\n", true,
                                             "appended"}}) {
        TempRepo repo;
        repo.stage("seed.txt", "seed\n");
        repo.git({"commit", "-q", "-m", "seed"});
        repo.write(".git/hooks/pre-commit", c.hook);
        ::chmod((repo.root() / ".git/hooks/pre-commit").c_str(), 0755);
        repo.stage("a.txt", "a\n");
        // Each commit that succeeds is taken back, so the next one meets the hook again.
        auto commit = [&] {
            const int status = commit_in_sandbox(repo);
            if (status == 0) repo.git({"reset", "-q", "--soft", "HEAD~1"});
            return status;
        };
        ASSERT_EQ(commit() == 0, c.commits) << "the hook's own verdict before install: " << c.hook;
        // A stand-in for the program: it leaves a mark, and passes or blocks.
        const auto guard = repo.root() / "bin/guard-stand-in";
        auto stand_in = [&](bool blocks) {
            repo.write("bin/guard-stand-in", std::string("#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n") +
                                                 (blocks ? "exit 1\n" : ""));
            ::chmod(guard.c_str(), 0755);
            std::filesystem::remove(repo.root() / "bin/ran");
        };
        stand_in(false);
        auto r = install_guard_hook(repo.root(), guard);
        ASSERT_TRUE(r.has_value()) << r.error().report();
        EXPECT_EQ(r->status, c.status) << c.hook;
        const std::string installed = read(repo.root() / ".git/hooks/pre-commit");
        EXPECT_EQ(commit() == 0, c.commits) << c.hook << installed;
        EXPECT_TRUE(std::filesystem::exists(repo.root() / "bin/ran")) << "the guard ran: " << c.hook << installed;
        stand_in(true);
        EXPECT_NE(commit(), 0) << "a blocking guard stops the commit: " << c.hook << installed;
        EXPECT_TRUE(std::filesystem::exists(repo.root() / "bin/ran")) << "the guard ran: " << c.hook << installed;
    }
}

TEST(HookInstaller, HandWrittenGuardLineCountsAsInstalled) {
    TempRepo repo;
    repo.write(".git/hooks/pre-commit", "#!/bin/sh\nbrenwick guard --strict\n");
    auto r = install_guard_hook(repo.root(), kExe);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, "already_installed");
    EXPECT_EQ(read(repo.root() / ".git/hooks/pre-commit"), "#!/bin/sh\nbrenwick guard --strict\n");
}

// A script the hook sources beside itself that ends the shell is an end of
// the hook like an exec: the block goes before the source line. One that
// returns, or goes on, leaves the hook open.
TEST(HookInstaller, ASourcedScriptThatEndsTheShellEndsTheHook) {
    struct Case {
        std::string script;
        std::string status;
    };
    const std::string hook_text = "#!/bin/sh\n. \"$(dirname \"$0\")/run.sh\"\n";
    for (const auto& c : std::vector<Case>{{"npm test\nexit $?\n", "inserted_before_exec"},
                                           {"npm test\nreturn 0\n", "appended"},
                                           {"PATH=node_modules/.bin:$PATH\n", "appended"}}) {
        TempRepo repo;
        repo.write(".git/hooks/run.sh", c.script);
        repo.write(".git/hooks/pre-commit", hook_text);
        auto r = install_guard_hook(repo.root(), kExe);
        ASSERT_TRUE(r.has_value()) << r.error().report();
        EXPECT_EQ(r->status, c.status) << c.script;
        if (c.status == "inserted_before_exec") {
            EXPECT_EQ(read(repo.root() / ".git/hooks/pre-commit"),
                      "#!/bin/sh\n" + kBlock + ". \"$(dirname \"$0\")/run.sh\"\n");
        }
    }
}

// The interpreter is the program the kernel (or env) runs, whatever options
// follow it: `#!/bin/bash -e` is bash, `#!/usr/bin/perl -w` is perl.
TEST(HookInstaller, ShellsWithOptionsAreShells) {
    for (const char* first : {"#!/bin/bash -e", "#!/bin/sh -eu", "#!/usr/bin/env -S bash -e", "#!/usr/bin/env LC_ALL=C sh"}) {
        TempRepo repo;
        repo.write(".git/hooks/pre-commit", std::string(first) + "\nnpm test\n");
        auto r = install_guard_hook(repo.root(), kExe);
        ASSERT_TRUE(r.has_value()) << first << ": " << r.error().message();
        EXPECT_EQ(r->status, "appended") << first;
    }
}

TEST(HookInstaller, RefusalsLeaveTheHookAlone) {
    for (const char* first : {"#!/usr/bin/env python3", "#!/usr/bin/perl -w", "#!/usr/bin/env -S node --no-warnings"}) {
        TempRepo repo;
        std::string text = std::string(first) + "\nprint(1)\n";
        repo.write(".git/hooks/pre-commit", text);
        auto r = install_guard_hook(repo.root(), kExe);
        ASSERT_FALSE(r.has_value());
        auto hook = repo.root() / ".git/hooks/pre-commit";
        EXPECT_EQ(r.error().message(), "Existing pre-commit hook `" + hook.string() +
                                           "` uses a non-shell interpreter (`" + first +
                                           "`). Add `brenwick guard` manually to avoid corrupting it.");
        EXPECT_EQ(read(hook), text);
    }
    TempRepo binary;
    binary.write(".git/hooks/pre-commit", "#!/bin/sh\n\xff\xfe\n");
    auto unreadable = install_guard_hook(binary.root(), kExe);
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().message(),
              "Failed to read existing hook " + (binary.root() / ".git/hooks/pre-commit").string());

    TempRepo plain(false);
    auto r = install_guard_hook(plain.root(), kExe);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "Workspace `" + plain.root().string() + "` is not a Git repository; cannot install pre-commit hook.");
}

}  // namespace
}  // namespace brenwick::guard
