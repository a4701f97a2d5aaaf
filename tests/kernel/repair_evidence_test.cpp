#include "kernel/repair_evidence.hpp"

#include <gtest/gtest.h>

namespace brenwick::kernel {
namespace {

// A trial of a zero-model repair: the runner's own passing summary always
// counts; a status of 0 over output that proves neither way counts only after
// the same command failed; a failure shown or "no test ran" never does.
TEST(RepairEvidence, StatusTurnsAfterAFailedBaselineOnly) {
    const struct {
        int status;
        const char* output;
        bool baseline_failed;
        bool passed;
    } cases[] = {
        {0, "1 passed\n", true, true},
        {0, "1 passed\n", false, false},
        {0, "", true, true},
        {1, "1 passed\n", true, false},
        {0, "1 failed\n", true, false},
        {0, "============================= 1 passed in 0.01s ==============================\n", false, true},
        {0, "FAILED tests/test_a.py::test_x - assert 1 == 2\n===== 1 failed in 0.01s =====\n", true, false},
        {0, "============================ no tests ran in 0.01s =============================\n", true, false},
        {139, "", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.status << " " << c.output << " " << c.baseline_failed);
        EXPECT_EQ(repair_trial_passed(c.status, c.output, c.baseline_failed), c.passed);
        const std::string run_output = "exit_code: " + std::to_string(c.status) + "\n" + c.output;
        EXPECT_EQ(repair_trial_passed(run_output, c.baseline_failed), c.passed);
    }
    // A dry run's notice is no run at all.
    EXPECT_FALSE(repair_trial_passed(std::string_view("dry-run: command skipped"), true));
}

}  // namespace
}  // namespace brenwick::kernel
