#include "tool_contract/test_report.hpp"

#include <re2/re2.h>

#include <array>
#include <optional>
#include <string>

#include "tool_contract/markers.hpp"
#include "tool_contract/tool_outcome.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::test_report {
namespace {

// Each runner's summary forms, one pattern per form, matched against one
// line at a time (colour escapes removed).
struct Forms {
    // pytest: "1 failed, 1 passed in 0.02s", "===== 2 passed in 0.01s =====",
    // "no tests ran in 0.00s", "2 deselected in 0.00s".
    std::unique_ptr<const RE2> pytest = rx::compile_or_abort(
        R"(^=*\s*((?:no tests ran|\d+ [a-z]+)(?:, \d+ [a-z]+)*) in \d+(?:\.\d+)?s(?: \([^)]*\))?\s*=*$)");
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
    // cargo: "test result: ok. 2 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; ..."
    std::unique_ptr<const RE2> cargo = rx::compile_or_abort(
        R"(^test result: (ok|FAILED)\. (\d+) passed; (\d+) failed; (\d+) ignored)");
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
};

const Forms& forms() {
    static const Forms f;
    return f;
}

uint64_t num(const std::string& s) { return text::parse_u64(s).value_or(0); }
uint64_t minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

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

struct Reader {
    TestReport r;
    // Per-run state that a later line completes.
    std::optional<uint64_t> unittest_ran;
    uint64_t go_failed_cases = 0, go_failed_packages = 0, go_passed_cases = 0, go_ok_packages = 0;
    uint64_t jest_failed = 0, jest_failed_suites = 0;
    uint64_t node_passed = 0;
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
    void passing(uint32_t runner) { r.passing_summaries |= runner; }
    void none(uint32_t runner) { r.reported_none |= runner; }

