#include <gtest/gtest.h>

#include "agent/healing.hpp"

namespace brenwick::agent {
namespace {

// Whether fix can judge repairs by a baseline: the runner's own result, or
// a failing status with output to show for it; never silence, never a bare
// green status.
TEST(FixBaseline, ShowsATestResult) {
    const std::pair<const char*, bool> cases[] = {
        {"exit_code: 0\n", false},
        {"exit_code: 1\ncommand exited with status 1 (no stdout/stderr)", false},
        {"exit_code: 0\nall good\n", false},
        {"exit_code: 0\n3 passed in 0.12s\n", true},
        {"exit_code: 1\nFAILED t.py::test_a - assert 1 == 2\n1 failed in 0.1s\n", true},
        {"exit_code: 5\nno tests ran in 0.01s\n", true},
        {"exit_code: 0\nok  \tcalc\t0.01s\n", true},
        {"exit_code: 2\nTraceback (most recent call last):\nImportError: no module\n", true},
        {"[DRY-RUN] Would execute: pytest -q", true},
        // A status of 0 over a failed count is a failure the baseline shows.
        {"exit_code: 0\nTest number 23 failed\nIn total, 47368 of 47456 tests passed\n", true},
        // go -v cut before its "ok" line: no summary.
        {"exit_code: 0\n=== RUN   TestAdd\n--- PASS: TestAdd (0.00s)\n", false},
    };
    for (auto [output, shows] : cases) EXPECT_EQ(baseline_shows_test_result(output), shows) << output;
}

}  // namespace
}  // namespace brenwick::agent
