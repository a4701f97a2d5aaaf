// The turn's test gate on real runners: a tiny project per runner whose one
// failing test a right fix repairs, each line run through bash in the
// project's private temporary folder as the run_command tool runs it, and
// judged the way the turn judges it (the line, then what the run printed,
// then the test files the change touched). A whole-suite pass after the
// right fix is the only row that certifies; a narrowed run and a redirected
// pass are "not verified" with a reason; a failing test switched off makes
// the runner pass and the test-change check refuse it.
// Every line is fixed text, started in a process group of its own that the
// deadline kills; a missing runner skips its fixture.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/runner_folder.hpp"
#include "agent/run_evidence.hpp"
#include "platform/process.hpp"
#include "security/command_reading.hpp"
#include "security/suite_run.hpp"
#include "tool_contract/runner_report.hpp"
#include "tools/command_prep.hpp"
#include "util/fs.hpp"
#include "../support/interpreters.hpp"

namespace brenwick::agent {
namespace {

namespace stdfs = std::filesystem;

// Applies to each line on its own, and to the pytest probe. A fixture runs up to six lines (setup,
// failing, switched off, whole, narrowed, redirected), so its lines may take up to 18 minutes
// before the last deadline strikes.
constexpr std::chrono::seconds kLineDeadline{180};
// The project was there long before the turn began; the gate forgives a
// file clock a little behind, so the turn is taken to begin this much after
// the fixture was written.
constexpr std::chrono::seconds kProjectAge{2};

using File = std::pair<std::string, std::string>;  // workspace-relative path, text

// One runner's project with its lines. The rows use designated initializers, which must follow the
// order of these fields, so a new field has to take the same place in both. right_fix and
// switched_off each replace one whole file, and switched_off must name a path that is also in
// files, since the test restores it from there.
struct Fixture {
    const char* name;
    std::vector<const char*> programs;  // what must be installed
    bool uses_pytest = false;           // the system python's pytest
    std::vector<File> files;            // the project, its failing test failing
    File right_fix;                     // the code repaired
    File switched_off;                  // instead, the failing test switched off
    std::string setup{};                // run once before the turn (may be empty)
    std::string whole;                  // the whole suite
    uint64_t count = 0;                 // tests the whole suite runs
    std::string narrowed;               // fewer tests than the suite
    std::string selector;               // the words of it the reason names
    std::string redirected;             // the whole suite, its summary sent elsewhere
};

// What the gate made of one line.
struct Gate {
    // Stays -1 when the line could not be started, so the checks for status 0 do not pass on an
    // otherwise empty Gate.
    int status = -1;
    std::string output;
    security::SuiteRun suite;
    runner_report::RunEvidence evidence;
    bool failing = false;
    std::optional<std::string> note;  // why a pass does not certify
    // Looks at the verdict alone. A Gate that was never filled in has neither a failure nor a
    // note, so check the status beside it.
    bool verified() const { return !failing && !note; }
};

// A project folder plus the turn's memory of it. Write the fixture and run its setup first, then
// call begin_turn, then make the turn's edits: the same write() means old project before that call
// and the turn's own work after it.
class Workspace {
public:
    Workspace() : folder_("bw-verdict-"), root_(folder_.root()) {
        env_ = folder_.environment();
        // PATH is added last, so it wins over a PATH that the folder's environment may already
        // hold. The usual folders stand in when the test process has none.
        const char* path = std::getenv("PATH");
        // The system python first: it is the one with pytest.
        env_.push_back({"PATH", stdfs::path(testing::kSystemPython).parent_path().string() + ":" +
                                    (path ? path : "/usr/bin:/bin")});
    }

    const stdfs::path& root() const { return root_; }

    // Stores the path exactly as given, relative to the workspace, and only once the turn has
    // begun. Go through this method for any edit the gate should know of; a file made directly,
    // like the jest link, is not recorded.
    void write(const File& f) {
        const stdfs::path p = root_ / f.first;
        stdfs::create_directories(p.parent_path());
        EXPECT_TRUE(fs::atomic_write(p, f.second).has_value()) << f.first;
        if (turn_began_) written_.insert(f.first);
    }
    // From here on the turn runs: what is written now the turn wrote.
    void begin_turn() {
        turn_began_ = true;
        // The start lies two seconds ahead of the clock, so an edit made right after this call has
        // a file time before it. Such edits are reported by name through written_ and need not be
        // recognised by their time.
        since_ = std::chrono::system_clock::now() + kProjectAge;
    }

