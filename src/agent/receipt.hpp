#pragma once
// The outcome record of one repair run, agent turn with changed files, or
// delivery verification, and its three forms for people: the receipt card
// on the console, the markdown receipt of a pull request, and the short
// digest ("rcpt_" + 12 hex digits) that names it. The JSON form keeps the
// fields' sorted key order.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/session_telemetry.hpp"
#include "util/json.hpp"

namespace brenwick::agent {

struct AstHazardStats {
    std::string scope_label = "0 files";
    std::optional<uint64_t> vulnerable_before;
    uint64_t vulnerable_after = 0;
    uint64_t hardened_after = 0;
    std::string engine = "Static AST";
};

struct BlastImpactStats {
    std::vector<std::string> files_modified;
    std::string max_risk_level = "NONE";
    std::vector<std::string> affected_symbols;
    uint64_t caller_files_count = 0;
    std::vector<std::string> caller_files;
};

struct CrystalReuseStats {
    std::optional<std::string> reused_seed_id;
    std::optional<std::string> reused_label;
    std::optional<std::string> saved_seed_id;
    bool zero_llm_replay = false;
};

struct TokenSavingsStats {
    uint64_t tokens_saved = 0;
    uint64_t lines_pruned = 0;
    double estimated_usd_saved = 0.0;
    uint64_t prompt_tokens = 0;
    uint64_t completion_tokens = 0;
};

struct RemediationTelemetry {
    std::string outcome;
    std::string mode;
    std::optional<std::string> test_cmd;
    std::string tests_before = "NOT_RUN";
    std::string tests_after = "NOT_RUN";
    AstHazardStats ast_hazards;
    BlastImpactStats blast_impact;
    CrystalReuseStats crystal;
    TokenSavingsStats vestrel;
    double duration_secs = 0.0;
    std::string receipt_hash;
    // Why a run whose tests passed is not VERIFIED (a test weakened, test
    // configuration changed); shown on the card, not part of the hash.
    std::optional<std::string> unverified_note;
    // A dry run: the change that passed the tests in a scratch copy, as a
    // diff; nothing of it was written. Not part of the hash.
    std::optional<std::string> dry_run_change;
    // Test files the run changed that the evidence does not rest on: the
    // suite passed as it stood before them. Not part of the hash.
    std::vector<std::string> outside_evidence;
    // The program's own run a VERIFIED rests on, with its count ("`pytest
    // -q` · 3 passed over the tests as they stood"). Not part of the hash.
    std::optional<std::string> verified_by;
    // No checkpoint covered the run's commands: files they changed are not
    // among the touched files. Not part of the hash.
    bool commands_not_listed = false;
};

json::OrderedJson serialize_remediation_telemetry(const RemediationTelemetry& record);

// The four session counters a run's savings are measured from.
struct SavingsBaseline {
    uint64_t tokens_saved = 0;
    uint64_t lines_pruned = 0;
    uint64_t prompt_tokens = 0;
    uint64_t completion_tokens = 0;
};
SavingsBaseline savings_baseline(const telemetry::SharedTelemetry& telemetry);
TokenSavingsStats token_savings_since(const telemetry::SharedTelemetry& telemetry,
                                      const std::optional<SavingsBaseline>& baseline);

void compute_receipt_hash(RemediationTelemetry& record);

// The card, one line at a time, to `out`.
void print_verification_receipt(const RemediationTelemetry& record, const std::function<void(std::string_view)>& out);
std::vector<std::string> verification_receipt_lines(const RemediationTelemetry& record);

std::string render_receipt_markdown(const RemediationTelemetry& record, std::string_view change_summary);

// Keeps the record as the session's last one (its JSON form).
void store_last_remediation(const telemetry::SharedTelemetry& telemetry, const RemediationTelemetry& record);

}  // namespace brenwick::agent