    void line(const std::string& l, bool indented) {
        const Forms& f = forms();
        std::string a, b, c, d, e;
        if (l.empty()) return;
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
                if (w == "passed" || w == "xpassed") passed += n;
                else if (w == "failed") failed += n;
                else if (w == "error" || w == "errors") errors += n;
                else if (w == "skipped" || w == "xfailed" || w == "deselected") r.skipped += n;
            });
            r.passed += passed, r.failed += failed, r.errors += errors;
            if (passed > 0 && failed + errors == 0) passing(kPytest);
            if (passed + failed + errors == 0) none(kPytest);
        } else if (RE2::FullMatch(l, *f.unittest_ran, &a)) {
            mark(kUnittest);
            unittest_ran = num(a);
            if (*unittest_ran == 0) none(kUnittest);
        } else if (unittest_ran && RE2::FullMatch(l, *f.unittest_end, &a, &b)) {
            uint64_t failures = 0, errors = 0, skipped = 0;
            each_count(*f.key_count, b, false, [&](const std::string& k, uint64_t n) {
                if (k == "failures" || k == "unexpected successes") failures += n;
                else if (k == "errors") errors += n;
                else if (k == "skipped" || k == "expected failures") skipped += n;
            });
            const uint64_t passed = minus(*unittest_ran, failures + errors + skipped);
            r.passed += passed, r.failed += failures, r.errors += errors, r.skipped += skipped;
            if (a == "OK" && passed > 0) passing(kUnittest);
            if (a == "NO TESTS RAN" || passed + failures + errors == 0) none(kUnittest);
            unittest_ran.reset();
        } else if (!indented && RE2::PartialMatch(l, *f.go_case, &a)) {
            mark(kGo);
            if (a == "FAIL") ++go_failed_cases;
            else if (a == "PASS") ++go_passed_cases;
            else ++r.skipped;
        } else if (RE2::FullMatch(l, *f.go_ok, &a)) {
            mark(kGo);
            if (text::contains(a, "[no tests to run]")) none(kGo);
            else ++go_ok_packages, passing(kGo);
        } else if (RE2::PartialMatch(l, *f.go_fail_pkg)) {
            mark(kGo);
            ++go_failed_packages;
        } else if (RE2::PartialMatch(l, *f.cargo, &a, &b, &c, &d)) {
            mark(kCargo);
            r.passed += num(b), r.failed += num(c), r.skipped += num(d);
            if (a == "ok" && num(b) > 0) passing(kCargo);
            if (num(b) + num(c) == 0) none(kCargo);
        } else if (RE2::FullMatch(l, *f.jest_tests, &a) || RE2::FullMatch(l, *f.vitest_tests, &a)) {
            mark(kJest);
            uint64_t passed = 0, failed = 0;
            each_count(*f.count_word, a, true, [&](const std::string& w, uint64_t n) {
                if (w == "passed") passed += n;
                else if (w == "failed") failed += n;
                else if (w == "skipped" || w == "todo" || w == "pending") r.skipped += n;
            });
            r.passed += passed, r.failed += failed, jest_failed += failed;
            if (passed > 0 && failed == 0) passing(kJest);
            if (passed + failed == 0) none(kJest);
        } else if (RE2::FullMatch(l, *f.jest_suites, &a) || RE2::FullMatch(l, *f.vitest_files, &a)) {
            mark(kJest);
            each_count(*f.count_word, a, true, [&](const std::string& w, uint64_t n) {
                if (w == "failed") jest_failed_suites += n;
            });
        } else if (RE2::PartialMatch(l, *f.jest_none)) {
            mark(kJest);
            none(kJest);
        } else if (RE2::FullMatch(l, *f.node, &a, &b)) {
            mark(kNodeTest);
            const uint64_t n = num(b);
            if (a == "pass") r.passed += n, node_passed += n;
            else if (a == "fail") r.failed += n;
            else if (a == "cancelled") r.errors += n;
            else if (a == "skipped" || a == "todo") r.skipped += n;
            else if (a == "tests" && n == 0) none(kNodeTest);
            if (a == "pass" && n > 0) passing(kNodeTest);
            if (a == "pass" && n == 0) none(kNodeTest);
        } else if (RE2::PartialMatch(l, *f.ctest, &a, &b, &c)) {
            mark(kCtest);
            r.failed += num(b), r.passed += minus(num(c), num(b));
            if (num(b) == 0 && num(c) > 0) passing(kCtest);
            if (num(c) == 0) none(kCtest);
        } else if (RE2::FullMatch(l, *f.ctest_none)) {
            mark(kCtest);
            none(kCtest);
        } else if (RE2::PartialMatch(l, *f.maven, &a, &b, &c, &d, &e)) {
            mark(kMaven);
            Maven& m = text::contains(e, "Time elapsed") ? maven_class : maven_total;
            m.run += num(a), m.failures += num(b), m.errors += num(c), m.skipped += num(d);
            m.any = true;
        } else if (RE2::PartialMatch(l, *f.rspec, &a, &b, &c)) {
            mark(kRspec);
            const uint64_t pending = num(c), failures = num(b);
            const uint64_t passed = minus(num(a), failures + pending);
            r.passed += passed, r.failed += failures, r.skipped += pending;
            if (passed > 0 && failures == 0) passing(kRspec);
            if (passed + failures == 0) none(kRspec);
        } else if (RE2::PartialMatch(l, *f.rspec_outside, &a)) {
            mark(kRspec);
            r.errors += num(a);
        } else if (RE2::PartialMatch(l, *f.minitest, &a, &b, &c, &d)) {
            mark(kMinitest);
            const uint64_t passed = minus(num(a), num(b) + num(c) + num(d));
            r.passed += passed, r.failed += num(b), r.errors += num(c), r.skipped += num(d);
            if (passed > 0 && num(b) + num(c) == 0) passing(kMinitest);
            if (passed + num(b) + num(c) == 0) none(kMinitest);
        } else if (RE2::FullMatch(l, *f.phpunit_ok, &a)) {
            mark(kPhpunit);
            r.passed += num(a);
            phpunit_counted = true;
            if (num(a) > 0) passing(kPhpunit);
            else none(kPhpunit);
        } else if (RE2::FullMatch(l, *f.phpunit_tests, &a, &b)) {
            mark(kPhpunit);
            uint64_t failures = 0, errors = 0, skipped = 0;
            each_count(*f.key_count, b, false, [&](const std::string& k, uint64_t n) {
                if (k == "failures") failures += n;
                else if (k == "errors") errors += n;
                else if (k == "skipped" || k == "incomplete") skipped += n;
            });
            const uint64_t passed = minus(num(a), failures + errors + skipped);
            r.passed += passed, r.failed += failures, r.errors += errors, r.skipped += skipped;
            phpunit_counted = true;
            if (passed > 0 && failures + errors == 0 && !phpunit_failure_mark) passing(kPhpunit);
            if (passed + failures + errors == 0) none(kPhpunit);
        } else if (RE2::FullMatch(l, *f.phpunit_mark, &a)) {
            mark(kPhpunit);
            if (a == "No tests executed!") none(kPhpunit);
            else if (a == "FAILURES!" || a == "ERRORS!") phpunit_failure_mark = true;
        } else if (RE2::PartialMatch(l, *f.dotnet, &a, &b, &c, &d, &e)) {
            mark(kDotnet);
            r.failed += num(b), r.passed += num(c), r.skipped += num(d);
            if (a == "Passed" && num(c) > 0) passing(kDotnet);
            if (num(b) + num(c) == 0) none(kDotnet);
        } else if (RE2::FullMatch(l, *f.mocha, &a, &b)) {
            mark(kMocha);
            const uint64_t n = num(a);
            if (b == "passing") r.passed += n;
            else if (b == "failing") r.failed += n;
            else r.skipped += n;
            if (b == "passing" && n > 0) passing(kMocha);
        } else if (RE2::PartialMatch(l, *f.dotnet_none)) {
            mark(kDotnet);
            none(kDotnet);
        }
    }

    TestReport finish() {
        // go names passing tests only under -v; without it a package's "ok"
        // line is the evidence that its tests ran.
        r.failed += go_failed_cases;
        if (go_failed_cases == 0) r.errors += go_failed_packages;  // a build or set-up failure
        r.passed += go_passed_cases;
        if (go_passed_cases == 0) r.uncounted_passes += go_ok_packages;
        // A suite that failed to load runs no test of its own.
        if (jest_failed == 0) r.errors += jest_failed_suites;
        const Maven& m = maven_total.any ? maven_total : maven_class;
        if (m.any) {
            const uint64_t passed = minus(m.run, m.failures + m.errors + m.skipped);
            r.passed += passed, r.failed += m.failures, r.errors += m.errors, r.skipped += m.skipped;
            if (passed > 0 && m.failures + m.errors == 0) passing(kMaven);
            if (passed + m.failures + m.errors == 0) none(kMaven);
        }
        if (phpunit_failure_mark && !phpunit_counted) ++r.errors;
        if (node_passed == 0) r.passing_summaries &= ~static_cast<uint32_t>(kNodeTest);
        if (make_none_last && r.runners == 0) mark(kMake), none(kMake);
        return r;
    }
};

}  // namespace

