/*
 * Grows a tree of repair actions from a root without an action and returns the path to the
 * highest-valued node. Nodes live in one vector and refer to each other by index, while a stack of
 * indices drives the walk. Each popped node is expanded through the callback, its children are
 * scored, and the best child is taken next.
 */
#include "kernel/repair_search.hpp"

#include <algorithm>
#include <numeric>

namespace brenwick::kernel {

RepairSearch new_repair_search(std::string workspace_root) {
    RepairSearch s;
    s.workspace_root = std::move(workspace_root);
    s.nodes.push_back(SearchNode{});
    return s;
}

std::vector<CandidateState> candidate_states_with_priors(std::vector<TrajectoryAction> candidates, double parent_blast) {
    std::vector<CandidateState> out;
    out.reserve(candidates.size());
    for (auto& a : candidates) {
        double prior = std::holds_alternative<PatchChunk>(a)          ? 0.85
                       : std::holds_alternative<SelkraSpeculation>(a) ? 0.7
                                                                      : 0.5;
        out.push_back({std::move(a), prior, parent_blast});
    }
    return out;
}

SearchResult expand_repair_search(RepairSearch& s, const CandidateExpansion& expand) {
    if (s.nodes.empty()) s.nodes.push_back(SearchNode{});
    std::vector<size_t> stack{0};
    uint32_t taken = 0;
    // The budget counts popped nodes, including those at the depth limit that are not expanded.
    while (!stack.empty() && taken < s.expansion_limit) {
        const size_t p = stack.back();
        stack.pop_back();
        if (s.nodes[p].depth < s.depth_limit) {
            auto states = candidate_states_with_priors(expand(s.nodes[p]), s.nodes[p].blast);
            std::vector<size_t> fresh;
            for (auto& st : states) {
                SearchNode child;
                child.parent = p;
                child.depth = s.nodes[p].depth + 1;
                child.blast = s.nodes[p].blast;
                // Must run before the action is moved into the child, since `spec` points into it.
                if (const auto* spec = std::get_if<SelkraSpeculation>(&st.action); spec && s.verifier) {
                    auto verdict = (*s.verifier)(spec->bytecode);
                    const bool* ok = std::get_if<bool>(&verdict);
                    child.verification = ok && *ok ? 1 : 0;
                }
                child.action = std::move(st.action);
                // With prior 0.7 and blast 0, a script scores 0.7 unchecked, 0.14 rejected and 1.0
                // accepted.
                double value = st.prior * (1.0 - s.blast_penalty_weight * child.blast);
                if (child.verification == 0) value *= 0.2;
                if (child.verification == 1) value += 0.3;
                child.value = value;
                s.nodes.push_back(std::move(child));
                fresh.push_back(s.nodes.size() - 1);
                s.nodes[p].children.push_back(fresh.back());
            }
            // Ascending order leaves the best child on top of the stack; among equals the later
            // one is popped first.
            std::stable_sort(fresh.begin(), fresh.end(),
                             [&](size_t a, size_t b) { return s.nodes[a].value < s.nodes[b].value; });
            stack.insert(stack.end(), fresh.begin(), fresh.end());
        }
        ++taken;
    }
    size_t best = 0;
    if (s.nodes.size() >= 2) {
        // The root has no action, so it wins only when it is alone. Ties go to the deeper node,
        // then the later one.
        best = 1;
        for (size_t j = 2; j < s.nodes.size(); ++j) {
            const auto& n = s.nodes[j];
            const auto& b = s.nodes[best];
            if (n.value > b.value || (n.value == b.value && n.depth >= b.depth)) best = j;
        }
    }
    SearchResult r;
    // Climbs to the root, whose missing action ends the loop, hence the reversal.
    for (std::optional<size_t> at = best; at && s.nodes[*at].action; at = s.nodes[*at].parent)
        r.actions.push_back(*s.nodes[*at].action);
    std::reverse(r.actions.begin(), r.actions.end());
    r.steps = r.actions.size();
    r.score = s.nodes[best].value;
    r.found = !r.actions.empty();
    return r;
}

}  // namespace brenwick::kernel
