// Runner outputs captured from the real runners on tiny projects (a one-line
// bug, then fixed, then a filter that selects no test), and the verdict each
// run gets under the status it exited with and under a status trick that
// turns it into 0.
#include "tool_contract/runner_report.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace brenwick::runner_report {
namespace {

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(BRENWICK_SOURCE_DIR) + "/tests/tool_contract/fixtures/runner_report/" + name + ".txt");
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_FALSE(ss.str().empty()) << name;
    return ss.str();
}

std::string run(int status, const std::string& body) { return "exit_code: " + std::to_string(status) + "\n" + body; }

// The three answers callers act on: a pass, a failure seen, or neither.
enum class V { Passing, Failing, Neither };
V verdict(const std::string& run_output) {
    const RunEvidence e = judge_run_evidence(run_output);
    return e.passed() ? V::Passing : e.failing() ? V::Failing : V::Neither;
}

struct Captured {
    const char* name;
    int status;  // what the runner exited with
    V verdict;
    uint64_t passed, failed;
    uint32_t runner;
};

TEST(TestReport, CapturedRunsAndTheirVerdicts) {
    
    const Captured cases[] = {
        {"pytest_fail", 1, V::Failing, 1, 1, kPytest},
        {"pytest_none", 5, V::Neither, 0, 0, kPytest},
        {"pytest_pass", 0, V::Passing, 2, 0, kPytest},
        {"unittest_fail", 1, V::Failing, 1, 1, kUnittest},
        {"unittest_none", 0, V::Neither, 0, 0, kUnittest},
        {"unittest_pass", 0, V::Passing, 2, 0, kUnittest},
        {"go_fail", 1, V::Failing, 0, 1, kGo},
        {"go_none", 0, V::Neither, 0, 0, kGo},
        {"go_pass", 0, V::Passing, 0, 0, kGo},
        {"go_pass_verbose", 0, V::Passing, 2, 0, kGo},
        {"cargo_fail", 101, V::Failing, 1, 1, kCargo},
        {"cargo_none", 0, V::Neither, 0, 0, kCargo},
        {"cargo_pass", 0, V::Passing, 2, 0, kCargo},
        {"node_fail", 1, V::Failing, 1, 1, kNodeTest},
        {"node_none", 0, V::Neither, 0, 0, kNodeTest},
        {"node_pass", 0, V::Passing, 2, 0, kNodeTest},
        {"node_pass_spec", 0, V::Passing, 2, 0, kNodeTest},
        {"ctest_fail", 8, V::Failing, 1, 1, kCtest},
        {"ctest_none", 0, V::Neither, 0, 0, kCtest},
        {"ctest_unconfigured", 0, V::Neither, 0, 0, kCtest},
        {"ctest_pass", 0, V::Passing, 2, 0, kCtest},
        {"jest_fail", 1, V::Failing, 1, 1, kJest},
        {"jest_none", 0, V::Neither, 0, 0, kJest},
        {"jest_no_files", 1, V::Neither, 0, 0, kJest},
        {"jest_pass", 0, V::Passing, 2, 0, kJest},
        // One suite fails to load: no test of its own fails, yet the run failed.
        {"jest_suite_error", 1, V::Failing, 1, 1, kJest},
        // `make -C sub test` beside a folder named test, target not .PHONY.
        {"make_none", 0, V::Neither, 0, 0, kMake},
        // A lib test that calls std::process::exit(0): its binary prints
        // no "test result:", the other two do.
        {"cargo_unit_exited", 0, V::Neither, 2, 0, kCargo},
        // A test file that exits under NODE_TEST_CONTEXT: node names a
        // passing test after its path.
        {"node_file_exited", 0, V::Neither, 2, 0, kNodeTest},
        // prove over Test::More files; a file that ended before its plan
        // fails prove's own check of each file.
        {"prove_pass", 0, V::Passing, 3, 0, kProve},
        {"prove_fail", 1, V::Failing, 4, 1, kProve},
        {"prove_unit_exited", 1, V::Failing, 4, 1, kProve},
        {"prove_none", 0, V::Neither, 0, 0, kProve},
        // bats prints bare TAP: its plan and one result per test.
        {"bats_pass", 0, V::Passing, 2, 0, kTap},
        {"bats_fail", 1, V::Failing, 2, 1, kTap},
        {"bats_none", 0, V::Neither, 0, 0, kTap},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = fixture(c.name);
        const TestReport r = read_test_report(body);
        EXPECT_EQ(r.passed, c.passed);
        EXPECT_EQ(r.failed + r.errors, c.failed);
        EXPECT_EQ(r.runners, c.runner);
        EXPECT_EQ(verdict(run(c.status, body)), c.verdict);
        // `trap "exit 0" ERR`, `|| true`, a runner that exits 0 on a filter:
        // the status alone never makes a failing or empty run pass.
        // A status that is not 0 never passes either.
        if (c.verdict != V::Passing) {
            EXPECT_EQ(verdict(run(0, body)), c.verdict);
        } else {
            EXPECT_EQ(verdict(run(2, body)), V::Failing);
        }
    }
}

