#pragma once
// Evidence for receipts: the static hazard audit of the files a run changed
// (before and after), and the blast impact of those changes (risk level,
// affected symbols and caller files) measured by the blast scanner over the
// workspace, joined with the callers the loops recorded. Never fail: an
// unreadable file or a failed scan only lowers the counts.
#include <filesystem>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/receipt.hpp"
#include "patch_engine/checkpoint.hpp"

namespace brenwick::agent {

// Symbol name -> caller files recorded for it during a turn or run.
using CallerMap = std::map<std::string, std::vector<std::string>>;

// A source file the audit covers (by its lower-cased extension).
bool is_auditable_source_path(std::string_view path);

// An empty `changed` audits the whole workspace, and then `vulnerable_before`
// is the same count: nothing changed.
AstHazardStats audit_changed_files(const std::filesystem::path& root, const std::vector<std::string>& changed,
                                   std::optional<uint64_t> vulnerable_before);
uint64_t audit_snapshot_files(const std::vector<std::string>& changed, const FileMap& snapshot);

// The blast impact of the changed files (workspace-relative): the symbols
// each defines (at most 10 per file) measured against the workspace's
// source files, collected once; `callers` (may be null) adds what the loop
// recorded.
BlastImpactStats assess_change_blast_impact(const std::filesystem::path& root, const std::vector<std::string>& changed,
                                            const CallerMap* callers, std::stop_token stop = {});

// The vulnerable-target total of the whole workspace (0 when none).
uint64_t count_vulnerable_targets(const std::filesystem::path& root);

}  // namespace brenwick::agent
