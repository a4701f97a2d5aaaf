// The test-run decision against bash itself: each line runs, over a suite
// that fails, in a private user and mount namespace (/ read-only, only the
// project folder writable, a process limit, a time-out that kills the
// group). A line read as a test run must fail there; the status tricks the
// decision refuses really do report success.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process.hpp"
#include "security/command_class.hpp"
#include "support/bash_sandbox.hpp"

namespace brenwick::security {
namespace {

namespace stdfs = std::filesystem;

// Handed to `ulimit -u`, so a line that keeps forking hits this limit instead of loading the host.
// It must leave room for the pipelines, background jobs and launchers in the table.
constexpr int kLineProcessLimit = 64;
constexpr auto kLineTimeLimit = std::chrono::seconds(60);

// Owns one project folder in which pytest and make both fail, and runs shell lines inside it. All
// rows share the folder, so files a line leaves behind, such as log or .lock, are there for the
// rows after it.
class FailingSuite {
public:
    FailingSuite() {
        root_ = stdfs::temp_directory_path() / ("brenwick-bashcheck-" + std::to_string(::getpid()));
        stdfs::remove_all(root_);
        stdfs::create_directories(root_);
        // One test passes and one fails, since 1 + 1 is not 3. pytest then exits with 1, its
        // status for failed tests, which differs from its 5 for no tests collected.
        put("test_calc.py", "def test_ok():\n    assert 1\n\ndef test_bug():\n    assert 1 + 1 == 3\n");
        // .PHONY makes the recipe run on each call. Without it `make -t test` would create a file
        // called test, and later `make test` rows would find the target up to date and exit 0.
        put("Makefile", ".PHONY: test\ntest:\n\tfalse\n");
        // The namespace's user must be able to write here (the pytest cache).
        stdfs::permissions(root_, stdfs::perms::all);
    }
    ~FailingSuite() { stdfs::remove_all(root_); }
    const stdfs::path& root() const { return root_; }