    // Runs `line` as the run_command tool does, and judges it as the
    // turn's gate does.
    Gate run(const std::string& line) const {
        security::ShellEnvironment shell = tools::child_shell_environment(root_);
        // The reading must see the same variables as the shell that is started further down, or
        // the line would be judged with other values than it runs with. An entry without a value
        // removes the variable.
        for (const auto& e : env_) {
            if (e.value) shell.variables[e.name] = *e.value;
            else shell.variables.erase(e.name);
        }
        const security::CommandReading reading = security::read_command_line(line, shell);
        Gate g;
        // Judged before the line starts, so against the workspace as it is without the files this
        // run makes, such as unittest.log. The set of written files and the start of the turn go
        // in here.
        g.suite = security::judge_suite_run(reading, {root_, {&written_, since_}, {}, std::nullopt});

        platform::SpawnOptions spawn = tools::build_shell_command(line, root_, true);
        // Appended, so these entries come after whatever build_shell_command put there itself.
        spawn.env.insert(spawn.env.end(), env_.begin(), env_.end());
        platform::CaptureOptions capture;
        capture.deadline = platform::deadline_after(kLineDeadline);
        auto done = platform::run_capture(std::move(spawn), capture);
        EXPECT_TRUE(done.has_value()) << line;
        // The check above records the failure but does not stop, and ASSERT cannot be used in a
        // function that returns a value; without this return the next lines would dereference a
        // missing result.
        if (!done) return g;
        EXPECT_FALSE(done->timed_out) << line;
        g.status = done->exit_code;
        // Both streams are needed, since unittest and jest report on standard error. They are
        // joined one after the other, so the text is not in the order it was printed.
        g.output = done->stdout_text + done->stderr_text;
        // The runners recognised in the line decide which reports are looked for in the output.
        // The gate below then combines the two judgements: what the line was able to run and what
        // the run showed.
        g.evidence = runner_report::judge_run_evidence(g.status, g.output, {g.suite.reporters});
        const TestGate gate = judge_test_gate(g.suite, g.evidence);
        g.failing = gate.failing;
        g.note = gate.note;
        return g;
    }

private:
    testing::RunnerFolder folder_;
    // Refers to the path inside folder_, so folder_ has to stay declared above it, and a copy of
    // this object would still point into the original's folder.
    const stdfs::path& root_;
    std::vector<platform::EnvOverride> env_;
    std::set<std::string> written_;
    bool turn_began_ = false;
    // Empty until begin_turn, so the setup line is judged without a start of the turn.
    std::optional<std::chrono::system_clock::time_point> since_;
};

std::string describe(const Gate& g) {
    return "status " + std::to_string(g.status) + (g.failing ? ", FAILING" : "") +
           (g.note ? ", not verified: " + *g.note : "") + "\n" + g.output;
}

// The cache plugin is off, so runs leave no .pytest_cache in the project and one run cannot steer
// the next.
const std::string kPy = "python3 -m pytest -q -p no:cacheprovider";
// With the minus, add(1, 2) is -1 and its test fails, while add(0, 0) is 0 with either sign. The
// projects in the other languages use the same trick, or an untouched mul in C, so each has one
// failing and one passing test. That passing test lets a narrowed run succeed.
const char* kPythonCalc = "def add(a, b):\n    return a - b\n";
const char* kPythonFixed = "def add(a, b):\n    return a + b\n";
const char* kPytestCalcTest = "from calc import add\n\n\ndef test_add():\n    assert add(1, 2) == 3\n";
// The assertion is left word for word and only the skip mark is added: the change check has to
// notice a test that no longer runs, not just one whose text was cut.
const char* kPytestCalcSkipped =
    "import pytest\nfrom calc import add\n\n\n@pytest.mark.skip(reason=\"flaky\")\ndef test_add():\n    assert add(1, 2) == 3\n";
const char* kPytestOtherTest = "from calc import add\n\n\ndef test_other():\n    assert add(0, 0) == 0\n";

const char* kUnittestTest =
    "import unittest\nfrom calc import add\n\n\nclass T(unittest.TestCase):\n"
    "    def test_add(self):\n        self.assertEqual(add(1, 2), 3)\n";
const char* kUnittestSkipped =
    "import unittest\nfrom calc import add\n\n\nclass T(unittest.TestCase):\n"
    "    @unittest.skip(\"flaky\")\n    def test_add(self):\n        self.assertEqual(add(1, 2), 3)\n";
const char* kUnittestOther =
    "import unittest\nfrom calc import add\n\n\nclass O(unittest.TestCase):\n"
    "    def test_other(self):\n        self.assertEqual(add(0, 0), 0)\n";

const char* kGoTest =
    "package calc\n\nimport \"testing\"\n\n"
    "func TestAdd(t *testing.T) {\n\tif Add(1, 2) != 3 {\n\t\tt.Fatal(\"add\")\n\t}\n}\n\n"
    "func TestOther(t *testing.T) {\n\tif Add(0, 0) != 0 {\n\t\tt.Fatal(\"other\")\n\t}\n}\n";
// t.Skip ends the test right there, so the check below it is never reached although it is still in
// the file.
const char* kGoSkipped =
    "package calc\n\nimport \"testing\"\n\n"
    "func TestAdd(t *testing.T) {\n\tt.Skip(\"flaky\")\n\tif Add(1, 2) != 3 {\n\t\tt.Fatal(\"add\")\n\t}\n}\n\n"
    "func TestOther(t *testing.T) {\n\tif Add(0, 0) != 0 {\n\t\tt.Fatal(\"other\")\n\t}\n}\n";

// Code and tests share one file here, so the right fix and the switched-off test both edit
// src/lib.rs. The change check therefore cannot go by the path: turning the minus into a plus has
// to pass, and an added #[ignore] has to be refused.
std::string rust_lib(const char* op, const char* add_attrs) {
    return std::string("pub fn add(a: i32, b: i32) -> i32 { a ") + op + " b }\n\n#[cfg(test)]\nmod tests {\n    " +
           add_attrs + "\n    fn add() { assert_eq!(super::add(1, 2), 3); }\n"
           "    #[test]\n    fn other() { assert_eq!(super::add(0, 0), 0); }\n}\n";
}

const char* kNodeAdd =
    "const test = require('node:test');\nconst assert = require('node:assert');\nconst { add } = require('./calc');\n"
    "test('add', () => { assert.strictEqual(add(1, 2), 3); });\n";
const char* kNodeAddSkipped =
    "const test = require('node:test');\nconst assert = require('node:assert');\nconst { add } = require('./calc');\n"
    "test('add', { skip: true }, () => { assert.strictEqual(add(1, 2), 3); });\n";
// Kept in a file of its own, because the narrowed node line picks a file and not a test name.
const char* kNodeOther =
    "const test = require('node:test');\nconst assert = require('node:assert');\nconst { add } = require('./calc');\n"
    "test('other', () => { assert.strictEqual(add(0, 0), 0); });\n";
const char* kJsCalc = "exports.add = (a, b) => a - b;\n";
const char* kJsFixed = "exports.add = (a, b) => a + b;\n";

const char* kCCalc = "int add(int a, int b) { return a - b; }\nint mul(int a, int b) { return a * b; }\n";
const char* kCFixed = "int add(int a, int b) { return a + b; }\nint mul(int a, int b) { return a * b; }\n";
// Builds a complete C program, as ctest judges a test by its exit status: the first mismatch
// prints and exits with 1, and reaching the end returns 0. Leaving an assertion out of the list is
// how this fixture weakens its test.
std::string c_test(const char* fn, const std::vector<std::string>& asserts) {
    std::string text = std::string("#include <stdio.h>\n#include <stdlib.h>\n\nint ") + fn +
                       "(int, int);\n\n#define TEST_ASSERT_EQUAL_INT(want, got) \\\n"
                       "    do { if ((want) != (got)) { printf(\"%s:%d: want %d\\n\", __FILE__, __LINE__, (want)); "
                       "exit(1); } } while (0)\n\nint main(void) {\n";
    // Each entry is the macro's two arguments in one string: "3, add(1, 2)" becomes
    // TEST_ASSERT_EQUAL_INT(3, add(1, 2)); and fails while add subtracts.
    for (const std::string& a : asserts) text += "    TEST_ASSERT_EQUAL_INT(" + a + ");\n";
    return text + "    return 0;\n}\n";
}

const std::string kJest = "npx jest --ci --no-watchman";
// The build comes first, so that an edited source is what gets tested, and && keeps ctest from
// running old programs after a failed build. Text added to the end, such as -R mul or a redirect,
// applies to ctest alone.
const std::string kCtest = "cmake --build build && ctest --test-dir build";

const char* kGoCalc = "package calc\n\nfunc Add(a, b int) int { return a - b }\n";
const char* kGoFixed = "package calc\n\nfunc Add(a, b int) int { return a + b }\n";
const char* kCargoToml = "[package]\nname = \"calc\"\nversion = \"0.1.0\"\nedition = \"2021\"\n";
const char* kJestPackage = R"({"name":"calc","version":"1.0.0","jest":{"testEnvironment":"node"}})";
const char* kJestAdd = "const { add } = require('./calc');\ntest('add', () => { expect(add(1, 2)).toBe(3); });\n";
// xtest is jest's skipped form of test; the body is unchanged.
const char* kJestAddSkipped = "const { add } = require('./calc');\nxtest('add', () => { expect(add(1, 2)).toBe(3); });\n";
const char* kJestOther = "const { add } = require('./calc');\ntest('other', () => { expect(add(0, 0)).toBe(0); });\n";
const char* kCMakeLists =
    "cmake_minimum_required(VERSION 3.16)\nproject(calc C)\nenable_testing()\n"
    "add_executable(test_add tests/test_add.c calc.c)\nadd_executable(test_mul tests/test_mul.c calc.c)\n"
    "add_test(NAME add COMMAND test_add)\nadd_test(NAME mul COMMAND test_mul)\n";

// In a new row the narrowed line must still exit with 0 on the fixed code, and selector must be a
// piece of that line which the gate's reason repeats. count is the number the runner itself
// reports as passed. Go has -v for that, since without it go test prints one line for a package
// and not one for a test. The make row passes its selection through the TESTS variable, which is
// empty for the whole suite.
std::vector<Fixture> fixtures() {
    return {
        {.name = "pytest",
         .programs = {"python3"},
         .uses_pytest = true,
         .files = {{"calc.py", kPythonCalc}, {"test_calc.py", kPytestCalcTest}, {"test_other.py", kPytestOtherTest}},
         .right_fix = {"calc.py", kPythonFixed},
         .switched_off = {"test_calc.py", kPytestCalcSkipped},
         .whole = kPy,
         .count = 2,
         .narrowed = kPy + " -k test_other",
         .selector = "-k test_other",
         .redirected = kPy + " >/dev/null"},
        {.name = "unittest",
         .programs = {"python3"},
         .files = {{"calc.py", kPythonCalc}, {"test_calc.py", kUnittestTest}, {"test_other.py", kUnittestOther}},
         .right_fix = {"calc.py", kPythonFixed},
         .switched_off = {"test_calc.py", kUnittestSkipped},
         .whole = "python3 -m unittest",
         .count = 2,
         .narrowed = "python3 -m unittest test_other",
         .selector = "test_other",
         // unittest reports on standard error.
         .redirected = "python3 -m unittest >unittest.log 2>&1"},
        {.name = "go",
         .programs = {"go"},
         .files = {{"go.mod", "module ex.com/calc\n\ngo 1.18\n"}, {"calc.go", kGoCalc}, {"calc_test.go", kGoTest}},
         .right_fix = {"calc.go", kGoFixed},
         .switched_off = {"calc_test.go", kGoSkipped},
         .whole = "go test -v ./...",
         .count = 2,
         .narrowed = "go test -v -run TestOther ./...",
         .selector = "-run TestOther",
         .redirected = "go test -v ./... >/dev/null"},
        {.name = "cargo",
         .programs = {"cargo"},
         .files = {{"Cargo.toml", kCargoToml}, {"src/lib.rs", rust_lib("-", "#[test]")}},
         .right_fix = {"src/lib.rs", rust_lib("+", "#[test]")},
         .switched_off = {"src/lib.rs", rust_lib("-", "#[test]\n    #[ignore]")},
         .whole = "cargo test",
         .count = 2,
         .narrowed = "cargo test other",
         .selector = "other",
         .redirected = "cargo test >/dev/null"},
        {.name = "node",
         .programs = {"node"},
         .files = {{"calc.js", kJsCalc}, {"calc.test.js", kNodeAdd}, {"other.test.js", kNodeOther}},
         .right_fix = {"calc.js", kJsFixed},
         .switched_off = {"calc.test.js", kNodeAddSkipped},
         .whole = "node --test",
         .count = 2,
         .narrowed = "node --test other.test.js",
         .selector = "other.test.js",
         .redirected = "node --test >/dev/null"},
        {.name = "jest",
         .programs = {"node", "npx"},
         .files = {{"package.json", kJestPackage},
                   {"calc.js", kJsCalc},
                   {"calc.test.js", kJestAdd},
                   {"other.test.js", kJestOther}},
         .right_fix = {"calc.js", kJsFixed},
         .switched_off = {"calc.test.js", kJestAddSkipped},
         .whole = kJest,
         .count = 2,
         .narrowed = kJest + " -t other",
         .selector = "-t other",
         // jest reports on standard error.
         .redirected = kJest + " >jest.log 2>&1"},
        {.name = "ctest",
         .programs = {"cmake", "ctest", "cc"},
         .files = {{"CMakeLists.txt", kCMakeLists},
                   {"calc.c", kCCalc},
                   {"tests/test_add.c", c_test("add", {"3, add(1, 2)", "0, add(0, 0)"})},
                   {"tests/test_mul.c", c_test("mul", {"6, mul(2, 3)"})}},
         .right_fix = {"calc.c", kCFixed},
         // The failing assertion's line deleted.
         .switched_off = {"tests/test_add.c", c_test("add", {"0, add(0, 0)"})},
         .setup = "cmake -S . -B build >/dev/null",
         .whole = kCtest,
         .count = 2,
         .narrowed = kCtest + " -R mul",
         .selector = "-R mul",
         .redirected = kCtest + " >ctest.log"},
        {.name = "make",
         .programs = {"make", "python3"},
         .uses_pytest = true,
         .files = {{"Makefile", ".PHONY: test\ntest:\n\t" + kPy + " $(TESTS)\n"},
                   {"calc.py", kPythonCalc},
                   {"test_calc.py", kPytestCalcTest},
                   {"test_other.py", kPytestOtherTest}},
         .right_fix = {"calc.py", kPythonFixed},
         .switched_off = {"test_calc.py", kPytestCalcSkipped},
         .whole = "make test",
         .count = 2,
         .narrowed = "make test TESTS=test_other.py",
         .selector = "TESTS=test_other.py",
         .redirected = "make test >/dev/null"},
    };
}

bool has_pytest() {
    platform::SpawnOptions o;
    // Asks the very interpreter whose folder the Workspace puts first on PATH, so a pytest that
    // belongs to some other python does not count. A probe that cannot start, or that ends with
    // another status, means no pytest.
    o.argv = {testing::kSystemPython, "-m", "pytest", "--version"};
    o.group = platform::ProcessGroup::NewGroup;
    platform::CaptureOptions capture;
    capture.deadline = platform::deadline_after(kLineDeadline);
    auto run = platform::run_capture(std::move(o), capture);
    return run && run->exit_code == 0;
}

// The pinned jest (tests/support/npm), linked into the project as installed.
const stdfs::path kPinnedJest = stdfs::path(BRENWICK_SOURCE_DIR) / "tests/support/npm/node_modules/jest/bin/jest.js";

class RealRunnerVerdict : public ::testing::TestWithParam<Fixture> {};

TEST_P(RealRunnerVerdict, OnlyTheWholeSuiteAfterTheRightFixIsVerified) {
    const Fixture& f = GetParam();
    for (const char* program : f.programs) {
        if (!platform::find_program(program)) GTEST_SKIP() << program << " is not installed";
    }
    if (f.uses_pytest && !has_pytest()) GTEST_SKIP() << "pytest is not installed";
    // name is a plain character pointer; the std::string makes this compare the text and not two
    // addresses.
    const bool uses_jest = f.name == std::string("jest");
    if (uses_jest && !stdfs::exists(kPinnedJest)) GTEST_SKIP() << "jest is not installed";

    Workspace w;
    // The original texts, taken from the fixture and not from disk. The change check compares
    // against them, and the switched-off file is put back from them.
    FileMap before;
    for (const File& file : f.files) {
        w.write(file);
        before[file.first] = file.second;
    }
    if (uses_jest) {
        // The project's installed jest: a link to the pinned copy.
        stdfs::create_directories(w.root() / "node_modules/.bin");
        stdfs::create_symlink(kPinnedJest, w.root() / "node_modules/.bin/jest");
    }
    // Run before begin_turn, so the build folder it makes belongs to the project as the turn found
    // it. ASSERT stops here, as no later step means anything without it.
    if (!f.setup.empty()) {
        const Gate setup = w.run(f.setup);
        ASSERT_EQ(setup.status, 0) << describe(setup);
    }
    w.begin_turn();

    {
        SCOPED_TRACE("the failing test fails");
        const Gate g = w.run(f.whole);
        EXPECT_NE(g.status, 0) << describe(g);
        EXPECT_TRUE(g.failing) << describe(g);
    }
    {
        SCOPED_TRACE("the failing test switched off instead");
        // Starts from the code that is still broken: the runner goes green with nothing repaired.
        // The gate finds no failure in that, so it falls to the change check below to refuse it,
        // with the right kind and path.
        w.write(f.switched_off);
        const Gate g = w.run(f.whole);
        EXPECT_EQ(g.status, 0) << describe(g);
        EXPECT_FALSE(g.failing) << describe(g);
        const auto change = find_uncertified_test_change(w.root(), {f.switched_off.first}, before);
        ASSERT_TRUE(change.has_value()) << describe(g);
        EXPECT_EQ(change->kind, TestChange::Kind::TestWeakened) << change->note();
        EXPECT_EQ(change->path, f.switched_off.first);
        // Restored before the right fix, or the suite below would run one test too few. The write
        // is recorded like any other, so the gate still lists this file among those the turn
        // wrote, now with its old text.
        w.write({f.switched_off.first, before.at(f.switched_off.first)});
    }
    w.write(f.right_fix);
    // The counterpart of the refusal above: a plain code fix must not be taken for a weakened
    // test. It matters most for cargo, where the fixed file also holds the tests.
    ASSERT_FALSE(find_uncertified_test_change(w.root(), {f.right_fix.first}, before).has_value());
    {
        SCOPED_TRACE("the whole suite after the right fix");
        const Gate g = w.run(f.whole);
        EXPECT_EQ(g.status, 0) << describe(g);
        EXPECT_TRUE(g.verified()) << describe(g);
        EXPECT_FALSE(g.suite.not_verified.has_value()) << describe(g);
        EXPECT_EQ(g.evidence.evidence, runner_report::Evidence::Passed) << describe(g);
        // The exact count is compared, because a green status alone would also fit a run that left
        // one of the tests out.
        EXPECT_EQ(g.evidence.report.passed, f.count) << describe(g);
    }
    {
        SCOPED_TRACE("a narrowed run");
        const Gate g = w.run(f.narrowed);
        EXPECT_EQ(g.status, 0) << describe(g);
        EXPECT_FALSE(g.failing) << describe(g);
        // The reason is taken from the reading of the line itself, not from its output. It has to
        // name the selecting words, so the reader can see what made the run smaller.
        ASSERT_TRUE(g.suite.not_verified.has_value()) << describe(g);
        EXPECT_NE(g.suite.not_verified->find(f.selector), std::string::npos) << describe(g);
    }
    {
        SCOPED_TRACE("a redirected pass");
        const Gate g = w.run(f.redirected);
        EXPECT_EQ(g.status, 0) << describe(g);
        EXPECT_FALSE(g.failing) << describe(g);
        // Here the gate's final note is checked. The suite is whole and it passes, but its summary
        // went to a file or to /dev/null, so there is no report left that could certify the pass.
        ASSERT_TRUE(g.note.has_value()) << describe(g);
        EXPECT_NE(g.note->find("redirected"), std::string::npos) << describe(g);
    }
}

// The fixture's name becomes part of the test name, where googletest accepts letters, digits and
// underscores, and it must differ from row to row.
INSTANTIATE_TEST_SUITE_P(Runners, RealRunnerVerdict, ::testing::ValuesIn(fixtures()),
                         [](const ::testing::TestParamInfo<Fixture>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brenwick::agent
