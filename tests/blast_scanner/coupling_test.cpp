/*
 * Checks how far a changed symbol reaches through a workspace. The path runs from changed lines
 * (changed_range_between) to the symbols they touch (select_target_symbols), then to the files
 * naming each symbol (scan_symbol_impact), and ends in the ranked report of scan_symbol_coupling.
 * Tests for each step come with tests of the whole chain. Expected values depend on exact line
 * numbers and file counts in the sample texts, so editing a sample means working out its ranges
 * and risk levels again.
 */
#include "blast_scanner/coupling.hpp"

#include <gtest/gtest.h>

#include "blast_scanner/collect.hpp"
#include <sys/syscall.h>

#include <chrono>
#include <thread>

#include "support/readlink_counter.hpp"
#include "tree_fixture.hpp"

namespace brenwick::blast {
namespace {

using testing::TempTree;

// A workspace where `symbol` is defined in src/lib.rb and called from
// `callers` other files, plus `idle` files that never mention it.
struct Workspace {
    TempTree tree;
    std::vector<stdfs::path> files;

    // Makes 1 + callers + idle files. The constructor sorts them by path, giving app, idle, src,
    // because results follow the order of the list passed in.
    Workspace(int callers, int idle, const std::string& symbol = "do_work") {
        files.push_back(tree.write("src/lib.rb", "def " + symbol + "\n  1\nend\n"));
        for (int i = 0; i < callers; ++i) {
            files.push_back(tree.write("app/c" + std::to_string(i) + ".rb", "x = " + symbol + "()\n"));
        }
        for (int i = 0; i < idle; ++i) files.push_back(tree.write("idle/i" + std::to_string(i) + ".rb", "y = 1\n"));
        std::sort(files.begin(), files.end());
    }
    const stdfs::path& root() const { return tree.root(); }
};

TEST(ScanSymbolImpact, RiskFollowsTheNumberOfFiles) {
    struct Case {
        // The defining file counts as well, so the cases stand for 1, 2, 4, 5, 9 and 10 files.
        // They sit at the edges of the levels: 1 is Low, 4 still Medium, 5 High, 9 still High and
        // 10 Critical.
        int callers;
        BlastRiskLevel level;
        PatchStrategy strategy;
    };
    for (auto c : std::vector<Case>{{0, BlastRiskLevel::Low, PatchStrategy::DirectPatch},
                                    {1, BlastRiskLevel::Medium, PatchStrategy::ParallelBridgeShim},
                                    {3, BlastRiskLevel::Medium, PatchStrategy::ParallelBridgeShim},
                                    {4, BlastRiskLevel::High, PatchStrategy::ParallelBridgeShim},
                                    {8, BlastRiskLevel::High, PatchStrategy::ParallelBridgeShim},
                                    {9, BlastRiskLevel::Critical, PatchStrategy::ParallelBridgeShim}}) {
        Workspace ws(c.callers, 2);
        // The blanks around the name are trimmed before the search, as the reported symbol_name
        // shows.
        auto scan = scan_symbol_impact(ws.root(), ws.files, "  do_work ", std::nullopt);
        ASSERT_TRUE(scan) << c.callers;
        EXPECT_EQ(scan->impact.symbol_name, "do_work");
        EXPECT_EQ(scan->impact.affected_files_count, static_cast<uint64_t>(c.callers + 1));
        EXPECT_EQ(scan->impact.risk_level, c.level) << c.callers;
        EXPECT_EQ(scan->impact.recommended_strategy, c.strategy) << c.callers;
        EXPECT_EQ(scan->impact.source_file, "src/lib.rb");
        // A direct patch needs no bridge, so the lowest level carries no hint.
        if (c.callers == 0) {
            EXPECT_EQ(scan->impact.bridge_snippet_hint, std::nullopt);
        }
    }
}

// A file read and found not to mention a symbol is not read for it again
// while it stays as it was; a file changed since is read again, so a new
// caller is found at once.
TEST(ScanSymbolImpact, FilesThatMentionNoneAreNotReadAgainUntilTheyChange) {
    Workspace ws(2, 40);
    // caller_files includes the defining file here, so two callers give 3.
    auto callers = [&] {
        auto scan = scan_symbol_impact(ws.root(), ws.files, "do_work", std::nullopt);
        return scan ? scan->caller_files.size() : 0u;
    };
    EXPECT_EQ(callers(), 3u);
    // Reads right after the files were made prove nothing for next time.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    // This ask reads files that are now old enough for the result to be remembered; the counted
    // ask after it can then profit.
    EXPECT_EQ(callers(), 3u);
    // The bound of 20 leaves room for opening the three files that do mention the symbol and for
    // unrelated opens, yet lies well below the 40 idle files. Without a count the check is
    // skipped.
    if (auto opens = brenwick::testing::count_syscalls({__NR_openat}, [&] { (void)callers(); })) {
        EXPECT_LT(*opens, 20u) << "the 40 files that mention nothing were opened again";
    }
    // The path list stays the same and only the content differs, so a remembered "does not mention
    // it" has to be dropped when the file changes. The count goes from 3 to 4, and back to 3 after
    // the next write.
    ws.tree.write("idle/i7.rb", "z = do_work()\n");  // rewritten in place
    EXPECT_EQ(callers(), 4u);
    ws.tree.write("idle/i7.rb", "z = 2\n");
    EXPECT_EQ(callers(), 3u);
}

TEST(ScanSymbolImpact, ManyFilesKeepFileOrderAndReferenceCap) {
    // Enough files to spread the reads over threads; the answer must not
    // depend on which thread finished first.
    Workspace ws(40, 30);
    std::string heavy;
    for (int i = 0; i < 60; ++i) heavy += "do_work(" + std::to_string(i) + ")\n";
    // Appended after the constructor's sort, but zz comes last anyway, so the list stays in path
    // order.
    ws.files.push_back(ws.tree.write("zz/heavy.rb", heavy));
    auto scan = scan_symbol_impact(ws.root(), ws.files, "do_work", std::nullopt);
    ASSERT_TRUE(scan);
    // One definition, 40 single calls and 60 calls in the heavy file. The total goes on counting
    // past kMaxReferences, which limits just the stored references.
    EXPECT_EQ(scan->impact.total_occurrences, 1u + 40u + 60u);
    EXPECT_EQ(scan->impact.references.size(), kMaxReferences);
    EXPECT_EQ(scan->impact.references[0], (SymbolReference{"app/c0.rb", 1, "x = do_work()"}));
    // 40 callers, the defining file and the heavy one; the 30 idle files are absent. Positions 40
    // and 41 show that the order is that of the input list.
    ASSERT_EQ(scan->caller_files.size(), 42u);
    EXPECT_EQ(scan->caller_files[0], "app/c0.rb");
    EXPECT_EQ(scan->caller_files[40], "src/lib.rb");
    EXPECT_EQ(scan->caller_files[41], "zz/heavy.rb");
    EXPECT_EQ(scan->impact.risk_level, BlastRiskLevel::Critical);
}

TEST(ScanSymbolImpact, WholeWordsAndCommentsByPath) {
    TempTree t;
    std::vector<stdfs::path> files{
        t.write("a.rb", "let target = get(x);\n# call do_work later\n"),
        t.write("b.py", "# call do_work later\ns = 'do_work'\n"),
        t.write("c.py", "def do_work():\n    pass\n"),
    };
    auto get = scan_symbol_impact(t.root(), files, "get", std::nullopt);
    ASSERT_TRUE(get);
    // The letters "get" also end the word "target", but a match has to be a whole word, so one
    // occurrence remains. For the same reason "tar" finds nothing.
    EXPECT_EQ(get->impact.total_occurrences, 1u);
    EXPECT_EQ(scan_symbol_impact(t.root(), files, "tar", std::nullopt), std::nullopt);

    // Without a parser a comment counts; with one it does not, and the
    // tree's definition names the defining file.
    auto work = scan_symbol_impact(t.root(), files, "do_work", std::nullopt);
    ASSERT_TRUE(work);
    // b.py has the name in a comment and in a string, and neither counts once the file is parsed.
    EXPECT_EQ(work->caller_files, (std::vector<std::string>{"a.rb", "c.py"}));
    EXPECT_EQ(work->impact.source_file, "c.py");
    // A defining file passed in wins and is normalised.
    EXPECT_EQ(scan_symbol_impact(t.root(), files, "do_work", ".\\./lib/x.py")->impact.source_file, "lib/x.py");
    // A name that is empty after trimming gives no result, not a match on everything.
    EXPECT_EQ(scan_symbol_impact(t.root(), files, "  ", std::nullopt), std::nullopt);
}

TEST(ScanSymbolImpact, SecretFilesAndStoppedRunsGiveNothing) {
    TempTree t;
    // The .pem file is handed over directly, so the scan itself has to refuse it and can't rely on
    // the collector having left it out.
    std::vector<stdfs::path> files{t.write("keys/server.pem", "do_work\n"), t.write("a.rb", "do_work\n")};
    auto scan = scan_symbol_impact(t.root(), files, "do_work", std::nullopt);
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->caller_files, std::vector<std::string>{"a.rb"});
    std::stop_source stopped;
    stopped.request_stop();
    // A stopped run gives no result at all, so a partial count can't be mistaken for a complete
    // one.
    EXPECT_EQ(scan_symbol_impact(t.root(), files, "do_work", std::nullopt, stopped.get_token()), std::nullopt);
}

TEST(ChangedRangeBetween, PlacesTheChange) {
    std::string ten;
    for (int i = 1; i <= 10; ++i) ten += "l" + std::to_string(i) + "\n";
    EXPECT_EQ(changed_range_between(ten, ten), std::nullopt);
    EXPECT_EQ(changed_range_between(ten, ten + "more\nlines\n"), (LineRange{11, 10}));
    std::string edited = ten;
    edited.replace(edited.find("l5"), 2, "L5");
    EXPECT_EQ(changed_range_between(edited, ten), (LineRange{5, 5}));
    // Lines removed from the other version: the change sits between 2 and 3.
    EXPECT_EQ(changed_range_between("a\nb\nc\n", "a\nb\nx\ny\nc\n"), (LineRange{3, 2}));
    EXPECT_EQ(changed_range_between("a\nb\nNEW\nc\n", "a\nb\nc\n"), (LineRange{3, 3}));
}

constexpr const char* kAlphaFile =
    "import os\n"
    "\n"
    "def alpha(a):\n"  // 3, body from 4
    "    x = 1\n"
    "    y = 2\n"
    "    z = 3\n"
    "    w = 4\n"
    "    v = 5\n"
    "    return a\n"  // 9
    "\n"
    "def beta(b):\n"  // 11, body from 12
    "    c = b\n"
    "    return c\n"
    "\n"
    "def test_alpha():\n"
    "    assert alpha(1)\n";

TEST(SelectTargetSymbols, SignatureTouchedComesFirst) {
    auto inside = select_target_symbols("m.py", kAlphaFile, {{5, 5}});
    EXPECT_EQ(inside, (std::vector<TargetSymbol>{{"alpha", "fn", true, false}}));

    auto both = select_target_symbols("m.py", kAlphaFile, {{13, 13}, {3, 3}});
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].name, "alpha");
    EXPECT_TRUE(both[0].signature_touched);
    EXPECT_EQ(both[1].name, "beta");
    EXPECT_FALSE(both[1].signature_touched);

    // Test code is never a target.
    EXPECT_TRUE(select_target_symbols("m.py", kAlphaFile, {{16, 16}}).empty());
}

