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
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "grounding/scoped_evidence.hpp"
#include "grounding/tracker.hpp"

namespace brenwick::grounding {

// What a direct edit of the evidence that skips invalidate() changes: the
// sizes of the evidence sets (and of the per-file sets inside them), and a
// digest of the texts the indexes view, with where they live. An edit that
// keeps every size (a path replaced by another, one erased and inserted
// anew) still changes the digest, so the indexes never read a string the
// tracker no longer holds. Order-independent: a rehash changes nothing.
struct EvidenceStamp {
    std::array<size_t, 20> sizes{};
    uint64_t digest = 0;
    bool operator==(const EvidenceStamp&) const = default;
};
EvidenceStamp evidence_stamp(const ToolCallTracker& t);

struct TrackerIndexes {
    // `current` is evidence_stamp(t), taken by the caller that compared it.
    TrackerIndexes(const ToolCallTracker& t, const EvidenceStamp& current);
    TrackerIndexes(const TrackerIndexes&) = delete;
    TrackerIndexes& operator=(const TrackerIndexes&) = delete;

    EvidenceStamp stamp;
    PathLookup paths;
    SymbolEvidence symbols;
    std::set<std::string> module_names;
};

// The indexes for the tracker's current evidence: the cached ones when
// nothing changed since they were built, else built anew (and cached).
std::shared_ptr<const TrackerIndexes> tracker_indexes(const ToolCallTracker& t);

}  // namespace brenwick::grounding
