#pragma once
// The records every blast-radius answer travels in: how risky a change to a
// symbol is, where the symbol is used, and what the coupling scan hands the
// edit guard, the pre-commit guard and the branch review. Plain values: each
// record owns its strings and lists and is only read once built.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/json.hpp"

namespace brenwick::blast {

// Ordinals 0..3; the rank used by minimum-risk arguments is ordinal + 1.
enum class BlastRiskLevel : uint8_t { Low = 0, Medium = 1, High = 2, Critical = 3 };

enum class PatchStrategy : uint8_t { DirectPatch, ParallelBridgeShim };

// From the number of distinct files that use the symbol (its own file
// included): <=1 Low, 2-4 Medium, 5-9 High, >=10 Critical.
BlastRiskLevel risk_level_for_files(uint64_t affected_files);
// DirectPatch for at most one file, ParallelBridgeShim otherwise.
PatchStrategy strategy_for_files(uint64_t affected_files);

uint8_t risk_rank(BlastRiskLevel level);                   // 1..4
std::string_view risk_upper_text(BlastRiskLevel level);    // "LOW" ... "CRITICAL"
std::string_view risk_json_text(BlastRiskLevel level);     // "Low" ... "Critical"
std::string_view strategy_json_text(PatchStrategy strategy);

struct SymbolReference {
    std::string file_path;  // display path (relative, "/"-separated, no "./")
    uint64_t line_number = 0;
    std::string code_line;  // trimmed
    bool operator==(const SymbolReference&) const = default;
};

struct SymbolImpact {
    std::string symbol_name;
    std::string source_file;
    uint64_t total_occurrences = 0;  // matching lines, each line once
    uint64_t affected_files_count = 0;
    BlastRiskLevel risk_level = BlastRiskLevel::Low;
    PatchStrategy recommended_strategy = PatchStrategy::DirectPatch;
    std::vector<SymbolReference> references;  // scan order, at most kMaxReferences
    std::optional<std::string> bridge_snippet_hint;
};

// Caps of the reports.
inline constexpr size_t kMaxReferences = 50;
inline constexpr size_t kMaxCouplingEntries = 5;
inline constexpr size_t kMaxFileTargetReports = 12;
inline constexpr size_t kMaxRepositoryReports = 10;

struct BlastReport {
    std::string workspace;
    uint64_t scanned_files_count = 0;
    std::string target_mode;
    std::string match_type;  // "tree_sitter_ast", "approximate_textual_ast" or "exact_symbol_trace"
    std::vector<SymbolImpact> reports;
};

struct SymbolBlastEntry {
    std::string symbol_name;
    std::string symbol_kind;  // the parser's kind text, or "symbol" for line patterns
    std::string risk_level;   // "LOW" ... "CRITICAL"
    uint8_t risk_rank = 1;    // 1..4, matching risk_level
    uint64_t affected_files_count = 0;
    uint64_t total_occurrences = 0;
    std::vector<std::string> caller_files;  // never the changed file; never empty when reported
    std::string bridge_hint;                // "" when there is none
    bool operator==(const SymbolBlastEntry&) const = default;
};

struct CouplingReport {
    std::string target_file;
    std::vector<SymbolBlastEntry> entries;  // report order, at most kMaxCouplingEntries
    std::optional<std::string> top_risk_level;
};

// Which lines of the target a change touches.
struct LineRange {
    uint64_t start = 0;  // 1-based, inclusive; start == end + 1 marks an insertion point
    uint64_t end = 0;
    bool operator==(const LineRange&) const = default;
};
struct ChangedLines {
    // The other version of the whole file; the scan derives one range from it.
    struct OtherText {
        std::string text;
    };
    std::variant<std::vector<LineRange>, OtherText> lines;

    static ChangedLines ranges(std::vector<LineRange> r) { return ChangedLines{std::move(r)}; }
    static ChangedLines other_text(std::string t) { return ChangedLines{OtherText{std::move(t)}}; }
};

// Report order: higher risk, then more affected files, then more
// occurrences; stable, so ties keep scan order. Truncate only afterwards.
void sort_in_report_order(std::vector<SymbolImpact>& impacts);
void sort_in_report_order(std::vector<SymbolBlastEntry>& entries);

// Pretty JSON (two-space indent), keys in declared order, absent hint as null.
std::string serialize_blast_report(const BlastReport& report);
json::OrderedJson symbol_impact_json(const SymbolImpact& impact);
json::OrderedJson symbol_blast_entry_json(const SymbolBlastEntry& entry);

}  // namespace brenwick::blast