TEST(SelectTargetSymbols, ExportRulesByLanguage) {
    // Go packages share lower-case functions across files, but not their
    // private variables; elsewhere private definitions stay in their file.
    const std::string go = "package x\n\nvar hidden = 1\n\nfunc local() {\n}\n";
    auto picked = select_target_symbols("x.go", go, {{1, 6}});
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_EQ(picked[0].name, "local");
    EXPECT_FALSE(picked[0].exported);
    EXPECT_TRUE(select_target_symbols("x.rs", "fn local() {\n}\n", {{1, 2}}).empty());
}

TEST(SelectTargetSymbols, LinePatternSpansAndTheCap) {
    const std::string dart = "class Alpha {}\n\nclass main {}\nvoid beta() {\n  x;\n}\n";
    // "main" is never measured, so Alpha's span runs on to line 3.
    EXPECT_EQ(select_target_symbols("w.dart", dart, {{3, 3}}),
              (std::vector<TargetSymbol>{{"Alpha", "symbol", true, true}}));
    EXPECT_EQ(select_target_symbols("w.dart", dart, {{6, 6}}),
              (std::vector<TargetSymbol>{{"beta", "symbol", true, true}}));
    // An empty range after the last line of the text selects no symbol.
    EXPECT_TRUE(select_target_symbols("w.dart", dart, {{7, 6}}).empty());

    std::string ten;
    for (int i = 0; i < 10; ++i) ten += "def fn_" + std::to_string(i) + "():\n    pass\n";
    auto capped = select_target_symbols("ten.py", ten, {{1, 20}});
    ASSERT_EQ(capped.size(), kMaxTargetSymbols);
    EXPECT_EQ(capped.front().name, "fn_0");
}

