#pragma once
// The indexes the claim detector asks of a tracker on every call, built once
// per state of the tracker's evidence and shared by the calls that follow:
// the path suffix/prefix lookup, the symbol evidence by name and the module
// names the evidence knows.
//
// Ownership: held by the tracker's index cache and by the readers that asked
// for them (a shared pointer), viewing the tracker's strings: a holder must
// not change the tracker while it uses them. Thread-safe to ask for.
#include <array>
#include <cstddef>
#include <memory>
#include <set>
#include <string>

#include "grounding/scoped_evidence.hpp"
#include "grounding/tracker.hpp"

namespace brenwick::grounding {

// The sizes of the evidence sets (and of the per-file sets inside them):
// what a direct edit that skips invalidate() changes.
using EvidenceSizes = std::array<size_t, 20>;
EvidenceSizes evidence_sizes(const ToolCallTracker& t);

struct TrackerIndexes {
    explicit TrackerIndexes(const ToolCallTracker& t);
    TrackerIndexes(const TrackerIndexes&) = delete;
    TrackerIndexes& operator=(const TrackerIndexes&) = delete;

    EvidenceSizes sizes;
    PathLookup paths;
    SymbolEvidence symbols;
    std::set<std::string> module_names;
};

// The indexes for the tracker's current evidence: the cached ones when
// nothing changed since they were built, else built anew (and cached).
std::shared_ptr<const TrackerIndexes> tracker_indexes(const ToolCallTracker& t);

}  // namespace brenwick::grounding
