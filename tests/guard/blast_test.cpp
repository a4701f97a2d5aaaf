/*
 * Checks the finding raised when a function called from several files is edited without a test
 * change. Each case commits a small Rust repository as the baseline, stages an edit over it, and
 * runs the guard scan on that repository. One edit must be reported, while two near variants of it
 * must give no findings at all.
 */
#include <gtest/gtest.h>

#include "guard/scan.hpp"
#include "repo_fixture.hpp"

namespace brenwick::guard {
namespace {

using testing::TempRepo;

// `compute` in src/core.rs, called from `callers` other files.
void widely_used_function(const TempRepo& repo, int callers) {
    repo.write("src/core.rs", "pub fn compute(a: u32) -> u32 {\n    a + 1\n}\n");
    for (int i = 0; i < callers; ++i) {
        repo.write("src/user" + std::to_string(i) + ".rs",
                   "use crate::core::compute;\npub fn f" + std::to_string(i) + "() -> u32 { compute(" +
                       std::to_string(i) + ") + compute(1) }\n");
    }
    // Committing makes the function and its callers the baseline, so the diff scanned later holds
    // only what a test stages afterwards.
    repo.commit_all();
}

TEST(UntestedHighBlast, EditOfAWidelyUsedFunctionWithoutTests) {
    TempRepo repo;
    widely_used_function(repo, 5);
    repo.stage("src/core.rs", "pub fn compute(a: u32) -> u32 {\n    a + 2\n}\n");
    auto r = run_guard_scan(repo.root(), {});
    ASSERT_TRUE(r.has_value());
    std::vector<GuardFinding> blast;
    for (const auto& f : r->findings)
        if (f.category == GuardCategory::UntestedHighBlast) blast.push_back(f);
    ASSERT_EQ(blast.size(), 1u) << report_json_text(*r);
    EXPECT_EQ(blast[0].file, "src/core.rs");
    EXPECT_FALSE(blast[0].line);
    // Either severity is accepted, but the word in the message must agree with the severity field.
    EXPECT_TRUE(blast[0].message.starts_with(blast[0].severity == GuardSeverity::Critical ? "CRITICAL-blast symbol `compute`"
                                                                                        : "HIGH-blast symbol `compute`"))
        << blast[0].message;
    EXPECT_NE(blast[0].message.find("` (fn) edited without test changes ("), std::string::npos)
        << blast[0].message;
    ASSERT_TRUE(blast[0].snippet);
    EXPECT_TRUE(blast[0].snippet->starts_with("Callers: src/user"));
    // Five files call the function, so a tail of +2 leaves three to be named.
    EXPECT_TRUE(blast[0].snippet->ends_with(" (+2 more)")) << *blast[0].snippet;
    EXPECT_FALSE(r->passed);
}

TEST(UntestedHighBlast, ATestChangeOrACommentOnlyEditSuppressesIt) {
    TempRepo repo;
    widely_used_function(repo, 5);
    repo.stage("src/core.rs", "pub fn compute(a: u32) -> u32 {\n    a + 2\n}\n");
    // The source edit is the one reported above; only this staged test differs. Its 3 matches the
    // edited body, 1 + 2.
    repo.stage("tests/core_test.rs", "#[test]\nfn t() { assert_eq!(compute(1), 3); }\n");
    auto with_test = run_guard_scan(repo.root(), {});
    ASSERT_TRUE(with_test.has_value());
    EXPECT_TRUE(with_test->tests_updated);
    EXPECT_TRUE(with_test->findings.empty()) << report_json_text(*with_test);

    TempRepo other;
    widely_used_function(other, 5);
    // The added line is a comment inside the function body, so the hunk touches the function while
    // its code stays the same.
    other.stage("src/core.rs", "pub fn compute(a: u32) -> u32 {\n    // why: one more\n    a + 1\n}\n");
    auto comment = run_guard_scan(other.root(), {});
    ASSERT_TRUE(comment.has_value());
    EXPECT_TRUE(comment->findings.empty()) << report_json_text(*comment);
}

}  // namespace
}  // namespace brenwick::guard
