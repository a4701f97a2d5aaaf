#pragma once
// A tracker-shaped evidence record for the symbol checks: the real tracker
// lives in a module above this one, and the checks take any record with
// these members.
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace brenwick::code_facts::testing {

struct FakeTracker {
    using Set = std::unordered_set<std::string>;
    Set known_paths, inspected_files, search_hit_files, created_files, pinpointed_files, listed_dirs;
    Set absent_paths;
    std::unordered_map<std::string, std::vector<std::string>> module_candidates;
    std::unordered_map<std::string, Set> referenced_names, code_identifiers;
};

// Enough of the tracker's own query for these tests: the path is known, was
// reported missing, or its parent was listed completely.
inline bool path_has_evidence(const FakeTracker& t, std::string_view path) {
    const std::string p(path);
    for (const auto* set : {&t.known_paths, &t.inspected_files, &t.listed_dirs, &t.created_files,
                            &t.pinpointed_files, &t.absent_paths}) {
        if (set->contains(p)) return true;
    }
    const auto slash = p.rfind('/');
    return t.listed_dirs.contains(slash == std::string::npos ? "." : p.substr(0, slash));
}

}  // namespace brenwick::code_facts::testing
