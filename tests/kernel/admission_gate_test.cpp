/*
 * Drives admit_patch_candidate through a fixture whose stub checks record each text they are
 * given, so a test can assert the order of the checks as well as the verdict. Calls to admit
 * within one test add to the same action list, counters and record, and gtest builds a fresh
 * fixture for the next test.
 */
#include "kernel/admission_gate.hpp"

#include <gtest/gtest.h>

namespace brenwick::kernel {
namespace {

struct Gate : ::testing::Test {
    std::vector<TrajectoryAction> list;
    std::atomic<uint64_t> rejected{0}, latency{0};
    std::vector<std::string> seen;  // the texts the verifier checks saw, in order
    GateChecks checks() {
        GateChecks c;
        c.is_test_harness_path = [](std::string_view p) { return p.starts_with("tests/"); };
        // The verdict hangs on the text alone: a replacement holding BROKEN is refused, and any
        // other passes.
        c.validate_ast = [this](std::string_view t, uint32_t) {
            seen.push_back("ast:" + std::string(t));
            return t.find("BROKEN") == std::string_view::npos;
        };
        c.check_redos = [this](std::string_view t, uint32_t) {
            seen.push_back("redos:" + std::string(t));
            return true;
        };
        c.free_of_test_tampering = [](std::string_view) { return true; };
        return c;
    }
    void admit(PatchChunk p, std::string_view file_text) {
        admit_patch_candidate(checks(), 0, list, std::move(p), file_text, rejected, latency);
    }
};

TEST_F(Gate, RefusesTestFilesAndDroppedAssertionsBeforeAnyCheck) {
    admit({"tests/test_api.py", "a", "b", "r"}, "a");
    admit({"src/a.py", "assert x == 1", "pass", "r"}, "");
    admit({"src/a.rs", "value.expect(msg)", "value.unwrap_or_default()", "r"}, "");
    EXPECT_EQ(rejected.load(), 3u);
    EXPECT_EQ(latency.load(), 0u);
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(list.empty());
}

TEST_F(Gate, ChecksCandidateThenPatchedText) {
    admit({"src/a.py", "assert a; assert b", "assert a", "keeps one"}, "x = 1\nassert a; assert b\n");
    ASSERT_EQ(list.size(), 1u);
    // The syntax check sees the bare replacement and then the whole patched file before the ReDoS
    // check sees either. Going from two assertions to one is admitted, whereas going from one to
    // none is refused above.
    EXPECT_EQ(seen, (std::vector<std::string>{"ast:assert a", "ast:x = 1\nassert a\n", "redos:assert a",
                                              "redos:x = 1\nassert a\n"}));
    seen.clear();
    admit({"src/a.py", "missing", "y = 2", "r"}, "x = 1\n");  // original not in the file: candidate text only
    EXPECT_EQ(seen, (std::vector<std::string>{"ast:y = 2", "redos:y = 2"}));
    admit({"src/a.py", "x", "BROKEN", "r"}, "");
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(rejected.load(), 1u);
}

}  // namespace
}  // namespace brenwick::kernel
