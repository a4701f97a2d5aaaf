#pragma once
// What a test run's output says about its tests, read from the one table of
// each runner's summary forms (pytest, unittest, go, cargo, jest/vitest,
// node's runner, ctest, Maven Surefire, RSpec, minitest, PHPUnit, dotnet,
// mocha, make's no-run lines),
// and the verdict of a run built on it. The step line and every test verdict
// (turn loop, healing loop, fix driver, watch) read runs through here, so a
// count or a form is added in one place.
//
// Counts are summed over the whole output, so `cargo test` (one "test
// result:" line per target) and `go test ./...` (one line per package) add
// up; a target or package that ran no test counts for nothing once another
// ran tests. Each line is matched on its own with RE2 patterns: linear in
// the output. Pure functions; any thread.
#include <cstdint>
#include <string_view>

namespace brenwick::test_report {

// One bit per runner whose summary forms the output holds.
enum Runner : uint32_t {
    kPytest = 1u << 0,
    kUnittest = 1u << 1,
    kGo = 1u << 2,
    kCargo = 1u << 3,
    kJest = 1u << 4,  // jest and vitest
    kNodeTest = 1u << 5,
    kCtest = 1u << 6,
    kMaven = 1u << 7,
    kRspec = 1u << 8,
    kMinitest = 1u << 9,
    kPhpunit = 1u << 10,
    kDotnet = 1u << 11,
    kMocha = 1u << 12,
    // make that built nothing: "make: 'test' is up to date.", "Nothing to be
    // done for 'test'." (a file or folder named like a target that is not
    // .PHONY). Counted only as the run's last word and when no other
    // runner's forms are there: then make decided and ran no test.
    kMake = 1u << 13,
};

struct TestReport {
    uint64_t passed = 0;
    uint64_t failed = 0;
    uint64_t errors = 0;
    uint64_t skipped = 0;
    // Runs that passed without naming a count (go's "ok\t<pkg>" without -v).
    uint64_t uncounted_passes = 0;
    uint32_t runners = 0;  // Runner bits recognised
    // Runners that printed their passing summary ("ok\t<pkg>", "OK",
    // "test result: ok." over run tests, "100% tests passed", ...).
    uint32_t passing_summaries = 0;
    // Runners whose output said that no test ran ("no tests ran", "Ran 0
    // tests", "No tests were found!!!", every test filtered or skipped).
    uint32_t reported_none = 0;

    bool recognised() const { return runners != 0; }
    uint64_t ran() const { return passed + failed + errors + uncounted_passes; }
    bool any_failure() const { return failed + errors > 0; }
    // A recognised runner ran no test at all: the sum of run tests is 0.
    bool no_test_ran() const { return recognised() && ran() == 0; }
    // Every recognised runner either printed its passing summary or ran
    // nothing while another runner ran tests.
    bool passing_summary_present() const;
};

// Reads a run's output (the "exit_code:" line, if any, is ignored).
TestReport read_test_report(std::string_view output);

enum class TestVerdict { Passing, Failing, NoTestRan };

// The verdict of a test run from a run_command output ("exit_code: N" and
// the run's output): a status that is not 0, a failed or errored test, a run
// in which no test ran, or an empty output is never Passing; for a runner
// whose forms are known its passing summary must be there; output no form
// recognises is decided by its status.
TestVerdict judge_test_run(std::string_view run_output);
inline bool test_run_passing(std::string_view run_output) {
    return judge_test_run(run_output) == TestVerdict::Passing;
}

// The same verdict for a run its caller started itself (the zero-model
// repairs, watch, the sandbox replay): its exit status and what it printed,
// standard output then standard error.
TestVerdict judge_test_run(int exit_code, std::string_view output);
inline bool test_run_passing(int exit_code, std::string_view output) {
    return judge_test_run(exit_code, output) == TestVerdict::Passing;
}

}  // namespace brenwick::test_report
