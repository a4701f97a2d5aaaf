/*
 * Builds the audit's JSON from the inside out: a file report converts each of its findings, and a
 * finding converts its outcome. The three target counts are copied as stored, not recounted from
 * the findings, so whoever fills the report must keep them in step.
 */
#include "ast_parser/audit_report.hpp"

namespace brenwick::audit {

json::OrderedJson to_json(const AuditOutcome& outcome) {
    // A hardened outcome becomes a bare string, so text left in its reason would be dropped here.
    if (!outcome.vulnerable) return "Hardened";
    json::OrderedJson reason = json::OrderedJson::object();
    reason["reason"] = outcome.reason;
    json::OrderedJson out = json::OrderedJson::object();
    out["Vulnerable"] = std::move(reason);
    return out;
}

json::OrderedJson to_json(const SymbolAuditFinding& finding) {
    json::OrderedJson report = json::OrderedJson::object();
    report["outcome"] = to_json(finding.report.outcome);
    report["flagged_boundaries"] = finding.report.flagged_boundaries;
    report["recommendations"] = finding.report.recommendations;
    json::OrderedJson out = json::OrderedJson::object();
    out["function_name"] = finding.function_name;
    out["line_number"] = finding.line_number;
    out["report"] = std::move(report);
    // Both arms are wrapped in the JSON type because a string and a null pointer have no common
    // type for the conditional.
    out["counterexample_test"] =
        finding.counterexample_test ? json::OrderedJson(*finding.counterexample_test) : json::OrderedJson(nullptr);
    return out;
}

json::OrderedJson to_json(const FileAuditReport& report) {
    json::OrderedJson findings = json::OrderedJson::array();
    for (const auto& f : report.findings) findings.push_back(to_json(f));
    json::OrderedJson out = json::OrderedJson::object();
    out["file_path"] = report.file_path;
    out["language"] = report.language;
    out["total_targets"] = report.total_targets;
    out["hardened_targets"] = report.hardened_targets;
    out["vulnerable_targets"] = report.vulnerable_targets;
    out["findings"] = std::move(findings);
    return out;
}

}  // namespace brenwick::audit
