#pragma once
// What a test run's output says about its tests, read from the one table of
// each runner's summary forms (pytest, unittest, go, cargo, jest/vitest,
// node's runner, ctest, Maven Surefire, RSpec, minitest, PHPUnit, dotnet,
// mocha, prove, bats and bare TAP, bun, make's no-run lines; and for runners without a reader of their own,
// the passing summaries that carry a count: "In total, N of N tests passed",
// cargo-nextest, zig, deno, XCTest, ExUnit, dart), and the verdict of a run
// built on it. The step line and every test verdict
// (turn loop, healing loop, fix driver, watch) read runs through here, so a
// count or a form is added in one place.
//
// Counts are summed over the whole output, so `cargo test` (one "test
// result:" line per target) and `go test ./...` (one line per package) add
// up; a target or package that ran no test counts for nothing once another
// target or package of the same runner ran tests. Counts saturate at the top
// of 64 bits and mark the report, so no sum wraps. Each line is matched on
// its own with RE2 patterns, and the JSON reporters (go's `-json` events,
// jest's `--json` result) are parsed a line at a time: linear in the output.
// Pure functions; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brenwick::runner_report {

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
    // The machine-readable reporters, apart from their runner's text forms:
    // a run whose options chose one is proven only by its own summary.
    kGoJson = 1u << 14,    // `go test -json` events
    kJestJson = 1u << 15,  // `jest --json` result object
    // Perl's prove: "Files=2, Tests=3, ..." then "Result: PASS", "Result:
    // FAIL" or "Result: NOTESTS".
    kProve = 1u << 16,
    // bats and other runners that print bare TAP: the plan "1..N" and a top-
    // level "ok N name" / "not ok N name" per test; counted only when no
    // other runner's forms are there (node's TAP carries its own counts,
    // prove -v its own result). Every planned test must show its result.
    kTap = 1u << 17,
    // bun test: " 2 pass", " 0 fail", "Ran 2 tests across 1 files.".
    kBun = 1u << 18,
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
    // Runners that ran at least one test (counted or an uncounted pass).
    uint32_t ran_tests = 0;
    // A count past 64 bits, or a sum that reached the top: a failure seen.
    bool overflow = false;
    // go packages whose "ok" followed benchmark results alone: without `-v`
    // the output cannot tell whether any test ran there.
    uint64_t benchmark_only_packages = 0;
    // node's dot reporter printed its dots: it prints no count when all pass.
    bool node_dots = false;

    // Units: each process a runner started prints its own result, so a unit
    // that ended before its result (an exit with status 0 in the code under
    // test) shows only as a result missing.
    // cargo: test binaries started (cargo's "Running …" and "Doc-tests …"
    // lines on standard error, libtest's "running N tests" on standard
    // output: the larger count, as -q prints only the latter), and the
    // "test result:" lines printed.
    uint64_t cargo_headers = 0, cargo_running = 0, cargo_results = 0;
    // cargo's "Finished … target(s) in …" line, printed before any binary
    // starts: where a cut output still shows it, no binary was cut away.
    bool cargo_finished = false;
    // node's runner names a test file after its path when the file reported
    // no test of its own (it exited first); the count and the first such
    // file.
    uint64_t node_silent_files = 0;
    std::string node_silent_file;
    // node's TAP reporter: the top-level plan ("1..N") and the top-level
    // results printed ("ok N - …", "not ok N - …").
    std::optional<uint64_t> node_plan;
    uint64_t node_top_results = 0;
    // gradle's "BUILD SUCCESSFUL in 3s": gradle prints no test count by
    // default, so its build result is all a run shows.
    bool gradle_build = false;
    // The output limit cut the output's head ("[...N lines pruned by
    // Vestrel...]" stands first) and did not keep the result lines of the
    // cut part whole after it.
    bool head_cut = false;
    // Lines read, blank ones included (the status line and the pruning
    // line aside).
    uint64_t lines = 0;

    bool recognised() const { return runners != 0; }
    uint64_t ran() const;       // saturating sum of run tests
    uint64_t failures() const;  // failed + errors, saturating
    bool any_failure() const { return overflow || failed > 0 || errors > 0; }
    // A recognised runner ran no test: none ran at all, or a runner said so
    // and ran no test of its own (a pytest-looking line beside unittest's
    // "Ran 0 tests"). A package or target that ran nothing beside another of
    // the same runner that ran tests does not count.
    bool no_test_ran() const;
    // Every recognised runner printed its passing summary.
    bool passing_summary_present() const;
};

// Reads a run's output (the "exit_code:" line, if any, is ignored).
TestReport read_test_report(std::string_view output);

