#pragma once
// The offline pre-merge review of the current branch: the diff from the merge
// base with a base branch to the working tree (committed and uncommitted
// changes alike) is checked for blast impact on coupled symbols, net-new
// hazards on the changed lines, weakened or skipped tests, and leaked secrets
// or sensitive files, and summed up as one risk with one recommendation.
//
// Blocking: git children run one after another (hardened like every bug
// hunter git call) and files are read; nothing in the workspace changes and
// nothing is kept between runs. A stop ends the git calls and scans early;
// the caller drops the result then.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "blast_scanner/report.hpp"
#include "guard/guard.hpp"
#include "util/error.hpp"

namespace brenwick::bug_hunter {

inline constexpr std::string_view kReviewEventTag = "[Local UI Event: User ran /review]";

enum class ReviewRisk { Low, Medium, High, Critical };
std::string_view review_risk_text(ReviewRisk risk);  // "LOW" ... "CRITICAL"

struct ReviewAstHazard {
    std::string file;
    std::uint64_t line = 0;
    std::string symbol;
    std::string reason;
    std::string recommendation;
};

struct SentinelViolation {
    std::string file;
    std::string detail;
};

struct BranchReviewReport {
    std::string workspace;
    std::string current_branch;
    std::string base_branch;
    std::string merge_base;  // at most 12 characters
    std::uint64_t commits_ahead = 0;
    std::uint64_t files_changed = 0;
    std::uint64_t insertions = 0;
    std::uint64_t deletions = 0;
    bool tests_updated = false;
    std::string max_blast_risk;
    std::vector<blast::SymbolBlastEntry> blast_findings;
    std::vector<ReviewAstHazard> net_new_ast_hazards;
    std::uint64_t preexisting_ast_hazards = 0;
    std::vector<SentinelViolation> sentinel_violations;
    std::vector<guard::GuardFinding> secret_findings;
    ReviewRisk overall_risk = ReviewRisk::Low;
    std::string recommendation;
    std::uint64_t duration_ms = 0;
};

// The inputs of the verdict, and the verdict with its sentence.
struct RiskInputs {
    std::size_t secrets = 0, violations = 0, net_new = 0;
    std::uint8_t top_blast_rank = 0;
    bool tests_updated = false;
    std::uint64_t changed_lines = 0, files_changed = 0, non_test_files = 0;
};
struct RiskVerdict {
    ReviewRisk risk;
    std::string recommendation;
};
RiskVerdict decide_review_risk(const RiskInputs& in);

// Symbol name -> its strongest entry across the changed files.
using BlastMap = std::map<std::string, blast::SymbolBlastEntry>;
// Puts `entry` into `map` unless an entry for its symbol with a higher or
// equal rank and at least as many affected files is there.
void keep_strongest_blast_entry(BlastMap& map, const blast::SymbolBlastEntry& entry);

Result<BranchReviewReport> run_branch_review(const std::string& workspace, const std::optional<std::string>& base_ref,
                                             std::stop_token stop = {});

// The review on a worker thread while the calling thread watches Ctrl+C:
// none when the interrupt came first (the worker is told to stop and ends on
// its own; its result is dropped). A worker that throws gives the error
// "Review worker error: ...".
std::optional<Result<BranchReviewReport>> run_branch_review_raced(const std::string& workspace,
                                                                  const std::optional<std::string>& base_ref);

std::string serialize_review_report(const BranchReviewReport& report);
void print_review_card(const BranchReviewReport& report);
std::string format_review_chat_note(const BranchReviewReport& report);

}  // namespace brenwick::bug_hunter
