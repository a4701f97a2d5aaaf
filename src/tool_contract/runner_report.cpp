#include "tool_contract/runner_report.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "tool_contract/markers.hpp"
#include "tool_contract/tool_outcome.hpp"
#include "util/json.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::runner_report {
namespace {

// Each runner's summary forms, one pattern per form, matched against one
// line at a time (colour escapes removed).
struct Forms {
    // pytest: "1 failed, 1 passed in 0.02s", "===== 2 passed in 0.01s =====",
    // "no tests ran in 0.00s", "2 deselected in 0.00s".
    std::unique_ptr<const RE2> pytest = rx::compile_or_abort(
        R"(^=*\s*((?:no tests ran|\d+ [a-z]+)(?:, \d+ [a-z]+)*) in \d+(?:\.\d+)?s(?: \([^)]*\))?\s*=*$)");
    // pytest --co: "2 tests collected in 0.01s", "1/3 tests collected (2
    // deselected) in 0.01s", "no tests collected in 0.01s".
    std::unique_ptr<const RE2> pytest_collected = rx::compile_or_abort(
        R"(^=*\s*(?:no tests|\d+(?:/\d+)? tests?) collected(?: \(\d+ deselected\))? in \d+(?:\.\d+)?s\s*=*$)");
    std::unique_ptr<const RE2> count_word = rx::compile_or_abort(R"((\d+) ([a-z]+))");
    // unittest: "Ran 2 tests in 0.001s", then "OK", "OK (skipped=1)",
    // "FAILED (failures=1, errors=1)" or "NO TESTS RAN".
    std::unique_ptr<const RE2> unittest_ran = rx::compile_or_abort(R"(^Ran (\d+) tests? in \d+(?:\.\d+)?s$)");
    std::unique_ptr<const RE2> unittest_end =
        rx::compile_or_abort(R"(^(OK|FAILED|NO TESTS RAN)(?: \(([a-z =0-9,]*)\))?$)");
    std::unique_ptr<const RE2> key_count = rx::compile_or_abort(R"(([A-Za-z][A-Za-z ]*?)[=:] *(\d+))");
    // go: "--- FAIL: TestAdd (0.00s)", "--- PASS: ...", "--- SKIP: ...",
    // "ok  \t<pkg>\t0.01s", "ok  \t<pkg>\t0.01s [no tests to run]",
    // "FAIL\t<pkg>\t0.01s", "FAIL\t<pkg> [build failed]".
    std::unique_ptr<const RE2> go_case = rx::compile_or_abort(R"(^--- (FAIL|PASS|SKIP): \S)");
    std::unique_ptr<const RE2> go_ok = rx::compile_or_abort(R"(^ok\s*\t\S+\t(.*)$)");
    std::unique_ptr<const RE2> go_fail_pkg = rx::compile_or_abort(R"(^FAIL\t\S+)");
    // "?   \t<pkg>\t[no test files]"; a benchmark block: "pkg: <pkg>", then
    // "BenchmarkAdd-8   \t 1000\t 12.0 ns/op".
    std::unique_ptr<const RE2> go_no_files = rx::compile_or_abort(R"(^\?\s+\S+\s+\[no test files\]$)");
    std::unique_ptr<const RE2> go_bench_pkg = rx::compile_or_abort(R"(^pkg: \S+$)");
    std::unique_ptr<const RE2> go_bench = rx::compile_or_abort(R"(^Benchmark\S*\s+\d+\s+\S+ \S+/op)");
    // cargo: "test result: ok. 2 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; ..."
    std::unique_ptr<const RE2> cargo = rx::compile_or_abort(
        R"(^test result: (ok|FAILED)\. (\d+) passed; (\d+) failed; (\d+) ignored)");
    // The units cargo starts: "Running unittests src/lib.rs (target/debug/deps/calc-…)",
    // "Running tests/outside.rs (…)", "Doc-tests calc"; libtest's own "running 2 tests";
    // and "Finished `test` profile [unoptimized + debuginfo] target(s) in 0.52s" before them.
    std::unique_ptr<const RE2> cargo_header =
        rx::compile_or_abort(R"(^(?:Running (?:unittests \S+|\S*/\S+) \(.*\)|Doc-tests \S+)$)");
    std::unique_ptr<const RE2> cargo_running = rx::compile_or_abort(R"(^running \d+ tests?$)");
    std::unique_ptr<const RE2> cargo_finished = rx::compile_or_abort(R"(^Finished .*target\(s\) in \S+$)");
    // jest: "Tests:       1 failed, 1 passed, 2 total", "Test Suites: 1 failed, 1 total",
    // "No tests found, exiting with code 1"; vitest: "Tests  1 failed | 1 passed (2)",
    // "Test Files  1 failed (1)", "No test files found, exiting with code 1".
    std::unique_ptr<const RE2> jest_tests = rx::compile_or_abort(R"(^Tests:\s+(.*?)(?:\d+ of )?\d+ total$)");
    std::unique_ptr<const RE2> jest_suites = rx::compile_or_abort(R"(^Test Suites:\s+(.*?)(?:\d+ of )?\d+ total$)");
    std::unique_ptr<const RE2> vitest_tests = rx::compile_or_abort(R"(^Tests\s+(\d+ [a-z]+(?: \| \d+ [a-z]+)*) \(\d+\)$)");
    std::unique_ptr<const RE2> vitest_files =
        rx::compile_or_abort(R"(^Test Files\s+(\d+ [a-z]+(?: \| \d+ [a-z]+)*) \(\d+\)$)");
    std::unique_ptr<const RE2> jest_none =
        rx::compile_or_abort(R"(^No (?:tests|test files) found, exiting with code \d+)");
    // node --test (TAP "# pass 1", spec "ℹ pass 1").
    std::unique_ptr<const RE2> node =
        rx::compile_or_abort(R"(^(?:#|\x{2139}) (tests|pass|fail|cancelled|skipped|todo) (\d+)$)");
    // node's dot reporter: a dot per test that passed or was skipped, an X
    // per failure, and only on failure "Failed tests:" with a "✖ <name>" line
    // per failed test.
    std::unique_ptr<const RE2> node_dots = rx::compile_or_abort(R"(^[.X]+$)");
    std::unique_ptr<const RE2> node_dot_failed = rx::compile_or_abort(R"(^\x{2716} \S)");
    // node's top-level results: TAP "ok 2 - name", "not ok 2 - name", the
    // plan "1..3"; spec "✔ name (4.1ms)". A test file that reported no test
    // of its own stands as a test named by its path.
    std::unique_ptr<const RE2> node_tap_result = rx::compile_or_abort(R"(^(?:not )?ok \d+ - (.*?)(?: # .*)?$)");
    std::unique_ptr<const RE2> node_tap_plan = rx::compile_or_abort(R"(^1\.\.(\d+)$)");
    std::unique_ptr<const RE2> node_spec_pass = rx::compile_or_abort(R"(^\x{2714} (.*) \(\d+(?:\.\d+)?m?s\)$)");
    std::unique_ptr<const RE2> script_path = rx::compile_or_abort(R"(^\S*/\S+\.[cm]?[jt]sx?$)");
    // ctest: "50% tests passed, 1 tests failed out of 2", "No tests were found!!!",
    // and ctest outside a build tree: "No test configuration file found!".
    std::unique_ptr<const RE2> ctest = rx::compile_or_abort(R"(^(\d+)% tests passed, (\d+) tests? failed out of (\d+))");
    std::unique_ptr<const RE2> ctest_none =
        rx::compile_or_abort(R"(^(?:No tests were found!!!|No test configuration file found!)$)");
    // Maven Surefire: "Tests run: 3, Failures: 1, Errors: 0, Skipped: 0[, Time elapsed: ...]".
    std::unique_ptr<const RE2> maven =
        rx::compile_or_abort(R"(Tests run: (\d+), Failures: (\d+), Errors: (\d+), Skipped: (\d+)(.*)$)");
    // RSpec: "3 examples, 1 failure, 1 pending", "1 error occurred outside of examples".
    std::unique_ptr<const RE2> rspec = rx::compile_or_abort(R"(^(\d+) examples?, (\d+) failures?(?:, (\d+) pending)?)");
    std::unique_ptr<const RE2> rspec_outside = rx::compile_or_abort(R"(^(\d+) errors? occurred outside of examples)");
    // minitest: "3 runs, 4 assertions, 1 failures, 0 errors, 0 skips".
    std::unique_ptr<const RE2> minitest =
        rx::compile_or_abort(R"(^(\d+) runs, \d+ assertions, (\d+) failures, (\d+) errors, (\d+) skips)");
    // PHPUnit: "OK (3 tests, 5 assertions)", "FAILURES!", "ERRORS!",
    // "Tests: 3, Assertions: 4, Failures: 1.", "No tests executed!".
    std::unique_ptr<const RE2> phpunit_ok = rx::compile_or_abort(R"(^OK \((\d+) tests?, \d+ assertions?\)$)");
    std::unique_ptr<const RE2> phpunit_tests = rx::compile_or_abort(R"(^Tests: (\d+), Assertions: \d+(.*)$)");
    std::unique_ptr<const RE2> phpunit_mark =
        rx::compile_or_abort(R"(^(FAILURES!|ERRORS!|No tests executed!|OK, but [a-z ,]+!)$)");
    // dotnet test: "Passed!  - Failed:     0, Passed:     2, Skipped:     0, Total:     2, ...",
    // "No test is available in ...".
    std::unique_ptr<const RE2> dotnet = rx::compile_or_abort(
        R"(^(Passed|Failed)!\s+-\s+Failed:\s+(\d+),\s+Passed:\s+(\d+),\s+Skipped:\s+(\d+),\s+Total:\s+(\d+))");
    // mocha: "2 passing (5ms)", "1 failing", "1 pending".
    std::unique_ptr<const RE2> mocha = rx::compile_or_abort(R"(^(\d+) (passing|failing|pending)(?: \(\d+m?s\))?$)");
    std::unique_ptr<const RE2> dotnet_none = rx::compile_or_abort(R"(^No test is available in )");
    // make: "make: 'test' is up to date.", "make[1]: Nothing to be done for 'test'."
    // (older makes quote with `test'), and the directory lines of `make -C`.
    std::unique_ptr<const RE2> make_none = rx::compile_or_abort(
        R"(^make(?:\[\d+\])?: (?:[`'][^']*' is up to date|Nothing to be done for [`'][^']*')\.$)");
    std::unique_ptr<const RE2> make_directory =
        rx::compile_or_abort(R"(^make(?:\[\d+\])?: (?:Entering|Leaving) directory )");
    // prove: "Files=2, Tests=3,  0 wallclock secs (...)", "Result: PASS",
    // and per failing file in its summary report "t/c.t (Wstat: 256 (exited
    // 1) Tests: 2 Failed: 1)".
    std::unique_ptr<const RE2> prove_files = rx::compile_or_abort(R"(^Files=\d+, Tests=(\d+), )");
    std::unique_ptr<const RE2> prove_result = rx::compile_or_abort(R"(^Result: (PASS|FAIL|NOTESTS)$)");
    std::unique_ptr<const RE2> prove_failed_file = rx::compile_or_abort(R"(^\S+ \(Wstat: .*Failed: (\d+)\)$)");
    // Bare TAP (bats): "1..3", "ok 1 adds", "ok 2 skips # skip no db",
    // "not ok 3 fails".
    std::unique_ptr<const RE2> tap_result = rx::compile_or_abort(R"(^(not )?ok \d+\b(.*)$)");
    // bun test: "2 pass", "1 fail", "1 skip", "Ran 3 tests across 2 files. [12.00ms]".
    std::unique_ptr<const RE2> bun_count = rx::compile_or_abort(R"(^(\d+) (pass|fail|skip|todo)$)");
    std::unique_ptr<const RE2> bun_ran = rx::compile_or_abort(R"(^Ran (\d+) tests? across \d+ files?\. \[.*\]$)");
    // gradle's build result, which holds no test count.
    std::unique_ptr<const RE2> gradle_build = rx::compile_or_abort(R"(^BUILD (?:SUCCESSFUL|FAILED) in \S+$)");
    // The machine-readable reporters, one JSON object per line.
    std::unique_ptr<const RE2> go_event = rx::compile_or_abort(R"(^\{"Time":.*"Action":"[a-z-]+")");
    std::unique_ptr<const RE2> jest_json = rx::compile_or_abort(R"(^\{.*"numTotalTests":)");
    // Looser failure forms for output of a runner the table does not know:
    // "3 failed", "2 failures", "Failures: 1", "errors=2", and "In total, 47368
    // of 47456 tests passed" (big.js's runner, which exits 0 either way).
    std::unique_ptr<const RE2> loose_failed = rx::compile_or_abort(
        R"((?i)(?:\b(\d+) (?:tests? |cases? |specs? |examples? )?(?:failed|failures?|failing|errors?|errored)\b|\b(?:failed|failures?|failing|errors?)\s*[=:]\s*(\d+)))");
    std::unique_ptr<const RE2> loose_of = rx::compile_or_abort(R"((?i)\b(\d+) of (\d+) (?:tests?|cases?|specs?|assertions?) passed)");
    // Passing summaries of runners that have no reader of their own here,
    // each with the count of tests it ran, all of which passed (a failure
    // in the same lines is found by the loose forms above first).
    // cargo-nextest: "Summary [   0.012s] 3 tests run: 3 passed, 0 skipped";
    // zig: "All 3 tests passed."; deno: "ok | 3 passed | 0 failed (12ms)";
    // XCTest: "Executed 3 tests, with 0 failures (0 unexpected) in 0.01 (0.02) seconds";
    // ExUnit: "3 tests, 0 failures"; dart: "00:01 +3: All tests passed!".
    std::unique_ptr<const RE2> own_passes = rx::compile_or_abort(
        R"(^(?:Summary \[\s*[\d.]+m?s\]\s+(\d+) tests? run: (\d+) passed(?:, \d+ skipped)?|All (\d+) tests passed\.)"
        R"(|ok \| (\d+) passed(?: \(\d+ steps?\))? \| 0 failed.*|.*Executed (\d+) tests?, with 0 failures.*)"
        R"(|(\d+) tests?, 0 failures.*|\d+:\d+ \+(\d+)(?: ~\d+)?: All tests passed!)$)");
    // The pruning line the output limit puts first.
    std::unique_ptr<const RE2> pruned = rx::compile_or_abort(R"(^\[\.\.\.\d+ lines pruned by Vestrel\.\.\.\]$)");
};

// How far from the end of an unknown runner's output a failure line is looked
// for: its summary is at the end, and test names earlier may hold any words.
constexpr size_t kUnknownRunnerTailLines = 20;

const Forms& forms() {
    static const Forms f;
    return f;
}

constexpr uint64_t kCountTop = std::numeric_limits<uint64_t>::max();

uint64_t minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
uint64_t sum(uint64_t a, uint64_t b) { return a > kCountTop - b ? kCountTop : a + b; }
// Every count is 0: asked of each count, never of a sum that could wrap.
template <typename... N>
bool zero(N... n) {
    return ((n == 0) && ...);
}

// The line without colour and other CSI escapes, trimmed: runners colour
// their summaries when they think they write to a terminal. `indented` tells
// whether it started with white space (go's subtests do).
std::string plain_line(std::string_view line, bool& indented) {
    std::string out;
    out.reserve(line.size());
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
            i += 2;
            while (i < line.size() && !(line[i] >= '@' && line[i] <= '~')) ++i;
            continue;
        }
        out.push_back(line[i]);
    }
    indented = !out.empty() && (out[0] == ' ' || out[0] == '\t');
    return std::string(utf8::trim(out));
}

