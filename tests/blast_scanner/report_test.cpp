/*
 * Fixes the rules that turn a count of affected files into a risk level, rank, texts and patch
 * strategy, then the order of results and their exact JSON. All values are built by hand, so
 * nothing is scanned. Two result types go through the same order rules: SymbolImpact holds the
 * level as an enum, SymbolBlastEntry as upper-case text beside a numeric rank. Each has its own
 * JSON form, and the two differ in how they write a missing hint.
 */
#include "blast_scanner/report.hpp"

#include <gtest/gtest.h>

namespace brenwick::blast {
namespace {

TEST(BlastRisk, ThresholdsRanksAndTexts) {
    struct Case {
        uint64_t files;
        BlastRiskLevel level;
        uint8_t rank;
        const char* upper;
        const char* json;
    };
    // The rows sit on the edges of each band: 0 to 1 file is Low, 2 to 4 Medium, 5 to 9 High and
    // 10 Critical, so a threshold moved by one fails here.
    for (auto c : std::vector<Case>{{0, BlastRiskLevel::Low, 1, "LOW", "Low"},
                                    {1, BlastRiskLevel::Low, 1, "LOW", "Low"},
                                    {2, BlastRiskLevel::Medium, 2, "MEDIUM", "Medium"},
                                    {4, BlastRiskLevel::Medium, 2, "MEDIUM", "Medium"},
                                    {5, BlastRiskLevel::High, 3, "HIGH", "High"},
                                    {9, BlastRiskLevel::High, 3, "HIGH", "High"},
                                    {10, BlastRiskLevel::Critical, 4, "CRITICAL", "Critical"}}) {
        const auto level = risk_level_for_files(c.files);
        EXPECT_EQ(level, c.level) << c.files;
        EXPECT_EQ(risk_rank(level), c.rank);
        EXPECT_EQ(risk_upper_text(level), c.upper);
        EXPECT_EQ(risk_json_text(level), c.json);
    }
    // The strategy changes at the same edge as Low to Medium: one file is patched directly, two
    // already need the shim.
    EXPECT_EQ(strategy_for_files(1), PatchStrategy::DirectPatch);
    EXPECT_EQ(strategy_for_files(2), PatchStrategy::ParallelBridgeShim);
}

TEST(ReportOrder, RiskThenFilesThenOccurrencesStable) {
    auto impact = [](const char* name, BlastRiskLevel level, uint64_t files, uint64_t total) {
        SymbolImpact s;
        s.symbol_name = name;
        s.risk_level = level;
        s.affected_files_count = files;
        s.total_occurrences = total;
        return s;
    };
    std::vector<SymbolImpact> list{impact("a", BlastRiskLevel::Medium, 3, 5), impact("b", BlastRiskLevel::High, 5, 1),
                                   impact("c", BlastRiskLevel::Medium, 3, 9), impact("d", BlastRiskLevel::Medium, 4, 1),
                                   impact("e", BlastRiskLevel::Medium, 3, 5)};
    // b leads on risk, d follows with 4 files against 3, and c beats a and e with 9 occurrences
    // against 5. a and e tie on all three keys and must keep their input order.
    sort_in_report_order(list);
    std::string order;
    for (const auto& s : list) order += s.symbol_name;
    EXPECT_EQ(order, "bdcae");

    // The values are positional: after the level text come rank, affected files and total
    // occurrences, so reordering the struct's fields changes what these rows mean.
    std::vector<SymbolBlastEntry> entries{{"x", "fn", "LOW", 1, 1, 9, {}, ""},
                                          {"y", "fn", "CRITICAL", 4, 10, 10, {}, ""},
                                          {"z", "fn", "LOW", 1, 1, 9, {}, ""}};
    sort_in_report_order(entries);
    EXPECT_EQ(entries[0].symbol_name, "y");
    EXPECT_EQ(entries[1].symbol_name, "x");
}

TEST(SerializeBlastReport, DeclaredKeyOrderAndNullHint) {
    BlastReport report{"/ws", 3, "Explicit symbol query: `go`", "approximate_textual_ast", {}};
    // Neither risk level, strategy nor hint is set, so the expected text also fixes their
    // defaults: Low, DirectPatch and null.
    SymbolImpact s;
    s.symbol_name = "go";
    s.source_file = "a.rs";
    s.total_occurrences = 1;
    s.affected_files_count = 1;
    s.references.push_back({"a.rs", 7, "fn go() {}"});
    report.reports.push_back(s);
    // The whole text is compared, so key order, two-space indentation and the absence of a final
    // newline all count.
    EXPECT_EQ(serialize_blast_report(report),
              "{\n"
              "  \"workspace\": \"/ws\",\n"
              "  \"scanned_files_count\": 3,\n"
              "  \"target_mode\": \"Explicit symbol query: `go`\",\n"
              "  \"match_type\": \"approximate_textual_ast\",\n"
              "  \"reports\": [\n"
              "    {\n"
              "      \"symbol_name\": \"go\",\n"
              "      \"source_file\": \"a.rs\",\n"
              "      \"total_occurrences\": 1,\n"
              "      \"affected_files_count\": 1,\n"
              "      \"risk_level\": \"Low\",\n"
              "      \"recommended_strategy\": \"DirectPatch\",\n"
              "      \"references\": [\n"
              "        {\n"
              "          \"file_path\": \"a.rs\",\n"
              "          \"line_number\": 7,\n"
              "          \"code_line\": \"fn go() {}\"\n"
              "        }\n"
              "      ],\n"
              "      \"bridge_snippet_hint\": null\n"
              "    }\n"
              "  ]\n"
              "}");
}

TEST(SymbolBlastEntryJson, KeysInOrderAndEmptyHint) {
    SymbolBlastEntry e{"load", "fn", "HIGH", 3, 6, 11, {"a.rs", "b.rs"}, ""};
    // This form is compact, spells the level in capitals and writes an empty hint as an empty
    // string, not as null.
    EXPECT_EQ(json::dump(symbol_blast_entry_json(e)),
              R"({"symbol_name":"load","symbol_kind":"fn","risk_level":"HIGH","risk_rank":3,)"
              R"("affected_files_count":6,"total_occurrences":11,"caller_files":["a.rs","b.rs"],"bridge_hint":""})");
}

}  // namespace
}  // namespace brenwick::blast
