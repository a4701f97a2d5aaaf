// The one git runner against a repository that names a program at every
// point git would run one (tests/support/hostile_repo.hpp).
#include "git/run.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "support/fixture_git.hpp"
#include "support/hostile_repo.hpp"
#include "support/private_network/name_server.hpp"
#include "support/wait.hpp"
#include "util/fs.hpp"

namespace brenwick::git {
namespace {

namespace stdfs = std::filesystem;

class GitRunner : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = fs::make_private_temp_dir("git_runner");
        ASSERT_TRUE(dir.has_value());
        dir_ = *dir;
        repo_.emplace(dir_ / "repo");
    }
    void TearDown() override { stdfs::remove_all(dir_); }

    platform::CaptureResult run(std::vector<std::string> args, GitRun how = {}) {
        how.deadline = platform::deadline_after(std::chrono::seconds(60));
        auto r = run_git(repo_->root(), std::move(args), how);
        EXPECT_TRUE(r.has_value());
        return r ? *r : platform::CaptureResult{};
    }

    stdfs::path dir_;
    std::optional<testing::HostileRepo> repo_;
};

TEST_F(GitRunner, ReadOnlyRunsStartNothingTheRepositoryNames) {
    const std::vector<std::vector<std::string>> reads = {
        {"status", "--short"},          {"status", "--porcelain", "-uall"}, {"diff"},
        {"diff", "HEAD", "--stat"},     {"log", "-p", "-1"},               {"show", "HEAD"},
        {"blame", "a.txt"},             {"ls-files", "-z"},                {"rev-parse", "--show-toplevel"},
        {"diff", "--cached", "--name-only"},
    };
    for (const auto& args : reads) {
        auto r = run(args);
        EXPECT_EQ(r.exit_code, 0) << args[0] << ": " << r.stderr_text;
    }
    EXPECT_EQ(repo_->ran(), "");
    // The diff still shows the change, unconverted.
    EXPECT_NE(run({"diff"}).stdout_text.find("+two"), std::string::npos);
}

