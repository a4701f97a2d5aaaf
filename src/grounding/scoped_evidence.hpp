#pragma once
// Symbol verdicts for many claimed names against one tracker. A verdict
// only ever considers evidence paths whose file stem or directory name is
// the claimed name, or that lie beside the files the module index lists for
// it; this view hands the verdict exactly those paths (a superset of them)
// instead of every path the turn has seen, so each name costs what its own
// candidates cost. Results equal those over the whole tracker.
//
// Ownership: borrows the tracker, which must stay unchanged while the view
// is in use. Single-threaded, like the tracker.
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "code_facts/evidence.hpp"
#include "code_facts/symbol_claims.hpp"
#include "grounding/tracker.hpp"

namespace brenwick::grounding {

class SymbolEvidence {
public:
    explicit SymbolEvidence(const ToolCallTracker& t);
    std::vector<code_facts::SymbolVerdict> check(std::string_view name, std::span<const std::string> claim_paths) const;

private:
    using PathRefs = std::vector<const std::string*>;
    std::vector<const std::string*> relevant_paths(std::string_view lower_name) const;

    const ToolCallTracker& t_;
    code_facts::TrackerEvidence<ToolCallTracker> full_;
    // Keys are views of the tracker's paths, or of `lowered_` where
    // lower-casing changed them.
    std::deque<std::string> lowered_;
    std::unordered_map<std::string_view, PathRefs> by_token_;   // lower-cased file stem and parent directory name
    std::unordered_map<std::string_view, PathRefs> by_parent_;  // parent directory, case kept
    std::unordered_map<std::string_view, PathRefs> by_key_;     // path without its extension, case kept
};

}  // namespace brenwick::grounding
