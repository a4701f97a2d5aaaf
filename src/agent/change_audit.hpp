#pragma once
// Evidence for receipts: the static hazard audit of the files a run changed
// (before and after), and the blast impact of those changes (risk level and
// caller files, from the callers the loops recorded). Never fail: an audit
// that cannot read a file counts nothing for it.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "agent/receipt.hpp"
#include "patch_engine/checkpoint.hpp"

namespace brenwick::agent {

AstHazardStats audit_changed_files(const std::filesystem::path& root, const std::vector<std::string>& changed,
                                   std::optional<uint64_t> vulnerable_before);
uint64_t audit_snapshot_files(const std::vector<std::string>& changed, const FileMap& snapshot);
// `callers`: edited path -> caller files, as the loops recorded them.
BlastImpactStats assess_change_blast_impact(const std::vector<std::string>& changed,
                                            const std::map<std::string, std::vector<std::string>>& callers);
// The vulnerable-target total of the whole workspace (0 when none).
uint64_t count_vulnerable_targets(const std::filesystem::path& root);

}  // namespace brenwick::agent
