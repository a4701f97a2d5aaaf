#include "agent/change_audit.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "blast_scanner/report.hpp"
#include "bug_hunter/hazard_audit.hpp"

namespace brenwick::agent {

AstHazardStats audit_changed_files(const std::filesystem::path& root, const std::vector<std::string>& changed,
                                   std::optional<uint64_t> vulnerable_before) {
    AstHazardStats stats;
    stats.engine = "Tree-sitter AST";
    stats.vulnerable_before = vulnerable_before;
    if (changed.empty()) {
        auto report = bug_hunter::audit_repository(root, false);
        stats.scope_label = fmt::format("{} workspace file(s)", report.files_scanned);
        stats.vulnerable_after = report.total_vulnerable;
        stats.hardened_after = report.total_hardened;
        return stats;
    }
    for (const auto& rel : changed) {
        auto report = bug_hunter::audit_file(root / rel);
        if (!report) continue;
        stats.vulnerable_after += report->vulnerable_targets;
        stats.hardened_after += report->hardened_targets;
    }
    stats.scope_label = fmt::format("{} modified file(s)", changed.size());
    return stats;
}

uint64_t audit_snapshot_files(const std::vector<std::string>& changed, const FileMap& snapshot) {
    uint64_t total = 0;
    for (const auto& [path, text] : snapshot) {
        const std::string rel = path.generic_string();
        if (std::find(changed.begin(), changed.end(), rel) == changed.end()) continue;
        total += bug_hunter::audit_source_text(path, text).vulnerable_targets;
    }
    return total;
}

BlastImpactStats assess_change_blast_impact(const std::vector<std::string>& changed,
                                            const std::map<std::string, std::vector<std::string>>& callers) {
    BlastImpactStats stats;
    stats.files_modified = changed;
    if (changed.empty() && callers.empty()) return stats;
    std::set<std::string> caller_set;
    for (const auto& [path, files] : callers)
        for (const auto& f : files) caller_set.insert(f);
    stats.caller_files_count = caller_set.size();
    for (const auto& f : caller_set) {
        if (stats.caller_files.size() == 15) break;
        stats.caller_files.push_back(f);
    }
    // The changed files themselves count as users of what they define.
    stats.max_risk_level =
        std::string(blast::risk_upper_text(blast::risk_level_for_files(caller_set.size() + (changed.empty() ? 0 : 1))));
    return stats;
}

uint64_t count_vulnerable_targets(const std::filesystem::path& root) {
    return bug_hunter::audit_repository(root, false).total_vulnerable;
}

}  // namespace brenwick::agent