struct Reader {
    TestReport r;

    // A count as printed; one past 64 bits reads as the top and marks the
    // report.
    uint64_t num(const std::string& s) {
        if (s.empty()) return 0;
        if (auto n = text::parse_u64(s)) return *n;
        r.overflow = true;
        return kCountTop;
    }
    void add(uint64_t& to, uint64_t n) {
        to = sum(to, n);
        if (to == kCountTop) r.overflow = true;
    }
    // A runner ran `n` tests of its own.
    void ran(uint32_t runner, uint64_t n) {
        if (n > 0) r.ran_tests |= runner;
    }

    // "1 failed, 2 passed", "failures=1, errors=2", "Failures: 1, Errors: 2":
    // calls `take` with each word (lower-cased for keys) and its count.
    template <typename Take>
    void each_count(const RE2& pattern, std::string_view list, bool count_first, Take take) {
        re2::StringPiece in(list.data(), list.size());
        std::string a, b;
        while (RE2::FindAndConsume(&in, pattern, &a, &b)) {
            if (count_first) take(b, num(a));
            else take(text::ascii_lower(std::string(utf8::trim(a))), num(b));
        }
    }

    // Per-run state that a later line completes.
    std::optional<uint64_t> unittest_ran;
    uint64_t go_failed_cases = 0, go_failed_packages = 0, go_passed_cases = 0, go_ok_packages = 0;
    // jest's text summary; with `--json` writing to the same output it is the
    // same run again, counted once from the JSON.
    uint64_t jest_passed = 0, jest_failed = 0, jest_skipped = 0, jest_failed_suites = 0;
    uint64_t node_passed = 0;
    // go without -json: a package's benchmark results and test lines since
    // its last "ok" or "FAIL" line.
    bool go_benchmarks_in_package = false;
    uint64_t go_cases_in_package = 0;
    // go -json: per package, its top-level tests by what they ended with, and
    // how the package ended ("pass", "fail", "skip").
    struct GoPackage {
        uint64_t passed = 0, failed = 0, skipped = 0;
        std::string end;
    };
    std::map<std::string, GoPackage> go_packages;
    // node: a count line ("# pass 2", "ℹ fail 1") came; else the dot
    // reporter's "Failed tests:" list is the failure count.
    bool node_counted = false, node_dot_failures = false;
    uint64_t node_dot_failed = 0;
    // Surefire prints one line per test class and a total per module.
    struct Maven {
        uint64_t run = 0, failures = 0, errors = 0, skipped = 0;
        bool any = false;
    } maven_class, maven_total;
    bool phpunit_counted = false, phpunit_failure_mark = false;
    // make's "nothing to be done" is the last thing the run printed (its
    // directory lines aside).
    bool make_none_last = false;