TEST(ScanSymbolCoupling, MinimumRankDecidesWhatIsReported) {
    Workspace ws(3, 1);  // do_work in 4 files: Medium
    const ChangedLines line_one = ChangedLines::ranges({{1, 1}});
    // The minimum rank is inclusive: rank 2 is asked for and the Medium entry, rank 2, is
    // reported.
    auto review = scan_symbol_coupling(ws.root(), ws.files, "src/lib.rb", line_one, 2, std::nullopt);
    EXPECT_EQ(review.target_file, "src/lib.rb");
    ASSERT_EQ(review.entries.size(), 1u);
    const auto& e = review.entries[0];
    EXPECT_EQ(e.symbol_name, "do_work");
    EXPECT_EQ(e.symbol_kind, "symbol");
    EXPECT_EQ(e.risk_level, "MEDIUM");
    EXPECT_EQ(e.risk_rank, 2);
    // The file count includes the target file, while caller_files leaves it out, so 4 goes with
    // three names.
    EXPECT_EQ(e.affected_files_count, 4u);
    EXPECT_EQ(e.caller_files, (std::vector<std::string>{"app/c0.rb", "app/c1.rb", "app/c2.rb"}));
    EXPECT_EQ(review.top_risk_level, std::optional<std::string>("MEDIUM"));

    // The target may also be given as a full path. At rank 3 the same Medium symbol is dropped,
    // and without entries there is no top level either.
    auto guard = scan_symbol_coupling(ws.root(), ws.files, ws.root() / "src/lib.rb", line_one, 3, std::nullopt);
    EXPECT_TRUE(guard.entries.empty());
    EXPECT_EQ(guard.top_risk_level, std::nullopt);

    // With 4 files a rank-3 scan reports nothing, however strong the coupling.
    Workspace small(3, 0, "hot");
    std::vector<stdfs::path> four(small.files.begin(), small.files.begin() + 4);
    EXPECT_TRUE(scan_symbol_coupling(small.root(), four, "src/lib.rb", line_one, 3, std::nullopt).entries.empty());
    // This entry point takes no file list and no minimum rank. Four files are too few for it,
    // while the next test shows that six are enough.
    EXPECT_EQ(scan_blast_radius_for_symbols(small.root(), "src/lib.rb", line_one).entries.size(), 0u);
}