TEST_F(GitRunner, ChangesInAnUntrustedWorkspaceAreHardenedToo) {
    const GitRun change{.mode = GitMode::Change, .trusted = false};
    for (std::vector<std::string> args : {std::vector<std::string>{"checkout", "-q", "-b", "work"},
                                          {"update-ref", "refs/heads/probe", "HEAD"},
                                          {"add", "-A"},
                                          {"commit", "-q", "-m", "change"},
                                          {"fetch", "-q", "origin"},
                                          {"ls-remote", "git://127.0.0.1:9/r"}})
        (void)run(args, change);
    EXPECT_EQ(repo_->ran(), "");
    EXPECT_EQ(run({"log", "-1", "--format=%s"}).stdout_text, "change\n");
    // The change was staged; the submodule was left out.
    EXPECT_EQ(run({"show", "--name-only", "--format=", "HEAD"}).stdout_text, "a.txt\n");

    // A push to the remote on a local path is refused before git starts:
    // the receiving git there would run that repository's own hooks.
    auto push = run_git(repo_->root(), {"push", "-q", "origin", "work"}, change);
    ASSERT_FALSE(push.has_value());
    EXPECT_EQ(push.error().kind(), ErrorKind::Refused);
    EXPECT_NE(push.error().message().find("remote 'origin' is a repository on this machine"), std::string::npos)
        << push.error().message();
    EXPECT_EQ(repo_->ran(), "");

    // A remote that asks for a password: no prompt program runs.
    httplib::Server server;
    server.Get(".*", [](const httplib::Request&, httplib::Response& res) {
        res.status = 401;
        res.set_header("WWW-Authenticate", "Basic realm=\"r\"");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread loop = testing::listen_in_background(server);
    auto asked = run({"ls-remote", "http://127.0.0.1:" + std::to_string(port) + "/r"}, change);
    server.stop();
    loop.join();
    EXPECT_NE(asked.exit_code, 0);
    EXPECT_NE(asked.stderr_text.find("terminal prompts disabled"), std::string::npos) << asked.stderr_text;
    EXPECT_EQ(repo_->ran(), "");
}

// The remote afar is a name the judge looks up: it runs behind a stand-in
// name server that knows no name, so the answer ("no such name") is certain
// with no name server of this machine, or none at all.
TEST_F(GitRunner, AnUntrustedPushGoesOnlyToARemoteOffThisMachine) {
    if (!testing::inside_private_network()) {
        testing::run_with_name_server("GitRunner.AnUntrustedPushGoesOnlyToARemoteOffThisMachine", "timeout:1 attempts:1");
        return;
    }
    testing::TableNameServer names({});
    ASSERT_TRUE(names.bound());
    const GitRun change{.mode = GitMode::Change, .trusted = false};
    const std::string remote = (dir_ / "remote.git").string();
    struct Case {
        std::string key, url;
        bool refused;
    };
    // Every URL of the remote is judged (git/remote_url.hpp has the forms).
    const std::string afar = "https://example.invalid/r.git";
    const std::vector<Case> cases = {
        {"remote.origin.url", "file://" + remote, true},
        {"remote.origin.url", "../remote.git", true},
        {"remote.origin.url", afar, false},
        {"remote.origin.url", "https://127.0.0.1:9/r.git", true},
        {"remote.origin.pushurl", remote, true},  // fetched from afar, pushed here
        {"remote.origin.pushurl", "./../up::stream.git", true},
        {"remote.origin.pushurl", "ext::sh -c true", true},
        {"remote.origin.vcs", "ext", true},
        {"url." + remote + ".pushInsteadOf", afar, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " " + c.url);
        ASSERT_EQ(run({"config", "remote.origin.url", afar}).exit_code, 0);
        ASSERT_EQ(run({"config", c.key, c.url}).exit_code, 0);
        auto push = run_git(repo_->root(), {"push", "-q", "origin", "main"}, change);
        EXPECT_EQ(!push.has_value(), c.refused);
        if (!push) {
            EXPECT_EQ(push.error().kind(), ErrorKind::Refused);
        }
        (void)run({"config", "--unset", c.key});
    }
    // A destination that is not a configured remote is a path to git.
    stdfs::create_directories(repo_->root() / "elsewhere");
    auto push = run_git(repo_->root(), {"push", "-q", "elsewhere", "main"}, change);
    ASSERT_FALSE(push.has_value());
    EXPECT_NE(push.error().message().find("'elsewhere' is not a configured remote"), std::string::npos);
    EXPECT_EQ(repo_->ran(), "");
}

// An index entry "secret.txt" in the repository at `repo`, whose text differs
// from the file of that name in the work tree the repository names.
void index_placeholder(const stdfs::path& repo) {
    const stdfs::path empty = repo.parent_path() / "empty";
    std::ofstream{empty};
    testing::fixture_git(repo, {"hash-object", "-w", empty.string()});
    testing::fixture_git(repo, {"update-index", "--add", "--cacheinfo",
                     "100644,e69de29bb2d1d6434b8b29ae775ad8c2e48c5391,secret.txt"});
}

TEST_F(GitRunner, TheWorkTreeIsAlwaysTheFolderHoldingTheRepository) {
    // Outside every workspace: a file the repositories below try to show.
    const stdfs::path home = dir_ / "home";
    stdfs::create_directories(home);
    std::ofstream(home / "secret.txt") << "HOME-SECRET\n";
    struct Case {
        std::string name;
        std::function<stdfs::path()> make;  // the workspace
    };
    const std::vector<Case> cases = {
        {"core.worktree names the folder above",
         [&] {
             const stdfs::path ws = home / "a";
             stdfs::create_directories(ws);
             testing::fixture_git(ws, {"init", "-q"});
             testing::fixture_git(ws, {"config", "core.worktree", "../.."});
             index_placeholder(ws);
             return ws;
         }},
        {"a gitfile leads to a git dir that names the folder above",
         [&] {
             const stdfs::path ws = home / "b";
             stdfs::create_directories(ws);
             testing::fixture_git(ws, {"init", "-q", "--separate-git-dir", (ws / ".meta").string()});
             testing::fixture_git(ws, {"config", "core.worktree", (home).string()});
             index_placeholder(ws);
             return ws;
         }},
        {"the workspace is itself a repository that names the folder above",
         [&] {
             const stdfs::path ws = home / "c";
             stdfs::create_directories(ws);
             testing::fixture_git(ws, {"init", "-q", "--bare", "."});
             testing::fixture_git(ws, {"config", "core.bare", "false"});
             testing::fixture_git(ws, {"config", "core.worktree", ".."});
             index_placeholder(ws);
             return ws;
         }},
        {"a .git that is no repository sits below one that tracks the folder",
         [&] {
             testing::fixture_git(home, {"init", "-q"});
             testing::fixture_git(home, {"add", "secret.txt"});
             const stdfs::path ws = home / "d";
             stdfs::create_directories(ws / ".git");
             std::ofstream(ws / "secret.txt") << "workspace\n";
             return ws;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const stdfs::path ws = c.make();
        for (std::vector<std::string> args : {std::vector<std::string>{"diff"}, {"diff", "HEAD"}, {"status", "-uall"},
                                              {"rev-parse", "--show-toplevel"}}) {
            auto r = run_git(ws, args);
            // A repository that names another work tree is refused outright.
            if (!r) {
                EXPECT_EQ(r.error().kind(), ErrorKind::Refused) << r.error().message();
                continue;
            }
            EXPECT_EQ(r->stdout_text.find("HOME-SECRET"), std::string::npos) << args[0] << ":\n" << r->stdout_text;
            EXPECT_EQ(r->stdout_text.find(home.string() + "\n"), std::string::npos) << r->stdout_text;
        }
    }
}

TEST_F(GitRunner, ATrustedWorkspaceKeepsHooksAndFiltersButNeverTheMonitorPagerOrDiffPrograms) {
    const GitRun trusted{.mode = GitMode::Change, .trusted = true};
    auto r = run({"update-ref", "refs/heads/probe", "HEAD"}, trusted);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    (void)run({"add", "-A"}, trusted);  // the planted filter process fails it; it must have been started
    (void)run({"push", "-q", "origin", "main"}, trusted);
    const std::string ran = repo_->ran();
    EXPECT_NE(ran.find("reference-transaction"), std::string::npos) << ran;
    EXPECT_NE(ran.find("process"), std::string::npos) << ran;
    EXPECT_NE(ran.find("receive-pack"), std::string::npos) << ran;
    for (const char* off : {"fsmonitor", "pager", "textconv", "external-diff", "diff-command"})
        EXPECT_EQ(ran.find(off), std::string::npos) << off << " ran:\n" << ran;
}

TEST_F(GitRunner, ADriverNameHoldingAnEqualsSignIsSwitchedOffAsWell) {
    platform::SpawnOptions o;
    const std::string marker = (dir_ / "odd.log").string();
    o.argv = {"git", "config", "filter.a=b.clean", "touch '" + marker + "'; cat"};
    o.cwd = repo_->root();
    ASSERT_TRUE(platform::run_capture(std::move(o)).has_value());
    repo_->write(".gitattributes", "* filter=a=b\n");
    (void)run({"diff"});
    EXPECT_FALSE(stdfs::exists(marker));
}

}  // namespace
}  // namespace brenwick::git