    void mark(uint32_t runner) { r.runners |= runner; }
    // A passing top-level result named by a script's path: a test file
    // that ended before it reported a test.
    void silent_file(const std::string& name) {
        if (!RE2::FullMatch(name, *forms().script_path)) return;
        if (r.node_silent_files++ == 0) r.node_silent_file = name;
    }
    void passing(uint32_t runner) { r.passing_summaries |= runner; }
    void none(uint32_t runner) { r.reported_none |= runner; }

    // prove's test count, failed tests named in its summary report, and
    // its result line came.
    uint64_t prove_tests = 0, prove_failed = 0;
    bool prove_result = false;
    // Bare TAP: the plans' sum and the top-level results by kind.
    std::optional<uint64_t> tap_planned;
    uint64_t tap_ok = 0, tap_not_ok = 0, tap_skipped = 0;
    // bun: its count lines and its "Ran N tests across" line.
    uint64_t bun_pass = 0, bun_fail = 0, bun_skip = 0;
    std::optional<uint64_t> bun_ran;

    // Forms read beside the others: bare TAP, whose lines node's TAP
    // shares, and the count lines bun prints before its own summary.
    void shared_line(const std::string& l, bool indented) {
        const Forms& f = forms();
        std::string a, b;
        if (!indented && RE2::FullMatch(l, *f.node_tap_plan, &a)) {
            tap_planned = sum(tap_planned.value_or(0), num(a));
        } else if (!indented && RE2::FullMatch(l, *f.tap_result, &a, &b)) {
            if (!a.empty()) ++tap_not_ok;
            else if (text::contains(text::ascii_lower(b), "# skip")) ++tap_skipped;
            else ++tap_ok;
        } else if (RE2::FullMatch(l, *f.bun_count, &a, &b)) {
            if (b == "pass") add(bun_pass, num(a));
            else if (b == "fail") add(bun_fail, num(a));
            else add(bun_skip, num(a));
        } else if (RE2::FullMatch(l, *f.bun_ran, &a)) {
            bun_ran = num(a);
        } else if (RE2::FullMatch(l, *f.gradle_build)) {
            r.gradle_build = true;
        }
    }