TEST(ScanSymbolCoupling, EdgeGuardEntryFindsHighBlastSymbols) {
    Workspace ws(5, 0);  // 6 files: High
    auto report = scan_blast_radius_for_symbols(ws.root(), "src/lib.rb", ChangedLines::ranges({{2, 2}}));
    ASSERT_EQ(report.entries.size(), 1u);
    EXPECT_EQ(report.entries[0].risk_level, "HIGH");
    EXPECT_EQ(report.entries[0].caller_files.size(), 5u);
}

TEST(ScanSymbolCoupling, SymbolsOnlyUsedByTheirOwnFileAreDropped) {
    Workspace ws(0, 3);
    // Rank 1 would let a Low symbol through, so the empty report comes from the lack of any other
    // file using it.
    auto r = scan_symbol_coupling(ws.root(), ws.files, "src/lib.rb", ChangedLines::ranges({{1, 3}}), 1, std::nullopt);
    EXPECT_TRUE(r.entries.empty());
}

TEST(ScanSymbolCoupling, ContentAndOtherTextDecideTheRange) {
    Workspace ws(2, 0);
    ws.files.push_back(ws.tree.write("app/uses_other.rb", "other_fn()\n"));
    const std::string current = "def do_work\n  1\nend\ndef other_fn\n  2\nend\n";
    ws.tree.write("src/lib.rb", current);
    // The preloaded content is used instead of the file on disk.
    auto from_content = scan_symbol_coupling(ws.root(), ws.files, "src/lib.rb", ChangedLines::ranges({{5, 5}}), 2,
                                             std::string_view("def other_fn\n  2\nend\n"));
    EXPECT_TRUE(from_content.entries.empty());

    const std::string before = "def do_work\n  1\nend\ndef other_fn\n  3\nend\n";
    auto diffed = scan_symbol_coupling_on_disk(ws.root(), ws.files, "src/lib.rb", ChangedLines::other_text(before), 2);
    ASSERT_EQ(diffed.entries.size(), 1u);
    EXPECT_EQ(diffed.entries[0].symbol_name, "other_fn");
    EXPECT_TRUE(scan_symbol_coupling_on_disk(ws.root(), ws.files, "src/lib.rb", ChangedLines::other_text(current), 2)
                    .entries.empty());
    EXPECT_TRUE(scan_symbol_coupling_on_disk(ws.root(), ws.files, "src/lib.rb", ChangedLines::ranges({}), 1)
                    .entries.empty());
}

