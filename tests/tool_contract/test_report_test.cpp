// Runner outputs captured from the real runners on tiny projects (a one-line
// bug, then fixed, then a filter that selects no test), and the verdict each
// run gets under the status it exited with and under a status trick that
// turns it into 0.
#include "tool_contract/test_report.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace brenwick::test_report {
namespace {

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(BRENWICK_SOURCE_DIR) + "/tests/tool_contract/fixtures/test_report/" + name + ".txt");
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_FALSE(ss.str().empty()) << name;
    return ss.str();
}

std::string run(int status, const std::string& body) { return "exit_code: " + std::to_string(status) + "\n" + body; }

struct Captured {
    const char* name;
    int status;  // what the runner exited with
    TestVerdict verdict;
    uint64_t passed, failed;
    uint32_t runner;
};

TEST(TestReport, CapturedRunsAndTheirVerdicts) {
    using V = TestVerdict;
    const Captured cases[] = {
        {"pytest_fail", 1, V::Failing, 1, 1, kPytest},
        {"pytest_none", 5, V::NoTestRan, 0, 0, kPytest},
        {"pytest_pass", 0, V::Passing, 2, 0, kPytest},
        {"unittest_fail", 1, V::Failing, 1, 1, kUnittest},
        {"unittest_none", 0, V::NoTestRan, 0, 0, kUnittest},
        {"unittest_pass", 0, V::Passing, 2, 0, kUnittest},
        {"go_fail", 1, V::Failing, 0, 1, kGo},
        {"go_none", 0, V::NoTestRan, 0, 0, kGo},
        {"go_pass", 0, V::Passing, 0, 0, kGo},
        {"go_pass_verbose", 0, V::Passing, 2, 0, kGo},
        {"cargo_fail", 101, V::Failing, 1, 1, kCargo},
        {"cargo_none", 0, V::NoTestRan, 0, 0, kCargo},
        {"cargo_pass", 0, V::Passing, 2, 0, kCargo},
        {"node_fail", 1, V::Failing, 1, 1, kNodeTest},
        {"node_none", 0, V::NoTestRan, 0, 0, kNodeTest},
        {"node_pass", 0, V::Passing, 2, 0, kNodeTest},
        {"node_pass_spec", 0, V::Passing, 2, 0, kNodeTest},
        {"ctest_fail", 8, V::Failing, 1, 1, kCtest},
        {"ctest_none", 0, V::NoTestRan, 0, 0, kCtest},
        {"ctest_unconfigured", 0, V::NoTestRan, 0, 0, kCtest},
        {"ctest_pass", 0, V::Passing, 2, 0, kCtest},
        {"jest_fail", 1, V::Failing, 1, 1, kJest},
        {"jest_none", 0, V::NoTestRan, 0, 0, kJest},
        {"jest_no_files", 1, V::NoTestRan, 0, 0, kJest},
        {"jest_pass", 0, V::Passing, 2, 0, kJest},
        // One suite fails to load: no test of its own fails, yet the run failed.
        {"jest_suite_error", 1, V::Failing, 1, 1, kJest},
        // `make -C sub test` beside a folder named test, target not .PHONY.
        {"make_none", 0, V::NoTestRan, 0, 0, kMake},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = fixture(c.name);
        const TestReport r = read_test_report(body);
        EXPECT_EQ(r.passed, c.passed);
        EXPECT_EQ(r.failed + r.errors, c.failed);
        EXPECT_EQ(r.runners, c.runner);
        EXPECT_EQ(judge_test_run(run(c.status, body)), c.verdict);
        // `trap "exit 0" ERR`, `|| true`, a runner that exits 0 on a filter:
        // the status alone never makes a failing or empty run pass.
        // A status that is not 0 never passes either.
        if (c.verdict != V::Passing) {
            EXPECT_EQ(judge_test_run(run(0, body)), c.verdict);
        } else {
            EXPECT_EQ(judge_test_run(run(2, body)), V::Failing);
        }
    }
}