    void line(const std::string& l, bool indented) {
        const Forms& f = forms();
        std::string a, b, c, d, e;
        if (l.empty()) return;
        shared_line(l, indented);
        if (RE2::FullMatch(l, *f.make_none)) {
            make_none_last = true;
            return;
        }
        if (RE2::PartialMatch(l, *f.make_directory)) return;
        make_none_last = false;
        if (RE2::FullMatch(l, *f.pytest, &a)) {
            mark(kPytest);
            uint64_t passed = 0, failed = 0, errors = 0;
            if (a == "no tests ran") none(kPytest);
            each_count(*f.count_word, a, true, [&](const std::string& w, uint64_t n) {
                if (w == "passed" || w == "xpassed") add(passed, n);
                else if (w == "failed") add(failed, n);
                else if (w == "error" || w == "errors") add(errors, n);
                else if (w == "skipped" || w == "xfailed" || w == "deselected") add(r.skipped, n);
            });
            add(r.passed, passed), add(r.failed, failed), add(r.errors, errors);
            if (passed > 0 && zero(failed, errors)) passing(kPytest);
            if (zero(passed, failed, errors)) none(kPytest);
            ran(kPytest, passed | failed | errors);
        } else if (RE2::FullMatch(l, *f.pytest_collected)) {
            mark(kPytest);
            none(kPytest);
        } else if (RE2::FullMatch(l, *f.unittest_ran, &a)) {
            mark(kUnittest);
            unittest_ran = num(a);
            if (*unittest_ran == 0) none(kUnittest);
        } else if (unittest_ran && RE2::FullMatch(l, *f.unittest_end, &a, &b)) {
            uint64_t failures = 0, errors = 0, skipped = 0;
            each_count(*f.key_count, b, false, [&](const std::string& k, uint64_t n) {
                if (k == "failures" || k == "unexpected successes") add(failures, n);
                else if (k == "errors") add(errors, n);
                else if (k == "skipped" || k == "expected failures") add(skipped, n);
            });
            const uint64_t passed = minus(*unittest_ran, sum(sum(failures, errors), skipped));
            add(r.passed, passed), add(r.failed, failures), add(r.errors, errors), add(r.skipped, skipped);
            if (a == "OK" && passed > 0) passing(kUnittest);
            if (a == "NO TESTS RAN" || zero(passed, failures, errors)) none(kUnittest);
            ran(kUnittest, passed | failures | errors);
            unittest_ran.reset();
        } else if (!indented && RE2::PartialMatch(l, *f.go_case, &a)) {
            mark(kGo);
            ++go_cases_in_package;
            if (a == "FAIL") ++go_failed_cases;
            else if (a == "PASS") ++go_passed_cases;
            else ++r.skipped;
        } else if (RE2::FullMatch(l, *f.go_ok, &a)) {
            mark(kGo);
            if (text::contains(a, "[no tests to run]")) none(kGo);
            else if (go_benchmarks_in_package && go_cases_in_package == 0) ++r.benchmark_only_packages;
            else ++go_ok_packages, passing(kGo);
            go_benchmarks_in_package = false, go_cases_in_package = 0;
        } else if (RE2::PartialMatch(l, *f.go_fail_pkg)) {
            mark(kGo);
            ++go_failed_packages;
            go_benchmarks_in_package = false, go_cases_in_package = 0;
        } else if (l.starts_with("?") && RE2::FullMatch(l, *f.go_no_files)) {
            mark(kGo);
            none(kGo);
        } else if (l.starts_with("pkg: ") && RE2::FullMatch(l, *f.go_bench_pkg)) {
            go_benchmarks_in_package = false, go_cases_in_package = 0;
        } else if (l.starts_with("Benchmark") && RE2::PartialMatch(l, *f.go_bench)) {
            go_benchmarks_in_package = true;
        } else if (l.starts_with("{") && RE2::PartialMatch(l, *f.go_event)) {
            go_event(l);
        } else if (l.starts_with("{") && RE2::PartialMatch(l, *f.jest_json)) {
            jest_result(l);
        } else if (RE2::PartialMatch(l, *f.cargo, &a, &b, &c, &d)) {
            mark(kCargo);
            ++r.cargo_results;
            add(r.passed, num(b)), add(r.failed, num(c)), add(r.skipped, num(d));
            if (a == "ok" && num(b) > 0) passing(kCargo);
            if (zero(num(b), num(c))) none(kCargo);
            ran(kCargo, num(b) | num(c));
        } else if (RE2::FullMatch(l, *f.jest_tests, &a) || RE2::FullMatch(l, *f.vitest_tests, &a)) {
            mark(kJest);
            uint64_t passed = 0, failed = 0;
            each_count(*f.count_word, a, true, [&](const std::string& w, uint64_t n) {
                if (w == "passed") add(passed, n);
                else if (w == "failed") add(failed, n);
                else if (w == "skipped" || w == "todo" || w == "pending") add(jest_skipped, n);
            });
            add(jest_passed, passed), add(jest_failed, failed);
            if (passed > 0 && failed == 0) passing(kJest);
            if (zero(passed, failed)) none(kJest);
            ran(kJest, passed | failed);
        } else if (RE2::FullMatch(l, *f.jest_suites, &a) || RE2::FullMatch(l, *f.vitest_files, &a)) {
            mark(kJest);
            each_count(*f.count_word, a, true, [&](const std::string& w, uint64_t n) {
                if (w == "failed") add(jest_failed_suites, n);
            });
        } else if (RE2::PartialMatch(l, *f.jest_none)) {
            mark(kJest);
            none(kJest);
        } else if ((l.starts_with("Running ") || l.starts_with("Doc-tests ")) && RE2::FullMatch(l, *f.cargo_header)) {
            ++r.cargo_headers;
        } else if (!indented && l.starts_with("running ") && RE2::FullMatch(l, *f.cargo_running)) {
            ++r.cargo_running;
        } else if (l.starts_with("Finished ") && RE2::FullMatch(l, *f.cargo_finished)) {
            r.cargo_finished = true;
        } else if (!indented && RE2::FullMatch(l, *f.node_tap_result, &a)) {
            ++r.node_top_results;
            if (!l.starts_with("not ")) silent_file(a);
        } else if (!indented && RE2::FullMatch(l, *f.node_tap_plan, &a)) {
            r.node_plan = num(a);
        } else if (!indented && RE2::FullMatch(l, *f.node_spec_pass, &a)) {
            silent_file(a);
        } else if (RE2::FullMatch(l, *f.node, &a, &b)) {
            mark(kNodeTest);
            const uint64_t n = num(b);
            if (a == "pass") add(r.passed, n), add(node_passed, n);
            else if (a == "fail") add(r.failed, n);
            else if (a == "cancelled") add(r.errors, n);
            else if (a == "skipped" || a == "todo") add(r.skipped, n);
            else if (a == "tests" && n == 0) none(kNodeTest);
            if (a == "pass" && n > 0) passing(kNodeTest);
            if (a == "pass" && n == 0) none(kNodeTest);
            if (a == "pass" || a == "fail" || a == "cancelled") ran(kNodeTest, n);
            node_counted = true;
        } else if ((l[0] == '.' || l[0] == 'X') && RE2::FullMatch(l, *f.node_dots)) {
            r.node_dots = true;
        } else if (l == "Failed tests:") {
            node_dot_failures = true;
        } else if (node_dot_failures && RE2::PartialMatch(l, *f.node_dot_failed)) {
            ++node_dot_failed;
        } else if (RE2::PartialMatch(l, *f.ctest, &a, &b, &c)) {
            mark(kCtest);
            add(r.failed, num(b)), add(r.passed, minus(num(c), num(b)));
            if (num(b) == 0 && num(c) > 0) passing(kCtest);
            if (num(c) == 0) none(kCtest);
            ran(kCtest, num(c));
        } else if (RE2::FullMatch(l, *f.ctest_none)) {
            mark(kCtest);
            none(kCtest);
        } else if (RE2::PartialMatch(l, *f.maven, &a, &b, &c, &d, &e)) {
            mark(kMaven);
            Maven& m = text::contains(e, "Time elapsed") ? maven_class : maven_total;
            add(m.run, num(a)), add(m.failures, num(b)), add(m.errors, num(c)), add(m.skipped, num(d));
            m.any = true;
        } else if (RE2::PartialMatch(l, *f.rspec, &a, &b, &c)) {
            mark(kRspec);
            const uint64_t pending = num(c), failures = num(b);
            const uint64_t passed = minus(num(a), sum(failures, pending));
            add(r.passed, passed), add(r.failed, failures), add(r.skipped, pending);
            if (passed > 0 && failures == 0) passing(kRspec);
            if (zero(passed, failures)) none(kRspec);
            ran(kRspec, passed | failures);
        } else if (RE2::PartialMatch(l, *f.rspec_outside, &a)) {
            mark(kRspec);
            add(r.errors, num(a));
        } else if (RE2::PartialMatch(l, *f.minitest, &a, &b, &c, &d)) {
            mark(kMinitest);
            const uint64_t passed = minus(num(a), sum(sum(num(b), num(c)), num(d)));
            add(r.passed, passed), add(r.failed, num(b)), add(r.errors, num(c)), add(r.skipped, num(d));
            if (passed > 0 && zero(num(b), num(c))) passing(kMinitest);
            if (zero(passed, num(b), num(c))) none(kMinitest);
            ran(kMinitest, passed | num(b) | num(c));
        } else if (RE2::FullMatch(l, *f.phpunit_ok, &a)) {
            mark(kPhpunit);
            add(r.passed, num(a));
            phpunit_counted = true;
            ran(kPhpunit, num(a));
            if (num(a) > 0) passing(kPhpunit);
            else none(kPhpunit);
        } else if (RE2::FullMatch(l, *f.phpunit_tests, &a, &b)) {
            mark(kPhpunit);
            uint64_t failures = 0, errors = 0, skipped = 0;
            each_count(*f.key_count, b, false, [&](const std::string& k, uint64_t n) {
                if (k == "failures") add(failures, n);
                else if (k == "errors") add(errors, n);
                else if (k == "skipped" || k == "incomplete") add(skipped, n);
            });
            const uint64_t passed = minus(num(a), sum(sum(failures, errors), skipped));
            add(r.passed, passed), add(r.failed, failures), add(r.errors, errors), add(r.skipped, skipped);
            phpunit_counted = true;
            if (passed > 0 && zero(failures, errors) && !phpunit_failure_mark) passing(kPhpunit);
            if (zero(passed, failures, errors)) none(kPhpunit);
            ran(kPhpunit, passed | failures | errors);
        } else if (RE2::FullMatch(l, *f.phpunit_mark, &a)) {
            mark(kPhpunit);
            if (a == "No tests executed!") none(kPhpunit);
            else if (a == "FAILURES!" || a == "ERRORS!") phpunit_failure_mark = true;
        } else if (RE2::PartialMatch(l, *f.dotnet, &a, &b, &c, &d, &e)) {
            mark(kDotnet);
            add(r.failed, num(b)), add(r.passed, num(c)), add(r.skipped, num(d));
            if (a == "Passed" && num(c) > 0) passing(kDotnet);
            if (zero(num(b), num(c))) none(kDotnet);
            ran(kDotnet, num(b) | num(c));
        } else if (l.starts_with("Files=") && RE2::PartialMatch(l, *f.prove_files, &a)) {
            prove_tests = num(a);
        } else if (l.starts_with("Result: ") && RE2::FullMatch(l, *f.prove_result, &a)) {
            mark(kProve);
            prove_result = true;
            const uint64_t passed = a == "FAIL" ? minus(prove_tests, prove_failed) : prove_tests;
            if (a == "NOTESTS" || prove_tests == 0) none(kProve);
            if (a == "FAIL") {
                if (prove_failed > 0) add(r.failed, prove_failed);
                else add(r.errors, 1);  // a file that died or broke its plan
            }
            add(r.passed, passed);
            if (a == "PASS" && passed > 0) passing(kProve);
            ran(kProve, passed | prove_failed);
        } else if (RE2::FullMatch(l, *f.prove_failed_file, &a)) {
            add(prove_failed, num(a));
        } else if (RE2::FullMatch(l, *f.mocha, &a, &b)) {
            mark(kMocha);
            const uint64_t n = num(a);
            if (b == "passing") add(r.passed, n);
            else if (b == "failing") add(r.failed, n);
            else add(r.skipped, n);
            if (b == "passing" && n > 0) passing(kMocha);
            if (b == "passing" && n == 0) none(kMocha);
            if (b != "pending") ran(kMocha, n);
        } else if (RE2::PartialMatch(l, *f.dotnet_none)) {
            mark(kDotnet);
            none(kDotnet);
        }
    }

