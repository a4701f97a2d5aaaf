#include "bug_hunter/symbolic_apr.hpp"

#include <gtest/gtest.h>

#include "bug_hunter/fixture.hpp"

namespace brenwick::bug_hunter {
namespace {

using testing::TempTree;

TEST(AprLimits, BaselineAtLeastTenRepairAtMostThirty) {
    struct Case {
        std::uint64_t timeout, baseline, repair;
    };
    for (const auto& c : {Case{5, 10, 5}, Case{120, 120, 30}, Case{0, 10, 0}, Case{3, 10, 3}}) {
        auto l = apr_limits(c.timeout);
        EXPECT_EQ(l.baseline_seconds, c.baseline) << c.timeout;
        EXPECT_EQ(l.repair_seconds, c.repair) << c.timeout;
    }
}

class SymbolicApr : public TempTree {
protected:
    static constexpr const char* kCalc = "def ratio(a, b):\n    return a / b\n";
    void SetUp() override {
        TempTree::SetUp();
        write("calc.py", kCalc);
        write("check.py", "from calc import ratio\nassert ratio(1, 0) == 0\nprint('In total, 1 of 1 tests passed')\n");
    }
    std::string run(const std::string& command, bool dry_run, std::stop_token stop = {}) {
        ::testing::internal::CaptureStdout();
        ran_ = run_symbolic_apr(root_.string(), command, 20, true, dry_run, stop);
        return ::testing::internal::GetCapturedStdout();
    }
    bool ran_ = false;
};

TEST_F(SymbolicApr, RepairsTheFaultyLineAndKeepsIt) {
    std::string out = run("python3 check.py", false);
    EXPECT_TRUE(ran_);
    EXPECT_NE(out.find("Pinpointed fault frame: calc.py:2"), std::string::npos) << out;
    EXPECT_NE(out.find("[SYMBOLIC APR · VERIFIED PATCH]"), std::string::npos) << out;
    EXPECT_NE(out.find("ZeroDivisionGuardZeroReturn"), std::string::npos) << out;
    EXPECT_EQ(read(root_ / "calc.py"), "def ratio(a, b):\n    return 0 if b == 0 else a / b\n");
}

TEST_F(SymbolicApr, DryRunLeavesTheFileAsItWas) {
    std::string out = run("python3 check.py", true);
    EXPECT_NE(out.find("[SYMBOLIC APR · VERIFIED PATCH]"), std::string::npos) << out;
    EXPECT_EQ(read(root_ / "calc.py"), kCalc);
}

// The baseline is judged by what it showed: silence, or a failing summary
// under a status of 0, is no green suite.
TEST_F(SymbolicApr, PassingSuiteAndUnlocatableFailure) {
    EXPECT_NE(run("echo '1 passed in 0.01s'", false).find("✔ All tests are already passing."), std::string::npos);
    EXPECT_NE(run("true", false).find("[INFO] The test command ran no test: there is no failure to heal."),
              std::string::npos);
    const std::string failing = run("echo '1 failed, 1 passed in 0.01s'", false);
    EXPECT_EQ(failing.find("already passing"), std::string::npos) << failing;
    EXPECT_NE(failing.find("[FAIL] Could not automatically localize fault"), std::string::npos) << failing;
    EXPECT_NE(run("exit 3", false).find("[FAIL] Could not automatically localize fault"), std::string::npos);
    EXPECT_EQ(read(root_ / "calc.py"), kCalc);
}

// A failure whose only frames are test code (a test file, or a test function
// in any file) is never repaired by rewriting that code.
TEST_F(SymbolicApr, NeverEditsTestCode) {
    const struct {
        const char* path;
        const char* text;
        const char* command;
        const char* frame;
    } cases[] = {
        {"tests/test_only.py", "def check(a, b):\n    return a / b\ncheck(1, 0)\n", "python3 tests/test_only.py",
         "tests/test_only.py:2"},
        {"probe.py", "def test_ratio():\n    a, b = 1, 0\n    return a / b\n",
         "python3 -c 'import probe; probe.test_ratio()'", "probe.py:3"},
    };
    for (const auto& c : cases) {
        write(c.path, c.text);
        std::string out = run(c.command, false);
        EXPECT_NE(out.find(std::string("[INFO] Zero-LLM mutation pass skipped: the failure's only frames are in "
                                       "test code (") + c.frame + ")."),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("VERIFIED PATCH"), std::string::npos) << out;
        EXPECT_EQ(read(root_ / c.path), c.text);
    }
}

TEST_F(SymbolicApr, StoppedRunChangesNothing) {
    std::stop_source stop;
    stop.request_stop();
    std::string out = run("python3 check.py", false, stop.get_token());
    EXPECT_FALSE(ran_);
    EXPECT_EQ(out, "");
    EXPECT_EQ(read(root_ / "calc.py"), kCalc);
}

}  // namespace
}  // namespace brenwick::bug_hunter
