// The watch command as a user runs it: the built program on a real pytest
// project and on a save while watching.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "support/run_brenwick.hpp"
#include "support/wait.hpp"
#include "platform/process.hpp"
#include "util/fs.hpp"

namespace brenwick::watch {
namespace {

namespace stdfs = std::filesystem;
using brenwick::testing::Sandbox;

// Debian's interpreter carries pytest; a user's own interpreter earlier on
// PATH may not.
const std::vector<platform::EnvOverride> kSystemPython{{"PATH", "/usr/bin:/bin"}};

// Returns nothing because ASSERT_TRUE needs a void function. A failure ends only this helper and
// marks the test as failed; the caller runs on.
void write(const stdfs::path& p, std::string_view data) {
    stdfs::create_directories(p.parent_path());
    ASSERT_TRUE(fs::write_file_nofollow(p, data).has_value());
}

// A missing or unreadable file reads as empty, so line_count() gives 0 for a log that no run has
// written yet.
std::string read(const stdfs::path& p) {
    auto r = fs::read_regular_file(p, 1 << 20);
    return r ? *r : std::string();
}

std::string git(const stdfs::path& dir, std::vector<std::string> args) {
    platform::SpawnOptions o;
    // The identity is given on the command line, before the subcommand as git requires, so that
    // commits work on a machine without any git configuration.
    o.argv = {"git", "-c", "user.email=t@example.com", "-c", "user.name=t"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir;
    auto r = platform::run_capture(o);
    EXPECT_TRUE(r && r->exit_code == 0);
    return r ? r->stdout_text : std::string();
}

// Dividing by a count of 0 raises ZeroDivisionError, which makes test_empty fail while test_two
// passes.
constexpr std::string_view kCalc = "def average(total, count):\n    return total / count\n";

void make_pytest_project(const stdfs::path& ws) {
    write(ws / "calc.py", kCalc);
    write(ws / "test_calc.py",
          "from calc import average\n\n"
          "def test_empty():\n    assert average(0, 0) == 0\n\n"
          "def test_two():\n    assert average(4, 2) == 2\n");
    // Keeps the caches that Python and pytest write out of the repository's view.
    write(ws / ".gitignore", "__pycache__/\n.pytest_cache/\n");
    git(ws, {"init", "-q"});
    git(ws, {"add", "-A"});
    // With everything committed, any later change to a tracked file shows in `git status`, which
    // the tests use to see what the command touched.
    git(ws, {"commit", "-qm", "init"});
}

TEST(WatchCommand, OnceWithYesHealsAPytestProject) {
    Sandbox box;
    make_pytest_project(box.workspace());
    auto run = run_brenwick(box, {"watch", "--once", "--yes"}, kSystemPython);
    EXPECT_EQ(run.exit_code, 0) << run.stdout_text << run.stderr_text;
    EXPECT_NE(run.stdout_text.find("ZeroDivisionGuardZero"), std::string::npos) << run.stdout_text;
    // The guard returns 0 for an empty count, as test_empty demands, and leaves other divisions as
    // they were for test_two.
    EXPECT_EQ(read(box.workspace() / "calc.py"),
              "def average(total, count):\n    return 0 if count == 0 else total / count\n");
    // The blank in the first column means the change is in the working tree only and was not
    // staged.
    EXPECT_EQ(git(box.workspace(), {"status", "--porcelain", "--untracked-files=no"}), " M calc.py\n");

    // The healed project now passes.
    auto again = run_brenwick(box, {"watch", "--once"}, kSystemPython);
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_NE(again.stdout_text.find("PASS"), std::string::npos) << again.stdout_text;
}

TEST(WatchCommand, WithoutYesOrTerminalNothingIsApplied) {
    Sandbox box;
    make_pytest_project(box.workspace());
    auto run = run_brenwick(box, {"watch", "--once"}, kSystemPython);
    // The tests still fail, so the exit code is 1, but a skipped fix is an ordinary outcome and
    // must print no `Error:`.
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.stderr_text.find("Error:"), std::string::npos) << run.stderr_text;
    EXPECT_NE(run.stdout_text.find("Skipped fix \u2014 workspace untouched."), std::string::npos) << run.stdout_text;
    EXPECT_EQ(read(box.workspace() / "calc.py"), kCalc);
    EXPECT_EQ(git(box.workspace(), {"status", "--porcelain", "--untracked-files=no"}), "");
}

TEST(WatchCommand, NoRunnerFailsBeforeTheBanner) {
    Sandbox box;
    // The sandbox gets no project files and no `--test-cmd`, so there is nothing to derive a
    // runner from.
    auto run = run_brenwick(box, {"watch", "--once"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.stdout_text.find("WATCH"), std::string::npos) << run.stdout_text;
    EXPECT_NE(run.stderr_text.find("No test runner detected in `"), std::string::npos) << run.stderr_text;
}

// Reads the child's output until `needle` shows up or the wait runs out.
bool wait_for_output(platform::Child& child, std::string& seen, std::string_view needle) {
    // Set once before the loop, so the 60 seconds cover the whole wait and not each single read.
    auto deadline = platform::deadline_after(std::chrono::seconds(60));
    // Searches all the text gathered so far, so a needle split over two reads is still found, and
    // one that arrived during an earlier wait returns at once.
    while (seen.find(needle) == std::string::npos) {
        auto got = platform::read_some(child.stdout_pipe().get(), seen, 4096, {deadline, {}});
        if (!got || got->eof || got->timed_out) return false;
    }
    return true;
}

// Each run of the test command appends one line to the log, so the number of newlines is the
// number of runs.
size_t line_count(const stdfs::path& p) {
    std::string s = read(p);
    return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

TEST(WatchCommand, OneSaveGivesOneRunAndCtrlCStops) {
    Sandbox box;
    const stdfs::path log = box.root / "runs.log";
    write(box.workspace() / "app.py", "x = 1\n");
    auto options = brenwick_spawn_options(
        box, {"watch", "--test-cmd", "echo run >> '" + log.string() + "'", "--interval-ms", "100", "--debounce-ms", "50"});
    // Only stdout is read here; a stderr pipe that nobody empties could fill up and block the
    // child.
    options.std_err = platform::Stdio::null();
    auto child = platform::spawn(options);
    ASSERT_TRUE(child);
    std::string seen;
    // The save must come after this message, or it could be taken as part of the starting state
    // and give no run of its own.
    ASSERT_TRUE(wait_for_output(*child, seen, "for saves...")) << seen;
    EXPECT_NE(seen.find("Watching 1 file(s)"), std::string::npos) << seen;
    // One run has already happened before the watching starts, so the save below must bring the
    // count to 2.
    EXPECT_EQ(line_count(log), 1u);

    write(box.workspace() / "app.py", "x = 22\n");
    // Accepts more than 2 so that a repeated run does not end in a timeout here; the exact count
    // is checked after the pause.
    ASSERT_TRUE(::brenwick::testing::eventually([&] { return line_count(log) >= 2; })) << "the save gave no run";
    // Several more polls go by; the one save must not be seen twice. (This
    // pause only gives a repeat the chance to show: a slow machine polls
    // fewer times in it and can miss a fault, never invent one.)
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(line_count(log), 2u);

    // Sends the signal Ctrl+C would send. Being stopped this way counts as success, so the exit
    // code below is 0.
    ASSERT_TRUE(child->signal(SIGINT));
    EXPECT_TRUE(wait_for_output(*child, seen, "[WATCH] Stopped by user.")) << seen;
    auto done = child->wait({platform::deadline_after(std::chrono::seconds(30)), {}});
    ASSERT_TRUE(done.exited());
    EXPECT_EQ(done.status.exit_code(), 0);
}

TEST(WatchCommand, CtrlCDuringTheOnlyRunKillsItAndSucceeds) {
    Sandbox box;
    // The test command names its long-running child once it runs.
    const stdfs::path pid_file = box.root / "sleeper.pid";
    // The shell writes the sleeper's pid to a temporary name and then renames it, so a reader
    // never finds a half-written file. The final `wait` keeps the shell alive, which leaves the
    // run in progress when the signal arrives.
    auto options = brenwick_spawn_options(
        box, {"watch", "--once", "--test-cmd",
              "echo started; sleep 60 & echo $! > '" + pid_file.string() + ".tmp' && mv '" + pid_file.string() +
                  ".tmp' '" + pid_file.string() + "'; wait"});
    options.std_err = platform::Stdio::null();
    auto child = platform::spawn(options);
    ASSERT_TRUE(child);
    std::string seen;
    ASSERT_TRUE(wait_for_output(*child, seen, "single-cycle (--once)")) << seen;
    // Waiting for the pid ensures that the sleeper exists before the signal goes out; the banner
    // alone does not show that the test command has started.
    auto sleeper = ::brenwick::testing::pid_from_file(pid_file);
    ASSERT_TRUE(sleeper) << "the test command never started";
    ASSERT_TRUE(child->signal(SIGINT));
    EXPECT_TRUE(wait_for_output(*child, seen, "[WATCH] Stopped by user.")) << seen;
    auto done = child->wait({platform::deadline_after(std::chrono::seconds(30)), {}});
    ASSERT_TRUE(done.exited());
    EXPECT_EQ(done.status.exit_code(), 0);
    // The test command's own children went with it.
    EXPECT_TRUE(::brenwick::testing::process_ends(*sleeper)) << "the test command's child outlived Ctrl+C";
}

}  // namespace
}  // namespace brenwick::watch