    platform::CaptureResult run(const std::string& line) const {
        // When the sandbox cannot be set up, this records a failure and returns before anything is
        // started; the line is not run unprotected instead.
        if (const std::string& problem = testing::sandbox_problem(); !problem.empty()) {
            ADD_FAILURE() << problem;
            return {};
        }
        platform::SpawnOptions spawn;
        spawn.argv = testing::sandbox_argv({"--mount", "--fork", "--kill-child"});
        // The order matters. Binding the folder onto itself gives it a mount of its own, so making
        // / read-only leaves it writable. The `cd` comes after the bind because the old working
        // directory still belongs to the read-only mount. The steps are joined with &&, so a
        // failed one keeps the line from starting.
        for (const char* a : {"bash", "-c",
                              "mount --bind \"$WS\" \"$WS\" && mount -o remount,bind,ro / && ulimit -u \"$NPROC\" "
                              "&& cd \"$WS\" && exec bash -c \"$LINE\""})
            spawn.argv.emplace_back(a);
        spawn.cwd = root_;
        // A variable of the host, such as PYTEST_ADDOPTS, would change what the runners do and
        // with it the status under test.
        spawn.clear_env = true;
        // The line and the paths travel as environment variables and are expanded inside double
        // quotes, so quotes, newlines and `$` in a row reach the last bash unchanged. HOME points
        // at the writable project folder.
        spawn.env = {{"PATH", "/usr/bin:/bin"},
                     {"HOME", root_.string()},
                     {"WS", root_.string()},
                     {"NPROC", std::to_string(kLineProcessLimit)},
                     {"LINE", line}};
        platform::CaptureOptions capture;
        capture.deadline = platform::deadline_after(kLineTimeLimit);
        auto r = platform::run_capture(std::move(spawn), capture);
        EXPECT_TRUE(r.has_value());
        return r ? *r : platform::CaptureResult{};
    }

private:
    void put(const std::string& rel, const std::string& text) { std::ofstream(root_ / rel) << text; }
    stdfs::path root_;
};

bool have(const char* program) { return ::access(program, X_OK) == 0; }

TEST(TestRunAgainstBash, StatusFollowsTheRunnerExactlyWhenReadAsATestRun) {
    BRENWICK_SKIP_WITHOUT_SANDBOX();
    // PATH inside the sandbox is /usr/bin:/bin, so the programs are looked for there and not on
    // the host's own PATH. GTEST_SKIP returns from the test body at the first one missing.
    for (const char* p : {"/usr/bin/pytest", "/usr/bin/make", "/usr/bin/unshare", "/usr/bin/setpriv"})
        if (!have(p)) GTEST_SKIP() << p << " is not installed";
    FailingSuite suite;
    // The sandbox itself: a plain failing run fails, and nothing outside the
    // project folder can be written.
    auto plain = suite.run("pytest -q -p no:randomly");
    // Exactly 1 is required, because a missing program or a failed mount is nonzero too and would
    // make the rows marked true pass for the wrong reason.
    ASSERT_EQ(plain.exit_code, 1) << plain.stdout_text << plain.stderr_text;
    auto outside = suite.run("touch /tmp/brenwick-bashcheck-outside");
    ASSERT_NE(outside.exit_code, 0);

    // The bool is the expected reading and also picks the status bash must give. Take `pytest -q;
    // t=$?; exit $s`: s is unset, so exit gets no argument and returns the status of the
    // assignment, 0. In `pytest -q & true & wait $!` the process waited for is `true`, the last
    // one started.
    const std::pair<std::string, bool> lines[] = {
        {"trap \"exit 0\" ERR; pytest -q", false},
        {"trap 'exit 0' EXIT; pytest", false},
        {"exit 0; pytest", false},
        {"exec true; pytest", false},
        {"hash -p /bin/true pytest; pytest -q", false},
        {"shopt -s expand_aliases; alias pytest=true\npytest", false},
        {"BASH_CMDS[pytest]=/bin/true; pytest", false},
        {"timeout() { true; }; timeout 60 pytest", false},
        {"pytest -q --collectonly", false},
        {"PYTEST_ADDOPTS=--co pytest -q", false},
        {"export PYTEST_ADDOPTS=--co; pytest -q", false},
        {"p=PYTEST_ADDOPTS; export $p=--co; pytest -q", false},
        {"make -sn test", false},
        {"make -t test", false},
        {"make -i test", false},
        {"make --ignore-errors test", false},
        {"make --dry test", false},
        {"MAKEFLAGS=n make test", false},
        {"MAKEFLAGS=i make test", false},
        {"make MAKEFLAGS=n test", false},
        {"pytest -q || exit 0", false},
        {"pytest -q || { echo ok; exit 0; }", false},
        {"if ! pytest -q; then echo failed; fi", false},
        {"pytest -q | tee log; exit ${PIPESTATUS[1]}", false},
        {"t() { pytest -q; }; trap 'exit 0' ERR; t", false},
        {"t() { pytest -q; true; }; t", false},
        // Read as test runs: bash fails them with the suite.
        {"pytest -q", true},
        {"trap -p; pytest -q", true},
        {"cd . || exit; pytest -q", true},
        {"exec pytest -q", true},
        {"pytest -q && trap 'exit 0' EXIT", true},
        {"hash pytest; pytest -q", true},
        {"PYTEST_ADDOPTS='-p no:cacheprovider' pytest -q", true},
        {"make test", true},
        {"make -k test", true},
        {"MAKEFLAGS=-j2 make test", true},
        {"MFLAGS=n make test", true},
        {"make -sj2 test", true},
        // Forms that hand the suite's failure on.
        {"pytest -q || exit 1", true},
        {"pytest -q || false", true},
        {"pytest -q || { echo failed; exit 1; }", true},
        {"if ! pytest -q; then exit 1; fi", true},
        {"pytest -q; exit $?", true},
        {"pytest -q | tee log; exit ${PIPESTATUS[0]}", true},
        {"set -o pipefail; pytest -q | tee log", true},
        {"t() { pytest -q; }; t", true},
        // Status paths and words only the walk reads.
        {"set -e; pytest -q; echo done", true},
        {"bash -ec 'pytest -q; echo done'", true},
        {"t() { pytest -q \"$@\"; }; t -x", true},
        {"pytest() { true; }; timeout 60 pytest", true},
        {"pytest() { true; }; command pytest -q", true},
        {"env -S 'pytest -q'", true},
        {"p=pytest; $p -q", true},
        {"r=pytest; timeout 60 $r -q", true},
        {"x=test; make $x", true},
        {"a=--co; pytest $a", false},
        {"set -- --co; pytest \"$@\"", false},
        {"t() { return 0; pytest -q; }; t", false},
        {"t() { cd . || return; pytest -q; }; t", true},
        {"setsid -w sh -c 'pytest -q'", true},
        {"flock .lock -c 'pytest -q'", true},
        // The status kept, tested or waited for, and launchers' options.
        {"pytest -q; s=$?; exit $s", true},
        {"pytest -q; s=$?; exit \"${s}\"", true},
        {"if pytest -q; then echo good; else exit 1; fi", true},
        {"pytest -q; test $? -eq 0", true},
        {"pytest -q; [ \"$?\" = 0 ]", true},
        {"pytest -q & wait $!", true},
        {"pytest -q | cat; exit ${PIPESTATUS[0]}", true},
        {"nice -n 10 pytest -q", true},
        {"taskset -c 0 pytest -q", true},
        {"timeout -s KILL 120 pytest -q", true},
        {"stdbuf -oL pytest -q", true},
        {"pytest -q; s=$?; exit 0", false},
        {"pytest -q; t=$?; exit $s", false},
        {"if pytest -q; then echo good; else echo bad; fi", false},
        {"pytest -q; test $? -ne 0", false},
        {"pytest -q & wait", false},
        {"pytest -q & true & wait $!", false},
        {"pytest -q; echo exit=$?", false},
    };
    for (const auto& [line, test_run] : lines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(is_test_command(line, suite.root()), test_run);
        auto r = suite.run(line);
        // A true row accepts any nonzero status: pytest gives 1, make gives 2 for a failed recipe.
        // A false row must exit with exactly 0, so lines that are refused merely out of caution do
        // not belong in this table.
        if (test_run)
            EXPECT_NE(r.exit_code, 0) << r.stdout_text << r.stderr_text;
        else
            EXPECT_EQ(r.exit_code, 0) << "the trick does not pass a failing suite: " << r.stdout_text << r.stderr_text;
    }
}

}  // namespace
}  // namespace brenwick::security