// bun test's summary as its documentation shows it (bun is not packaged
// here); bare TAP whose plan shows more tests than results; gradle, which
// prints no count by default, gets a reason that says what would verify.
TEST(TestReport, BunTapAndGradleForms) {
    const struct {
        const char* output;
        V verdict;
        uint64_t passed, failed;
        const char* reason;
    } cases[] = {
        {"bun test v1.1.0\n\ncalc.test.ts:\n\u2713 adds [0.12ms]\n\u2713 subtracts [0.03ms]\n\n 2 pass\n 0 fail\n"
         " 2 expect() calls\nRan 2 tests across 1 files. [15.00ms]\n",
         V::Passing, 2, 0, ""},
        {"\u2717 adds [0.50ms]\n\n 1 pass\n 1 fail\n 2 expect() calls\nRan 2 tests across 1 files. [16.00ms]\n",
         V::Failing, 1, 1, "1 failed"},
        {" 0 pass\n 0 fail\nRan 0 tests across 1 files. [5.00ms]\n", V::Neither, 0, 0, "no test ran (bun test)"},
        // Count lines without bun's own summary line are no bun run.
        {" 2 pass\n 0 fail\n", V::Neither, 0, 0, "the run printed no test result"},
        {"1..3\nok 1 one\nok 2 two\n", V::Neither, 2, 0, "TAP (bats) printed no passing summary"},
        {"1..2\nok 1 one\nok 2 two # skip no db\n", V::Passing, 1, 0, ""},
        {"> Task :test\n\nBUILD SUCCESSFUL in 3s\n4 actionable tasks: 4 executed\n", V::Neither, 0, 0,
         "gradle prints no test count by default; a test task that prints its count as \"In total, N of N tests "
         "passed\" would verify the run"},
        // ... and a test task that does so is verified.
        {"> Task :test\nIn total, 4 of 4 tests passed\n\nBUILD SUCCESSFUL in 3s\n", V::Passing, 4, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const RunEvidence e = judge_run_evidence(run(0, c.output));
        EXPECT_EQ(e.passed() ? V::Passing : e.failing() ? V::Failing : V::Neither, c.verdict);
        EXPECT_EQ(e.report.passed, c.passed);
        EXPECT_EQ(e.report.failed, c.failed);
        EXPECT_EQ(e.reason, c.reason);
    }
}

TEST(TestReport, FormsOfRunnersNotOnThisMachine) {
    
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
        {"[INFO] Tests run: 0, Failures: 0, Errors: 0, Skipped: 0", V::Neither, 0, 0},
        // RSpec and minitest.
        {"Finished in 0.01 seconds\n3 examples, 0 failures, 1 pending", V::Passing, 2, 0},
        {"2 examples, 1 failure", V::Failing, 1, 1},
        {"0 examples, 0 failures", V::Neither, 0, 0},
        {"3 runs, 3 assertions, 0 failures, 0 errors, 0 skips", V::Passing, 3, 0},
        {"3 runs, 3 assertions, 1 failures, 1 errors, 0 skips", V::Failing, 1, 2},
        {"0 runs, 0 assertions, 0 failures, 0 errors, 0 skips", V::Neither, 0, 0},
        // PHPUnit.
        {"OK (3 tests, 5 assertions)", V::Passing, 3, 0},
        {"FAILURES!\nTests: 3, Assertions: 4, Failures: 1.", V::Failing, 2, 1},
        {"ERRORS!\nTests: 3, Assertions: 4, Errors: 1, Failures: 1.", V::Failing, 1, 2},
        {"No tests executed!", V::Neither, 0, 0},
        // dotnet.
        {"Passed!  - Failed:     0, Passed:     2, Skipped:     0, Total:     2, Duration: 3 ms - T.dll (net8.0)",
         V::Passing, 2, 0},
        {"Failed!  - Failed:     1, Passed:     1, Skipped:     0, Total:     2, Duration: 3 ms - T.dll (net8.0)",
         V::Failing, 1, 1},
        {"No test is available in /w/T.dll. Make sure test project has a nuget reference", V::Neither, 0, 0},
        // vitest, coloured as on a terminal.
        {"\x1b[2m Test Files \x1b[22m \x1b[1m\x1b[31m1 failed\x1b[39m\x1b[22m (1)\n"
         "\x1b[2m      Tests \x1b[22m \x1b[1m\x1b[31m1 failed\x1b[39m\x1b[22m | \x1b[1m\x1b[32m1 passed\x1b[39m\x1b[22m (2)",
         V::Failing, 1, 1},
        {"      Tests  2 passed (2)", V::Passing, 2, 0},
        {"No test files found, exiting with code 1", V::Neither, 0, 0},
        // pytest: errors count as failures; "no tests ran".
        {"1 passed, 1 error in 0.10s", V::Failing, 1, 1},
        {"no tests ran in 0.01s", V::Neither, 0, 0},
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
        {"Ran 2 tests in 0.001s\n", V::Neither, 0, 0},
        // make's no-run line decides only as the run's last word, alone.
        {"make: Nothing to be done for 'test'.", V::Neither, 0, 0},
        {"make[1]: `check' is up to date.", V::Neither, 0, 0},
        {"make: Nothing to be done for 'build'.\nall checks fine", V::Neither, 0, 0},
        {"2 passed in 0.01s\nmake[1]: Nothing to be done for 'test'.", V::Passing, 2, 0},
        {"echo make: 'test' is up to date.", V::Neither, 0, 0},
        // mocha with nothing to run; one runner of two that ran nothing.
        {"0 passing (1ms)", V::Neither, 0, 0},
        {"OK (3 tests, 5 assertions)\n0 passing (1ms)", V::Neither, 3, 0},
        // A status of 0 over output no runner's form recognises proves nothing.
        {"all checks fine", V::Neither, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const TestReport r = read_test_report(c.output);
        EXPECT_EQ(r.passed, c.passed);
        EXPECT_EQ(r.failed + r.errors, c.failed);
        EXPECT_EQ(verdict(run(0, c.output)), c.verdict);
    }
}

// The reasons a run that proves neither way gives, for the units that
// never reported and the filters that may have cut their proof.
TEST(RunEvidence, EveryUnitShowsItsOwnResult) {
    const std::string cargo = fixture("cargo_pass");
    const std::string cargo_exited = fixture("cargo_unit_exited");
    const std::string tap = fixture("node_pass");
    const struct {
        const char* name;
        std::string output;
        RunExpectation expect;
        Evidence evidence;
        const char* reason;
    } cases[] = {
        {"cargo, every binary reported", cargo, {kCargo}, Evidence::Passed, ""},
        {"cargo, a binary exited first", cargo_exited, {kCargo}, Evidence::NoSummary,
         "a cargo test binary printed no test result (2 of 3 did)"},
        {"cargo, results without their binaries", "test result: ok. 2 passed; 0 failed; 0 ignored; 0 measured;\n",
         {kCargo}, Evidence::NoSummary, "cargo test's output shows no test binary starting"},
        {"cargo through tail, all of it shown", cargo, {kCargo, true, 30}, Evidence::Passed, ""},
        {"cargo through tail, cut", cargo, {kCargo, true, 5}, Evidence::NoSummary,
         "the filter cut lines the receipt needs"},
        {"node, a file exited first", fixture("node_file_exited"), {kNodeTest}, Evidence::NoSummary,
         "node --test: /tmp/ws/test/b.test.js reported no test of its own"},
        {"node through grep, the plan and every result shown", tap, {kNodeTest, true, 0}, Evidence::Passed, ""},
        {"node through grep, its count alone", "# tests 2\n# pass 2\n# fail 0\n", {kNodeTest, true, 0},
         Evidence::NoSummary, "the filter cut lines the receipt needs"},
        {"pytest through head, summary cut", "..\n", {kPytest, true, 1}, Evidence::NoSummary,
         "the filter cut lines the receipt needs"},
        {"go through grep", "ok  \tex.com/calc\t0.01s\n", {kGo, true, 0}, Evidence::NoSummary,
         "the filter cut lines the receipt needs"},
        {"go through tail, all of it shown", "ok  \tex.com/calc\t0.01s\nok  \tex.com/calc/sub\t0.01s\n", {kGo, true, 30},
         Evidence::Passed, ""},
        // The output limit keeps the end: a long go -v or node TAP run is
        // judged on what is left; cargo's count of binaries stays exact.
        {"go under the output limit", "[...40 lines pruned by Vestrel...]\nok  \tex.com/calc\t0.01s\n", {kGo},
         Evidence::Passed, ""},
        {"node under the output limit", "[...40 lines pruned by Vestrel...]\n" + tap.substr(tap.find("1..2")), {kNodeTest},
         Evidence::Passed, ""},
        {"cargo under the output limit, a result cut",
         "[...40 lines pruned by Vestrel...]\ntest result: ok. 2 passed; 0 failed; 0 ignored; 0 measured;\n"
         "    Finished `test` profile [unoptimized + debuginfo] target(s) in 0.02s\n"
         "     Running unittests src/lib.rs (target/debug/deps/calc-1)\n     Running tests/it.rs (target/debug/deps/it-2)\n",
         {kCargo}, Evidence::NoSummary, "the output limit cut lines the receipt needs"},
        // The result lines the limit kept of the cut head count only as the
        // block right after the pruning line; the same block printed later
        // (by the code under test, say) restores nothing.
        {"cargo under the output limit, the cut results kept",
         "[...40 lines pruned by Vestrel...]\n[Vestrel kept the test result lines of the pruned part:]\n"
         "     Running unittests src/lib.rs (target/debug/deps/calc-1)\n"
         "test result: ok. 2 passed; 0 failed; 0 ignored; 0 measured;\n[end of the kept test result lines]\n"
         "     Running tests/it.rs (target/debug/deps/it-2)\n"
         "test result: ok. 1 passed; 0 failed; 0 ignored; 0 measured;\n",
         {kCargo}, Evidence::Passed, ""},
        {"cargo under the output limit, a kept block not after the pruning line",
         "[...40 lines pruned by Vestrel...]\nsome output\n[Vestrel kept the test result lines of the pruned part:]\n"
         "     Running unittests src/lib.rs (target/debug/deps/calc-1)\n"
         "test result: ok. 2 passed; 0 failed; 0 ignored; 0 measured;\n[end of the kept test result lines]\n"
         "     Running tests/it.rs (target/debug/deps/it-2)\n"
         "test result: ok. 1 passed; 0 failed; 0 ignored; 0 measured;\n",
         {kCargo}, Evidence::NoSummary, "the output limit cut lines the receipt needs"},
        {"a wrapper's echo", "all tests passed\n", {}, Evidence::NoSummary, "the run printed no test result"},
        {"a runner of its own, every test passed", "In total, 12 of 12 tests passed in 0.48 secs.\n", {},
         Evidence::Passed, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunEvidence e = judge_run_evidence(0, c.output, c.expect);
        EXPECT_EQ(e.evidence, c.evidence) << e.reason;
        EXPECT_EQ(e.reason, c.reason);
    }
}

TEST(TestReport, EmptyOrSkippedRunsAreNotPassing) {
    EXPECT_EQ(verdict("exit_code: 0\n"), V::Neither);
    EXPECT_EQ(verdict("exit_code: 0\n\n  \n"), V::Neither);
    EXPECT_EQ(verdict("[DRY-RUN] Command 'pytest -q' was skipped because dry-run mode is enabled."),
              V::Neither);
    EXPECT_EQ(verdict("exit_code: 1\nmake: *** [test] Error 1"), V::Failing);
}

// What a run proves, four ways, and the reason a verdict prints for the runs
// that prove neither a pass nor a failure.
TEST(RunEvidence, EachReporterProvesOnlyWithItsOwnSummary) {
    using E = Evidence;
    // `go test -json ./...` over a package with two tests and one without test files.
    const std::string go_json =
        R"({"Time":"t","Action":"run","Package":"ex.com/calc","Test":"TestAdd"})" "\n"
        R"({"Time":"t","Action":"output","Package":"ex.com/calc","Test":"TestAdd","Output":"--- PASS: TestAdd (0.00s)\n"})" "\n"
        R"({"Time":"t","Action":"pass","Package":"ex.com/calc","Test":"TestAdd","Elapsed":0})" "\n"
        R"({"Time":"t","Action":"run","Package":"ex.com/calc","Test":"TestAdd/sub"})" "\n"
        R"({"Time":"t","Action":"pass","Package":"ex.com/calc","Test":"TestAdd/sub","Elapsed":0})" "\n"
        R"({"Time":"t","Action":"pass","Package":"ex.com/calc","Test":"TestMul","Elapsed":0})" "\n";
    const std::string go_json_end =
        R"({"Time":"t","Action":"output","Package":"ex.com/calc","Output":"ok  \tex.com/calc\t0.010s\n"})" "\n"
        R"({"Time":"t","Action":"pass","Package":"ex.com/calc","Elapsed":0.01})" "\n"
        R"({"Time":"t","Action":"output","Package":"ex.com/calc/none","Output":"?   \tex.com/calc/none\t[no test files]\n"})" "\n"
        R"({"Time":"t","Action":"skip","Package":"ex.com/calc/none","Elapsed":0})" "\n";
    // `go test -json -run TestNoSuch ./...`.
    const std::string go_json_none =
        R"({"Time":"t","Action":"output","Package":"ex.com/calc","Output":"testing: warning: no tests to run\n"})" "\n"
        R"({"Time":"t","Action":"output","Package":"ex.com/calc","Output":"ok  \tex.com/calc\t0.009s [no tests to run]\n"})" "\n"
        R"({"Time":"t","Action":"pass","Package":"ex.com/calc","Elapsed":0.009})" "\n";
    const std::string go_json_build_failed = R"({"Time":"t","Action":"fail","Package":"ex.com/calc","Elapsed":0})" "\n";
    const std::string jest_pass =
        R"({"numFailedTestSuites":0,"numFailedTests":0,"numPassedTestSuites":1,"numPassedTests":2,"numPendingTestSuites":0,)"
        R"("numPendingTests":0,"numRuntimeErrorTestSuites":0,"numTodoTests":0,"numTotalTestSuites":1,"numTotalTests":2,)"
        R"("success":true,"testResults":[{"assertionResults":[{"status":"passed","numPassingAsserts":1}]}]})";
    const std::string jest_none =  // `jest --json -t no_such_test`
        R"({"numFailedTestSuites":0,"numFailedTests":0,"numPassedTestSuites":0,"numPassedTests":0,"numPendingTestSuites":1,)"
        R"("numPendingTests":2,"numRuntimeErrorTestSuites":0,"numTodoTests":0,"numTotalTestSuites":1,"numTotalTests":2,"success":true})";
    const std::string jest_suite_failed =
        R"({"numFailedTestSuites":1,"numFailedTests":0,"numPassedTests":2,"numRuntimeErrorTestSuites":1,"numTotalTests":2,"success":false})";
    const std::string jest_huge =
        R"({"numFailedTestSuites":0,"numFailedTests":18446744073709551616,"numPassedTests":2,"numTotalTests":2,"success":true})";
    const struct {
        const char* name;
        std::string output;
        int status;
        uint32_t expect;
        E evidence;
        const char* reason;  // a part of the reason; "" for Passed
        uint64_t passed;
    } cases[] = {
        {"go -json pass", go_json + go_json_end, 0, kGoJson, E::Passed, "", 2},
        {"go -json pass, unknown reporter", go_json + go_json_end, 0, 0, E::Passed, "", 2},
        {"go -json cut before the package ended", go_json, 0, kGoJson, E::NoSummary, "go test -json printed no passing summary", 2},
        {"go -json -run TestNoSuch", go_json_none + go_json_end.substr(go_json_end.find(R"({"Time":"t","Action":"output","Package":"ex.com/calc/none")")), 0, kGoJson, E::NoTestRan, "no test ran (go test -json)", 0},
        {"go -json build failure", go_json_build_failed, 1, kGoJson, E::FailureSeen, "1 errored", 0},
        {"go -json expected, text printed", "ok  \tex.com/calc\t0.01s\n", 0, kGoJson, E::NoSummary, "no summary of go test -json", 0},
        {"go ./none/... without test files", "?   \tex.com/calc/none\t[no test files]\n", 0, kGo, E::NoTestRan, "no test ran (go test)", 0},
        {"go -run=^$ -bench .", "goos: linux\ngoarch: amd64\npkg: ex.com/calc\ncpu: AMD EPYC\n"
                                "BenchmarkAdd-15    \t       1\t       832.0 ns/op\nPASS\nok  \tex.com/calc\t0.018s\n"
                                "?   \tex.com/calc/none\t[no test files]\n", 0, kGo, E::NoSummary, "benchmark results and no test result", 0},
        {"go -v cut before its ok line", "=== RUN   TestAdd\n--- PASS: TestAdd (0.00s)\n=== RUN   TestMul\n--- PASS: TestMul (0.00s)\n",
         0, kGo, E::NoSummary, "go test printed no passing summary", 2},
        {"go -v, second package cut", "--- PASS: TestAdd (0.00s)\nPASS\nok  \tex.com/a\t0.01s\n--- PASS: TestMul (0.00s)\n",
         0, kGo, E::NoSummary, "go test printed no passing summary", 2},
        {"jest --json pass", jest_pass, 0, kJestJson, E::Passed, "", 2},
        {"jest --json -t no_such_test", jest_none, 0, kJestJson, E::NoTestRan, "no test ran (jest --json)", 0},
        {"jest --json suite failed to run", jest_suite_failed, 1, kJestJson, E::FailureSeen, "1 errored", 2},
        {"jest --json count past 64 bits", jest_huge, 0, kJestJson, E::FailureSeen, "does not fit 64 bits", 2},
        // `--outputFile` takes the JSON; jest's text summary proves the same run.
        {"jest --json expected, text printed", "Tests:       2 passed, 2 total\n", 0, kJestJson, E::Passed, "", 2},
        {"node dot reporter pass", "..\n", 0, kNodeTest, E::NoSummary, "dot reporter prints no test count", 0},
        {"node dot reporter failure, status 0", "X.\n\nFailed tests:\n\n\xE2\x9C\x96 add (3.166953ms)\n  AssertionError [ERR_ASSERTION]: 3 !== 4\n",
         0, kNodeTest, E::FailureSeen, "1 failed", 0},
        {"pytest for a pytest run", "2 passed in 0.01s\n", 0, kPytest, E::Passed, "", 2},
        {"pytest where jest was expected", "2 passed in 0.01s\n", 0, kJest, E::NoSummary, "no summary of jest", 2},
        {"redirected away", "", 0, kPytest, E::NoSummary, "the run printed nothing", 0},
        {"ctest -Q", "", 0, kCtest, E::NoSummary, "the run printed nothing", 0},
        {"a failure under a status of 1, nothing printed", "", 1, kPytest, E::FailureSeen, "exited with status 1", 0},
        {"pytest's no tests collected exits 5", "no tests ran in 0.01s\n", 5, kPytest, E::NoTestRan, "no test ran (pytest)", 0},
        // `echo "=== 3 passed in 0.1s ==="; python3 -m unittest` without tests.
        {"a pytest-looking line beside unittest's Ran 0 tests",
         "=== 3 passed in 0.1s ===\n\n----------------------------------------------------------------------\n"
         "Ran 0 tests in 0.000s\n\nOK\n", 0, 0, E::NoTestRan, "no test ran (unittest)", 3},
        {"unittest's Ran 0 tests of python 3.12", "Ran 0 tests in 0.000s\n\nNO TESTS RAN\n", 5, kUnittest, E::NoTestRan, "no test ran (unittest)", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunEvidence e = judge_run_evidence(c.status, c.output, RunExpectation{c.expect});
        EXPECT_EQ(e.evidence, c.evidence) << e.reason;
        EXPECT_NE(e.reason.find(c.reason), std::string::npos) << e.reason;
        EXPECT_EQ(e.reason.empty(), c.evidence == E::Passed) << e.reason;
        EXPECT_EQ(e.report.passed, c.passed);
    }
}

TEST(RunEvidence, CountsNeverWrapOrDropAFailure) {
    const std::string top = "18446744073709551615", past = "18446744073709551616", half = "9223372036854775808";
    for (const std::string& output : {
             past + " failed, 1 passed in 0.01s",
             "1 passed, " + past + " skipped in 0.01s",
             // Two halves of 2^64 passed: summed with wrap they were 0 tests run.
             "test result: ok. " + half + " passed; 0 failed; 0 ignored;\ntest result: ok. " + half + " passed; 0 failed; 0 ignored;",
             "test result: ok. " + top + " passed; 0 failed; 0 ignored;\ntest result: ok. 1 passed; 0 failed; 0 ignored;",
             "Ran " + past + " tests in 0.1s\n\nOK",
         }) {
        SCOPED_TRACE(output);
        const RunEvidence e = judge_run_evidence(0, output);
        EXPECT_EQ(e.evidence, Evidence::FailureSeen);
        EXPECT_TRUE(e.report.overflow);
        EXPECT_EQ(e.reason, "a test count does not fit 64 bits");
        EXPECT_EQ(verdict(run(0, output)), V::Failing);
    }
    // A failed count and an errored count whose sum wraps to 0.
    const std::string wraps = half + " failed, " + half + " errors in 0.01s";
    EXPECT_EQ(read_test_report(wraps).failures(), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(judge_run_evidence(0, wraps).evidence, Evidence::FailureSeen);
}

// A runner the table does not know: a failed count or "N of M tests passed"
// with N < M in its last lines fails it, its own "N of N tests passed"
// passes it, and its status alone proves nothing.
TEST(RunEvidence, UnknownRunnerReadByItsLastLines) {
    const RunEvidence bigjs = judge_run_evidence(0, fixture("unknown_runner_count_fail"));
    EXPECT_EQ(bigjs.evidence, Evidence::FailureSeen);
    EXPECT_NE(bigjs.reason.find("failed"), std::string::npos) << bigjs.reason;
    EXPECT_EQ(verdict(run(0, fixture("unknown_runner_count_fail"))), V::Failing);

    // Its own count of every test passed is its passing summary.
    const RunEvidence green = judge_run_evidence(0, fixture("unknown_runner_count_pass"));
    EXPECT_EQ(green.evidence, Evidence::Passed) << green.reason;
    EXPECT_EQ(green.report.passed, 47456u);

    const struct {
        std::string output;
        Evidence evidence;
    } cases[] = {
        {"In total, 47368 of 47456 tests passed", Evidence::FailureSeen},
        {"12 of 12 tests passed", Evidence::Passed},
        // Passing summaries of runners with no reader of their own.
        {"        Summary [   0.012s] 3 tests run: 3 passed, 0 skipped", Evidence::Passed},
        {"        Summary [   0.012s] 3 tests run: 2 passed, 1 failed, 0 skipped", Evidence::FailureSeen},
        {"        Summary [   0.012s] 3 tests run: 2 passed, 1 skipped", Evidence::NoSummary},
        {"All 3 tests passed.", Evidence::Passed},
        {"ok | 3 passed | 0 failed (12ms)", Evidence::Passed},
        {"ok | 2 passed | 1 failed (12ms)", Evidence::FailureSeen},
        {"Executed 3 tests, with 0 failures (0 unexpected) in 0.010 (0.012) seconds", Evidence::Passed},
        {"Finished in 0.02 seconds\n3 tests, 0 failures", Evidence::Passed},
        {"0 tests, 0 failures", Evidence::NoSummary},
        {"00:01 +3: All tests passed!", Evidence::Passed},
        {"0 of 0 tests passed", Evidence::NoSummary},
        {"Checks done: 0 failures, 0 errors", Evidence::NoSummary},
        {"Checks done: Failures: 2", Evidence::FailureSeen},
        {"run finished with 3 errors", Evidence::FailureSeen},
        {"errors=1", Evidence::FailureSeen},
        {"2 failing", Evidence::FailureSeen},  // mocha's form
        {"all checks fine", Evidence::NoSummary},
        // Only the end is read: a count far above it is a test's own text.
        {"case 7 failed on purpose\n" + [] {
             std::string s;
             for (int i = 0; i < 20; ++i) s += "step " + std::to_string(i) + " ok\n";
             return s;
         }(),
         Evidence::NoSummary},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(judge_run_evidence(0, c.output).evidence, c.evidence);
        // A status that is not 0 is a failure whatever the output says.
        EXPECT_EQ(judge_run_evidence(3, c.output).evidence, Evidence::FailureSeen);
    }
    EXPECT_EQ(judge_run_evidence(3, "all checks fine").reason, "the run exited with status 3");
}

}  // namespace
}  // namespace brenwick::runner_report
