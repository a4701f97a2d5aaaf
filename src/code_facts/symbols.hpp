#pragma once
// The lexical layer of the symbol checks: identifiers, qualified references
// ("a::b" paths and "a.b" member chains) with the look-alikes of prose thrown
// away, the stop lists of well-known names, and two readers used when
// inspected files become code facts. Pure; thread-safe; never fails.
#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "code_facts/evidence.hpp"

namespace brenwick::code_facts {

struct QualifiedReference {
    std::vector<std::string> segments;  // at least two identifiers, as written
    bool is_member_access = false;      // "." chain (true) or "::" path (false)

    bool operator==(const QualifiedReference&) const = default;
};

// The identifier starting at `pos` and the index just after it (a view into
// `text`); none when no identifier starts there or it is the single "_".
std::optional<std::pair<std::string_view, std::size_t>> scan_identifier_at(std::string_view text, std::size_t pos);

// "::" paths first, then "." chains, each in text order.
std::vector<QualifiedReference> extract_qualified_references(std::string_view text);

bool is_well_known_rust_name(std::string_view name);
bool is_trait_method_name(std::string_view name);
bool is_generic_method_name(std::string_view name);

// The referenced names of the inspected source files that the claim is about
// (by path, or by a distinctive identifier of the claim that the file holds).
// Empty when the evidence has no referenced names at all.
std::set<std::string> referenced_names_for_claim(const EvidenceView& evidence, std::string_view claim,
                                                 std::span<const std::string> claim_paths,
                                                 const std::set<std::string>& leave_out);
template <EvidenceTracker Tracker>
std::set<std::string> referenced_names_for_claim(const Tracker& tracker, std::string_view claim,
                                                 std::span<const std::string> claim_paths,
                                                 const std::set<std::string>& leave_out) {
    return referenced_names_for_claim(TrackerEvidence<Tracker>(tracker), claim, claim_paths, leave_out);
}

// Names declared by body-less `mod name;` items (any visibility, after
// attributes), once each, in order of first appearance.
std::vector<std::string> declared_rust_modules(std::string_view text);

// The words that are identifiers, in order (views of the input).
std::vector<std::string_view> identifier_words(std::span<const std::string_view> words);

}  // namespace brenwick::code_facts
