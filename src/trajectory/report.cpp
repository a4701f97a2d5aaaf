/*
 * Turns the result of a simulation into JSON and into fixed text lines. Planned actions first
 * become key-sorted JSON objects through trajectory_action_to_json; trajectory_report_to_json
 * later copies the objects held in the report into an insertion-ordered tree, next to the gate
 * verdict and the optional procedural seed, and serialize_trajectory_report prints that tree. The
 * invariant and fact lines are built separately from the caller's values. No state is kept between
 * calls, so calls can come in any order.
 */
#include "trajectory/report.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>

namespace brenwick::trajectory {
namespace {

// Position is the tier index, so reordering the entries changes which text a given index yields.
constexpr std::array<std::string_view, 4> kTiers = {
    "Tier 0: Vestrel (5µs AST/ReDoS/Contract Gate)",
    "Tier 1: Embedded Selkra VM (Micro-Sandbox Speculation)",
    "Tier 2: Isolated Worktree Sandbox (Local Deterministic Crucible)",
    "Tier 3: Polyglot Sandbox (Local Process-Group Isolated Arena)",
};

// Non-finite floats are written as null.
json::OrderedJson number(double v) { return std::isfinite(v) ? json::OrderedJson(v) : json::OrderedJson(nullptr); }

// Tests whether a value is present, not what it is: an optional bool holding false is written as
// false, and just an empty optional becomes null. The key therefore stays in the report either
// way.
template <typename T>
json::OrderedJson optional_value(const std::optional<T>& v) {
    return v ? json::OrderedJson(*v) : json::OrderedJson(nullptr);
}

}  // namespace

// An index past the table falls back to the last entry, so tier 7 gives the text of tier 3 instead
// of reading out of bounds.
std::string_view runtime_tier_text(size_t tier) { return kTiers[tier < kTiers.size() ? tier : kTiers.size() - 1]; }

std::string_view crucible_verdict_word(bool passed) { return passed ? "PASS" : "REJECTED"; }

// Appends to `out` without clearing it, one object per action in the order given, so entries from
// an earlier call stay in front.
void trajectory_action_to_json(const std::vector<TrajectoryAction>& actions, std::vector<json::Json>& out) {
    for (const auto& action : actions) {
        json::Json j = json::Json::object();
        if (const auto* p = std::get_if<kernel::PatchChunk>(&action)) {
            // A patch carries its full original and replacement text, unlike the file creation and
            // speculation branches below, which give just a size.
            j["file_path"] = p->file_path;
            j["original"] = p->original;
            j["rationale"] = p->rationale;
            j["replacement"] = p->replacement;
            j["type"] = "patch_chunk";
        } else if (const auto* c = std::get_if<kernel::CreateFile>(&action)) {
            j["content_length"] = c->content.size();
            j["file_path"] = c->file_path;
            j["type"] = "create_file";
        } else if (const auto* d = std::get_if<kernel::DeleteFile>(&action)) {
            j["file_path"] = d->file_path;
            j["type"] = "delete_file";
        } else if (const auto* r = std::get_if<kernel::RenameSymbol>(&action)) {
            j["affected_files"] = r->affected_files;
            j["new_name"] = r->new_name;
            j["old_name"] = r->old_name;
            j["type"] = "rename_symbol";
        } else if (const auto* s = std::get_if<kernel::SelkraSpeculation>(&action)) {
            j["bytecode_length"] = s->bytecode.size();
            j["rationale"] = s->rationale;
            j["type"] = "selkra_speculation";
        }
        // Runs after the whole chain, so an action that matched no branch would still add an empty
        // object and positions in `out` keep matching positions in `actions`.
        out.push_back(std::move(j));
    }
}

// The ordered JSON type keeps insertion order, so the order of these assignments is the order of
// the output. Moving a line changes the serialized text.
json::OrderedJson gate_verdict_to_json(const GateVerdict& v) {
    json::OrderedJson o;
    o["passed"] = v.passed;
    o["contract_compliant"] = v.contract_compliant;
    o["test_tampering_checked"] = v.test_tampering_checked;
    o["test_files_audited"] = v.test_files_audited;
    o["ast_valid"] = v.ast_valid;
    o["redos_safe"] = v.redos_safe;
    o["non_regression_verified"] = v.non_regression_verified;
    o["vestrel_latency_ns"] = v.vestrel_latency_ns;
    o["baseline_ast_nodes"] = v.baseline_ast_nodes;
    o["candidate_ast_nodes"] = v.candidate_ast_nodes;
    o["candidate_max_depth"] = v.candidate_max_depth;
    o["rejection_reasons"] = v.rejection_reasons;
    return o;
}

json::OrderedJson trajectory_report_to_json(const TrajectorySimulationReport& r) {
    json::OrderedJson o;
    o["success"] = r.success;
    o["speculative_only"] = r.speculative_only;
    o["directive"] = r.directive;
    o["target_file"] = r.target_file;
    o["domain"] = r.domain;
    o["runtime_tier"] = r.runtime_tier;
    o["runtime_tier_progression"] = r.runtime_tier_progression;
    o["vestrel_verified"] = r.vestrel_verified;
    o["vestrel_latency_ns"] = r.vestrel_latency_ns;
    o["vestrel_rejected_candidates"] = r.vestrel_rejected_candidates;
    o["crucible_verdict"] = gate_verdict_to_json(r.crucible_verdict);
    o["crystal_persisted"] = r.crystal_persisted;
    o["total_nodes_evaluated"] = r.total_nodes_evaluated;
    o["duration_ms"] = r.duration_ms;
    o["winning_steps"] = r.winning_steps;
    // The stored actions use the key-sorted JSON type while the report uses the insertion-ordered
    // one, so each is carried across through its text form.
    json::OrderedJson actions = json::OrderedJson::array();
    // Sorted-key objects re-parsed in order keep their ascending member order.
    for (const auto& a : r.winning_actions) actions.push_back(json::OrderedJson::parse(a.dump()));
    o["winning_actions"] = std::move(actions);
    // These three scores go through `number`, so a NaN or infinite score arrives as null and the
    // rest of the report is unaffected.
    o["terminal_score"] = number(r.terminal_score);
    o["blast_radius_score"] = number(r.blast_radius_score);
    o["blast_penalty_applied"] = number(r.blast_penalty_applied);
    // The seed needs its own conversion, which writes its enums as names; optional_value just
    // copies the held value.
    o["procedural_seed"] = r.procedural_seed ? procedural_seed_to_json(*r.procedural_seed) : json::OrderedJson(nullptr);
    o["crystal_seed_id"] = optional_value(r.crystal_seed_id);
    o["selkra_verified"] = optional_value(r.selkra_verified);
    o["state_invariants"] = r.state_invariants;
    return o;
}

std::string serialize_trajectory_report(const TrajectorySimulationReport& r) {
    return json::dump_pretty(trajectory_report_to_json(r));
}

// 0.12367 becomes "0.124" and 2 becomes "2.000". A non-finite value comes out as text such as
// "nan" here, not as the null used in the JSON.
std::string three_decimals(double v) { return fmt::format("{:.3f}", v); }

// The lines have a fixed order and a "Label::value" form. The hash is padded to 16 hex digits, so
// 255 reads 0x00000000000000ff and hashes of any size have equal width.
std::vector<std::string> state_invariants(ProceduralDomain domain, const ProceduralSeed& seed, double blast,
                                          std::string_view tier, uint64_t latency_ns, bool passed) {
    return {
        fmt::format("ProceduralDomain::{}", kernel::domain_name(domain)),
        fmt::format("ProceduralRuleType::{}", rule_type_name(seed.rule_type)),
        fmt::format("ASTPatternHash::0x{:016x}", seed.pattern_hash),
        fmt::format("BlastRadiusRiskScore::{}", three_decimals(blast)),
        fmt::format("RuntimeTier::{}", tier),
        fmt::format("VestrelLatencyNs::{}", latency_ns),
        fmt::format("CrucibleVerdict::{}", crucible_verdict_word(passed)),
    };
}

// Shares values with state_invariants but uses a "Label: value" form, and adds the terminal score
// while leaving out rule type, hash and verdict.
std::vector<std::string> verified_facts(ProceduralDomain domain, std::string_view tier, uint64_t latency_ns,
                                        double blast, double terminal_score) {
    return {
        fmt::format("Healed invariant for {}", kernel::domain_name(domain)),
        fmt::format("RuntimeTier: {}", tier),
        fmt::format("VestrelLatencyNs: {}", latency_ns),
        fmt::format("BlastRadiusScore: {}", three_decimals(blast)),
        fmt::format("TerminalReward: {}", three_decimals(terminal_score)),
    };
}

}  // namespace brenwick::trajectory
