#include "bug_hunter/review.hpp"

#include <gtest/gtest.h>

#include "bug_hunter/fixture.hpp"
#include "util/json.hpp"

namespace brenwick::bug_hunter {
namespace {

using testing::TempTree;
namespace stdfs = std::filesystem;

TEST(ReviewRisk, FirstMatchingRowDecides) {
    struct Case {
        RiskInputs in;
        ReviewRisk risk;
        const char* starts;
    };
    for (const auto& c : {
             Case{{.secrets = 1, .violations = 1}, ReviewRisk::Critical, "DO NOT OPEN PR: remove leaked"},
             Case{{.violations = 2}, ReviewRisk::Critical, "DO NOT OPEN PR: restore weakened"},
             Case{{.top_blast_rank = 4}, ReviewRisk::Critical, "HIGH MERGE RISK"},
             Case{{.top_blast_rank = 4, .tests_updated = true}, ReviewRisk::High, "Verify all external callers"},
             Case{{.net_new = 1}, ReviewRisk::High, "Fix net-new AST"},
             Case{{.top_blast_rank = 2}, ReviewRisk::Medium, "Moderate impact"},
             Case{{.changed_lines = 150, .files_changed = 1, .non_test_files = 1}, ReviewRisk::Medium, "Moderate"},
             Case{{.changed_lines = 149, .files_changed = 1, .non_test_files = 1}, ReviewRisk::Low, "Ready for PR"},
             Case{{}, ReviewRisk::Low, "No diff against base branch"},
         }) {
        auto v = decide_review_risk(c.in);
        EXPECT_EQ(v.risk, c.risk) << c.starts;
        EXPECT_TRUE(v.recommendation.starts_with(c.starts)) << v.recommendation;
    }
}

TEST(ReviewBlast, KeepsTheStrongestEntryPerSymbol) {
    BlastMap map;
    blast::SymbolBlastEntry weak{"parse", "fn", "MEDIUM", 2, 3, 5, {"a"}, ""};
    blast::SymbolBlastEntry strong{"parse", "fn", "HIGH", 3, 6, 9, {"a", "b"}, ""};
    keep_strongest_blast_entry(map, weak);
    keep_strongest_blast_entry(map, strong);
    keep_strongest_blast_entry(map, weak);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at("parse").risk_rank, 3);
}

TEST(ReviewCard, EmptyListsAndOverflowLines) {
    tui::set_color_mode_for_tests(tui::ColorMode{false, false});
    BranchReviewReport r;
    r.current_branch = "feature";
    r.base_branch = "main";
    r.merge_base = "abc";
    r.max_blast_risk = "NONE";
    ::testing::internal::CaptureStdout();
    print_review_card(r);
    std::string clean = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(clean.find("[PRE-PR REVIEW · RISK: LOW]"), std::string::npos) << clean;
    EXPECT_NE(clean.find("✔ No multi-file coupled symbols"), std::string::npos);
    EXPECT_NE(clean.find("✔ 0 net-new"), std::string::npos);
    EXPECT_NE(clean.find("DIFF & SECURITY AUDIT (0 ISSUE(S))"), std::string::npos);

    for (int i = 0; i < 5; ++i) {
        r.blast_findings.push_back({"s" + std::to_string(i), "fn", "HIGH", 3, 4, 8, {"a.rs", "b.rs", "c.rs", "d.rs"}, ""});
    }
    for (int i = 0; i < 4; ++i) {
        r.secret_findings.push_back({guard::GuardSeverity::Critical, guard::GuardCategory::SecretLeak, "k.env",
                                     i == 0 ? std::optional<std::uint64_t>(12) : std::nullopt, "leak", std::nullopt, ""});
    }
    ::testing::internal::CaptureStdout();
    print_review_card(r);
    std::string busy = ::testing::internal::GetCapturedStdout();
    tui::set_color_mode_for_tests(std::nullopt);
    EXPECT_NE(busy.find("(a.rs, b.rs +2)"), std::string::npos) << busy;
    EXPECT_NE(busy.find("... +1 more coupled symbol(s)"), std::string::npos) << busy;
    EXPECT_NE(busy.find("DIFF & SECURITY AUDIT (4 ISSUE(S))"), std::string::npos) << busy;
    EXPECT_NE(busy.find("[CRIT] k.env:12 — leak"), std::string::npos) << busy;
    std::size_t crit = 0;
    for (auto pos = busy.find("[CRIT]"); pos != std::string::npos; pos = busy.find("[CRIT]", pos + 1)) ++crit;
    EXPECT_EQ(crit, 3u);
}

class BranchReview : public TempTree {
protected:
    void init_main() {
        git({"init", "-q", "-b", "main"});
        write("src/calc.py", "def inc(x):\n    return x + 1\n\ndef old(a, b):\n    return a / b\n");
        write("tests/test_calc.py", "def test_a():\n    assert 1 == 1\n    assert 2 == 2\n    assert 3 == 3\n");
        git({"add", "-A"});
        git({"commit", "-qm", "init"});
    }
};

TEST_F(BranchReview, CredentialsAndWeakenedTestAgainstABaseBranch) {
    init_main();
    git({"checkout", "-qb", "feature"});
    write("config/credentials.pem", "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n");
    write("tests/test_calc.py", "def test_a():\n    assert 1 == 1\n");
    git({"add", "-A"});
    git({"commit", "-qm", "feature"});
    // An uncommitted change is part of the review too: a new division.
    write("src/calc.py", "def inc(x):\n    return x + 1\n\ndef old(a, b):\n    return a / b\n\ndef ratio(a, b):\n"
                         "    return a / b\n");
    auto r = run_branch_review(root_.string(), "main");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->current_branch, "feature");
    EXPECT_EQ(r->base_branch, "main");
    EXPECT_EQ(r->commits_ahead, 1u);
    EXPECT_LE(r->merge_base.size(), 12u);
    EXPECT_EQ(r->files_changed, 3u);
    ASSERT_FALSE(r->secret_findings.empty());
    EXPECT_EQ(r->secret_findings[0].category, guard::GuardCategory::SensitiveFile);
    EXPECT_EQ(r->secret_findings[0].severity, guard::GuardSeverity::Critical);
    EXPECT_EQ(r->secret_findings[0].file, "config/credentials.pem");
    ASSERT_EQ(r->sentinel_violations.size(), 1u);
    EXPECT_EQ(r->sentinel_violations[0].file, "tests/test_calc.py");
    ASSERT_EQ(r->net_new_ast_hazards.size(), 1u);
    EXPECT_EQ(r->net_new_ast_hazards[0].symbol, "ratio");
    EXPECT_EQ(r->net_new_ast_hazards[0].line, 8u);
    EXPECT_EQ(r->preexisting_ast_hazards, 1u);  // `old` was already there
    EXPECT_EQ(r->overall_risk, ReviewRisk::Critical);