bool TestReport::passing_summary_present() const {
    if (passing_summaries == 0) return false;
    for (uint32_t bit = 1; bit != 0 && bit <= runners; bit <<= 1) {
        if (!(runners & bit) || (passing_summaries & bit)) continue;
        // A runner that ran nothing is ignored when another ran tests.
        if (!(reported_none & bit) || ran() == 0) return false;
    }
    return true;
}

TestReport read_test_report(std::string_view output) {
    Reader reader;
    for (std::string_view line : text::split_lines(output)) {
        bool indented = false;
        const std::string l = plain_line(line, indented);
        if (l.starts_with(markers::kExitCodeKey)) continue;
        reader.line(l, indented);
    }
    return reader.finish();
}

TestVerdict judge_test_run(std::string_view run_output) {
    // A command the dry run did not start proves nothing.
    if (utf8::trim(run_output).starts_with(markers::kDryRun)) return TestVerdict::NoTestRan;
    const TestReport r = read_test_report(run_output);
    if (r.any_failure()) return TestVerdict::Failing;
    if (r.no_test_ran()) return TestVerdict::NoTestRan;
    if (!tool_output_succeeded("run_command", run_output)) return TestVerdict::Failing;
    // What the run printed, without the status line: nothing printed is no
    // evidence that a test ran.
    bool printed = false;
    for (std::string_view line : text::split_lines(run_output)) {
        const std::string_view t = utf8::trim(line);
        if (!t.empty() && !t.starts_with(markers::kExitCodeKey)) printed = true;
    }
    if (!printed) return TestVerdict::NoTestRan;
    if (r.recognised() && !r.passing_summary_present()) return TestVerdict::Failing;
    return TestVerdict::Passing;
}

TestVerdict judge_test_run(int exit_code, std::string_view output) {
    std::string run_output = std::string(markers::kExitCodeKey) + " " + std::to_string(exit_code) + "\n";
    run_output += output;
    return judge_test_run(run_output);
}

}  // namespace brenwick::test_report
