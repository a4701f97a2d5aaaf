// Compile check: a tracker-shaped record is accepted by the checks directly.
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "code_facts/symbol_claims.hpp"
#include "code_facts/symbols.hpp"

namespace brenwick::code_facts {
namespace {

// Compiling is half of the test: the checks get this struct with no adapter in between, so its
// member names and types are the contract being tested.
struct FakeTracker {
    std::unordered_set<std::string> known_paths, inspected_files, search_hit_files, created_files, pinpointed_files,
        listed_dirs;
    std::unordered_map<std::string, std::vector<std::string>> module_candidates;
    std::unordered_map<std::string, std::unordered_set<std::string>> referenced_names, code_identifiers;
};
// Declared in FakeTracker's own namespace so that argument-dependent lookup can find it from
// template code in a header included earlier. The set is keyed by std::string, so the view has to
// be copied into one for the lookup.
bool path_has_evidence(const FakeTracker& t, std::string_view p) { return t.known_paths.contains(std::string(p)); }

TEST(EvidenceTest, TrackerRecordIsAcceptedDirectly) {
    FakeTracker t;
    std::vector<std::string> paths;
    EXPECT_TRUE(check_symbol_claims("x", t, paths).empty());
    EXPECT_TRUE(collect_evidence_module_names(t).empty());
    EXPECT_FALSE(file_seen_in_evidence(t, "a.rs"));
    EXPECT_TRUE(referenced_names_for_claim(t, "claim", paths, {}).empty());
}

}  // namespace
}  // namespace brenwick::code_facts
