/*
 * Runs watch cycles against real shell commands in a scratch folder: a test command is started, a
 * failure leads to a search for a repair, and the repair may be written to disk. The cycle tests
 * go through run_heal_cycle and read the flags of its outcome, while the first and the last test
 * call run_watch_tests and apply_verified_fix directly. A fixed color mode keeps the captured text
 * comparable. Capture has to start before the call under test and end before the text is read.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "tui/style.hpp"
#include "watch/fix_search.hpp"
#include "watch/fixture.hpp"
#include "watch/watch.hpp"

namespace brenwick::watch {
namespace {

namespace stdfs = std::filesystem;
using testing::TempTree;

WatchArgs args_for(const stdfs::path& workspace) {
    WatchArgs args;
    args.workspace = workspace;
    return args;
}

class WatchCycle : public ::testing::Test {
protected:
    // The color override outlives the test object, so TearDown clears it with nullopt; left in
    // place it would carry over into later tests of the same process.
    void SetUp() override { tui::set_color_mode_for_tests(tui::ColorMode{false, false}); }
    void TearDown() override { tui::set_color_mode_for_tests(std::nullopt); }
};

TEST_F(WatchCycle, TestRunKeepsStdoutBeforeStderrAndTimesOut) {
    TempTree t;
    // The command writes to stderr first, yet stdout leads in the result: the text is joined by
    // stream, not by time of writing.
    auto run = run_watch_tests(t.root(), "echo err >&2; echo out; exit 3", 0, {});
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_EQ(run.output, "out\nerr\n");

    // With no such working folder the run is still returned as a value, with -1 as its exit code
    // and the reason in output.
    auto missing = run_watch_tests(t.root() / "nowhere", "true", 0, {});
    EXPECT_EQ(missing.exit_code, -1);
    EXPECT_TRUE(missing.output.starts_with("Failed to run test command: ")) << missing.output;

    // Time-outs below five seconds are raised to five.
    auto slow = run_watch_tests(t.root(), "sleep 30", 1, {});
    // A time-out shares the code -1 with a failed start, so here the message is what tells them
    // apart.
    EXPECT_EQ(slow.exit_code, -1);
    EXPECT_EQ(slow.output, "Failed to run test command: Test command timed out after 5s");
}

TEST_F(WatchCycle, PassingRunPrintsOneLine) {
    TempTree t;
    StopSignal signal;
    ::testing::internal::CaptureStdout();
    // A run that printed nothing is no evidence of a test: it needs output.
    auto outcome = run_heal_cycle(args_for(t.root()), "echo 2 passed in 0.01s", {}, signal);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(outcome.passed);
    EXPECT_FALSE(outcome.applied || outcome.stopped);
    // FullMatch covers the whole capture, so a single extra line would fail the test. Clock time
    // and duration change from run to run and are matched as digits.
    EXPECT_TRUE(RE2::FullMatch(out, R"(  \x{2714} \[\d\d:\d\d:\d\d\] PASS \(\d+ms\) \x{2014} echo 2 passed in 0\.01s\n)"))
        << out;
}

TEST_F(WatchCycle, FailureWithYesAppliesTheVerifiedFix) {
    TempTree t;
    t.write("calc.py", "def f(a, b):\n    return a / b\n");
    const std::string cmd =
        "grep -q 'b == 0' calc.py && echo '1 passed in 0.01s' || { echo '  File \"calc.py\", line 2'; exit 1; }";
    StopSignal signal;
    WatchArgs args = args_for(t.root());
    args.yes = true;
    ::testing::internal::CaptureStdout();
    auto outcome = run_heal_cycle(args, cmd, {"calc.py"}, signal);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(outcome.applied);
    // passed speaks of the first run, so it stays false even though the repaired code passes.
    EXPECT_FALSE(outcome.passed || outcome.stopped);
    EXPECT_EQ(outcome.touched_files, std::vector<stdfs::path>{"calc.py"});
    EXPECT_EQ(t.read("calc.py"), "def f(a, b):\n    return 0 if b == 0 else a / b\n");
    EXPECT_NE(out.find("Saved:"), std::string::npos);
    EXPECT_NE(out.find("ZeroDivisionGuardZero"), std::string::npos);
    EXPECT_NE(out.find("Applied verified fix to `calc.py`"), std::string::npos);
}

TEST_F(WatchCycle, NoFixWording) {
    TempTree t;
    StopSignal signal;
    for (bool offline : {false, true}) {
        WatchArgs args = args_for(t.root());
        args.offline = offline;
        ::testing::internal::CaptureStdout();
        // `exit 1` prints no location, so neither round has a line to repair; the rounds differ in
        // the closing advice alone.
        auto outcome = run_heal_cycle(args, "exit 1", {}, signal);
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(outcome.passed || outcome.applied || outcome.stopped);
        EXPECT_EQ(out.find("(offline mode)") != std::string::npos, offline) << out;
        EXPECT_EQ(out.find("brenwick fix") != std::string::npos, !offline) << out;
    }
}

TEST_F(WatchCycle, StopBeforeTheRunEndsTheCycle) {
    TempTree t;
    StopSignal signal;
    // A stop stays set once requested: the wait returns true instead of lasting an hour, and the
    // cycle after it still sees the stop rather than sleeping for a minute.
    signal.request_stop();
    EXPECT_TRUE(signal.wait_for_stop(std::chrono::hours(1)));
    auto outcome = run_heal_cycle(args_for(t.root()), "sleep 60", {}, signal);
    EXPECT_TRUE(outcome.stopped);
    EXPECT_FALSE(outcome.passed || outcome.applied);
}

TEST_F(WatchCycle, ApplyRefusesAFileChangedSinceTheSearch) {
    TempTree t;
    t.write("a.py", "x = 1\r\ny = a / b\r\n");
    // old_text is what the file must still hold when the fix is applied. The write below breaks
    // that match, so the user's edit has to survive.
    WatchFix fix{t.root() / "a.py", "a.py", "x = 1\r\ny = a / b\r\n", "x = 1\r\ny = a / (b)\r\n", "R", 1};
    t.write("a.py", "edited by the user\n");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(apply_verified_fix(fix));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[WARN] File `a.py` changed on disk"), std::string::npos);
    EXPECT_EQ(t.read("a.py"), "edited by the user\n");

    // With the old text back the same fix is accepted, so the refusal hangs on content and not on
    // a write having happened in between. The CRLF endings must come through unchanged.
    t.write("a.py", fix.old_text);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(apply_verified_fix(fix));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(t.read("a.py"), fix.new_text);
}

}  // namespace
}  // namespace brenwick::watch
