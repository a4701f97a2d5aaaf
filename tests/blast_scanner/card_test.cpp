/*
 * Checks how a blast report is shown to the user and how it is summed up in a short note. Reports
 * are built by hand, without a scan, so the counts and levels can be chosen freely. The card comes
 * as blocks of lines, each with a pause, and the tests join the lines and search the text. One
 * symbol gets a detailed view with its shim, several get a shorter view with a hint for the next
 * step, and none gets a single message.
 */
#include "blast_scanner/card.hpp"

#include <gtest/gtest.h>

#include "tui/style.hpp"

namespace brenwick::blast {
namespace {

class BlastCard : public ::testing::Test {
protected:
    // The colour mode is shared by the whole process. With colour off the lines hold no escape
    // codes between words, so plain searches work; TearDown lifts the override so that later tests
    // are not affected.
    void SetUp() override { tui::set_color_mode_for_tests(tui::ColorMode{false, false}); }
    void TearDown() override { tui::set_color_mode_for_tests(std::nullopt); }

    static std::string text(const BlastReport& r) {
        std::string out;
        for (const auto& b : blast_card_blocks(r, 80)) {
            for (const auto& l : b.lines) out += l + "\n";
        }
        return out;
    }
};

// The number of references and the number of files are set separately and need not agree. From two
// files on the strategy is the bridge shim, below that a direct patch. The shim text itself is not
// filled in, so a test that needs it sets it.
SymbolImpact impact(std::string name, BlastRiskLevel level, size_t refs, uint64_t files) {
    SymbolImpact s;
    s.symbol_name = std::move(name);
    s.source_file = "src/core.rs";
    s.risk_level = level;
    s.affected_files_count = files;
    s.total_occurrences = refs;
    s.recommended_strategy = files >= 2 ? PatchStrategy::ParallelBridgeShim : PatchStrategy::DirectPatch;
    // File numbers start at 0 and line numbers at 1, so the fourth reference reads "src/f3.rs:4".
    // The tests use this to see where the list was cut.
    for (size_t i = 0; i < refs; ++i) s.references.push_back({"src/f" + std::to_string(i) + ".rs", i + 1, "call()"});
    return s;
}

BlastReport report_with(std::vector<SymbolImpact> symbols) {
    BlastReport r;
    r.workspace = "/ws";
    r.scanned_files_count = 42;
    r.target_mode = "Repository architectural symbols scan";
    r.match_type = "tree_sitter_ast";
    r.reports = std::move(symbols);
    return r;
}

TEST_F(BlastCard, EmptyReport) {
    auto r = report_with({});
    const std::string card = text(r);
    // The card opens with an empty line, which sets it apart from what was printed before.
    EXPECT_TRUE(card.starts_with("\n▎ [BLAST RADIUS · ARCHITECTURAL IMPACT AUDIT] ")) << card;
    EXPECT_NE(card.find("42 files (.gitignore excluded)"), std::string::npos);
    EXPECT_NE(card.find("Repository architectural symbols scan · Tree-sitter AST"), std::string::npos);
    EXPECT_NE(card.find("✔ No high-coupling symbol blast radius detected in workspace.\n"), std::string::npos) << card;
    EXPECT_EQ(card.find("COUPLED SYMBOLS"), std::string::npos);
    EXPECT_EQ(blast_ui_event_note(r),
              "[Local UI Event: User ran /blast]\nWorkspace: /ws\nScanned Files: 42\nResult: No coupled symbols found.");
}

TEST_F(BlastCard, OneSymbolShowsFourReferencesAndTheShim) {
    auto s = impact("load", BlastRiskLevel::Critical, 9, 12);
    // One line over the limit and one exactly on it. The 60 characters are cut to 47 plus three
    // dots, 50 in total, while the line of 50 is shown whole.
    s.references[0].code_line = std::string(60, 'x');
    s.references[1].code_line = std::string(50, 'y');
    s.bridge_snippet_hint = "// [PARALLEL-BRIDGE SHIM]\npub fn load() {}";
    const std::string card = text(report_with({s}));
    EXPECT_NE(card.find(" 1. load"), std::string::npos) << card;
    EXPECT_NE(card.find("CRITICAL RISK · Parallel-Bridge Shim · 9 refs / 12 files"), std::string::npos) << card;
    EXPECT_NE(card.find(std::string(47, 'x') + "...\n"), std::string::npos);
    EXPECT_NE(card.find(std::string(50, 'y') + "\n"), std::string::npos);
    EXPECT_NE(card.find("src/f3.rs:4"), std::string::npos);
    EXPECT_EQ(card.find("src/f4.rs:5"), std::string::npos);
    // Nine references less the four shown leave five.
    EXPECT_NE(card.find("   ... +5 more reference(s)"), std::string::npos);
    EXPECT_NE(card.find("[PARALLEL-BRIDGE RECOMMENDED SHIM]"), std::string::npos);
    EXPECT_NE(card.find("│ pub fn load() {}"), std::string::npos);
    EXPECT_EQ(card.find("Next:"), std::string::npos);
}

TEST_F(BlastCard, SeveralSymbolsShowTwoReferencesEachAndNext) {
    auto a = impact("alpha", BlastRiskLevel::High, 9, 6);
    // The hint is set so that its absence from the card means something: with more than one symbol
    // the shim is left out even where there is one.
    a.bridge_snippet_hint = "shim";
    auto b = impact("beta", BlastRiskLevel::Low, 1, 1);
    auto r = report_with({a, b});
    r.match_type = "custom";
    const std::string card = text(r);
    // A match type without a display name is printed as it is, unlike "tree_sitter_ast", which
    // appears as "Tree-sitter AST".
    EXPECT_NE(card.find("Repository architectural symbols scan · custom"), std::string::npos);
    // With several symbols two references are shown per symbol, so nine leave seven.
    EXPECT_NE(card.find("   ... +7 more reference(s)"), std::string::npos);
    EXPECT_EQ(card.find("src/f2.rs:3"), std::string::npos);
    EXPECT_EQ(card.find("PARALLEL-BRIDGE RECOMMENDED SHIM"), std::string::npos);
    EXPECT_NE(card.find("LOW RISK · Direct Patch · 1 refs / 1 files"), std::string::npos);
    EXPECT_NE(card.find("/blast <symbol> for callers & bridge shim"), std::string::npos);
    EXPECT_EQ(blast_ui_event_note(r),
              "[Local UI Event: User ran /blast]\nWorkspace: /ws | Scanned Files: 42 | Mode: Repository architectural "
              "symbols scan\nDiscovered Symbols:\n1. `alpha` (HIGH RISK) in `src/core.rs` — 9 occurrences across 6 "
              "files (Parallel-Bridge Shim Required)\n2. `beta` (LOW RISK) in `src/core.rs` — 1 occurrences across 1 "
              "files (Direct Patch)");
}

TEST_F(BlastCard, NoteListsTenSymbolsAndCriticalWithoutRisk) {
    std::vector<SymbolImpact> many;
    for (int i = 0; i < 12; ++i) many.push_back(impact("s" + std::to_string(i), BlastRiskLevel::Critical, 1, 10));
    const std::string note = blast_ui_event_note(report_with(many));
    // Names count from 0, so the tenth entry is s9. The critical level stands alone in the note,
    // while the other levels seen here are followed by RISK.
    EXPECT_NE(note.find("10. `s9` (CRITICAL) in"), std::string::npos);
    EXPECT_EQ(note.find("`s10`"), std::string::npos);
}

TEST_F(BlastCard, PausesOnlyBetweenBlocks) {
    // A single symbol is enough to give at least four blocks, so front() and back() below are
    // different blocks.
    auto blocks = blast_card_blocks(report_with({impact("alpha", BlastRiskLevel::High, 3, 6)}), 80);
    ASSERT_GE(blocks.size(), 4u);
    EXPECT_EQ(blocks.front().pause.count(), 60);
    // The last block has no pause, so nothing is waited for once the card is complete.
    EXPECT_EQ(blocks.back().pause.count(), 0);
}

}  // namespace
}  // namespace brenwick::blast