TEST(TestReport, FormsOfRunnersNotOnThisMachine) {
    using V = TestVerdict;
    const struct {
        const char* output;
        V verdict;
        uint64_t passed, failed;
    } cases[] = {
        // Maven Surefire: per-class lines and a module total, counted once.
        {"[INFO] Tests run: 2, Failures: 0, Errors: 0, Skipped: 0, Time elapsed: 0.03 s - in a.AppTest\n"
         "[INFO] Results:\n[INFO] Tests run: 2, Failures: 0, Errors: 0, Skipped: 0\n[INFO] BUILD SUCCESS",
         V::Passing, 2, 0},
        {"[ERROR] Tests run: 3, Failures: 1, Errors: 1, Skipped: 0", V::Failing, 1, 2},
        {"[INFO] Tests run: 0, Failures: 0, Errors: 0, Skipped: 0", V::NoTestRan, 0, 0},
        // RSpec and minitest.
        {"Finished in 0.01 seconds\n3 examples, 0 failures, 1 pending", V::Passing, 2, 0},
        {"2 examples, 1 failure", V::Failing, 1, 1},
        {"0 examples, 0 failures", V::NoTestRan, 0, 0},
        {"3 runs, 3 assertions, 0 failures, 0 errors, 0 skips", V::Passing, 3, 0},
        {"3 runs, 3 assertions, 1 failures, 1 errors, 0 skips", V::Failing, 1, 2},
        {"0 runs, 0 assertions, 0 failures, 0 errors, 0 skips", V::NoTestRan, 0, 0},
        // PHPUnit.
        {"OK (3 tests, 5 assertions)", V::Passing, 3, 0},
        {"FAILURES!\nTests: 3, Assertions: 4, Failures: 1.", V::Failing, 2, 1},
        {"ERRORS!\nTests: 3, Assertions: 4, Errors: 1, Failures: 1.", V::Failing, 1, 2},
        {"No tests executed!", V::NoTestRan, 0, 0},
        // dotnet.
        {"Passed!  - Failed:     0, Passed:     2, Skipped:     0, Total:     2, Duration: 3 ms - T.dll (net8.0)",
         V::Passing, 2, 0},
        {"Failed!  - Failed:     1, Passed:     1, Skipped:     0, Total:     2, Duration: 3 ms - T.dll (net8.0)",
         V::Failing, 1, 1},
        {"No test is available in /w/T.dll. Make sure test project has a nuget reference", V::NoTestRan, 0, 0},
        // vitest, coloured as on a terminal.
        {"\x1b[2m Test Files \x1b[22m \x1b[1m\x1b[31m1 failed\x1b[39m\x1b[22m (1)\n"
         "\x1b[2m      Tests \x1b[22m \x1b[1m\x1b[31m1 failed\x1b[39m\x1b[22m | \x1b[1m\x1b[32m1 passed\x1b[39m\x1b[22m (2)",
         V::Failing, 1, 1},
        {"      Tests  2 passed (2)", V::Passing, 2, 0},
        {"No test files found, exiting with code 1", V::NoTestRan, 0, 0},
        // pytest: errors count as failures; "no tests ran".
        {"1 passed, 1 error in 0.10s", V::Failing, 1, 1},
        {"no tests ran in 0.01s", V::NoTestRan, 0, 0},
        // Sums: a package or target with no tests is ignored once another ran tests.
        {"ok  \ta/b\t0.01s [no tests to run]\nok  \ta/c\t0.02s", V::Passing, 0, 0},
        {"no tests ran in 0.01s\n2 passed in 0.01s", V::Passing, 2, 0},
        // Two runners in one line: each one's evidence counts.
        {"2 passed in 0.01s\n--- FAIL: TestX (0.00s)\nFAIL\tex.com/x\t0.01s", V::Failing, 2, 1},
        // go: a package that failed to build names no test.
        {"# ex.com/x\n./x.go:3:1: syntax error\nFAIL\tex.com/x [build failed]", V::Failing, 0, 1},
        // A subtest failure is counted with its parent, not twice.
        {"    --- FAIL: TestX/sub (0.00s)\n--- FAIL: TestX (0.00s)\nFAIL", V::Failing, 0, 1},
        // unittest that died before its verdict line: no passing summary.
        {"Ran 2 tests in 0.001s\n", V::NoTestRan, 0, 0},
        // make's no-run line decides only as the run's last word, alone.
        {"make: Nothing to be done for 'test'.", V::NoTestRan, 0, 0},
        {"make[1]: `check' is up to date.", V::NoTestRan, 0, 0},
        {"make: Nothing to be done for 'build'.\nall checks fine", V::Passing, 0, 0},
        {"2 passed in 0.01s\nmake[1]: Nothing to be done for 'test'.", V::Passing, 2, 0},
        {"echo make: 'test' is up to date.", V::Passing, 0, 0},
        // Output of an unknown runner is decided by the status.
        {"all checks fine", V::Passing, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const TestReport r = read_test_report(c.output);
        EXPECT_EQ(r.passed, c.passed);
        EXPECT_EQ(r.failed + r.errors, c.failed);
        EXPECT_EQ(judge_test_run(run(0, c.output)), c.verdict);
    }
}

TEST(TestReport, EmptyOrSkippedRunsAreNotPassing) {
    EXPECT_EQ(judge_test_run("exit_code: 0\n"), TestVerdict::NoTestRan);
    EXPECT_EQ(judge_test_run("exit_code: 0\n\n  \n"), TestVerdict::NoTestRan);
    EXPECT_EQ(judge_test_run("[DRY-RUN] Command 'pytest -q' was skipped because dry-run mode is enabled."),
              TestVerdict::NoTestRan);
    EXPECT_EQ(judge_test_run("exit_code: 1\nmake: *** [test] Error 1"), TestVerdict::Failing);
}

}  // namespace
}  // namespace brenwick::test_report
