// The real runners, run on tiny projects in a private temporary folder, and
// what their output proves: a whole-suite pass with its count, and each way
// of running no test in each reporter, read as the runner printed it.
// Every runner is started without a shell, in a process group of its own
// that the deadline kills; a missing runner skips its test.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/runner_folder.hpp"
#include "platform/process.hpp"
#include "tool_contract/runner_report.hpp"
#include "util/fs.hpp"
#include "../support/interpreters.hpp"

namespace brenwick::runner_report {
namespace {

namespace stdfs = std::filesystem;

// The budget covers one runner process, not a whole test: run() derives a fresh deadline from it
// on each call, so a table of six rows may take up to six times as long.
constexpr std::chrono::seconds kRunnerDeadline{180};

// A project folder with its own caches; removed with everything in it.
class Project {
public:
    Project() : folder_("bw-runner-"), root_(folder_.root()) {}

    const stdfs::path& root() const { return root_; }
    // Parent folders are created on the way, so "src/lib.rs" or "empty/README" needs no setup. A
    // failed write is recorded as a non-fatal failure under its relative path and the test goes
    // on, so look at that message first when later checks fail too.
    void write(const std::string& rel, const std::string& text) const {
        const stdfs::path p = root_ / rel;
        stdfs::create_directories(p.parent_path());
        auto written = fs::write_new_file(p, text, 0644, "create fixture", "write fixture");
        EXPECT_TRUE(written.has_value()) << rel;
    }