    auto doc = json::parse(serialize_review_report(*r));
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ((*doc)["overall_risk"], "CRITICAL");
    EXPECT_EQ((*doc)["secret_findings"][0]["severity"], "CRITICAL");
    EXPECT_EQ(format_review_chat_note(*r).substr(0, kReviewEventTag.size()), kReviewEventTag);
}

TEST_F(BranchReview, FailuresNameTheirCause) {
    auto outside = run_branch_review(root_.string(), std::nullopt);
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(outside.error().message(), "Workspace `" + root_.string() + "` is not a Git repository.");

    init_main();
    for (const char* bad : {"nope", "--output=/tmp/x"}) {
        auto r = run_branch_review(root_.string(), std::string(bad));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "Base branch/ref `" + std::string(bad) +
                                           "` not found in repository. Check `git branch -a` or pass a valid ref.");
    }
    // White space only is no ref: the clean main branch reviews against itself.
    auto clean = run_branch_review(root_.string(), std::string("  "));
    ASSERT_TRUE(clean.has_value());
    EXPECT_EQ(clean->base_branch, "main");
    EXPECT_EQ(clean->files_changed, 0u);
    EXPECT_EQ(clean->max_blast_risk, "NONE");
    EXPECT_EQ(clean->overall_risk, ReviewRisk::Low);
}

}  // namespace
}  // namespace brenwick::bug_hunter
