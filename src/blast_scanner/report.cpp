/*
 * Maps file counts to risk levels and strategies, puts results in report order and renders them as
 * JSON. The level is the common key: its ordinal picks the text, gives the rank and leads the
 * sort. Nothing here sorts or truncates on its own while serializing, so lists must be ordered and
 * cut before they are rendered.
 */
#include "blast_scanner/report.hpp"

#include <algorithm>
#include <array>
#include <tuple>

namespace brenwick::blast {

namespace {

struct RiskRow {
    std::string_view upper;
    std::string_view json;
};
// Indexed by the ordinal of BlastRiskLevel without a bounds check, so rows must stay in enum order
// and a new level needs its own row.
constexpr std::array<RiskRow, 4> kRiskTexts{{
    {"LOW", "Low"},
    {"MEDIUM", "Medium"},
    {"HIGH", "High"},
    {"CRITICAL", "Critical"},
}};

// Sorts descending by the tuple the key returns, compared field by field. The comparison must stay
// strict, since std::stable_sort requires that equal items compare false both ways.
template <class T, class Key>
void stable_sort_by_strength(std::vector<T>& items, Key key) {
    std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return key(a) > key(b); });
}

}  // namespace

// Tested from the highest threshold down, so the first hit decides: 7 files miss 10, reach 5 and
// give High.
BlastRiskLevel risk_level_for_files(uint64_t affected_files) {
    if (affected_files >= 10) return BlastRiskLevel::Critical;
    if (affected_files >= 5) return BlastRiskLevel::High;
    if (affected_files >= 2) return BlastRiskLevel::Medium;
    return BlastRiskLevel::Low;
}

// Shares the threshold of 2 with Medium above, so the shim is advised from Medium upward; change
// both together.
PatchStrategy strategy_for_files(uint64_t affected_files) {
    return affected_files >= 2 ? PatchStrategy::ParallelBridgeShim : PatchStrategy::DirectPatch;
}

uint8_t risk_rank(BlastRiskLevel level) { return static_cast<uint8_t>(level) + 1; }
std::string_view risk_upper_text(BlastRiskLevel level) { return kRiskTexts[static_cast<size_t>(level)].upper; }
std::string_view risk_json_text(BlastRiskLevel level) { return kRiskTexts[static_cast<size_t>(level)].json; }

std::string_view strategy_json_text(PatchStrategy strategy) {
    return strategy == PatchStrategy::DirectPatch ? "DirectPatch" : "ParallelBridgeShim";
}

void sort_in_report_order(std::vector<SymbolImpact>& impacts) {
    stable_sort_by_strength(impacts, [](const SymbolImpact& s) {
        return std::tuple(static_cast<int>(s.risk_level), s.affected_files_count, s.total_occurrences);
    });
}

// Sorts by the numeric rank because risk_level is text here, and as text "CRITICAL" would compare
// below "LOW". Two entries of rank 3 with 7 files each are then decided by occurrences.
void sort_in_report_order(std::vector<SymbolBlastEntry>& entries) {
    stable_sort_by_strength(entries, [](const SymbolBlastEntry& s) {
        return std::tuple(static_cast<int>(s.risk_rank), s.affected_files_count, s.total_occurrences);
    });
}

json::OrderedJson symbol_impact_json(const SymbolImpact& impact) {
    json::OrderedJson refs = json::OrderedJson::array();
    for (const auto& r : impact.references) {
        json::OrderedJson o;
        o["file_path"] = r.file_path;
        o["line_number"] = r.line_number;
        o["code_line"] = r.code_line;
        refs.push_back(std::move(o));
    }
    json::OrderedJson o;
    o["symbol_name"] = impact.symbol_name;
    o["source_file"] = impact.source_file;
    o["total_occurrences"] = impact.total_occurrences;
    o["affected_files_count"] = impact.affected_files_count;
    o["risk_level"] = risk_json_text(impact.risk_level);
    o["recommended_strategy"] = strategy_json_text(impact.recommended_strategy);
    o["references"] = std::move(refs);
    // The key is written even without a hint, so readers can rely on finding it.
    o["bridge_snippet_hint"] = impact.bridge_snippet_hint ? json::OrderedJson(*impact.bridge_snippet_hint) : nullptr;
    return o;
}

// Here risk_level is already text and is copied as it is, and a missing hint stays an empty string
// instead of null.
json::OrderedJson symbol_blast_entry_json(const SymbolBlastEntry& entry) {
    json::OrderedJson o;
    o["symbol_name"] = entry.symbol_name;
    o["symbol_kind"] = entry.symbol_kind;
    o["risk_level"] = entry.risk_level;
    o["risk_rank"] = entry.risk_rank;
    o["affected_files_count"] = entry.affected_files_count;
    o["total_occurrences"] = entry.total_occurrences;
    o["caller_files"] = entry.caller_files;
    o["bridge_hint"] = entry.bridge_hint;
    return o;
}

std::string serialize_blast_report(const BlastReport& report) {
    json::OrderedJson reports = json::OrderedJson::array();
    for (const auto& r : report.reports) reports.push_back(symbol_impact_json(r));
    json::OrderedJson o;
    o["workspace"] = report.workspace;
    o["scanned_files_count"] = report.scanned_files_count;
    o["target_mode"] = report.target_mode;
    o["match_type"] = report.match_type;
    o["reports"] = std::move(reports);
    return json::dump_pretty(o);
}

}  // namespace brenwick::blast