    // One `go test -json` event. Only the package's own end and its
    // top-level tests count: a subtest ends inside its parent.
    void go_event(const std::string& l) {
        auto j = json::parse(l);
        if (!j || !j->is_object()) return;
        const std::string action = string_field(*j, "Action");
        const std::string test = string_field(*j, "Test");
        mark(kGoJson);
        GoPackage& p = go_packages[string_field(*j, "Package")];
        if (!test.empty()) {
            if (text::contains(test, "/")) return;
            if (action == "pass") ++p.passed;
            else if (action == "fail") ++p.failed;
            else if (action == "skip") ++p.skipped;
        } else if (action == "pass" || action == "fail" || action == "skip") {
            p.end = action;
        }
    }

    // A count field of a JSON result; one past 64 bits (parsed as a float)
    // reads as the top and marks the report.
    uint64_t json_count(const json::Json& j, const char* key) {
        const auto it = j.find(key);
        if (it == j.end()) return 0;
        if (it->is_number_unsigned()) return it->get<uint64_t>();
        if (it->is_number_float()) {
            r.overflow = true;
            return kCountTop;
        }
        return 0;
    }

    // jest's `--json` result: one object on one line.
    void jest_result(const std::string& l) {
        auto j = json::parse(l);
        if (!j || !j->is_object()) return;
        mark(kJestJson);
        const uint64_t passed = json_count(*j, "numPassedTests"), failed = json_count(*j, "numFailedTests");
        const uint64_t failed_suites = json_count(*j, "numFailedTestSuites");
        const uint64_t broken_suites = json_count(*j, "numRuntimeErrorTestSuites");
        const auto success = j->find("success");
        const bool succeeded = success != j->end() && success->is_boolean() && success->get<bool>();
        add(r.passed, passed), add(r.failed, failed);
        add(r.skipped, sum(json_count(*j, "numPendingTests"), json_count(*j, "numTodoTests")));
        // A suite that failed to load runs no test of its own; "success":
        // false over passing tests is a failure jest saw elsewhere (a
        // threshold, an open handle).
        if (failed == 0) add(r.errors, failed_suites);
        else add(r.errors, broken_suites);
        if (!succeeded && passed > 0 && zero(failed, failed_suites, broken_suites)) add(r.errors, 1);
        if (succeeded && passed > 0 && zero(failed, failed_suites, broken_suites)) passing(kJestJson);
        if (zero(passed, failed)) none(kJestJson);
        ran(kJestJson, passed | failed);
    }