// Whether the reader takes `line` (one line of a run's output, as printed)
// for part of a runner's result: a summary, a unit starting or ending, a
// failed test. The output limit keeps these of the head it cuts (between
// markers::kKeptResultsOpen and kKeptResultsClose), so the verdict of a long
// run sees every unit. Passing per-test lines of runners that print a
// summary (pytest's, jest's) are not among them. Pure; any thread.
bool is_result_line(std::string_view line);

// The first `most` failing tests a run's output names (pytest's node ids,
// unittest's, go's, cargo's, node's, jest's and ctest's names), and the
// files the runners say they lie in, as printed (paths may be absolute or
// file:// URLs). Pure; any thread.
struct FailingTests {
    std::vector<std::string> names;
    std::vector<std::string> files;
};
FailingTests read_failing_tests(std::string_view output, size_t most);

// ---- What a run proves ------------------------------------------------------
//
// The one judge of a test run: the turn's gate, the healing loop and `fix`,
// watch, the zero-model repairs, the sandbox replay, /test and the step line
// all read a run through `judge_run_evidence`, so one output has one
// reading everywhere. Four answers, so a verdict can say "not verified:
// <reason>" only for runs that proved neither way:
//   Passed       the runner's own passing summary from every unit it started
//                (in the reporter the caller expects, when it names one), at
//                least one test run, none failed or errored; for output the
//                table knows no runner of, only a count of its own that every
//                test passed ("In total, 12 of 12 tests passed").
//   FailureSeen  a failed or errored test in a form the table knows, a count
//                past 64 bits, a status that is not 0, or (for output no form
//                recognises) a failed count above 0 or "N of M tests passed"
//                with N < M in the last lines.
//   NoTestRan    the runner said no test ran (a filter matched nothing, no
//                test files, every test skipped); one runner saying so beside
//                another's passing summary still wins.
//   NoSummary    the run printed nothing or no test result (a wrapper whose
//                recipe echoes "all tests passed": a status of 0 is no
//                evidence), a runner the table knows printed no passing
//                summary (cut-off output, node's dot reporter, ctest -Q), a
//                unit it started printed no result (a cargo test binary, a
//                node test file), the expected reporter's summary is
//                missing, or a filter may have cut the lines that prove each
//                unit.
enum class Evidence { Passed, FailureSeen, NoTestRan, NoSummary };

// What the caller knows from the command line (the line side fills it from
// the line's reading; callers that run a configured command leave it empty).
// `runners` holds the bits of the runner and reporter the options chose; 0
// when it does not know (`make test`, a wrapper script), and then only the
// output decides. With bits set, Passed needs the passing summary of one of
// them: `pytest` kPytest, `python -m unittest` kUnittest, `go test` kGo and
// with `-json` kGoJson, `cargo test` kCargo, `jest`/`npx jest` kJest and with
// `--json` kJestJson (jest prints its text summary beside the JSON, and alone
// with `--outputFile`: either proves it), `node --test` kNodeTest (its dot
// reporter never proves a pass), `ctest` kCtest (with -Q it prints nothing:
// never Passed). Several bits: any one.
//
// `filtered`: a filter that may drop lines (tail, head, grep, sed -n ...)
// read the runner's output before it reached the output judged. It cannot
// forge a summary, but it can cut the lines that prove each unit: then
// Passed needs them still visible, else the reason is "the filter cut lines
// the receipt needs". `filter_keeps`: the most lines the filter passes on
// (`tail -n 30`, `head -n 30`: 30), 0 when it does not say (grep); an output
// shorter than that lost no line. The output limit's own cut (the pruning
// line first, read from the output) keeps the run's end: there cargo's
// count of binaries is still exact and is asked ("the output limit cut
// lines the receipt needs"), while node's and go's per-unit lines are
// judged on what is left, as a long honest run always passes the limit.
struct RunExpectation {
    uint32_t runners = 0;
    bool filtered = false;
    uint64_t filter_keeps = 0;
};

struct RunEvidence {
    Evidence evidence = Evidence::NoSummary;
    TestReport report;
    // Why the run is not Passed, lower case and without a final stop, to
    // follow "not verified: " or a failing note ("no test ran (go test
    // -json)", "pytest printed no passing summary", "2 failed"). Empty when
    // Passed.
    std::string reason;

    bool passed() const { return evidence == Evidence::Passed; }
    // A failed or errored test, or a status that is not 0.
    bool failing() const { return evidence == Evidence::FailureSeen; }
};

// From a run_command output ("exit_code: N" and the run's output; a dry-run
// notice proves nothing) or from a status and what the run printed, standard
// output then standard error. Linear in the output.
RunEvidence judge_run_evidence(std::string_view run_output, const RunExpectation& expect = {});
RunEvidence judge_run_evidence(int exit_code, std::string_view output, const RunExpectation& expect = {});

}  // namespace brenwick::runner_report
