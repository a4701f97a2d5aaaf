#pragma once
// What a trajectory simulation hands back: the report with its gate verdict,
// the JSON form of the planned actions, and the fixed texts the report and
// the knowledge crystal carry (tier names, directive, invariants, facts).
// Pure data and formatting; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/repair_search.hpp"
#include "trajectory/rulebook.hpp"
#include "util/json.hpp"

namespace brenwick::trajectory {

using kernel::TrajectoryAction;

// Indexed by the simulation's tier index (0 to 3).
std::string_view runtime_tier_text(size_t tier);

inline constexpr std::string_view kSimulationDirective =
    "VIRTUAL SIMULATION ONLY: This trajectory was projected in memory. Zero physical workspace files were created or "
    "modified. Do NOT attempt to read, probe, or create simulated files on disk unless explicitly directed by the "
    "user.";

struct GateVerdict {
    bool passed = false;
    bool contract_compliant = false;
    bool test_tampering_checked = true;
    uint64_t test_files_audited = 0;
    bool ast_valid = false;
    bool redos_safe = false;
    bool non_regression_verified = false;
    uint64_t vestrel_latency_ns = 0;
    uint32_t baseline_ast_nodes = 0;
    uint32_t candidate_ast_nodes = 0;
    uint32_t candidate_max_depth = 0;
    std::vector<std::string> rejection_reasons;
};

struct TrajectorySimulationReport {
    bool success = false;
    bool speculative_only = true;
    std::string directive{kSimulationDirective};
    std::string target_file;
    std::string domain;
    std::string runtime_tier;
    std::vector<std::string> runtime_tier_progression;
    bool vestrel_verified = false;
    uint64_t vestrel_latency_ns = 0;
    uint64_t vestrel_rejected_candidates = 0;
    GateVerdict crucible_verdict;
    bool crystal_persisted = false;
    uint64_t total_nodes_evaluated = 0;
    uint64_t duration_ms = 0;
    uint64_t winning_steps = 0;
    std::vector<json::Json> winning_actions;
    double terminal_score = 0.0;
    double blast_radius_score = 0.0;
    double blast_penalty_applied = 0.0;
    std::optional<ProceduralSeed> procedural_seed;
    std::optional<std::string> crystal_seed_id;
    std::optional<bool> selkra_verified;
    std::vector<std::string> state_invariants;
};

// "PASS" or "REJECTED".
std::string_view crucible_verdict_word(bool passed);

// Members in ascending name order; contents and scripts appear only as lengths.
void trajectory_action_to_json(const std::vector<TrajectoryAction>& actions, std::vector<json::Json>& out);

json::OrderedJson gate_verdict_to_json(const GateVerdict& verdict);
json::OrderedJson trajectory_report_to_json(const TrajectorySimulationReport& report);
// Two-space pretty JSON, members in declaration order.
std::string serialize_trajectory_report(const TrajectorySimulationReport& report);

// Three decimals, rounded.
std::string three_decimals(double value);

std::vector<std::string> state_invariants(ProceduralDomain domain, const ProceduralSeed& seed, double blast,
                                          std::string_view tier, uint64_t latency_ns, bool passed);
std::vector<std::string> verified_facts(ProceduralDomain domain, std::string_view tier, uint64_t latency_ns,
                                        double blast, double terminal_score);

}  // namespace brenwick::trajectory