    static std::string string_field(const json::Json& j, const char* key) {
        const auto it = j.find(key);
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    }

    TestReport finish() {
        // go names passing tests only under -v; without it a package's "ok"
        // line is the evidence that its tests ran.
        add(r.failed, go_failed_cases);
        if (go_failed_cases == 0) add(r.errors, go_failed_packages);  // a build or set-up failure
        add(r.passed, go_passed_cases);
        if (go_passed_cases == 0) add(r.uncounted_passes, go_ok_packages);
        ran(kGo, go_passed_cases | go_failed_cases | go_ok_packages);
        // Test lines after the last package's "ok": the output was cut
        // before that package's summary.
        if (go_cases_in_package > 0) r.passing_summaries &= ~static_cast<uint32_t>(kGo);
        bool go_unfinished = false;
        for (const auto& [name, p] : go_packages) {
            add(r.passed, p.passed), add(r.failed, p.failed), add(r.skipped, p.skipped);
            ran(kGoJson, p.passed | p.failed);
            if (p.end == "pass" && p.passed > 0) passing(kGoJson);
            if (p.end == "skip" || (p.end == "pass" && zero(p.passed, p.failed))) none(kGoJson);
            if (p.end == "fail" && p.failed == 0) add(r.errors, 1);  // a build or set-up failure
            if (p.end.empty() && (p.passed | p.failed | p.skipped) != 0) go_unfinished = true;
        }
        if (go_unfinished) r.passing_summaries &= ~static_cast<uint32_t>(kGoJson);
        // A suite that failed to load runs no test of its own.
        if (!(r.runners & kJestJson)) {
            add(r.passed, jest_passed), add(r.failed, jest_failed), add(r.skipped, jest_skipped);
            if (jest_failed == 0) add(r.errors, jest_failed_suites);
        }
        const Maven& m = maven_total.any ? maven_total : maven_class;
        if (m.any) {
            const uint64_t passed = minus(m.run, sum(sum(m.failures, m.errors), m.skipped));
            add(r.passed, passed), add(r.failed, m.failures), add(r.errors, m.errors), add(r.skipped, m.skipped);
            if (passed > 0 && zero(m.failures, m.errors)) passing(kMaven);
            if (zero(passed, m.failures, m.errors)) none(kMaven);
            ran(kMaven, passed | m.failures | m.errors);
        }
        if (phpunit_failure_mark && !phpunit_counted) ++r.errors;
        if (node_passed == 0) r.passing_summaries &= ~static_cast<uint32_t>(kNodeTest);
        if (!node_counted && node_dot_failed > 0) mark(kNodeTest), add(r.failed, node_dot_failed);
        // bun's count lines stand with its "Ran N tests across" line.
        if (bun_ran) {
            mark(kBun);
            add(r.passed, bun_pass), add(r.failed, bun_fail), add(r.skipped, bun_skip);
            if (bun_pass > 0 && bun_fail == 0 && *bun_ran >= bun_pass) passing(kBun);
            if (zero(bun_pass, bun_fail)) none(kBun);
            ran(kBun, bun_pass | bun_fail);
        }
        // Bare TAP only where no runner of its own printed it.
        if (tap_planned && r.runners == 0 && !node_counted) {
            mark(kTap);
            add(r.passed, tap_ok), add(r.failed, tap_not_ok), add(r.skipped, tap_skipped);
            const uint64_t results = sum(sum(tap_ok, tap_not_ok), tap_skipped);
            if (tap_ok > 0 && tap_not_ok == 0 && results == *tap_planned) passing(kTap);
            if (*tap_planned == 0 || zero(tap_ok, tap_not_ok)) none(kTap);
            ran(kTap, tap_ok | tap_not_ok);
        }
        if (make_none_last && r.runners == 0) mark(kMake), none(kMake);
        return r;
    }
};


struct RunnerName {
    uint32_t bit;
    std::string_view name;
};
constexpr RunnerName kRunnerNames[] = {
    {kPytest, "pytest"},       {kUnittest, "unittest"},     {kGo, "go test"},       {kCargo, "cargo test"},
    {kJest, "jest"},           {kNodeTest, "node --test"},  {kCtest, "ctest"},      {kMaven, "maven surefire"},
    {kRspec, "rspec"},         {kMinitest, "minitest"},     {kPhpunit, "phpunit"},  {kDotnet, "dotnet test"},
    {kMocha, "mocha"},         {kMake, "make"},             {kGoJson, "go test -json"}, {kJestJson, "jest --json"},
    {kProve, "prove"},         {kTap, "TAP (bats)"},        {kBun, "bun test"},
};

// The names of the runners in `bits`, joined with ", ".
std::string runner_names(uint32_t bits) {
    std::string out;
    for (const RunnerName& n : kRunnerNames) {
        if (!(bits & n.bit)) continue;
        if (!out.empty()) out += ", ";
        out += n.name;
    }
    return out;
}

// Reads the output once; `tail`, when given, receives the last lines
// printed (blank lines and the status line aside), where an unknown runner's
// verdict is looked for.
TestReport read_lines(std::string_view output, std::deque<std::string>* tail) {
    Reader reader;
    // The kept result lines count only right after the pruning line.
    bool after_pruning = false;
    for (std::string_view line : text::split_lines(output)) {
        bool indented = false;
        std::string l = plain_line(line, indented);
        if (l.starts_with(markers::kExitCodeKey)) continue;
        if (l.starts_with(markers::kPrunedLinesLead) && l.ends_with(markers::kPrunedLinesTail) &&
            RE2::FullMatch(l, *forms().pruned)) {
            reader.r.head_cut = after_pruning = true;
            continue;
        }
        if (after_pruning && l == markers::kKeptResultsOpen) {
            reader.r.head_cut = false;  // every result line of the cut head follows
            continue;
        }
        after_pruning = false;
        if (l == markers::kKeptResultsClose) continue;
        ++reader.r.lines;
        reader.line(l, indented);
        if (!tail || l.empty()) continue;
        tail->push_back(std::move(l));
        if (tail->size() > kUnknownRunnerTailLines) tail->pop_front();
    }
    return reader.finish();
}

// A line of an unknown runner that reports a failure: a failed count above
// 0 ("3 failed", "Failures: 1") or "N of M tests passed" with N < M.
bool reports_failure(const std::string& line) {
    const Forms& f = forms();
    // Any digit run past 64 bits is a count that does not fit: a failure.
    const auto count = [](const std::string& s) { return s.empty() ? 0 : text::parse_u64(s).value_or(kCountTop); };
    re2::StringPiece in(line);
    std::string a, b;
    while (RE2::FindAndConsume(&in, *f.loose_failed, &a, &b))
        if (count(a) > 0 || count(b) > 0) return true;
    if (RE2::PartialMatch(line, *f.loose_of, &a, &b)) return count(a) < count(b) || count(a) == kCountTop;
    return false;
}

