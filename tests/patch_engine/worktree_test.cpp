/*
 * Runs the worktree code against a real Git repository that the fixture creates for each test.
 * Tests build a state with write and sh, then compare what is on disk with what Git itself lists
 * through registered, since a removed folder and a removed Git record are separate things. They
 * cover refusal without a commit, copying of uncommitted changes, removal on release or at scope
 * end, cancelling a command inside a worktree, and sweeping leftovers.
 */
#include "patch_engine/worktree.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "session_store/temp_dir.hpp"
#include "support/wait.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace brenwick {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

// A file that cannot be read gives "<missing>", so the comparison fails with a readable text.
std::string read(const stdfs::path& p) { return fs::read_regular_file(p, fs::kInputFileCap).value_or("<missing>"); }

void write(const stdfs::path& p, const std::string& text) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Returns the standard output of a shell line; a non-zero exit marks the test failed and shows the
// error output, but does not stop it.
std::string sh(const stdfs::path& cwd, const std::string& line) {
    platform::SpawnOptions o;
    o.argv = platform::shell_argv(line);
    o.cwd = cwd;
    o.std_out = platform::Stdio::pipe();
    o.std_err = platform::Stdio::pipe();
    // Commits need an identity, and the empty global configuration keeps the user's own Git
    // settings out of the result.
    o.env = {{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@e"}, {"GIT_COMMITTER_NAME", "t"},
             {"GIT_COMMITTER_EMAIL", "t@e"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
    auto r = platform::run_capture(o).value();
    EXPECT_EQ(r.exit_code, 0) << line << "\n" << r.stderr_text;
    return r.stdout_text;
}

class Worktree : public ::testing::Test {
protected:
    void SetUp() override {
        // Git prints resolved paths and registered compares them as strings, so a symbolic link in
        // the temporary path must be resolved first. The subfolder leaves room beside the
        // repository for files that must not be part of it.
        ws_ = stdfs::canonical(tmp_.path()) / "repo";
        stdfs::create_directories(ws_);
        sh(ws_, "git init -q");
    }
    // Worktrees git knows of, the repository itself left out.
    std::vector<std::string> registered() {
        std::vector<std::string> out;
        for (const auto& l : text::split(sh(ws_, "git worktree list --porcelain"), '\n'))
            if (text::starts_with(l, "worktree ") && l != "worktree " + ws_.string()) out.push_back(l.substr(9));
        return out;
    }
    TempDir tmp_;
    stdfs::path ws_;
};

TEST_F(Worktree, RefusesARepositoryWithoutCommits) {
    auto r = create_isolated_worktree(ws_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Workspace does not have a committed Git HEAD for worktree isolation");
    auto missing = create_isolated_worktree(ws_ / "nope");
    ASSERT_FALSE(missing);
    // Only the start is compared, because the rest depends on the system's error text.
    EXPECT_EQ(missing.error().message().rfind("Cannot canonicalize workspace \"" + (ws_ / "nope").string() + "\": ", 0),
              0u);
}

TEST_F(Worktree, MirrorsTheWorkingTreeAndIsRemovedOnce) {
    write(ws_ / "a.txt", "committed\n");
    write(ws_ / "gone.txt", "deleted later\n");
    sh(ws_, "git add -A && git commit -qm init");
    // None of the next three changes is committed, so a plain checkout of HEAD would fail the
    // checks below.
    write(ws_ / "a.txt", "edited\n");
    write(ws_ / "new" / "b.txt", "untracked\n");
    stdfs::remove(ws_ / "gone.txt");

    stdfs::path path, folder;
    {
        auto first = create_isolated_worktree(ws_);
        ASSERT_TRUE(first) << first.error().message();
        auto second = create_isolated_worktree(ws_);
        ASSERT_TRUE(second);
        path = first->worktree_path();
        folder = path.parent_path();
        EXPECT_NE(first->worktree_path().filename(), second->worktree_path().filename());
        EXPECT_EQ(path.filename().string().rfind("brenwick_worktree_", 0), 0u);
        EXPECT_EQ(stdfs::status(folder).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
        EXPECT_EQ(read(path / "a.txt"), "edited\n");
        EXPECT_EQ(read(path / "new" / "b.txt"), "untracked\n");
        EXPECT_FALSE(stdfs::exists(path / "gone.txt"));
        EXPECT_TRUE(stdfs::is_regular_file(path / ".git"));  // the worktree's own link to the repository
        // The two are a.txt and new/b.txt; the deleted file and the .git link are not counted.
        EXPECT_EQ(first->baseline_digests().size(), 2u);
        EXPECT_EQ(registered().size(), 2u);
        first->release();
        first->release();  // a second release is a no-op
        EXPECT_FALSE(stdfs::exists(folder));
        // The second worktree is still held here and goes when the scope ends.
        EXPECT_EQ(registered().size(), 1u);
    }
    EXPECT_TRUE(registered().empty());
}

TEST_F(Worktree, CancelledTrialLeavesNoProcessAndNoWorktree) {
    write(ws_ / "a.txt", "x\n");
    sh(ws_, "git add -A && git commit -qm init");
    stdfs::path folder;
    {
        auto wt = create_isolated_worktree(ws_);
        ASSERT_TRUE(wt);
        folder = wt->worktree_path().parent_path();
        std::stop_source stop;
        // The pid file appears only once it is whole (written, then renamed),
        // and the cancel comes then or, should it never appear, at the limit.
        const stdfs::path pid_file = tmp_.path() / "pid";
        std::optional<pid_t> pid;
        std::thread canceller([&] {
            pid = ::brenwick::testing::pid_from_file(pid_file);
            stop.request_stop();
        });
        platform::CaptureOptions cap;
        cap.stop = stop.get_token();
        platform::SpawnOptions opts;
        // The shell waits on a background child, so the check below can tell whether the cancel
        // reached that child and not just the shell.
        opts.argv = platform::shell_argv("sleep 30 & echo $! > " + pid_file.string() + ".tmp && mv " +
                                         pid_file.string() + ".tmp " + pid_file.string() + "; wait");
        opts.cwd = wt->worktree_path();
        opts.std_out = platform::Stdio::pipe();
        opts.std_err = platform::Stdio::pipe();
        auto run = platform::run_capture(std::move(opts), cap);
        // Joining must come before the assertions: it makes pid ready to read, and an early return
        // with a joinable thread would end the whole program.
        canceller.join();
        ASSERT_TRUE(pid) << "the trial never wrote its child's pid";
        ASSERT_TRUE(run);
        EXPECT_TRUE(run->cancelled);
        EXPECT_TRUE(::brenwick::testing::process_ends(*pid)) << "the trial's child " << *pid << " outlived the cancel";
    }
    EXPECT_FALSE(stdfs::exists(folder));
    EXPECT_TRUE(registered().empty());
}

TEST_F(Worktree, SweepsOnlyOurOwnLeftoversOfDeadProcesses) {
    write(ws_ / "a.txt", "x\n");
    sh(ws_, "git add -A && git commit -qm init");
    // The user's own worktree whose folder was moved away: never touched.
    sh(ws_, "git worktree add -q --detach ../mine HEAD && mv ../mine ../moved");
    // A leftover of ours from a process that no longer exists.
    stdfs::path stale = tmp_.path() / "brenwick_worktree_abc123" / "brenwick_worktree_999999999_1_0";
    stdfs::create_directories(stale.parent_path());
    sh(ws_, "git worktree add -q --detach " + stale.string() + " HEAD");
    // Git still lists the moved worktree under its old path, so a general prune would remove that
    // record along with the stale one.
    EXPECT_EQ(registered().size(), 2u);
    remove_stale_isolated_worktrees(ws_);
    auto left = registered();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(stdfs::path(left[0]).filename(), "mine");
    EXPECT_FALSE(stdfs::exists(stale.parent_path()));
}

}  // namespace
}  // namespace brenwick
