#pragma once
// Which workspace files could define a code name the model's answer claims,
// and whether the tools of this turn showed any of them. Reads the evidence,
// never changes it; pure otherwise; never fails.
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "code_facts/evidence.hpp"

namespace brenwick::code_facts {

// The evidence verdict for one candidate module of a claimed name.
struct SymbolVerdict {
    std::string module_dir;                    // parent of module_key, or "."
    std::vector<std::string> candidate_files;  // by (rank, bytes); tests last
    std::vector<std::string> entry_files;      // directory-form entry files
    std::string module_key;                    // normalised path, case kept
    std::string chosen_file;                   // the file to cite
    bool contents_seen = false;                // some candidate's text was seen

    bool operator==(const SymbolVerdict&) const = default;
};

// Candidate modules of `name` from the module index and the evidence paths,
// one verdict each in key order, narrowed by the paths named with the claim.
std::vector<SymbolVerdict> check_symbol_claims(std::string_view name, const EvidenceView& evidence,
                                               std::span<const std::string> claim_paths);
template <EvidenceTracker Tracker>
std::vector<SymbolVerdict> check_symbol_claims(std::string_view name, const Tracker& tracker,
                                               std::span<const std::string> claim_paths) {
    return check_symbol_claims(name, TrackerEvidence<Tracker>(tracker), claim_paths);
}

// Whether the path stands for the module `name` (the caller lower-cases it).
bool path_defines_module(std::string_view path, std::string_view name);

// The lower-case module names the evidence proves.
std::set<std::string> collect_evidence_module_names(const EvidenceView& evidence);
template <EvidenceTracker Tracker>
std::set<std::string> collect_evidence_module_names(const Tracker& tracker) {
    return collect_evidence_module_names(TrackerEvidence<Tracker>(tracker));
}

// The path's contents were seen (inspected, search hit, created, pinpointed).
bool file_seen_in_evidence(const EvidenceView& evidence, std::string_view path);
template <EvidenceTracker Tracker>
bool file_seen_in_evidence(const Tracker& tracker, std::string_view path) {
    return file_seen_in_evidence(TrackerEvidence<Tracker>(tracker), path);
}

// 2 for test files, 1 for stubs and entry files, else 0; with the path, so
// candidate lists sort by (rank, bytes).
std::pair<int, std::string> candidate_file_rank(std::string_view path, std::span<const std::string> entry_files);

// Verdicts whose module_dir equals one of `paths`.
std::vector<SymbolVerdict> verdicts_with_module_dir(std::span<const SymbolVerdict> verdicts,
                                                    std::span<const std::string> paths);
// Verdicts for which symbol_record_matches holds.
std::vector<SymbolVerdict> symbols_under_paths(std::span<const SymbolVerdict> verdicts,
                                               std::span<const std::string> paths, std::size_t length);
// For some path P of exactly `length` bytes, module_dir is P or lies under it.
bool symbol_record_matches(const SymbolVerdict& verdict, std::span<const std::string> paths, std::size_t length);

}  // namespace brenwick::code_facts