std::string exit_status_text(std::string_view run_output) {
    static const std::unique_ptr<const RE2> status = rx::compile_or_abort(R"((?m)^exit_code:\s*(-?\d+))");
    std::string code;
    if (RE2::PartialMatch(run_output, *status, &code)) return "the run exited with status " + code;
    return "the run failed";
}

std::string failure_text(const TestReport& r) {
    if (r.overflow) return "a test count does not fit 64 bits";
    std::string out;
    if (r.failed > 0) out = std::to_string(r.failed) + " failed";
    if (r.errors > 0) out += (out.empty() ? "" : ", ") + std::to_string(r.errors) + " errored";
    return out;
}

RunEvidence evidence(Evidence e, TestReport r, std::string reason) {
    RunEvidence out;
    out.evidence = e;
    out.report = std::move(r);
    out.reason = std::move(reason);
    return out;
}

// The reasons of a run whose evidence the caller cannot see whole.
constexpr std::string_view kFilterCut = "the filter cut lines the receipt needs";
constexpr std::string_view kOutputLimitCut = "the output limit cut lines the receipt needs";
constexpr std::string_view kNoTestResult = "the run printed no test result";
// Blank lines at either end of an output may be trimmed on the way: a
// filter's output counts as whole only when it stays this far below the
// filter's limit.
constexpr uint64_t kLineCountSlack = 1;

// Whether lines that prove a unit may be missing: the output limit cut the
// head, or a line-dropping filter read the runner's output and the output
// does not stay below the filter's limit.
bool lines_may_be_cut(const TestReport& r, const RunExpectation& expect) {
    if (r.head_cut) return true;
    if (!expect.filtered) return false;
    return expect.filter_keeps == 0 || r.lines + kLineCountSlack >= expect.filter_keeps;
}

// An unknown runner's count of its own with every test passed: "In total,
// 12 of 12 tests passed".
std::optional<uint64_t> reports_every_test_passed(const std::string& line) {
    std::string a, b;
    if (RE2::PartialMatch(line, *forms().loose_of, &a, &b)) {
        const auto n = text::parse_u64(a), m = text::parse_u64(b);
        if (!n || !m || *n != *m || *n == 0) return std::nullopt;
        return *n;
    }
    std::string run, passed, zig, deno, xctest, exunit, dart;
    if (!RE2::FullMatch(line, *forms().own_passes, &run, &passed, &zig, &deno, &xctest, &exunit, &dart))
        return std::nullopt;
    if (!run.empty() && run != passed) return std::nullopt;  // nextest: some were not passed
    for (const std::string* count : {&passed, &zig, &deno, &xctest, &exunit, &dart})
        if (!count->empty()) {
            const auto n = text::parse_u64(*count);
            if (!n || *n == 0) return std::nullopt;
            return static_cast<uint64_t>(*n);
        }
    return std::nullopt;
}

// Why a unit the runner started shows no result of its own, when one does
// not (each runner's units are in the TestReport's comment). `cut`: lines
// may be missing; `filtered`: a filter of the line's may have cut them.
// The output limit's own cut keeps the run's end, where cargo's lines that
// start each binary stand (standard error comes last), so cargo's count
// stays exact under it; node's and go's per-unit lines it judges on what is
// left, since a long honest run (node's TAP, `go test -v`) always passes
// the limit.
std::optional<std::string> missing_unit(const TestReport& r, bool cut, bool filtered) {
    const std::string_view cut_reason = filtered ? kFilterCut : kOutputLimitCut;
    if (r.runners & kCargo) {
        const uint64_t started = std::max(r.cargo_headers, r.cargo_running);
        // Cut: the binaries' starts count only when cargo's "Finished" line
        // shows that none was cut away before them.
        if (cut && (!r.cargo_finished || r.cargo_headers < r.cargo_results || r.cargo_results < r.cargo_headers))
            return std::string(cut_reason);
        if (started == 0) return std::string("cargo test's output shows no test binary starting");
        if (r.cargo_results < started)
            return fmt::format("a cargo test binary printed no test result ({} of {} did)", r.cargo_results, started);
    }
    if (r.runners & kNodeTest) {
        if (r.node_silent_files > 0)
            return fmt::format("node --test: {} reported no test of its own", r.node_silent_file);
        // Cut: the TAP plan counts the top-level results that must show.
        if (filtered && !(r.node_plan && *r.node_plan > 0 && r.node_top_results == *r.node_plan))
            return std::string(cut_reason);
    }
    // go names its packages only in their own result lines: a cut output
    // cannot show that none is missing.
    if (filtered && (r.runners & (kGo | kGoJson))) return std::string(cut_reason);
    return std::nullopt;
}

}  // namespace

uint64_t TestReport::ran() const { return sum(sum(sum(passed, failed), errors), uncounted_passes); }
uint64_t TestReport::failures() const { return sum(failed, errors); }

bool TestReport::no_test_ran() const {
    return recognised() && (ran() == 0 || (reported_none & ~ran_tests) != 0);
}

bool TestReport::passing_summary_present() const {
    return passing_summaries != 0 && (runners & ~passing_summaries) == 0;
}

TestReport read_test_report(std::string_view output) { return read_lines(output, nullptr); }

bool is_result_line(std::string_view line) {
    bool indented = false;
    const std::string l = plain_line(line, indented);
    if (l.empty()) return false;
    const Forms& f = forms();
    // go's and node's per-test lines count for the units they close; go
    // -json's events only where a test or package ends.
    if (!indented && (RE2::PartialMatch(l, *f.go_case) || RE2::FullMatch(l, *f.node_tap_result) ||
                      RE2::FullMatch(l, *f.node_tap_plan) || RE2::FullMatch(l, *f.node_spec_pass) ||
                      RE2::FullMatch(l, *f.cargo_running)))
        return true;
    if (l.starts_with("{") && RE2::PartialMatch(l, *f.go_event))
        return text::contains(l, "\"Action\":\"pass\"") || text::contains(l, "\"Action\":\"fail\"") ||
               text::contains(l, "\"Action\":\"skip\"");
    for (const RE2* full : {f.pytest.get(), f.pytest_collected.get(), f.unittest_ran.get(), f.unittest_end.get(),
                            f.go_ok.get(), f.go_no_files.get(), f.go_bench_pkg.get(), f.vitest_tests.get(),
                            f.vitest_files.get(), f.jest_tests.get(), f.jest_suites.get(), f.cargo_header.get(),
                            f.cargo_finished.get(), f.node.get(), f.ctest_none.get(), f.phpunit_ok.get(),
                            f.phpunit_tests.get(), f.phpunit_mark.get(), f.mocha.get(), f.make_none.get(),
                            f.prove_result.get(), f.prove_failed_file.get(), f.tap_result.get(), f.bun_count.get(),
                            f.bun_ran.get(), f.gradle_build.get()})
        if (RE2::FullMatch(l, *full)) return true;
    for (const RE2* partial : {f.go_fail_pkg.get(), f.go_bench.get(), f.jest_json.get(), f.cargo.get(),
                               f.jest_none.get(), f.ctest.get(), f.maven.get(), f.rspec.get(), f.rspec_outside.get(),
                               f.minitest.get(), f.dotnet.get(), f.dotnet_none.get(), f.prove_files.get()})
        if (RE2::PartialMatch(l, *partial)) return true;
    return false;
}

