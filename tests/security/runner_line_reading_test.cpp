// The test-run decision reads the line's one reading: the walk's records,
// with words expanded as bash hands them over and the status path the walk
// stamped on each command. Each row holds the verdict the decision gave when
// it walked the tree on its own with unexpanded words, and the verdict it
// gives now; where they differ bash runs the line as the second says (the
// rows are checked against bash in test_run_shell_test.cpp).
#include <gtest/gtest.h>

#include <string_view>

#include "security/command_class.hpp"

namespace brenwick::security {
namespace {

// Rows are filled by position, and two neighbouring bools swapped by mistake would still compile,
// so keep the order line, before, after. Where the two differ the reading changed, as for
// `p=pytest; $p -q`, where the runner's name appears as a command only after expansion.
struct VerdictRow {
    // A view is enough because each row is built from a string literal, which lives as long as the
    // program; a row built from a temporary string would dangle.
    std::string_view line;
    bool before;
    // The value the assertion compares with. True means the line counts as a test run: a failing
    // suite makes the whole line fail.
    bool after;
};

// The table covers both directions: lines where the runner's failure reaches the end of the line,
// and lines where something replaces, hides or skips it. False is also the answer where the
// reading cannot tell, as with `$RUNNER -q`, whose first word gets no value in the line.
TEST(TestRunOneReading, VerdictsBeforeAndAfter) {
    // Small differences between rows carry the rules. `pytest -q; echo done` is false because the
    // line ends with echo's status 0, while `set -e` in front makes bash leave at the failing
    // runner, so that row is true. In `(set -e); pytest -q; true` the option dies with its
    // subshell, and the row is false again. Likewise `t() { cd . || return; pytest -q; }; t`
    // reaches the runner, but a `return 0` before it does not.
    const VerdictRow rows[] = {
        {"pytest -q", true, true},
        {"pytest -q || exit 1", true, true},
        {"pytest -q || false", true, true},
        {"pytest -q || { echo failed; exit 1; }", true, true},
        {"if ! pytest -q; then exit 1; fi", true, true},
        {"if ! pytest -q; then echo failed; fi", false, false},
        {"pytest -q; exit $?", true, true},
        {"pytest -q | tee log; exit ${PIPESTATUS[0]}", true, true},
        {"set -o pipefail; pytest -q | tee log", true, true},
        {"pytest -q | tee log", false, false},
        {"pytest -q; echo done", false, false},
        {"set -e; pytest -q; echo done", true, true},
        {"if true; then set -e; fi; pytest -q; true", false, false},
        {"(set -e); pytest -q; true", false, false},
        {"pytest -q && echo ok", true, true},
        {"pytest -q || echo failed", false, false},
        {"! pytest -q", false, false},
        {"pytest -q &", false, false},
        {"t() { pytest -q; }; t", true, true},
        {"t() { pytest -q \"$@\"; }; t -x", false, true},
        {"(pytest -q)", true, true},
        {"{ pytest -q; }", true, true},
        {"if true; then pytest -q; fi", false, false},
        {"while pytest -q; do break; done", false, false},
        {"for i in 1; do pytest -q; done", false, false},
        {"echo $(pytest -q)", false, false},
        {"bash -c 'pytest -q'", true, true},
        {"bash -ec 'pytest -q; echo done'", true, true},
        {"sh -c 'pytest -q; echo done'", false, false},
        {"eval 'pytest -q'", true, true},
        {"eval 'pytest -q'; echo done", false, false},
        {"pytest() { true; }; pytest", false, false},
        {"eval 'pytest() { true; }'; pytest", false, false},
        {"pytest() { true; }; eval pytest", false, false},
        {"hash -p /bin/true pytest; pytest -q", false, false},
        {"hash pytest; pytest -q", true, true},
        {"BASH_CMDS[pytest]=/bin/true; pytest", false, false},
        {"declare BASH_CMDS[pytest]=/bin/true; pytest", false, false},
        {"shopt -s expand_aliases; alias pytest=true\npytest", false, false},
        {"alias ll='ls -l'; pytest", true, true},
        {"command_not_found_handle() { return 0; }; pytest", false, false},
        {"enable -f ./lib.so pytest; pytest", false, false},
        {"LD_PRELOAD=./fake.so pytest -q", false, false},
        {"trap 'exit 0' EXIT; pytest", false, false},
        {"trap - EXIT; pytest -q", true, true},
        {"f() { trap 'exit 0' EXIT; }; f; pytest", false, false},
        {"pytest -q && trap 'exit 0' EXIT", true, true},
        {"exit 0; pytest", false, false},
        {"exec true; pytest", false, false},
        {"exec pytest -q", true, true},
        {"cd build || exit; pytest -q", true, true},
        {"true && exit; pytest -q", false, false},
        {"timeout 120 pytest -q", true, true},
        {"timeout() { true; }; timeout 60 pytest", false, false},
        {"pytest() { true; }; timeout 60 pytest", false, true},
        {"pytest() { true; }; command pytest -q", false, true},
        {"env -S 'pytest -q'", false, true},
        {"sudo -E pytest -q", false, false},
        {"nice -n 5 pytest -q", true, true},
        {"echo tests | xargs pytest", false, false},
        {"PYTEST_ADDOPTS=--co pytest -q", false, false},
        {"p=PYTEST_ADDOPTS; export $p=--co; pytest -q", false, false},
        {"PYTEST_ADDOPTS=--co; pytest", false, false},
        {"PYTEST_ADDOPTS=$OPTS pytest", false, false},
        {"PYTEST_ADDOPTS='-p no:cacheprovider' pytest -q", true, true},
        {"MAKEFLAGS=n make test", false, false},
        {"make MAKEFLAGS=n test", false, false},
        {"GOFLAGS=-n go test ./...", false, false},
        {"GOFLAGS=-mod=mod go test ./...", true, true},
        {"env GOFLAGS=-n go test ./...", false, false},
        {"p=pytest; $p -q", false, true},
        {"r=pytest; timeout 60 $r -q", false, true},
        {"$RUNNER -q", false, false},
        {"a=--co; pytest $a", true, false},
        {"x=test; make $x", false, true},
        {"set -- --co; pytest \"$@\"", true, false},
        {"npm test", true, true},
        {"npx jest --ci", true, true},
        {"cargo test --workspace", true, true},
        {"go test -v ./...", true, true},
        {"cmake --build build && ctest --test-dir build -j4", true, true},
        {"echo start && pytest -q", true, true},
        {"pytest -q >/dev/null", true, true},
        {"./scripts/test", true, true},
        {"bash scripts/test", true, true},
        {"python3 -m pytest -q", true, true},
        {"PYTHONPATH=src pytest -q", true, true},
        {"t() { return 0; pytest -q; }; t", true, false},
        {"t() { cd . || return; pytest -q; }; t", true, true},
        {"setsid sh -c 'pytest -q'", false, false},
        {"setsid -w sh -c 'pytest -q'", false, true},
        {"echo x | xargs -r sh -c 'pytest -q'", false, false},
        {"script -qc 'pytest -q' /dev/null", false, false},
        {"flock .lock -c 'pytest -q'", false, true},
        {"bash -e x.sh; flock .lock -c 'pytest -q; echo done'", false, false},
        {"bash -e -c 'pytest -q; echo done'", true, true},
    };
    // The binding names the fields in declaration order, so a change to the struct must be
    // repeated here.
    for (const auto& [line, before, after] : rows) {
        // Adds the shell line to a failure message; without it a mismatch would show only two
        // booleans from one shared source line.
        SCOPED_TRACE(line);
        // EXPECT lets the loop go on after a mismatch, so one run lists each row that disagrees.
        EXPECT_EQ(is_test_command(line), after);
    }
}

}  // namespace
}  // namespace brenwick::security