TEST(ScanSymbolCoupling, UnreadableSecretOrEmptyTargetsReportNothing) {
    Workspace ws(3, 0);
    const auto all = ChangedLines::ranges({{1, 100}});
    EXPECT_TRUE(scan_symbol_coupling_on_disk(ws.root(), ws.files, "missing.rb", all, 1).entries.empty());
    // The content alone would qualify, since three files call do_work, so it is the name id_rsa
    // that keeps the file from being reported.
    ws.tree.write("id_rsa.rb", "def do_work\nend\n");
    auto secret = scan_symbol_coupling_on_disk(ws.root(), ws.files, "id_rsa.rb", all, 1);
    EXPECT_TRUE(secret.entries.empty());
    EXPECT_TRUE(
        scan_symbol_coupling(ws.root(), ws.files, "src/lib.rb", all, 1, std::string_view(" \n\t\n")).entries.empty());
}

TEST(ScanSymbolCoupling, StrongestFirstAndCappedAtFive) {
    TempTree t;
    std::vector<stdfs::path> files;
    std::string lib;
    // Symbol s<k> is used by k + 1 other files.
    for (int k = 0; k < 7; ++k) {
        const std::string name = "sym_" + std::to_string(k);
        lib += "def " + name + "\nend\n";
        // sym_0 gets one user file and sym_6 seven. Each file holds just one name, so the counts
        // don't mix.
        for (int i = 0; i <= k; ++i) files.push_back(t.write("u" + std::to_string(i) + "/" + name + ".rb", name + "\n"));
    }
    files.push_back(t.write("lib.rb", lib));
    auto r = scan_symbol_coupling(t.root(), files, "lib.rb", ChangedLines::ranges({{1, 14}}), 1, std::nullopt);
    // Counting lib.rb, sym_6 is in 8 files and sym_2 in 4. The two weakest, sym_1 with 3 files and
    // sym_0 with 2, fall off the end.
    ASSERT_EQ(r.entries.size(), kMaxCouplingEntries);
    // Only 8 targets are measured and all 7 qualify; the strongest five survive.
    EXPECT_EQ(r.entries[0].symbol_name, "sym_6");
    EXPECT_EQ(r.entries[4].symbol_name, "sym_2");
    EXPECT_EQ(r.top_risk_level, std::optional<std::string>(r.entries[0].risk_level));
}

}  // namespace
}  // namespace brenwick::blast