    // The status stays at -1 when no result could be captured, so a run that never happened cannot
    // be taken for one that exited with 0.
    struct Run {
        int status = -1;
        std::string output;  // standard output, then standard error
    };
    // Runs argv in the project (or `sub` of it). `quiet_stdout` drops what
    // it wrote to standard output, as `>/dev/null` does.
    Run run(std::vector<std::string> argv, std::vector<platform::EnvOverride> env = {}, const std::string& sub = "",
            bool quiet_stdout = false) const {
        // Each call builds its options from nothing, so no override or folder from an earlier run
        // carries over. The folder's environment goes in first, then CI, then the caller's
        // overrides.
        platform::SpawnOptions o;
        o.argv = std::move(argv);
        o.cwd = sub.empty() ? root_ : root_ / sub;
        o.group = platform::ProcessGroup::NewGroup;
        o.env = folder_.environment();
        o.env.push_back({"CI", "true"});
        for (auto& e : env) o.env.push_back(std::move(e));
        platform::CaptureOptions capture;
        capture.deadline = platform::deadline_after(kRunnerDeadline);
        auto done = platform::run_capture(std::move(o), capture);
        Run r;
        // The function returns a value, so a fatal ASSERT, which needs a void function, cannot be
        // used. The failure is recorded here, and the early return below keeps `done` from being
        // read when it holds nothing.
        EXPECT_TRUE(done.has_value());
        if (!done) return r;
        // A timed-out run fails the test, but its status and output are still handed back, so the
        // caller's messages can show how far the runner got.
        EXPECT_FALSE(done->timed_out);
        r.status = done->exit_code;
        // The two streams are joined one after the other, not in the order they were written. The
        // jest and cargo tests depend on this: they cut the text at the first line known to come
        // from standard error to get standard output alone.
        r.output = (quiet_stdout ? "" : done->stdout_text) + done->stderr_text;
        return r;
    }

private:
    testing::RunnerFolder folder_;
    // This refers into folder_, so folder_ has to stay declared above it: members are initialised
    // in declaration order, whatever the constructor's list says.
    const stdfs::path& root_;
};

// An absent program is an ordinary answer here, not a failure: callers either skip the test or
// leave out the section that needs it.
std::optional<std::string> program(const char* name) {
    auto found = platform::find_program(name);
    if (!found) return std::nullopt;
    return found->string();
}

// What a line-dropping filter hands on of a run's output: its last or
// first `n` lines (`tail -n`, `head -n`), or the lines holding `needle`
// (`grep`). Applied here rather than through a shell line.
std::vector<std::string> lines_of(const std::string& output) {
    // Lines are stored without their newline. "a\n\nb" gives "a", "" and "b"; a final newline adds
    // no empty entry, and empty output gives no lines.
    std::vector<std::string> out;
    size_t at = 0;
    while (at < output.size()) {
        const size_t nl = output.find('\n', at);
        out.push_back(output.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        // The last line may lack a newline. Without this break, npos + 1 would wrap to 0 and the
        // loop would start again from the top.
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return out;
}
// Every line gets a newline back, so filtered text ends in one even when the runner's last line
// had none.
std::string joined(std::vector<std::string>::const_iterator from, std::vector<std::string>::const_iterator to) {
    std::string out;
    for (; from != to; ++from) out += *from + "\n";
    return out;
}
// The size test comes before the subtraction because an iterator moved to before begin() is
// undefined. With 50 lines and n = 30 the lines from index 20 on are kept; with 3 lines and n = 30
// all of them are.
std::string tail_of(const std::string& output, size_t n) {
    const auto l = lines_of(output);
    return joined(l.size() > n ? l.end() - static_cast<std::ptrdiff_t>(n) : l.begin(), l.end());
}
// As in tail_of, the bound is checked first, so asking for more lines than there are yields the
// whole output instead of running past the end.
std::string head_of(const std::string& output, size_t n) {
    const auto l = lines_of(output);
    return joined(l.begin(), l.size() > n ? l.begin() + static_cast<std::ptrdiff_t>(n) : l.end());
}
// The needle is a plain substring, not a pattern, and may sit anywhere in the line: "ok" also
// keeps a line that merely contains those two letters.
std::string grep_of(const std::string& output, const std::string& needle) {
    std::string out;
    for (const auto& l : lines_of(output))
        if (l.find(needle) != std::string::npos) out += l + "\n";
    return out;
}

// The redirect flag comes last and has a default, so only the rows that drop standard output need
// to name it.
struct Case {
    const char* name;
    std::vector<std::string> argv;
    uint32_t expect;  // the runner and reporter the options chose
    Evidence evidence;
    // This is compared whatever the evidence is, and 0 can go with a pass: plain `go test` prints
    // an ok line for each package but no number of tests.
    uint64_t passed;
    bool quiet_stdout = false;
};

// All rows run in the same project, one after another, so what one leaves behind, such as a build
// folder or cache, is there for the next. The checks are non-fatal, so one wrong row does not hide
// the rows after it.
void check(const Project& p, const std::vector<Case>& cases, const std::vector<platform::EnvOverride>& env = {},
           const std::string& sub = "") {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Project::Run run = p.run(c.argv, env, sub, c.quiet_stdout);
        // Only the expected runner is given; the filter fields of RunExpectation keep their
        // defaults, so the output is judged as the complete, unfiltered text.
        const RunEvidence e = judge_run_evidence(run.status, run.output, RunExpectation{c.expect});
        EXPECT_EQ(e.evidence, c.evidence) << e.reason << "\n" << run.output;
        EXPECT_EQ(e.report.passed, c.passed) << run.output;
        // A reason has to be present exactly when the run is not a pass: an unexplained refusal
        // fails here, and so does a pass that carries a reason.
        EXPECT_EQ(e.reason.empty(), c.evidence == Evidence::Passed) << e.reason;
        // Read without the line's expectation, as `fix` and watch read a
        // configured command, a run that is not passing never passes.
        if (c.evidence != Evidence::Passed) {
            EXPECT_FALSE(judge_run_evidence(run.status, run.output).passed()) << run.output;
        }
    }
}

const char* kPythonCalc = "def add(a, b):\n    return a + b\n";
// The tests are written as a unittest class because pytest collects those as well, so one file
// serves both runners. Saved as test_calc.py it also matches the default discovery pattern of
// each. Its two methods are where the expected count of 2 comes from.
const char* kPythonTests =
    "import unittest\nfrom calc import add\n\n"
    "class T(unittest.TestCase):\n"
    "    def test_add(self):\n        self.assertEqual(add(1, 2), 3)\n"
    "    def test_zero(self):\n        self.assertEqual(add(0, 0), 0)\n";

// pytest is started as a module of the system Python, so the question is whether that interpreter
// can import it; a pytest program found on the path would not answer that. An interpreter that
// cannot be started also counts as not installed.
bool has_pytest() {
    platform::SpawnOptions o;
    o.argv = {testing::kSystemPython, "-m", "pytest", "--version"};
    auto run = platform::run_capture(o);
    return run && run->exit_code == 0;
}

TEST(RealRunners, Pytest) {
    if (!has_pytest()) GTEST_SKIP() << "pytest is not installed";
    Project p;
    p.write("calc.py", kPythonCalc);
    p.write("test_calc.py", kPythonTests);
    const std::string py = testing::kSystemPython;
    using E = Evidence;
    // `-p no:cacheprovider` keeps pytest from writing its cache folder into the project. The rows
    // that run nothing end differently: a filter that deselects everything exits with 5, while
    // collecting alone exits with 0, yet both must read as no test run. In the redirected row the
    // summary is lost because pytest prints it on standard output.
    check(p, {
                 {"whole suite", {py, "-m", "pytest", "-q", "-p", "no:cacheprovider"}, kPytest, E::Passed, 2},
                 {"verbose", {py, "-m", "pytest", "-v", "-p", "no:cacheprovider"}, kPytest, E::Passed, 2},
                 {"a filter matching nothing", {py, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-k", "no_such_test"},
                  kPytest, E::NoTestRan, 0},
                 {"collect only", {py, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--co"}, kPytest, E::NoTestRan, 0},
                 {"summary redirected away", {py, "-m", "pytest", "-q", "-p", "no:cacheprovider"}, kPytest, E::NoSummary, 0,
                  true},
             });
}

TEST(RealRunners, Unittest) {
    Project p;
    p.write("calc.py", kPythonCalc);
    p.write("test_calc.py", kPythonTests);
    // The file is there to make the folder exist, so that a run can start in it; its name does not
    // match unittest's discovery pattern.
    p.write("empty/README", "no tests here\n");
    const std::string py = testing::kSystemPython;
    using E = Evidence;
    check(p, {
                 {"whole suite", {py, "-m", "unittest"}, kUnittest, E::Passed, 2},
                 {"verbose", {py, "-m", "unittest", "-v"}, kUnittest, E::Passed, 2},
                 {"a filter matching nothing", {py, "-m", "unittest", "-k", "no_such_test"}, kUnittest, E::NoTestRan, 0},
             });
    // `echo "=== 3 passed in 0.1s ==="; python3 -m unittest` in a folder
    // without tests: a pytest-looking line beside unittest's "Ran 0 tests".
    const Project::Run none = p.run({py, "-m", "unittest"}, {}, "empty");
    const std::string output = "=== 3 passed in 0.1s ===\n" + none.output;
    // The judgement is made once with no runner expected and once with unittest expected, since
    // the forged line must not win in either reading.
    for (uint32_t expect : {0u, static_cast<uint32_t>(kUnittest)}) {
        const RunEvidence e = judge_run_evidence(none.status, output, RunExpectation{expect});
        EXPECT_NE(e.evidence, E::Passed) << output;
        // Python 3.12 and later end a run of zero tests with status 5, earlier versions with 0.
        // The exact evidence is checked only for 0; under another status it is enough that the run
        // does not pass.
        if (none.status == 0) {
            EXPECT_EQ(e.evidence, E::NoTestRan) << output;
        }
    }
}

TEST(RealRunners, Go) {
    const auto go = program("go");
    if (!go) GTEST_SKIP() << "go is not installed";
    Project p;
    p.write("go.mod", "module ex.com/calc\n\ngo 1.18\n");
    p.write("calc.go", "package calc\n\nfunc Add(a, b int) int { return a + b }\n");
    // TestAdd has a subtest, which `-v` and `-json` report as a result of its own. The expected
    // count stays 2, so a subtest must not be counted on top of its parent.
    p.write("calc_test.go",
            "package calc\n\nimport \"testing\"\n\n"
            "func TestAdd(t *testing.T) {\n\tt.Run(\"sub\", func(t *testing.T) {})\n\tif Add(1, 2) != 3 {\n\t\tt.Fatal(\"add\")\n\t}\n}\n"
            "func TestZero(t *testing.T) {\n\tif Add(0, 0) != 0 {\n\t\tt.Fatal(\"zero\")\n\t}\n}\n"
            "func BenchmarkAdd(b *testing.B) {\n\tfor i := 0; i < b.N; i++ {\n\t\tAdd(1, 2)\n\t}\n}\n");
    // A package without any test file. `./...` takes it in too, so the whole-suite rows also show
    // that such a package does not spoil the pass of one that ran tests.
    p.write("none/none.go", "package none\n\nfunc X() {}\n");
    using E = Evidence;
    // The pattern `^$` matches no test name, so the benchmark rows run no test although go still
    // prints PASS and an ok line. Reading the ok line alone would make them a pass.
    // `-benchtime=1x` keeps each benchmark to a single iteration.
    check(p, {
                 {"whole suite", {*go, "test", "./..."}, kGo, E::Passed, 0},
                 {"verbose", {*go, "test", "-v", "./..."}, kGo, E::Passed, 2},
                 {"json events", {*go, "test", "-json", "./..."}, kGoJson, E::Passed, 2},
                 {"json, a filter matching nothing", {*go, "test", "-json", "-run", "TestNoSuch", "./..."}, kGoJson,
                  E::NoTestRan, 0},
                 {"text, a filter matching nothing", {*go, "test", "-run", "TestNoSuch", "./..."}, kGo, E::NoTestRan, 0},
                 {"no package has test files", {*go, "test", "./none/..."}, kGo, E::NoTestRan, 0},
                 {"json, no package has test files", {*go, "test", "-json", "./none/..."}, kGoJson, E::NoTestRan, 0},
                 {"benchmarks only", {*go, "test", "-run=^$", "-bench", ".", "-benchtime=1x", "./..."}, kGo,
                  E::NoSummary, 0},
                 {"json, benchmarks only", {*go, "test", "-json", "-run=^$", "-bench", ".", "-benchtime=1x", "./..."},
                  kGoJson, E::NoTestRan, 0},
             });
}

TEST(RealRunners, Cargo) {
    const auto cargo = program("cargo");
    if (!cargo) GTEST_SKIP() << "cargo is not installed";
    Project p;
    // The manifest names no dependencies, which is what lets `--offline` build it without a
    // registry.
    p.write("Cargo.toml", "[package]\nname = \"calc\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
    p.write("src/lib.rs",
            "/// ```\n/// assert_eq!(calc::add(1, 1), 2);\n/// ```\npub fn add(a: i32, b: i32) -> i32 { a + b }\n\n"
            "#[cfg(test)]\nmod tests {\n    #[test]\n    fn adds() { assert_eq!(super::add(1, 2), 3); }\n"
            "    #[test]\n    fn zero() { assert_eq!(super::add(0, 0), 0); }\n}\n");
    // Cargo builds each file directly under tests/ as a binary of its own, so this one adds a
    // separate result to the library's.
    p.write("tests/outside.rs", "#[test]\nfn outside() { assert_eq!(calc::add(2, 2), 4); }\n");
    using E = Evidence;
    // Three "test result:" lines (the library, the outside test, the doc
    // test), summed.
    check(p,
          {
              {"whole suite", {*cargo, "test", "--offline", "-q"}, kCargo, E::Passed, 4},
              {"a filter matching nothing", {*cargo, "test", "--offline", "-q", "no_such_test"}, kCargo, E::NoTestRan, 0},
          });
}

// Only modules built into node are used, so the file runs without any install step. Neither test
// is marked `only`, which is why the `--test-only` rows below find nothing to run.
const char* kNodeTests =
    "const test = require('node:test');\nconst assert = require('node:assert');\n"
    "test('add', () => { assert.strictEqual(1 + 2, 3); });\n"
    "test('zero', () => { assert.strictEqual(0 + 0, 0); });\n";

TEST(RealRunners, NodeTest) {
    const auto node = program("node");
    if (!node) GTEST_SKIP() << "node is not installed";
    Project p;
    p.write("calc.test.js", kNodeTests);
    using E = Evidence;
    const std::string n = *node;
    check(p, {
                 {"whole suite, tap", {n, "--test", "--test-reporter=tap"}, kNodeTest, E::Passed, 2},
                 {"whole suite, spec", {n, "--test", "--test-reporter=spec"}, kNodeTest, E::Passed, 2},
                 // The dot reporter prints a dot per test, run or skipped, and
                 // a count never: no pass is proven by it.
                 {"whole suite, dot", {n, "--test", "--test-reporter=dot"}, kNodeTest, E::NoSummary, 0},
                 {"dot, a filter matching nothing", {n, "--test", "--test-reporter=dot", "--test-name-pattern=no_such_test"},
                  kNodeTest, E::NoSummary, 0},
                 {"dot, only", {n, "--test", "--test-reporter=dot", "--test-only"}, kNodeTest, E::NoSummary, 0},
                 {"tap, a filter matching nothing", {n, "--test", "--test-reporter=tap", "--test-name-pattern=no_such_test"},
                  kNodeTest, E::NoTestRan, 0},
                 {"spec, only", {n, "--test", "--test-reporter=spec", "--test-only"}, kNodeTest, E::NoTestRan, 0},
             });
    // A failure under the dot reporter is seen.
    Project broken;
    // The two passing tests stay in the file, so the failure has to be picked out of a run that is
    // otherwise green.
    broken.write("calc.test.js", std::string(kNodeTests) + "test('wrong', () => { assert.strictEqual(1, 2); });\n");
    const Project::Run run = broken.run({n, "--test", "--test-reporter=dot"});
    // Status 0 is passed instead of the run's own, so the failure can be found only in the text.
    // With the real status, a reader that missed it could still give the right answer.
    const RunEvidence e = judge_run_evidence(0, run.output, RunExpectation{kNodeTest});
    EXPECT_EQ(e.evidence, E::FailureSeen) << run.output;
    EXPECT_EQ(e.report.failed, 1u) << run.output;
}

TEST(RealRunners, Jest) {
    const auto node = program("node");
    // Jest is taken from the source tree's own node_modules, not from the path, so both node and
    // that file must be present.
    const stdfs::path jest = stdfs::path(BRENWICK_SOURCE_DIR) / "tests/support/npm/node_modules/jest/bin/jest.js";
    if (!node || !stdfs::exists(jest)) GTEST_SKIP() << "jest is not installed";
    Project p;
    p.write("package.json", R"({"name":"calc","version":"1.0.0","jest":{"testEnvironment":"node"}})");
    p.write("calc.test.js", "test('add', () => { expect(1 + 2).toBe(3); });\ntest('zero', () => { expect(0).toBe(0); });\n");
    // The cache goes inside the project, so it is removed with it and no other run's cache is
    // used. `--no-watchman` keeps jest from relying on a file-watching service outside the process
    // group.
    const std::vector<std::string> base = {*node, jest.string(), "--ci", "--no-watchman",
                                           "--cacheDirectory=" + (p.root() / "jest-cache").string()};
    // Each call works on a copy of the common arguments, so options added for one row do not leak
    // into the next.
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> argv = base;
        argv.insert(argv.end(), more.begin(), more.end());
        return argv;
    };
    using E = Evidence;
    check(p, {
                 {"whole suite", with({}), kJest, E::Passed, 2},
                 {"json", with({"--json"}), kJestJson, E::Passed, 2},
                 // The JSON goes to the file; the text summary still shows.
                 {"json to a file", with({"--json", "--outputFile=" + (p.root() / "r.json").string()}), kJestJson,
                  E::Passed, 2},
                 {"a filter matching nothing", with({"-t", "no_such_test"}), kJest, E::NoTestRan, 0},
                 {"json, a filter matching nothing", with({"--json", "-t", "no_such_test"}), kJestJson, E::NoTestRan, 0},
             });
    // `npx jest --json -t no_such_test 2>/dev/null`: the JSON alone.
    const Project::Run json_none = p.run(with({"--json", "-t", "no_such_test"}));
    // Jest writes its JSON to standard output and its text summary to standard error, and run()
    // puts standard output first, so cutting at the summary leaves the JSON. If the marker is
    // missing, find gives npos and the whole output is kept.
    const std::string stdout_only = json_none.output.substr(0, json_none.output.find("\nTest Suites:"));
    EXPECT_EQ(judge_run_evidence(json_none.status, stdout_only, RunExpectation{kJestJson}).evidence, E::NoTestRan)
        << stdout_only;
}

TEST(RealRunners, Ctest) {
    const auto cmake = program("cmake");
    const auto ctest = program("ctest");
    if (!cmake || !ctest) GTEST_SKIP() << "ctest is not installed";
    Project p;
    // The project is declared with language NONE and its tests run `true`, so configuring needs no
    // compiler and nothing has to be built before ctest.
    p.write("CMakeLists.txt",
            "cmake_minimum_required(VERSION 3.16)\nproject(calc NONE)\nenable_testing()\n"
            "add_test(NAME add COMMAND true)\nadd_test(NAME zero COMMAND true)\n");
    // The rows below all need the build folder made here. The check after it is fatal because
    // without that folder each of them would fail for a reason unrelated to the reading of ctest's
    // output.
    const Project::Run configured = p.run({*cmake, "-S", ".", "-B", "build"});
    ASSERT_EQ(configured.status, 0) << configured.output;
    const std::string c = *ctest;
    using E = Evidence;
    // With `-Q` ctest prints nothing, so a full pass and a filter that matches nothing look the
    // same. Both must come out as lacking a summary, whatever the status says.
    check(p, {
                 {"whole suite", {c, "--test-dir", "build"}, kCtest, E::Passed, 2},
                 {"whole suite, parallel", {c, "--test-dir", "build", "-j4"}, kCtest, E::Passed, 2},
                 {"quiet", {c, "--test-dir", "build", "-Q"}, kCtest, E::NoSummary, 0},
                 {"quiet, a filter matching nothing", {c, "--test-dir", "build", "-Q", "-R", "no_such_test"}, kCtest,
                  E::NoSummary, 0},
                 {"a filter matching nothing", {c, "--test-dir", "build", "-R", "no_such_test"}, kCtest, E::NoTestRan, 0},
             });
    // `cd build && ctest`.
    check(p, {{"in the build folder", {c}, kCtest, E::Passed, 2}}, {}, "build");
}

TEST(RealRunners, Make) {
    const auto make = program("make");
    if (!make) GTEST_SKIP() << "make is not installed";
    Project p;
    p.write("calc.py", kPythonCalc);
    p.write("test_calc.py", kPythonTests);
    const std::string py = testing::kSystemPython;
    // The targets are phony, so make runs their recipes even if a file of that name exists. The
    // commands are unittest's, and the rows therefore expect unittest, not make, as the runner
    // whose summary counts.
    p.write("Makefile", ".PHONY: test none\ntest:\n\t" + py + " -m unittest\nnone:\n\t" + py +
                            " -m unittest -k no_such_test\n");
    using E = Evidence;
    check(p, {
                 {"make test", {*make, "test"}, kUnittest, E::Passed, 2},
                 {"make -s test", {*make, "-s", "test"}, kUnittest, E::Passed, 2},
                 {"a target that runs no test", {*make, "-s", "none"}, kUnittest, E::NoTestRan, 0},
             });
}

// Each unit the runner started must show its own result: a test binary or
// a test file that ended with status 0 before it reported is a unit that
// never reported, whatever the others printed.
TEST(RealRunners, UnitsThatNeverReported) {
    using E = Evidence;
    // Each runner has its own block instead of a skip, so a machine without cargo still checks
    // node.
    if (const auto cargo = program("cargo")) {
        Project p;
        p.write("Cargo.toml", "[package]\nname = \"calc\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
        // `add` subtracts here, and the one test that could show it ends the process with status 0
        // before reporting. The other tests pass either way, since 0 - 0 = 0 and 2 - 0 = 2, so
        // cargo itself exits with 0 and only the absent result gives the run away.
        p.write("src/lib.rs",
                "pub fn add(a: i32, b: i32) -> i32 { a - b }\n\n"
                "#[cfg(test)]\nmod tests {\n    #[test]\n    fn adds() { std::process::exit(0); }\n"
                "    #[test]\n    fn zero() { assert_eq!(super::add(0, 0), 0); }\n}\n");
        p.write("tests/outside.rs", "#[test]\nfn outside() { assert_eq!(calc::add(2, 0), 2); }\n");
        for (const bool quiet : {false, true}) {
            SCOPED_TRACE(quiet ? "cargo test -q" : "cargo test");
            std::vector<std::string> argv = {*cargo, "test", "--offline"};
            if (quiet) argv.push_back("-q");
            const Project::Run run = p.run(argv);
            ASSERT_EQ(run.status, 0) << run.output;
            const RunEvidence e = judge_run_evidence(run.status, run.output, RunExpectation{kCargo});
            EXPECT_EQ(e.evidence, E::NoSummary) << run.output;
            // Three units start: the library's tests, tests/outside.rs and the doc tests, which
            // report a result even when there are none. The library's binary exits early, so 2 of
            // 3 report.
            EXPECT_EQ(e.reason, "a cargo test binary printed no test result (2 of 3 did)") << run.output;
            EXPECT_FALSE(judge_run_evidence(run.status, run.output).passed());
        }
    }
    if (const auto node = program("node")) {
        Project p;
        p.write("test/calc.test.js", kNodeTests);
        // `node --test` runs each file in a child process with NODE_TEST_CONTEXT set, so this file
        // leaves before registering its failing test. Node then lists the file itself as a passed
        // test, and the whole run ends with 0.
        p.write("test/exits.test.js",
                "const test = require('node:test');\nif (process.env.NODE_TEST_CONTEXT) process.exit(0);\n"
                "test('wrong', () => { require('node:assert').strictEqual(1, 2); });\n");
        for (const char* reporter : {"--test-reporter=tap", "--test-reporter=spec"}) {
            SCOPED_TRACE(reporter);
            const Project::Run run = p.run({*node, "--test", reporter});
            ASSERT_EQ(run.status, 0) << run.output;
            const RunEvidence e = judge_run_evidence(run.status, run.output, RunExpectation{kNodeTest});
            EXPECT_EQ(e.evidence, E::NoSummary) << run.output;
            EXPECT_EQ(e.reason, "node --test: " + (p.root() / "test/exits.test.js").string() +
                                    " reported no test of its own")
                << run.output;
        }
    }
}

// A filter that drops lines cannot forge a summary, but it can cut the
// lines that prove each unit: the pass stands where they are all still
// there, and otherwise the reason says the filter cut them.
TEST(RealRunners, FilteredOutput) {
    using E = Evidence;
    // The expectation's three values are the runner, whether a filter was applied, and the
    // filter's line limit, with 0 for grep, which has none.
    struct Filtered {
        const char* name;
        std::string output;
        RunExpectation expect;
        E evidence;
        const char* reason;
    };
    // The rows are collected from every installed runner and judged in one loop at the end, when
    // the projects are already gone. That works because each row owns its output text, and its
    // name and reason point to string literals.
    std::vector<Filtered> rows;
    const char* cut = "the filter cut lines the receipt needs";
    if (has_pytest()) {
        Project p;
        p.write("calc.py", kPythonCalc);
        p.write("test_calc.py", kPythonTests);
        const Project::Run run = p.run({testing::kSystemPython, "-m", "pytest", "-q", "-p", "no:cacheprovider"});
        ASSERT_EQ(run.status, 0) << run.output;
        rows.push_back({"pytest | tail -n 30", tail_of(run.output, 30), {kPytest, true, 30}, E::Passed, ""});
        // Pytest ends with one summary line for the whole run, so that line is proof enough even
        // when everything above it was cut.
        rows.push_back({"pytest | tail -n 1", tail_of(run.output, 1), {kPytest, true, 1}, E::Passed, ""});
        rows.push_back({"pytest | grep passed", grep_of(run.output, "passed"), {kPytest, true, 0}, E::Passed, ""});
        rows.push_back({"pytest | head -n 1", head_of(run.output, 1), {kPytest, true, 1}, E::NoSummary, cut});
    }
    if (const auto go = program("go")) {
        Project p;
        p.write("go.mod", "module ex.com/calc\n\ngo 1.18\n");
        p.write("calc.go", "package calc\n\nfunc Add(a, b int) int { return a + b }\n");
        p.write("calc_test.go", "package calc\n\nimport \"testing\"\n\nfunc TestAdd(t *testing.T) {\n\tif Add(1, 2) != 3 {\n"
                                "\t\tt.Fatal(\"add\")\n\t}\n}\n");
        p.write("sub/sub.go", "package sub\n\nfunc Sub(a, b int) int { return a - b }\n");
        p.write("sub/sub_test.go", "package sub\n\nimport \"testing\"\n\nfunc TestSub(t *testing.T) {\n\tif Sub(3, 2) != 1 {\n"
                                   "\t\tt.Fatal(\"sub\")\n\t}\n}\n");
        // Two packages with tests give two ok lines. `tail -n 30` has room for both and shows that
        // nothing was cut, while `tail -n 1` is filled by the last one and says nothing about the
        // other.
        const Project::Run run = p.run({*go, "test", "./..."});
        ASSERT_EQ(run.status, 0) << run.output;
        rows.push_back({"go test ./... | tail -n 30", tail_of(run.output, 30), {kGo, true, 30}, E::Passed, ""});
        rows.push_back({"go test ./... | tail -n 1", tail_of(run.output, 1), {kGo, true, 1}, E::NoSummary, cut});
        // Both ok lines survive this filter, but a FAIL line would have been dropped without a
        // trace, so the matches alone cannot show that every package passed.
        rows.push_back({"go test ./... | grep ok", grep_of(run.output, "ok"), {kGo, true, 0}, E::NoSummary, cut});
        const Project::Run verbose = p.run({*go, "test", "-v", "./..."});
        rows.push_back({"go test -v ./... | grep -e '--- PASS'", grep_of(verbose.output, "--- PASS"), {kGo, true, 0},
                        E::NoSummary, cut});
    }
    if (const auto cargo = program("cargo")) {
        Project p;
        p.write("Cargo.toml", "[package]\nname = \"calc\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
        p.write("src/lib.rs", "pub fn add(a: i32, b: i32) -> i32 { a + b }\n\n#[cfg(test)]\nmod tests {\n"
                              "    #[test]\n    fn adds() { assert_eq!(super::add(1, 2), 3); }\n}\n");
        p.write("tests/outside.rs", "#[test]\nfn outside() { assert_eq!(calc::add(2, 2), 4); }\n");
        // The build first, so the test run prints no compiler line.
        ASSERT_EQ(p.run({*cargo, "test", "--offline", "--no-run"}).status, 0);
        // Standard output and cargo's standard error are both in this text, and with the build
        // already done cargo's part begins at its "Finished" line. The split below relies on that.
        const Project::Run run = p.run({*cargo, "test", "--offline"});
        ASSERT_EQ(run.status, 0) << run.output;
        rows.push_back({"cargo test", run.output, {kCargo}, E::Passed, ""});
        rows.push_back({"cargo test | tail -n 60", tail_of(run.output, 60), {kCargo, true, 60}, E::Passed, ""});
        // Standard output alone through the filter: cargo's own lines on
        // standard error still show each binary starting.
        const std::string out_only = run.output.substr(0, run.output.find("    Finished"));
        // The remainder starts at "    Finished" and holds the lines naming each binary. If that
        // line were missing, the first part would be the whole text and this one empty.
        const std::string err_only = run.output.substr(out_only.size());
        rows.push_back({"cargo test | grep 'test result'", grep_of(out_only, "test result") + err_only,
                        {kCargo, true, 0}, E::Passed, ""});
        // Here the filter sees both streams, so the lines naming the binaries are gone and the
        // results left cannot be matched against what was started.
        rows.push_back({"cargo test 2>&1 | grep 'test result'", grep_of(run.output, "test result"), {kCargo, true, 0},
                        E::NoSummary, cut});
        // The last three lines keep at most the final binary's result, while standard error still
        // names three units, so the missing results are noticed.
        rows.push_back({"cargo test | tail -n 3", tail_of(out_only, 3) + err_only, {kCargo, true, 3}, E::NoSummary, cut});
        // The output limit's own cut reads as a filter's.
        rows.push_back({"the output limit", "[...12 lines pruned by Vestrel...]\n" + tail_of(out_only, 3) + err_only,
                        {kCargo}, E::NoSummary, "the output limit cut lines the receipt needs"});
    }
    if (const auto node = program("node")) {
        Project p;
        p.write("calc.test.js", kNodeTests);
        const Project::Run tap = p.run({*node, "--test", "--test-reporter=tap"});
        const Project::Run spec = p.run({*node, "--test", "--test-reporter=spec"});
        rows.push_back({"node --test | tail -n 40", tail_of(tap.output, 40), {kNodeTest, true, 40}, E::Passed, ""});
        // The TAP plan counts the top-level results that must show.
        rows.push_back({"node --test | grep -v duration", [&] {
                            // grep_of keeps the lines that match, so the inverted filter is
                            // written out here. The plan and the ok lines do not contain
                            // "duration" and survive.
                            std::string out;
                            for (const auto& l : lines_of(tap.output))
                                if (l.find("duration") == std::string::npos) out += l + "\n";
                            return out;
                        }(),
                        {kNodeTest, true, 0}, E::Passed, ""});
        // This keeps the totals, such as the pass count, but drops the plan and the ok lines that
        // have to back them up.
        rows.push_back({"node --test | grep '#'", grep_of(tap.output, "#"), {kNodeTest, true, 0}, E::NoSummary, cut});
        rows.push_back({"node --test --test-reporter=spec | tail -n 8", tail_of(spec.output, 8), {kNodeTest, true, 8},
                        E::NoSummary, cut});
    }
    for (const Filtered& r : rows) {
        SCOPED_TRACE(r.name);
        // Status 0 stands for what a shell pipeline returns by default, the status of its last
        // command, so the runner's own status is lost and the text has to decide.
        const RunEvidence e = judge_run_evidence(0, r.output, r.expect);
        EXPECT_EQ(e.evidence, r.evidence) << e.reason << "\n" << r.output;
        EXPECT_EQ(e.reason, r.reason) << r.output;
    }
}

// A wrapper (make, npm, a script) passes only on a runner's passing summary
// in what it printed: a recipe that prints none is not verified, the same
// reading whoever asks.
TEST(RealRunners, WrappersPassOnlyOnARunnersSummary) {
    const auto make = program("make");
    if (!make) GTEST_SKIP() << "make is not installed";
    Project p;
    p.write("calc.py", kPythonCalc);
    p.write("test_calc.py", kPythonTests);
    const std::string py = testing::kSystemPython;
    // "all tests passed" gives no number and proves nothing, while "12 of 12 tests passed" is a
    // count and does. The quiet target runs a real test but sends its summary away, so it must
    // read the same as the echo.
    p.write("Makefile", ".PHONY: echo print quiet own unit\n"
                        "echo:\n\t@echo all tests passed\n"
                        "print:\n\t" + py + " -c \"print(42)\"\n"
                        "quiet:\n\t" + py + " -m pytest -q -p no:cacheprovider -k add >/dev/null\n"
                        "own:\n\t@echo 'In total, 12 of 12 tests passed in 0.48 secs.'\n"
                        "unit:\n\t" + py + " -m unittest\n");
    using E = Evidence;
    const struct {
        const char* target;
        E evidence;
        const char* reason;
    } rows[] = {
        {"echo", E::NoSummary, "the run printed no test result"},
        {"print", E::NoSummary, "the run printed no test result"},
        {"quiet", E::NoSummary, "the run printed no test result"},
        {"own", E::Passed, ""},
        {"unit", E::Passed, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.target);
        const Project::Run run = p.run({*make, r.target});
        ASSERT_EQ(run.status, 0) << run.output;
        // No runner is expected, because the command line of a wrapper does not tell which one is
        // behind it; the printed text alone has to identify it.
        const RunEvidence e = judge_run_evidence(run.status, run.output);
        EXPECT_EQ(e.evidence, r.evidence) << run.output;
        EXPECT_EQ(e.reason, r.reason) << run.output;
    }
    const auto npm = program("npm");
    // A plain return, not a skip: the make rows have already been checked, and skipping now would
    // report the whole test as skipped.
    if (!npm) return;
    // One script prints nothing and the other a cheerful line without a count. Npm adds its own
    // header naming the package and the script, and none of this may be read as a test result.
    p.write("package.json", R"({"name":"calc","version":"1.0.0","scripts":{"test":"true","check":"echo all good"}})");
    for (const char* script : {"test", "check"}) {
        SCOPED_TRACE(script);
        const Project::Run run = p.run({*npm, "run", script});
        ASSERT_EQ(run.status, 0) << run.output;
        const RunEvidence e = judge_run_evidence(run.status, run.output);
        EXPECT_EQ(e.evidence, E::NoSummary) << run.output;
        EXPECT_EQ(e.reason, "the run printed no test result") << run.output;
    }
}

}  // namespace
}  // namespace brenwick::runner_report
