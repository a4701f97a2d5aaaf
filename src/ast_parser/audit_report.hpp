#pragma once
// The hazard audit of one file: one list of verdicts, one per judged target.
// The syntax-tree scan fills it for the languages it parses; the line scanner
// of the repair kernel fills it (or appends to it) for everything else, and
// the bug hunter, review and guard read it. Plain owned values; lists keep
// insertion order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace brenwick::audit {

// Hardened (no hazard) or Vulnerable with its reason.
struct AuditOutcome {
    bool vulnerable = false;
    std::string reason;  // empty when hardened

    static AuditOutcome hardened() { return {}; }
    static AuditOutcome vulnerable_because(std::string why) { return {true, std::move(why)}; }
};

struct InvariantReport {
    AuditOutcome outcome;
    std::vector<std::string> flagged_boundaries;  // e.g. "divisor == 0"; empty when hardened
    std::vector<std::string> recommendations;     // fix advice; empty when hardened
};

struct SymbolAuditFinding {
    std::string function_name;  // "<module>" for the text before the first target
    std::uint64_t line_number = 0;  // 1-based; 0 when no line is known
    InvariantReport report;
    std::optional<std::string> counterexample_test;
};

// Invariant: total_targets == hardened_targets + vulnerable_targets == findings.size().
struct FileAuditReport {
    std::string file_path;
    std::string language;
    std::uint64_t total_targets = 0;
    std::uint64_t hardened_targets = 0;
    std::uint64_t vulnerable_targets = 0;
    std::vector<SymbolAuditFinding> findings;
};

// The syntax-tree scan and the repair kernel's line scanner describe the same
// records under their own names.
using AstHazard = SymbolAuditFinding;
using HazardReport = FileAuditReport;
using HazardOutcome = AuditOutcome;
using TargetFinding = SymbolAuditFinding;
using TargetReport = FileAuditReport;
using TargetOutcome = AuditOutcome;

// The JSON form the bug hunter writes: keys in the order of the fields above;
// an outcome is the string "Hardened" or {"Vulnerable": {"reason": ...}}; an
// absent counterexample is null.
json::OrderedJson to_json(const AuditOutcome& outcome);
json::OrderedJson to_json(const SymbolAuditFinding& finding);
json::OrderedJson to_json(const FileAuditReport& report);

}  // namespace brenwick::audit
