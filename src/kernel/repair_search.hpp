#pragma once
// The repair search: a bounded depth-first walk over a tree of repair
// actions that always descends into the most promising child first, and
// returns the action path to the best node found. Candidates come from a
// caller-supplied expansion (the trajectory simulation's candidate
// generation), each weighted by a prior for its kind, penalised by the blast
// radius and rewarded or punished by an optional script verifier.
//
// Pure computation apart from the verifier and expansion callbacks; one
// search is owned and run by one caller.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brenwick::kernel {

struct PatchChunk {
    std::string file_path, original, replacement, rationale;
};
struct CreateFile {
    std::string file_path, content;
};
struct DeleteFile {
    std::string file_path;
};
struct RenameSymbol {
    std::string old_name, new_name;
    std::vector<std::string> affected_files;
};
struct SelkraSpeculation {
    std::string bytecode, rationale;
};
using TrajectoryAction = std::variant<PatchChunk, CreateFile, DeleteFile, RenameSymbol, SelkraSpeculation>;

struct SearchNode {
    std::optional<size_t> parent;
    std::vector<size_t> children;
    std::optional<TrajectoryAction> action;
    uint32_t depth = 0;
    double blast = 0.0;
    double value = 0.0;
    uint8_t verification = 2;  // 0 rejected, 1 accepted, 2 not checked
};

// Verdict on a script, or an error text (counted as a rejection).
using ScriptVerifierFn = std::function<std::variant<bool, std::string>(const std::string& script)>;
// The candidates for one node, in creation order.
using CandidateExpansion = std::function<std::vector<TrajectoryAction>(const SearchNode& node)>;

struct RepairSearch {
    std::string workspace_root;
    std::vector<SearchNode> nodes;
    uint32_t depth_limit = 4;
    uint32_t expansion_limit = 25;
    double blast_penalty_weight = 0.4;
    std::optional<ScriptVerifierFn> verifier;
};

struct SearchResult {
    std::vector<TrajectoryAction> actions;
    uint64_t steps = 0;
    double score = 0.0;
    bool found = false;
};

struct CandidateState {
    TrajectoryAction action;
    double prior = 0.0;
    double blast = 0.0;
};

RepairSearch new_repair_search(std::string workspace_root);
std::vector<CandidateState> candidate_states_with_priors(std::vector<TrajectoryAction> candidates, double parent_blast);
SearchResult expand_repair_search(RepairSearch& search, const CandidateExpansion& expand);

}  // namespace brenwick::kernel