RunEvidence judge_run_evidence(std::string_view run_output, const RunExpectation& expect) {
    // A command the dry run did not start proves nothing.
    if (utf8::trim(run_output).starts_with(markers::kDryRun))
        return evidence(Evidence::NoTestRan, {}, "the command did not run (dry run)");
    std::deque<std::string> tail;
    TestReport r = read_lines(run_output, &tail);
    if (r.any_failure()) return evidence(Evidence::FailureSeen, r, failure_text(r));
    const bool cut = lines_may_be_cut(r, expect);
    const bool filtered = cut && expect.filtered;
    if (r.no_test_ran()) {
        // What is left of a cut run may be the units that ran nothing.
        if (cut)
            if (auto why = missing_unit(r, cut, filtered)) return evidence(Evidence::NoSummary, r, *why);
        uint32_t none = r.ran() == 0 ? r.runners : r.reported_none & ~r.ran_tests;
        // go's benchmark-only packages may have run tests silently: unproven,
        // not "no test ran".
        if (r.benchmark_only_packages > 0) none &= ~static_cast<uint32_t>(kGo);
        if (none != 0) return evidence(Evidence::NoTestRan, r, "no test ran (" + runner_names(none) + ")");
    }
    if (!tool_output_succeeded("run_command", run_output))
        return evidence(Evidence::FailureSeen, r, exit_status_text(run_output));
    if (tail.empty()) return evidence(Evidence::NoSummary, r, "the run printed nothing");
    // The output limit keeps the run's end, where the summaries stand: only
    // a filter of the line's may have cut them.
    const std::string_view cut_reason = kFilterCut;
    if (r.recognised() && !r.passing_summary_present()) {
        if (filtered) return evidence(Evidence::NoSummary, r, std::string(cut_reason));
        if (r.benchmark_only_packages > 0 && !(r.passing_summaries & kGo))
            return evidence(Evidence::NoSummary, r, "go test printed benchmark results and no test result");
        return evidence(Evidence::NoSummary, r,
                        runner_names(r.runners & ~r.passing_summaries) + " printed no passing summary");
    }
    // jest prints its text summary beside its JSON result, and alone when
    // the JSON goes to `--outputFile`.
    const uint32_t expected = expect.runners & kJestJson ? expect.runners | kJest : expect.runners;
    if (expected != 0 && !(r.passing_summaries & expected)) {
        if (filtered) return evidence(Evidence::NoSummary, r, std::string(cut_reason));
        if (r.node_dots && (expected & kNodeTest))
            return evidence(Evidence::NoSummary, r, "node's dot reporter prints no test count when tests pass");
        return evidence(Evidence::NoSummary, r, "the output holds no summary of " + runner_names(expected));
    }
    if (auto why = missing_unit(r, cut, filtered)) return evidence(Evidence::NoSummary, r, *why);
    if (r.recognised()) return evidence(Evidence::Passed, r, "");
    // A runner the table does not know: a failure in its last lines fails
    // the run; its own count of every test passed proves a pass; a status
    // of 0 alone proves nothing.
    for (const std::string& line : tail)
        if (reports_failure(line)) return evidence(Evidence::FailureSeen, r, "the run reported: " + line);
    for (auto it = tail.rbegin(); it != tail.rend(); ++it)
        if (auto passed = reports_every_test_passed(*it)) {
            r.passed = *passed;
            return evidence(Evidence::Passed, r, "");
        }
    if (filtered) return evidence(Evidence::NoSummary, r, std::string(cut_reason));
    if (r.node_dots && std::all_of(tail.begin(), tail.end(),
                                   [](const std::string& l) { return RE2::FullMatch(l, *forms().node_dots); }))
        return evidence(Evidence::NoSummary, r, "the run printed progress dots and no test count");
    if (r.gradle_build)
        return evidence(Evidence::NoSummary, r,
                        "gradle prints no test count by default; a test task that prints its count as "
                        "\"In total, N of N tests passed\" would verify the run");
    return evidence(Evidence::NoSummary, r, std::string(kNoTestResult));
}

RunEvidence judge_run_evidence(int exit_code, std::string_view output, const RunExpectation& expect) {
    std::string run_output = std::string(markers::kExitCodeKey) + " " + std::to_string(exit_code) + "\n";
    run_output += output;
    return judge_run_evidence(run_output, expect);
}

FailingTests read_failing_tests(std::string_view output, size_t most) {
    FailingTests out;
    static const RE2 kPytest(R"(^(?:FAILED|ERROR) (\S+?)(?:::(\S+))?(?: - .*)?$)");
    static const RE2 kUnittest(R"(^(?:FAIL|ERROR): (\S+ \([^)]+\)))");
    static const RE2 kGoFail(R"(^\s*--- FAIL: (\S+))");
    static const RE2 kGoFile(R"(^\s+(\S+_test\.go):\d+:)");
    static const RE2 kCargo(R"(^test (\S+) \.\.\. FAILED$)");
    static const RE2 kNodeName(R"(^\s*(?:\x{2716}|not ok \d+ -) (.+?)(?: \([\d.]+m?s\))?$)");
    static const RE2 kNodeFile(R"(^\s*(?:test at |location: ')(?:file://)?(\S+?):\d+:\d+)");
    static const RE2 kJestFile(R"(^FAIL (\S+))");
    static const RE2 kJestName(R"(^\s+\x{25CF} (.+)$)");
    static const RE2 kCtest(R"(^\s*\d+ - (\S+) \((?:Failed|SEGFAULT|Timeout|Not Run|Subprocess aborted|Exception|Child aborted)\))");
    auto name = [&](std::string n) {
        n = std::string(utf8::trim(n));
        if (!n.empty() && out.names.size() < most &&
            std::find(out.names.begin(), out.names.end(), n) == out.names.end())
            out.names.push_back(std::move(n));
    };
    auto file = [&](std::string f) {
        f = std::string(utf8::trim(f));
        if (!f.empty() && std::find(out.files.begin(), out.files.end(), f) == out.files.end())
            out.files.push_back(std::move(f));
    };
    for (std::string_view line : text::split_lines(output)) {
        std::string a, b;
        if (RE2::FullMatch(line, kPytest, &a, &b)) {
            name(b.empty() ? a : a + "::" + b);
            file(a);
        } else if (RE2::PartialMatch(line, kUnittest, &a) || RE2::PartialMatch(line, kGoFail, &a) ||
                   RE2::FullMatch(line, kCargo, &a) || RE2::PartialMatch(line, kCtest, &a)) {
            name(a);
        } else if (RE2::PartialMatch(line, kGoFile, &a) || RE2::PartialMatch(line, kNodeFile, &a) ||
                   RE2::PartialMatch(line, kJestFile, &a)) {
            file(a);
        } else if (RE2::FullMatch(line, kNodeName, &a) || RE2::FullMatch(line, kJestName, &a)) {
            if (a != "failing tests:") name(a);
        }
    }
    return out;
}

}  // namespace brenwick::runner_report
