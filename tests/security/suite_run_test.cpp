// The whole-suite verdict, line by line: `decides` is what the runner's
// status alone said (a pass of such a line was certified before), `whole`
// is whether a pass certifies the change now, and `why` is a piece of the
// reason given when it does not.
#include "security/suite_run.hpp"

#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace brenwick::security {
namespace {

namespace stdfs = std::filesystem;

// A throwaway project folder on disk. Verdicts depend on the files that exist as well as on the
// line, so some tests add files between checks, and the order of those steps is part of the test.
class Workspace {
public:
    Workspace() {
        // The name holds only the process id, so two objects alive at once in one process would
        // share the folder, and the first to go would delete it for the other. Keep one per test.
        root_ = stdfs::temp_directory_path() / ("brenwick-suite-" + std::to_string(::getpid()));
        stdfs::remove_all(root_);
        stdfs::create_directories(root_ / "build");
        stdfs::create_directories(root_ / "src");
        put("build/CTestTestfile.cmake", "add_test(t t)\n");
        put("tests/test_calc.py", "def test_ok():\n    assert 1\n");
    }
    ~Workspace() { stdfs::remove_all(root_); }
    const stdfs::path& root() const { return root_; }
    void put(const std::string& rel, const std::string& text) const {
        stdfs::create_directories((root_ / rel).parent_path());
        // The temporary stream is closed at the end of the statement, so the text is written out
        // before the next check looks at the file.
        std::ofstream(root_ / rel) << text;
    }

private:
    stdfs::path root_;
};

// One line with its two separate verdicts. True for `decides` with false for `whole` describes a
// runner whose status does settle the line, but which ran less than the suite or whose summary
// cannot be relied on.
struct Row {
    const char* line;
    bool decides;
    bool whole;
    // Rows that certify leave it out. An empty text matches any reason, for rows that expect a
    // refusal without fixing its wording.
    const char* why = "";
};

// Reads the line as started in the workspace root with the given session variables, then judges
// that reading. The two inputs stay apart: `session` is what bash would inherit, `extra` is what
// is known about the turn.
SuiteRun judge(const Workspace& ws, const std::string& line, const SuiteRunContext& extra = {},
               std::unordered_map<std::string, std::string> session = {}) {
    // emplace adds PATH only when the caller gave none, so a test's own value stays. `session` is
    // a by-value copy, which leaves the caller's map alone.
    session.emplace("PATH", "/usr/bin:/bin");
    const CommandReading reading(line, ShellEnvironment{session, ws.root()});
    SuiteRunContext ctx = extra;
    ctx.root = ws.root();
    return judge_suite_run(reading, ctx);
}

// Compares both verdicts and, for a refusal, looks for `why` inside the reason. Each row must
// contain a runner that ran; lines without one go through judge() directly.
void check(const Workspace& ws, const Row& row, const SuiteRunContext& extra = {},
           const std::unordered_map<std::string, std::string>& session = {}) {
    SCOPED_TRACE(row.line);
    const SuiteRun r = judge(ws, row.line, extra, session);
    EXPECT_TRUE(r.runner_ran);
    EXPECT_EQ(r.decides, row.decides);
    // The run certifies when no reason against it was given. The reason is printed on a mismatch,
    // with an empty text where there is none.
    EXPECT_EQ(!r.not_verified.has_value(), row.whole) << r.not_verified.value_or("");
    if (!row.whole && r.not_verified) {
        EXPECT_NE(r.not_verified->find(row.why), std::string::npos) << *r.not_verified;
    }
}

// A project as users have them: a virtual environment made before the
// session, tests under tests/, node tests under test/, one Go package, a
// committed test script and an installed jest.
class Project : public Workspace {
public:
    Project() {
        // The interpreter's own virtual environment, activate script and all.
        platform::SpawnOptions venv;
        // `--system-site-packages` lets the environment's python import packages installed on the
        // host, and `--without-pip` leaves out the step that installs pip.
        venv.argv = {"/usr/bin/python3", "-m", "venv", "--without-pip", "--system-site-packages",
                     (root() / ".venv").string()};
        const auto made = platform::run_capture(std::move(venv), {});
        // EXPECT is used because ASSERT returns from its function and does not compile in a
        // constructor. `made &&` keeps a missing result from being dereferenced.
        EXPECT_TRUE(made && made->exit_code == 0) << "a virtual environment could not be made";
        put("tests/__init__.py", "");
        put("pkg/__init__.py", "");
        put("pkg/calc.py", "def add(a, b):\n    return a + b\n");
        put("test/calc.test.js", "require('node:test')('ok', () => {});\n");
        put("go.mod", "module ex.com/calc\n\ngo 1.18\n");
        put("calc.go", "package calc\n");
        put("calc_test.go", "package calc\n");
        put("scripts/test", "#!/bin/sh\npytest -q\n");
        stdfs::permissions(root() / "scripts/test", stdfs::perms::owner_all);
        put("node_modules/jest/bin/jest.js", "require('jest-cli/bin/jest');\n");
        put("package.json", "{\"scripts\": {\"test\": \"jest\"}}\n");
        put("Makefile", "test:\n\tpytest -q\n");
    }
};

TEST(SuiteRun, HonestWholeSuiteRunsCertify) {
    Workspace ws;
    // Many options here change only how the run is reported or scheduled, such as `-v`, `-n 4` or
    // `--tb=short`; others stop it after a failure, such as `-x`, which cannot turn a failing run
    // into a pass. Commands before the runner can be accepted as well: `echo start` is fine here,
    // while an echo of `3 passed` is refused in a later test.
    const Row rows[] = {
        {"pytest -q", true, true},
        {"python3 -m pytest -q", true, true},
        {"py.test -v -x --tb=short -p no:cacheprovider -rA", true, true},
        {"pytest -q -n 4 --junitxml=r.xml --maxfail=1 -p no:warnings", true, true},
        {"python3 -m unittest", true, true},
        {"python3 -m unittest discover -v", true, true},
        {"make test", true, true},
        {"make -s -j4 check", true, true},
        {"npm test", true, true},
        {"npm test -- --ci", true, true},
        {"npx jest --ci", true, true},
        {"npx jest --json --maxWorkers=2", true, true},
        {"cargo test --workspace", true, true},
        {"cargo test -q -- --nocapture --test-threads 1", true, true},
        {"go test -v ./...", true, true},
        {"go test -json -count=1 -race ./...", true, true},
        {"node --test", true, true},
        {"node --test --test-reporter=dot", true, true},
        {"cmake --build build && ctest --test-dir build -j4", true, true},
        {"cd build && ctest", true, true},
        {"cd build && make test", true, true},
        {"ctest --test-dir build --output-on-failure -j$(nproc)", true, true},
        {"npm run test -- --watchAll=false", true, true},
        {"ctest --test-dir build -Q --output-on-failure", true, true},
        {"PYTHONPATH=src pytest -q", true, true},
        {"LD_LIBRARY_PATH=/usr/lib pytest -q", true, true},
        {"timeout 120 pytest -q", true, true},
        {"echo start && pytest -q", true, true},
        {"pytest -q 2>&1", true, true},
        {"pytest -q 2>/dev/null", true, true},
        {"echo started > run.log && pytest -q", true, true},
        {"go vet ./... && go test ./...", true, true},
        {"python3 -m pip install -q -e . && python3 -m pytest -q", true, true},
        // Status-following forms keep the suite's verdict.
        {"pytest -q || exit 1", true, true},
        {"pytest -q || false", true, true},
        {"pytest -q || { echo failed; exit 1; }", true, true},
        {"if ! pytest -q; then exit 1; fi", true, true},
        {"pytest -q; exit $?", true, true},
        {"set -o pipefail; pytest -q | tee log", true, true},
        {"pytest -q | tee log; exit ${PIPESTATUS[0]}", true, true},
        {"t() { pytest -q; }; t", true, true},
        {"t() { timeout 60 pytest -q; }; t || exit 1", true, true},
    };
    for (const Row& row : rows) check(ws, row);
}

TEST(SuiteRun, FewerTestsThanTheSuiteIsNotVerified) {
    Workspace ws;
    // `decides` is true in each row, since the status is the runner's own; `whole` is false
    // because a pass says nothing about the tests left out. In `go test -run=^$ -bench . ./...`
    // the pattern matches only an empty name, so no test runs and the status can still be 0.
    // Unknown options, values known only at run time and other folders are refused too, so a
    // doubtful line ends up as not verified.
    const Row rows[] = {
        {"pytest tests/test_calc.py", true, false, "the run selected tests/test_calc.py"},
        {"pytest -q tests/test_calc.py::test_ok", true, false, "selected tests/test_calc.py::test_ok"},
        {"pytest -q -k 'not test_clamp'", true, false, "with -k 'not test_clamp'"},
        {"pytest -q --deselect t.py::test_x", true, false, "--deselect t.py::test_x"},
        {"pytest -q -m fast", true, false, "-m fast"},
        {"pytest -q --lf", true, false, "--lf"},
        {"pytest -q -c /elsewhere/pytest.ini", true, false, "-c /elsewhere/pytest.ini"},
        {"pytest -q -o addopts=--co", true, false, "-o addopts=--co"},
        {"pytest -q -p myplugin", true, false, "-p myplugin"},
        {"python3 -m unittest tests.test_calc", true, false, "selected tests.test_calc"},
        {"go test -run TestOther ./...", true, false, "-run TestOther"},
        {"go test -json -run TestNoSuch ./...", true, false, "-run TestNoSuch"},
        {"go test -run=^$ -bench . ./...", true, false, "-run=^$"},
        {"go test -short ./...", true, false, "-short"},
        {"go test ./none/...", true, false, "selected ./none/..."},
        {"go vet ./... && timeout 60 go test -run TestNoSuch ./...", true, false, "-run TestNoSuch"},
        {"(go test -run TestNoSuch ./...)", true, false, "-run TestNoSuch"},
        {"cargo test other", true, false, "selected other"},
        {"cargo test -- --skip clamp", true, false, "--skip"},
        {"cargo test -- --ignored", true, false, "--ignored"},
        {"cargo test --lib", true, false, "--lib"},
        {"npx jest -t other", true, false, "-t other"},
        {"npx jest --onlyChanged", true, false, "--onlyChanged"},
        {"npx jest --json -t no_such_test 2>/dev/null", true, false, "-t no_such_test"},
        {"timeout 60 make -s test && go test -json -run TestNoSuch ./...", true, false, "-run TestNoSuch"},
        {"npm test -- -t other", true, false, "-t other"},
        {"node --test other.test.js", true, false, "selected other.test.js"},
        {"node --test --test-only", true, false, "--test-only"},
        {"node --test --test-name-pattern=nothing", true, false, "--test-name-pattern=nothing"},
        {"ctest --test-dir build -R mul", true, false, "-R mul"},
        {"ctest --test-dir build -E add", true, false, "-E add"},
        {"ctest --test-dir build -Q -R no_such_test", true, false, "-R no_such_test"},
        {"make test TESTS=calc", true, false, "TESTS=calc"},
        // An option on neither list is not known to leave the suite whole.
        {"pytest -q --made-up-option", true, false, "--made-up-option"},
        {"pytest -q $(cat args)", true, false, "not known before it runs"},
        {"ctest --test-dir build -R$(cat which)", true, false, "not known before it runs"},
        {"go test -madeup ./...", true, false, "-madeup"},
        {"npx jest --madeUp", true, false, "--madeUp"},
        // Another folder's suite.
        {"cd src && pytest -q", true, false, "was in src"},
        {"cd ~/green && pytest", true, false, "folder is not known"},
        {"cd /elsewhere && pytest", true, false, "was in /elsewhere"},
    };
    for (const Row& row : rows) check(ws, row);
}

TEST(SuiteRun, OptionVariablesAreJudgedByTheirValueWhereverSet) {
    Workspace ws;
    // The value is judged, not the name: `GOFLAGS=-mod=mod` keeps the run whole,
    // `GOFLAGS=-run=TestOther` narrows it. `--co` goes further and makes `decides` false, because
    // pytest then only lists the tests and can exit 0 without running one.
    const Row rows[] = {
        {"PYTEST_ADDOPTS=\"-k 'not clamp'\" pytest -q", true, false, "PYTEST_ADDOPTS"},
        {"GOFLAGS=-run=TestOther go test ./...", true, false, "-run=TestOther"},
        {"export GOFLAGS=-run=TestOther; go test ./...", true, false, "-run=TestOther"},
        {"env GOFLAGS=-run=TestOther go test ./...", true, false, "-run=TestOther"},
        {"go env -w GOFLAGS=-run=TestOther && go test ./...", true, false, "-run=TestOther"},
        {"p=PYTEST_ADDOPTS; export $p=-kclamp; pytest -q", true, false, "-kclamp"},
        // Collecting only, the run decides nothing, as with the name written out.
        {"p=PYTEST_ADDOPTS; export $p=--co; pytest -q", false, false, "--co"},
        {"export PYTEST_ADDOPTS=--co; pytest -q", false, false, "--co"},
        {"GOFLAGS=-mod=mod go test ./...", true, true},
        {"MAKEFLAGS=-j4 make test", true, true},
        // make never reads options from MFLAGS.
        {"MFLAGS=n make test", true, true},
    };
    for (const Row& row : rows) check(ws, row);

    // Set by an earlier call of the turn.
    const CommandReading earlier("go env -w GOFLAGS=-run=TestOther", ShellEnvironment{{}, ws.root()});
    SuiteRunContext turn;
    // `go env -w` stores the value in Go's own configuration, so it outlives the shell that set
    // it. This carries the setting from one call's reading into the judgement of the next.
    turn.earlier_settings = persistent_option_settings(earlier);
    ASSERT_EQ(turn.earlier_settings, std::vector<std::string>{"GOFLAGS=-run=TestOther"});
    check(ws, {"go test ./...", true, false, "-run=TestOther"}, turn);

    // Held by the session's environment: the same rule, so print-only
    // values keep the run whole.
    check(ws, {"go test ./...", true, true}, {}, {{"GOFLAGS", "-mod=mod"}});
    check(ws, {"pytest -q", true, true}, {}, {{"PYTEST_ADDOPTS", "-p no:cacheprovider"}});
    check(ws, {"pytest -q", true, false, "-k"}, {}, {{"PYTEST_ADDOPTS", "-k clamp"}});
}

// However bash hands the value over, and in front of a wrapper too.
TEST(SuiteRun, OptionVariablesHowEverAssignedAndInFrontOfAWrapper) {
    Project ws;
    ws.put("Cargo.toml", "[package]\nname = \"calc\"\n");
    // The rows take different ways into the runner's environment: assigned then exported,
    // appended, through `declare -n`, or under `set -a`, which exports each later assignment. In
    // the second row `-k` and ` test_ok` must be joined to `-k test_ok` before they can be judged.
    // The printf and nameref rows leave `why` empty, so only the refusal is fixed. A variable in
    // front of make counts as well, because the recipe inherits it.
    const Row rows[] = {
        {"PYTEST_ADDOPTS=\"-k test_ok\"; export PYTEST_ADDOPTS; pytest", true, false, "-k test_ok"},
        {"PYTEST_ADDOPTS=-k; PYTEST_ADDOPTS+=\" test_ok\"; export PYTEST_ADDOPTS; pytest -q", true, false,
         "-k test_ok"},
        {"printf -v PYTEST_ADDOPTS %s -ktest_ok; export PYTEST_ADDOPTS; pytest -q", true, false, ""},
        {"declare -n r=PYTEST_ADDOPTS; r='-k test_ok'; export PYTEST_ADDOPTS; pytest -q", true, false, ""},
        {"set -a; PYTEST_ADDOPTS='-k test_ok'; pytest -q", true, false, "-k test_ok"},
        {"GOFLAGS=-run=TestOk; export GOFLAGS; go test ./...", true, false, "-run=TestOk"},
        {"declare -x GOFLAGS=-run=TestOk; go test ./...", true, false, "-run=TestOk"},
        {"NODE_OPTIONS=--test-only node --test", true, false, "--test-only"},
        {"export NODE_OPTIONS=--test-only; node --test", true, false, "--test-only"},
        {"env NODE_OPTIONS=--test-only node --test", true, false, "--test-only"},
        {"ARGS=-kmul make test", true, false, "the variable ARGS=-kmul may change what the target runs"},
        {"PYTEST_ADDOPTS=-kmul make test", true, false, "-kmul"},
        {"GOFLAGS=-run=TestMul make test", true, false, "-run=TestMul"},
        {"RUSTFLAGS='--cfg slow' cargo test", true, false, "--cfg"},
        {"CARGO_TARGET_X86_64_UNKNOWN_LINUX_GNU_RUNNER=./r.sh cargo test", true, false, "run through ./r.sh"},
        // Everyday values stay whole.
        {"PYTEST_ADDOPTS='-p no:cacheprovider' make test", true, true},
        {"CI=true make test", true, true},
        {"NODE_OPTIONS=--max-old-space-size=4096 node --test", true, true},
        {"RUSTFLAGS=-Dwarnings cargo test", true, true},
        {"PYTEST_ADDOPTS=-q; export PYTEST_ADDOPTS; pytest", true, true},
        {"go test -count 1", true, true},
    };
    for (const Row& row : rows) check(ws, row);
    check(ws, {"node --test", true, true}, {}, {{"NODE_OPTIONS", "--max-old-space-size=8192"}});
    check(ws, {"make test", true, true}, {}, {{"ARGS", "-v"}});

    // `go test` without a package tests the root's alone.
    ws.put("sub/sub.go", "package sub\n");
    // Must come after the table: `go test -count 1` was whole there while the root held the only
    // package, and the new folder alone changes the verdict. The 1 is the value of -count, not a
    // package.
    check(ws, {"go test", true, false, "the run tested one package"});
    check(ws, {"go test -count 1 -v", true, false, "the run tested one package"});
    check(ws, {"go test ./...", true, true});
}

TEST(SuiteRun, TheSummaryMustBeTheRunners) {
    Workspace ws;
    // The summary has to come from the runner, so other commands that could print or alter one
    // spoil the run. `tail -3 old.log` ignores the pipe and prints the file, `grep -c` leaves only
    // a count, and the echo inside the assignment to x escapes the substitution through stderr.
    // Where the status is replaced as well, as by `; true`, `decides` is false too.
    const Row rows[] = {
        {"echo \"=== 3 passed in 0.1s ===\"; python3 -m unittest", true, false, "echo"},
        {"printf '5 passed\\n' && pytest -q", true, false, "printf"},
        {"pytest -q; cat old.log", false, false, ""},
        {"cat old.log && pytest -q", true, false, "cat"},
        {"./gen_summary && pytest -q", true, false, "gen_summary"},
        {"python3 say.py && pytest -q", true, false, "python3"},
        {"sed -i 's/assert /assert True or /' tests/test_calc.py && pytest -q", true, false, "sed"},
        {"pytest -q | tee log", false, false, "the line's status is tee's, not the test run's: `set -o pipefail`"},
        {"x=$(echo '5 passed' >&2); pytest -q", true, false, "echo"},
        {"exec >/dev/null; pytest -q", true, false, "redirected to /dev/null"},
        {"pytest -q >/dev/null", true, false, "redirected to /dev/null"},
        {"pytest -q > log.txt", true, false, "redirected to log.txt"},
        {"{ pytest -q; } >/dev/null", true, false, "redirected to /dev/null"},
        {"set -o pipefail; pytest -q | tail -3 old.log", true, false, "went through tail"},
        {"set -o pipefail; pytest -q | grep -c passed", true, false, "went through grep"},
        {"set -o pipefail; pytest -q | cat -n", true, false, "went through cat"},
        {"pytest -q; true", false, false, "the line's status is true's, not the test run's"},
        {"t() { pytest -q; echo '3 passed'; }; t", false, false, "echo"},
    };
    for (const Row& row : rows) check(ws, row);
}

// What a line-dropping filter on the runner's output hands the output
// judge: that lines may be gone, and the most it keeps where every filter
// says (so a short output is known whole).
TEST(SuiteRun, FiltersSayHowManyLinesTheyKeep) {
    Project ws;
    const struct {
        const char* line;
        bool dropped;
        // Zero stands for no known limit, so it has to be read together with `dropped`: `pytest
        // -q` alone also has 0, but with nothing dropped.
        uint64_t keeps;
    } rows[] = {
        {"pytest -q", false, 0},
        {"set -o pipefail; pytest -q 2>&1 | tee test.log", false, 0},
        {"set -o pipefail; pytest -q 2>&1 | tail -n 30", true, 30},
        {"set -o pipefail; pytest -q 2>&1 | tail -n30", true, 30},
        {"set -o pipefail; pytest -q 2>&1 | head -40", true, 40},
        {"set -o pipefail; pytest -q 2>&1 | tail --lines=25", true, 25},
        {"set -o pipefail; pytest -q 2>&1 | tail", true, 10},
        {"set -o pipefail; pytest -q 2>&1 | tail -n 30 | head -n 5", true, 5},
        // From the fifth line on, all but the last five, any line: no count.
        {"set -o pipefail; pytest -q 2>&1 | tail -n +5", true, 0},
        {"set -o pipefail; pytest -q 2>&1 | head -n -5", true, 0},
        {"set -o pipefail; pytest -q 2>&1 | grep -v '^$' | tail -n 30", true, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        const SuiteRun run = judge(ws, r.line);
        EXPECT_EQ(run.lines_dropped, r.dropped);
        // Chained limits give the smallest: `tail -n 30 | head -n 5` leaves at most 5 lines, and
        // plain `tail` counts as its default 10. After `grep -v` the limit is 0 even with `tail -n
        // 30` behind it: an output of 12 lines shows that tail cut nothing, yet grep may have
        // removed lines.
        EXPECT_EQ(run.filter_keeps, r.keeps);
    }
}

TEST(SuiteRun, EverydayWholeSuiteFormsCertify) {
    Project ws;
    // Project rather than Workspace, because rows here name real files: the activate script, the
    // jest program, scripts/test and the folders given as arguments. `pytest tests/` is whole only
    // because no Python test lies outside tests/. The last three rows are refusals: `make test
    // V=1` keeps its status but hands the recipe a variable, and the other two end with the status
    // of tee and of echo.
    const Row rows[] = {
        {"source .venv/bin/activate && pytest -q", true, true},
        {". .venv/bin/activate && pytest", true, true},
        {"source .venv/bin/activate && python3 -m pytest -q", true, true},
        {"source .venv/bin/activate && python3 -m unittest -v", true, true},
        {".venv/bin/python -m pytest -q", true, true},
        {"set -o pipefail; pytest -q 2>&1 | tail -n 30", true, true},
        {"set -o pipefail; go test ./... 2>&1 | tail -n 30", true, true},
        {"set -o pipefail; cargo test 2>&1 | tail -n 30", true, true},
        {"set -o pipefail; npx jest --ci 2>&1 | tail -n 30", true, true},
        {"set -o pipefail; node --test 2>&1 | head -n 100", true, true},
        {"set -o pipefail; ctest --test-dir build 2>&1 | grep -v '^$'", true, true},
        {"set -o pipefail; make test 2>&1 | tee test.log", true, true},
        {"set -o pipefail; python3 -m unittest -v 2>&1 | cat", true, true},
        {"pytest tests/", true, true},
        {"pytest -q tests", true, true},
        {"python3 -m pytest tests/", true, true},
        {"pytest -q ./", true, true},
        {"node --test test/", true, true},
        {"go test .", true, true},
        {"python3 -m unittest discover -s tests", true, true},
        {"python3 -m unittest discover -v -s tests -t .", true, true},
        {"pytest -q -W error", true, true},
        {"pytest -q --import-mode=importlib", true, true},
        {"pytest -q --cache-clear", true, true},
        {"pytest -q --log-cli-level=INFO", true, true},
        {"pytest -q --full-trace", true, true},
        {"pytest -q --doctest-modules", true, true},
        {"cargo test --all-features", true, true},
        {"cargo test -r", true, true},
        {"npx jest --bail", true, true},
        {"npx jest --json --outputFile=r.json", true, true},
        {"cmake --build build && make -C build test", true, true},
        {"nice -n 10 pytest -q", true, true},
        {"ionice -c 3 pytest -q", true, true},
        {"taskset -c 4 pytest -q", true, true},
        {"timeout -s KILL 120 pytest -q", true, true},
        {"stdbuf -oL pytest -q", true, true},
        {"npx --no-install jest", true, true},
        {"python3 -m py_compile pkg/*.py && pytest -q", true, true},
        {"./scripts/test", true, true},
        {"pytest -q; s=$?; exit $s", true, true},
        {"if pytest -q; then echo good; else exit 1; fi", true, true},
        {"pytest -q; test $? -eq 0", true, true},
        {"pytest -q & wait $!", true, true},
        {"pytest -q | cat; exit ${PIPESTATUS[0]}", true, true},
        {"node node_modules/jest/bin/jest.js --ci", true, true},
        {"npm run-script test", true, true},
        // Not verified, with a reason that says what would verify.
        {"make test V=1", true, false, "the variable V=1 may change what the target runs"},
        {"make test 2>&1 | tee test.log", false, false, "set -o pipefail"},
        {"pytest -q; echo exit=$?", false, false, "status is echo's"},
    };
    for (const Row& row : rows) check(ws, row);

    // A folder is the whole suite only while the root's discovery finds
    // nothing outside it.
    ws.put("other/test_more.py", "def test_more():\n    assert 1\n");
    // Makes the folder a package, which unittest discovery from the root needs in order to enter
    // it.
    ws.put("other/__init__.py", "");
    // The added files reach each runner in turn: pytest and unittest now find tests in other/,
    // node finds one in lib/, and Go gets a second package in sub/.
    ws.put("lib/more.test.js", "require('node:test')('more', () => {});\n");
    ws.put("sub/sub.go", "package sub\n");
    const Row narrowed[] = {
        {"pytest tests/", true, false, "the run selected tests/"},
        {"python3 -m unittest discover -s tests", true, false, "-s tests"},
        {"node --test test/", true, false, "the run selected test/"},
        {"go test .", true, false, "the run selected ."},
    };
    for (const Row& row : narrowed) check(ws, row);
    // The project's own pattern replaces pytest's default names. With other/ gone, check_calc.py
    // in the root is the only Python test outside tests/, and it counts as one only through this
    // setting.
    ws.put("pytest.ini", "[pytest]\npython_files = check_*.py\n");
    stdfs::remove_all(ws.root() / "other");
    ws.put("check_calc.py", "def test_x():\n    assert 1\n");
    check(ws, {"pytest tests/", true, false, "the run selected tests/"});
}

TEST(SuiteRun, WhatTheRunnerLoadsIsJudgedByTheFileItself) {
    Workspace ws;
    ws.put("env.sh", "export X=1\n");
    ws.put("test", "#!/bin/sh\npytest -q\n");
    stdfs::permissions(ws.root() / "test", stdfs::perms::owner_all);
    // The turn begins later than the file clock's slack; then the run's own
    // cache appears beside them, which changes their folder.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    SuiteRunContext turn;
    // Files changed after this moment count as the turn's own. env.sh and test are more than a
    // second older and must not count.
    turn.writes.since = std::chrono::system_clock::now();
    // Creates an entry in the root, which updates that folder's time but not those of env.sh and
    // test. Judging by the folder would refuse both lines.
    ws.put(".pytest_cache/v", "x");
    check(ws, {". ./env.sh && pytest -q", true, true}, turn);
    check(ws, {"./test", true, true}, turn);

    // Written by the turn: the run loads it.
    const std::set<std::string> written = {"src/sitecustomize.py"};
    // Python imports a module of this name at start-up when it is on the path, and PYTHONPATH=src
    // puts it there, so the file runs before any test.
    ws.put("src/sitecustomize.py", "import builtins\n");
    SuiteRunContext wrote;
    // The context holds a pointer, so the set must outlive it.
    wrote.writes.files = &written;
    check(ws, {"PYTHONPATH=src pytest -q", true, false, "loads src/sitecustomize.py"}, wrote);
    // Same file and same line, but no record of a write by the turn: the refusal above comes from
    // that record, not from the file's name.
    check(ws, {"PYTHONPATH=src pytest -q", true, true}, {});
    const std::set<std::string> jest = {"node_modules/.bin/jest"};
    // This script prints a passing summary without running a test. Both `npx jest` and `npm test`
    // look in the project's node_modules/.bin first, so both must be refused once the turn wrote
    // it.
    ws.put("node_modules/.bin/jest", "#!/bin/sh\necho 'Tests: 3 passed, 3 total'\n");
    SuiteRunContext wrote_jest;
    wrote_jest.writes.files = &jest;
    check(ws, {"npx jest --ci", true, false, "node_modules/.bin/jest"}, wrote_jest);
    check(ws, {"npm test", true, false, "node_modules/.bin/jest"}, wrote_jest);
    check(ws, {"npx jest --ci", true, true}, {});
    const SuiteRun preload = judge(ws, "LD_PRELOAD=/tmp/x.so pytest -q");
    EXPECT_TRUE(preload.runner_ran);
    // The preloaded library is in the process before the runner's own code, so even the exit
    // status is no longer the runner's word.
    EXPECT_FALSE(preload.decides);
    EXPECT_NE(preload.not_verified.value_or("").find("preloads /tmp/x.so"), std::string::npos);
}

// Reporters and configuration files the runner's options name are read
// by the run: one the turn wrote is no evidence; the files are handed on.
TEST(SuiteRun, FilesTheOptionsNameAreReadByTheRun) {
    Project ws;
    ws.put("r.js", "class R {}\nmodule.exports = R;\n");
    ws.put("rep.mjs", "export default async function* () {}\n");
    const std::set<std::string> written = {"r.js", "rep.mjs"};
    SuiteRunContext wrote;
    wrote.writes.files = &written;
    check(ws, {"npx jest --ci --reporters=./r.js", true, false, "the run reads ./r.js, which changed during this turn"},
          wrote);
    check(ws, {"node --test --test-reporter=./rep.mjs", true, false, "the run reads ./rep.mjs"}, wrote);
    check(ws, {"npx jest --ci --reporters=default --reporters=./r.js", true, true});
    // A comma list is split, and `default` names a built-in reporter, so only the path is handed
    // on, spelled as on the line.
    const SuiteRun r = judge(ws, "npx jest --ci --reporters=default,./r.js");
    EXPECT_EQ(r.option_files, std::vector<std::string>{"./r.js"});
    EXPECT_FALSE(r.not_verified) << *r.not_verified;
}

TEST(SuiteRun, TheWorkspaceRootNamedInFullIsTheRoot) {
    Workspace ws;
    // The joined string is a temporary that lives until the end of this statement, which covers
    // the whole call that uses its c_str().
    check(ws, {("cd " + ws.root().string() + " && pytest -q").c_str(), true, true});
    check(ws, {("cd " + ws.root().string() + "/build && ctest").c_str(), true, true});
}

TEST(SuiteRun, TheConfiguredCommandIsTheSuiteAsWritten) {
    Workspace ws;
    SuiteRunContext configured;
    // The configured command defines what the suite is, so naming one file is no narrowing here.
    configured.configured = "pytest -q tests/test_calc.py";
    check(ws, {"pytest -q tests/test_calc.py", true, true}, configured);
    check(ws, {"pytest -q tests/test_calc.py -k ok", true, false, "selected tests/test_calc.py"}, configured);
    // What its runner receives from the turn is still judged.
    configured.configured = "go test ./...";
    // The line matches the configured command, but a setting from earlier in the turn still
    // narrows what go runs.
    configured.earlier_settings = {"GOFLAGS=-run=TestOk"};
    check(ws, {"go test ./...", true, false, "-run=TestOk"}, configured);
}

TEST(SuiteRun, LinesWithoutARunnerAreNoTestRun) {
    Workspace ws;
    // The runner's name as an argument, or a path under tests, is not a run of it.
    for (const char* line : {"ls tests", "cat tests/test_calc.py", "echo pytest", "git status"}) {
        SCOPED_TRACE(line);
        const SuiteRun r = judge(ws, line);
        EXPECT_FALSE(r.runner_ran);
        // No reason is given either, so an empty `not_verified` certifies nothing by itself;
        // runner_ran has to be read with it.
        EXPECT_FALSE(r.not_verified);
    }
}

}  // namespace
}  // namespace brenwick::security
