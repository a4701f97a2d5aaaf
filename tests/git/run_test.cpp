// The one git runner against a repository that names a program at every
// point git would run one (tests/support/hostile_repo.hpp).
#include "git/run.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/hostile_repo.hpp"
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
                                          {"push", "-q", "origin", "work"},
                                          {"fetch", "-q", "origin"}})
        (void)run(args, change);
    EXPECT_EQ(repo_->ran(), "");
    EXPECT_EQ(run({"log", "-1", "--format=%s"}).stdout_text, "change\n");
}

TEST_F(GitRunner, ATrustedWorkspaceKeepsHooksAndFiltersButNeverTheMonitorPagerOrDiffPrograms) {
    const GitRun trusted{.mode = GitMode::Change, .trusted = true};
    auto r = run({"update-ref", "refs/heads/probe", "HEAD"}, trusted);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    (void)run({"add", "-A"}, trusted);  // the planted filter process fails it; it must have been started
    const std::string ran = repo_->ran();
    EXPECT_NE(ran.find("reference-transaction"), std::string::npos) << ran;
    EXPECT_NE(ran.find("process"), std::string::npos) << ran;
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
