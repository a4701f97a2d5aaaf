/*
 * Fixes the output format of a simulation report: the JSON of its actions, the JSON of the whole
 * report and the text lists of invariants and facts. Key order, key counts and list positions are
 * all asserted, so adding or moving a field means updating the numbers here.
 */
#include "trajectory/report.hpp"

#include <gtest/gtest.h>

namespace brenwick::trajectory {
namespace {

TEST(Report, ActionsAsSortedObjectsWithLengthsOnly) {
    std::vector<json::Json> out;
    // Results are appended to `out` in action order. File content and script text appear only as
    // lengths, 13 for "thirteen byte" and 10 for "let x = 1;", and the keys of each object are in
    // alphabetical order.
    trajectory_action_to_json({kernel::CreateFile{"src/shims/1_bridge.py", "thirteen byte"},
                               kernel::RenameSymbol{"a", "b", {}},
                               kernel::SelkraSpeculation{"let x = 1;", "why"}},
                              out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].dump(), R"({"content_length":13,"file_path":"src/shims/1_bridge.py","type":"create_file"})");
    EXPECT_EQ(out[1].dump(), R"({"affected_files":[],"new_name":"b","old_name":"a","type":"rename_symbol"})");
    EXPECT_EQ(out[2].dump(), R"({"bytecode_length":10,"rationale":"why","type":"selkra_speculation"})");
}

TEST(Report, SerialisedInDeclarationOrder) {
    TrajectorySimulationReport r;
    r.target_file = "a.py";
    r.blast_radius_score = 0.1;
    r.blast_penalty_applied = 1.0;
    // JSON has no infinity, so this score must come out as null.
    r.terminal_score = std::numeric_limits<double>::infinity();
    r.crucible_verdict.rejection_reasons = {"Clause 1 — x"};
    const std::string text = serialize_trajectory_report(r);
    // The ordered parser keeps keys as they stand in the text; one that sorts them would hide a
    // change of order.
    const auto back = json::parse_ordered(text);
    ASSERT_TRUE(back.has_value());
    std::vector<std::string> keys;
    for (auto it = back->begin(); it != back->end(); ++it) keys.push_back(it.key());
    ASSERT_EQ(keys.size(), 23u);
    EXPECT_EQ(keys.front(), "success");
    EXPECT_EQ(keys[10], "crucible_verdict");
    EXPECT_EQ(keys.back(), "state_invariants");
    EXPECT_EQ((*back)["crucible_verdict"].size(), 12u);
    EXPECT_EQ((*back)["crucible_verdict"].begin().key(), "passed");
    EXPECT_NE(text.find("\"winning_actions\": []"), std::string::npos);
    EXPECT_NE(text.find("\"blast_radius_score\": 0.1,"), std::string::npos);
    // A whole number keeps its ".0", so the value still reads as floating point.
    EXPECT_NE(text.find("\"blast_penalty_applied\": 1.0,"), std::string::npos);
    EXPECT_NE(text.find("\"terminal_score\": null"), std::string::npos);
    EXPECT_NE(text.find("\"procedural_seed\": null"), std::string::npos);
    EXPECT_NE(text.find("Clause 1 — x"), std::string::npos);
}

TEST(Report, StateInvariantsAndFacts) {
    // The id 22347 and the hash 0x574b are the same number, and the hash is printed padded to
    // sixteen hex digits.
    ProceduralSeed s{22347, ProceduralDomain::NumericalStability, ProceduralRuleType::ZeroDivisionGuard, 0, 0x574b, {}};
    const auto inv = state_invariants(ProceduralDomain::NumericalStability, s, 0.1, runtime_tier_text(1), 42, false);
    ASSERT_EQ(inv.size(), 7u);
    EXPECT_EQ(inv[1], "ProceduralRuleType::ZeroDivisionGuard");
    EXPECT_EQ(inv[2], "ASTPatternHash::0x000000000000574b");
    EXPECT_EQ(inv[3], "BlastRadiusRiskScore::0.100");
    EXPECT_EQ(inv[4], "RuntimeTier::Tier 1: Embedded Selkra VM (Micro-Sandbox Speculation)");
    EXPECT_EQ(inv[6], "CrucibleVerdict::REJECTED");
    // The last argument alone turns the final entry into PASS, with the same seed and score.
    EXPECT_EQ(state_invariants(ProceduralDomain::NumericalStability, s, 0.1, "t", 1, true)[6], "CrucibleVerdict::PASS");
    // Scores are rounded to three decimals, so 0.4567 becomes 0.457.
    EXPECT_EQ(verified_facts(ProceduralDomain::DefensiveGuard, "t", 1, 0.4567, 1.0)[3], "BlastRadiusScore: 0.457");
}

}  // namespace
}  // namespace brenwick::trajectory
