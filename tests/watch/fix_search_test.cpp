/*
 * Checks the way from the output of a failing run to a verified repair.
 * collect_candidate_locations pulls file and line pairs out of the text and ranks them, and
 * find_verified_fix tries rewrites of those lines until a test run passes. The test commands are
 * shell one-liners that grep calc.py for the text of one rewrite, which lets a test choose the
 * trial that wins. Trials run either in the workspace, where the file must be restored, or in a
 * git worktree, where it is not touched. The fix is returned and not applied, so the file must
 * hold its earlier content after a search.
 */
#include "watch/fix_search.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/process.hpp"
#include "support/wait.hpp"
#include "watch/fixture.hpp"

namespace brenwick::watch {
namespace {

namespace stdfs = std::filesystem;
using testing::TempTree;

std::string frame(std::string_view path, int line) {
    return "  File \"" + std::string(path) + "\", line " + std::to_string(line) + ", in f\n";
}

}  // namespace

// gtest finds PrintTo through the namespace of the argument's type, so it cannot sit in the
// unnamed namespace, which is closed before it and opened again after it.
void PrintTo(const CandidateLocation& c, std::ostream* os) { *os << c.file << ":" << c.line; }

namespace {

void git(const stdfs::path& dir, std::vector<std::string> args) {
    platform::SpawnOptions o;
    // The identity is given on the command line because a commit fails on a machine where git has
    // no user name or e-mail configured.
    o.argv = {"git", "-c", "user.email=t@example.com", "-c", "user.name=t"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir;
    auto r = platform::run_capture(o);
    // A fatal assertion returns from this helper alone; the calling test records the failure and
    // goes on.
    ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->stderr_text : r.error().message());
}

TEST(WatchCandidates, OrderDedupAndAdmission) {
    TempTree t;
    for (auto f : {"a.py", "b.py", "c.py", "tests/test_x.py", "d.rs"}) t.write(f, "1\n2\n3\n");
    TempTree outside;
    // The output below names a link that leads out of the tree and a folder with a source file's
    // name; neither may become a candidate.
    stdfs::create_symlink(outside.write("o.py", "1\n"), t.root() / "link.py");
    stdfs::create_directory(t.root() / "dir.py");
    const std::string out = "Traceback (most recent call last):\n" + frame("tests/test_x.py", 1) +
                            frame(t.root().string() + "/a.py", 2) + frame("/usr/lib/python3/site-packages/z.py", 1) +
                            frame("b.py", 3) + "error --> d.rs:2:7\n" + "a.py:2 again, a.py:3 other\n" +
                            "missing.py:1 link.py:1 dir.py:1 /etc/passwd.py:1\n";
    auto got = collect_candidate_locations(t.root(), out, {});
    // Traceback frames are read from the last one up, as Python prints the innermost call last, so
    // b.py:3 precedes a.py:2. The other locations follow in order of appearance: the second a.py:2
    // is a repeat and drops out, while a.py:3 is another line and stays. The test file is named
    // first but ranks last.
    std::vector<CandidateLocation> want{{t.root() / "b.py", 3}, {t.root() / "a.py", 2}, {t.root() / "d.rs", 2},
                                        {t.root() / "a.py", 3}, {t.root() / "tests/test_x.py", 1}};
    EXPECT_EQ(got, want);

    // A saved file goes first; unchanged code still precedes test code.
    auto saved = collect_candidate_locations(t.root(), out, {"d.rs"});
    ASSERT_EQ(saved.size(), 5u);
    EXPECT_EQ(saved.front().file, t.root() / "d.rs");
    EXPECT_EQ(saved.back().file, t.root() / "tests/test_x.py");

    EXPECT_TRUE(collect_candidate_locations(t.root(), "all good\n", {}).empty());
}

TEST(WatchCandidates, KeepsAtMostFive) {
    TempTree t;
    std::string out;
    // Eight files exist and each is named with a valid line, so nothing but the cap can shorten
    // the list.
    for (int i = 0; i < 8; ++i) {
        t.write("m" + std::to_string(i) + ".go", "x\n");
        out += "m" + std::to_string(i) + ".go:1\n";
    }
    EXPECT_EQ(collect_candidate_locations(t.root(), out, {}).size(), kMaxCandidates);
}

constexpr std::string_view kCalc = "def f(a, b):\n    return a / b\n";
// Passes only with the second division guard in place, so the first trial fails.
constexpr std::string_view kNeedsUnitGuard = "grep -q 'b != 0 else 1' calc.py && echo '1 passed in 0.01s'";

TEST(WatchFixSearch, InPlaceTrialsRestoreTheFileAndReportItOnce) {
    TempTree t;
    t.write("calc.py", kCalc);
    FixSearchRequest req{t.root(), frame("calc.py", 2), {}, std::string(kNeedsUnitGuard), 0};
    auto found = find_verified_fix(req, {});
    ASSERT_TRUE(found.fix);
    EXPECT_EQ(found.fix->repair, "ZeroDivisionGuardUnit");
    EXPECT_EQ(found.fix->file, t.root() / "calc.py");
    EXPECT_EQ(found.fix->relative_path, "calc.py");
    EXPECT_EQ(found.fix->old_text, kCalc);
    EXPECT_EQ(found.fix->new_text, "def f(a, b):\n    return a / (b if b != 0 else 1)\n");
    // The file is listed because trials wrote to it, though its content is back to what it was.
    // Two trials still give a single entry.
    EXPECT_EQ(found.touched_files, std::vector<stdfs::path>{"calc.py"});
    EXPECT_EQ(t.read("calc.py"), kCalc);
}

TEST(WatchFixSearch, CrlfFileKeepsItsEndings) {
    TempTree t;
    // The last line has no ending. Splitting the text into lines and joining it again must not add
    // one there, nor turn CRLF into LF anywhere else.
    t.write("calc.py", "def f(a, b):\r\n    return a / b\r\n# end");
    auto found = find_verified_fix({t.root(), frame("calc.py", 2), {}, "grep -q 'b == 0' calc.py && echo '1 passed in 0.01s'", 0}, {});
    ASSERT_TRUE(found.fix);
    EXPECT_EQ(found.fix->new_text, "def f(a, b):\r\n    return 0 if b == 0 else a / b\r\n# end");
    EXPECT_EQ(t.read("calc.py"), "def f(a, b):\r\n    return a / b\r\n# end");
}

// A Rust library with its unit tests in the same file.
constexpr std::string_view kLib = "pub fn clamp(hi: i32) -> i32 {\n    hi + 1\n}\n#[cfg(test)]\nmod tests {\n"
                                  "    #[test]\n    fn c() {\n        assert!(super::clamp(5) < 6);\n    }\n}\n";

TEST(WatchCandidates, TestCodeInASourceFileGoesLast) {
    TempTree t;
    t.write("src/lib.rs", kLib);
    auto got = collect_candidate_locations(t.root(), "panicked at src/lib.rs:8:9\nsrc/lib.rs:2\n", {});
    std::vector<CandidateLocation> want{{t.root() / "src/lib.rs", 2}, {t.root() / "src/lib.rs", 8}};
    EXPECT_EQ(got, want);
}

TEST(WatchFixSearch, NothingToTry) {
    TempTree t;
    t.write("calc.py", kCalc);
    t.write("tests/test_calc.py", "def test():\n    assert 1 / n\n");
    t.write("src/lib.rs", kLib);
    struct Case {
        std::string what, output, command;
    };
    // The rows end the search at different stages: no command, no location, no such line, no
    // rewrite, test code alone, or trials whose run does not count as a pass. `echo suite passes`
    // exits with 0, so in those rows a failing command is not what prevents a fix.
    const Case cases[] = {
        {"blank command", frame("calc.py", 2), "   "},
        {"no location", "boom\n", "echo suite passes"},
        {"line past the end", frame("calc.py", 9), "echo suite passes"},
        {"no rewrite for the line", frame("calc.py", 1), "echo suite passes"},
        // A failing test is never edited into passing.
        {"only a test file", frame("tests/test_calc.py", 2), "echo suite passes"},
        {"only a test module", "panicked at src/lib.rs:8:9:\nassertion failed\n", "echo suite passes"},
        {"nothing passes", frame("calc.py", 2), "false"},
        // A trial is judged by what its run showed, not by its status alone.
        {"a failing summary under status 0", frame("calc.py", 2), "echo '1 failed, 1 passed in 0.01s'"},
        {"a run that ran no test", frame("calc.py", 2), "true"},
    };
    for (const Case& c : cases) {
        auto found = find_verified_fix({t.root(), c.output, {}, c.command, 0}, {});
        EXPECT_FALSE(found.fix) << c.what;
    }
    // The rows share one tree and the last ones do try rewrites of calc.py, so a trial left behind
    // by any of them would show here.
    EXPECT_EQ(t.read("calc.py"), kCalc);
    EXPECT_EQ(t.read("tests/test_calc.py"), "def test():\n    assert 1 / n\n");
    EXPECT_EQ(t.read("src/lib.rs"), kLib);
}

TEST(WatchFixSearch, StopKillsTheTrialAndRestores) {
    TempTree t;
    t.write("calc.py", kCalc);
    // The stop comes once the trial runs (or at the wait's limit).
    TempTree side;
    // The pid file lies in a second tree, which keeps it out of the workspace being searched.
    const stdfs::path pid_file = side.root() / "trial.pid";
    // `$!` is the pid of the background sleep. It goes to a .tmp name that is then renamed, so a
    // reader of the final name cannot meet a half-written number. The closing `wait` keeps the
    // shell alive until it is stopped.
    const std::string trial = "sleep 60 & echo $! > '" + pid_file.string() + ".tmp' && mv '" + pid_file.string() +
                              ".tmp' '" + pid_file.string() + "'; wait";
    std::stop_source stop;
    std::optional<pid_t> sleeper;
    // The search blocks the test's own thread, so the stop has to come from another one. It is
    // requested even when no pid was read.
    std::thread stopper([&] {
        sleeper = ::brenwick::testing::pid_from_file(pid_file);
        stop.request_stop();
    });
    auto found = find_verified_fix({t.root(), frame("calc.py", 2), {}, trial, 120}, stop.get_token());
    // The join must come before sleeper is read, since the other thread writes it, and before the
    // ASSERT, because returning with a joinable thread would terminate the program.
    stopper.join();
    ASSERT_TRUE(sleeper) << "the trial never started";
    // The sleep is a child of the trial's shell. Ending the shell alone would leave it running, so
    // this shows that the stop reaches descendants too.
    EXPECT_TRUE(::brenwick::testing::process_ends(*sleeper)) << "the trial's child outlived the stop";
    EXPECT_FALSE(found.fix);
    EXPECT_EQ(found.touched_files, std::vector<stdfs::path>{"calc.py"});
    EXPECT_EQ(t.read("calc.py"), kCalc);
}

TEST(WatchFixSearch, RepositoryTopRunsInAWorktreeWithDependencyLinks) {
    TempTree t;
    t.write("calc.py", kCalc);
    // An ignored folder is not committed, so a checkout of the commit lacks .venv and a trial
    // there needs a link to reach it.
    t.write(".gitignore", ".venv/\n");
    git(t.root(), {"init", "-q"});
    git(t.root(), {"add", "-A"});
    git(t.root(), {"commit", "-qm", "init"});
    // A worktree starts from the commit, which does not have this line. old_text must hold it all
    // the same, as the fix is meant for the file as it is now.
    t.write("calc.py", std::string(kCalc) + "# uncommitted\n");
    t.write(".venv/marker", "dep");
    // Content cannot tell an untouched file from one that was written and restored, so the write
    // time is kept for comparison.
    const auto before = stdfs::last_write_time(t.root() / "calc.py");

    // The trial only passes where the dependency folder is reachable.
    auto found = find_verified_fix(
        {t.root(), frame("calc.py", 2), {}, "test -f .venv/marker && grep -q 'b == 0' calc.py && echo '1 passed in 0.01s'", 0}, {});
    ASSERT_TRUE(found.fix);
    EXPECT_EQ(found.fix->repair, "ZeroDivisionGuardZero");
    EXPECT_EQ(found.fix->file, t.root() / "calc.py");
    EXPECT_EQ(found.fix->old_text, std::string(kCalc) + "# uncommitted\n");
    EXPECT_TRUE(found.touched_files.empty());
    EXPECT_EQ(stdfs::last_write_time(t.root() / "calc.py"), before);
    // Cleaning up must remove the link and not follow it, or the real dependency folder would lose
    // its content.
    EXPECT_EQ(t.read(".venv/marker"), "dep");

    platform::SpawnOptions o;
    o.argv = {"git", "worktree", "list", "--porcelain"};
    o.cwd = t.root();
    auto list = platform::run_capture(o);
    ASSERT_TRUE(list);
    // git keeps its own list of worktrees, so deleting the folder is not enough; an entry left
    // there would stay in the user's repository.
    EXPECT_EQ(list->stdout_text.find("brenwick_worktree"), std::string::npos) << list->stdout_text;
}

TEST(WatchFixSearch, SubfolderOfARepositoryRunsInPlace) {
    TempTree t;
    t.write("pkg/calc.py", kCalc);
    git(t.root(), {"init", "-q"});
    git(t.root(), {"add", "-A"});
    git(t.root(), {"commit", "-qm", "init"});
    auto found = find_verified_fix({t.root() / "pkg", frame("calc.py", 2), {}, "grep -q 'b == 0' calc.py && echo '1 passed in 0.01s'", 0}, {});
    ASSERT_TRUE(found.fix);
    // The workspace is pkg and not the top of the repository, so the trial writes to the real
    // file, as this entry shows. The path is relative to pkg.
    EXPECT_EQ(found.touched_files, std::vector<stdfs::path>{"calc.py"});
    EXPECT_EQ(t.read("pkg/calc.py"), kCalc);
}

}  // namespace
}  // namespace brenwick::watch
