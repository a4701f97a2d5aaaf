/*
 * Checks the guard that warns about edits to widely used symbols. Patch arguments are turned into
 * line ranges by edit_pairs_from_patch_args, a scan turns the ranges into report entries, and the
 * formatters turn those into a note or an intercept message. The formatter tests use made-up
 * entries and compare whole strings, so any change of wording shows up here, while the last test
 * runs the chain on a real tree.
 */
#include "blast_scanner/edit_guard.hpp"

#include <gtest/gtest.h>

#include <string>

#include "blast_scanner/coupling.hpp"
#include "tree_fixture.hpp"

namespace brenwick::blast {
namespace {

// Line n reads "line n", so an expected range can be read straight from the quoted text.
std::string numbered_lines(int n) {
    std::string out;
    for (int i = 1; i <= n; ++i) out += "line " + std::to_string(i) + "\n";
    return out;
}

TEST(EditPairs, RangesOfTheChangedLines) {
    const std::string text = numbered_lines(30);
    struct Case {
        const char* name;
        json::Json args;
        std::vector<LineRange> ranges;
    } cases[] = {
        {"inner lines replaced",
         {{"original", "line 10\nline 11\nline 12"}, {"replacement", "line 10\nA\nB\nline 12"}},
         {{11, 11}}},
        {"lines appended after a block",
         {{"original", "line 18\nline 19\nline 20"}, {"replacement", "line 18\nline 19\nline 20\nX\nY"}},
         {{21, 20}}},
        {"deletion when replacement is missing", {{"original", "line 5\nline 6"}}, {{5, 6}}},
        {"no change", {{"original", "line 5"}, {"replacement", "line 5"}}, {}},
        {"not found", {{"original", "line 99"}, {"replacement", "x"}}, {}},
        {"whitespace-tolerant match", {{"original", "  line 7  "}, {"replacement", "seven"}}, {{7, 7}}},
        {"edits array wins over patch",
         {{"edits", json::Json::array({{{"original", "line 2"}, {"replacement", "two"}}})},
          {"patch", "@@ -3 +3 @@\n-line 3\n+three\n"}},
         {{2, 2}}},
        {"patch hunks", {{"patch", "--- a/f\n+++ b/f\n@@ -3,1 +3,1 @@\n-line 3\n+three\n"}}, {{3, 3}}},
        {"not an object", json::Json::array(), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(edit_pairs_from_patch_args(text, c.args), c.ranges) << c.name;
}

// The defining file adds one to the file count, and each caller is given two occurrences, so 15
// callers make 16 files and 30 occurrences in the texts below.
SymbolBlastEntry entry(std::string name, size_t callers, std::string hint = "") {
    SymbolBlastEntry e;
    e.symbol_name = std::move(name);
    e.symbol_kind = "fn";
    e.risk_level = "CRITICAL";
    e.risk_rank = 4;
    for (size_t i = 0; i < callers; ++i) e.caller_files.push_back("c" + std::to_string(i) + ".rs");
    e.affected_files_count = callers + 1;
    e.total_occurrences = 2 * callers;
    e.bridge_hint = std::move(hint);
    return e;
}

TEST(EditGuardTexts, EntriesNoteAndIntercept) {
    // Five callers are named at most: with 7 there are five names and "+2 more".
    EXPECT_EQ(format_blast_entries({entry("load", 2), entry("save", 7)}),
              (std::vector<std::string>{"[CRITICAL] `load` (3 files; callers: c0.rs, c1.rs)",
                                        "[CRITICAL] `save` (8 files; callers: c0.rs, c1.rs, c2.rs, c3.rs, c4.rs +2 more)"}));

    CouplingReport report;
    report.target_file = "src/lib.rs";
    // A report without entries gives an empty note, so it can be appended to other text without a
    // check.
    EXPECT_EQ(format_blast_guard_note(report), "");
    report.entries = {entry("load", 1), entry("save", 15, "// [PARALLEL-BRIDGE SHIM]\nline two\nline three\nline four")};
    EXPECT_EQ(format_blast_guard_note(report),
              "\n[BLAST GUARD] Downstream callers impacted by `src/lib.rs`: [CRITICAL] `load` (2 files; callers: c0.rs) | "
              "[CRITICAL] `save` (16 files; callers: c0.rs, c1.rs, c2.rs, c3.rs, c4.rs +10 more)");
    // The message has its own, higher limit of 12 names, so 15 callers end in "(+3 more)" where
    // the note says "+10 more". Of the four hint lines the first three are kept, joined by " | ".
    const std::string message = blast_guard_intercept_message(report, "apply_patch");
    EXPECT_EQ(message,
              "BLAST-RADIUS GUARD INTERCEPTED `apply_patch` ON `src/lib.rs` (2 high-coupling symbol(s) impacted):\n"
              "- [CRITICAL] fn `load` referenced across 2 files (2 occurrences). Caller files: c0.rs\n"
              "- [CRITICAL] fn `save` referenced across 16 files (30 occurrences). Caller files: c0.rs, c1.rs, c2.rs, "
              "c3.rs, c4.rs, c5.rs, c6.rs, c7.rs, c8.rs, c9.rs, c10.rs, c11.rs (+3 more)\n"
              "  Parallel-Bridge hint: // [PARALLEL-BRIDGE SHIM] | line two | line three\n"
              "Action required: inspect the caller files above (or call `scan_blast_radius`) to ensure all callers stay "
              "compatible or use a Parallel-Bridge shim. Retry your edit once downstream callers are accounted for, and "
              "update callers as needed.");
}

// The guard holds back an edit of a function six other files call, and lets
// an edit of an unused one through.
TEST(EditGuard, HighBlastEditIsInterceptedOthersPass) {
    testing::TempTree tree;
    const std::string lib =
        "pub fn shared_api(x: u32) -> u32 {\n    x + 1\n}\n\npub fn lonely() -> u32 {\n    7\n}\n";
    tree.write("src/lib.rs", lib);
    for (int i = 0; i < 6; ++i) {
        tree.write("src/user" + std::to_string(i) + ".rs",
                   "use crate::shared_api;\npub fn f" + std::to_string(i) + "() -> u32 { shared_api(1) }\n");
    }
    const json::Json touch_shared = {{"original", "    x + 1"}, {"replacement", "    x + 2"}};
    auto report = scan_blast_radius_for_symbols(tree.root(), "src/lib.rs",
                                                ChangedLines::ranges(edit_pairs_from_patch_args(lib, touch_shared)));
    ASSERT_EQ(report.entries.size(), 1u);
    EXPECT_EQ(report.entries[0].symbol_name, "shared_api");
    EXPECT_EQ(report.entries[0].risk_level, "HIGH");
    // Each user file names the function twice, in the import and in the call, but is listed once.
    // Six callers and lib.rs make the 7 files in the message.
    EXPECT_EQ(report.entries[0].caller_files.size(), 6u);
    EXPECT_TRUE(blast_guard_intercept_message(report, "edit_file").starts_with(
        "BLAST-RADIUS GUARD INTERCEPTED `edit_file` ON `src/lib.rs` (1 high-coupling symbol(s) impacted):\n- [HIGH] fn "
        "`shared_api` referenced across 7 files"));

    const json::Json touch_lonely = {{"original", "    7"}, {"replacement", "    8"}};
    auto quiet = scan_blast_radius_for_symbols(tree.root(), "src/lib.rs",
                                               ChangedLines::ranges(edit_pairs_from_patch_args(lib, touch_lonely)));
    EXPECT_TRUE(quiet.entries.empty());
    EXPECT_EQ(format_blast_guard_note(quiet), "");
}

}  // namespace
}  // namespace brenwick::blast
