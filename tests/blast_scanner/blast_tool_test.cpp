/*
 * Checks the blast radius scan from the text a user types to the report that comes back. The tests
 * build a small source tree on disk, scan it for a target that may be a file, a symbol or the
 * whole tree, and read the counts, risk level and mode from the report. The score functions reduce
 * such impacts to one number, and the tool entry point wraps the same scan with JSON arguments and
 * JSON output. Because the expected counts come from the fixture, adding a file to it changes
 * several tests at once.
 */
#include "blast_scanner/blast_tool.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "blast_scanner/command.hpp"
#include "tree_fixture.hpp"

namespace brenwick::blast {
namespace {

using testing::TempTree;

// A Rust crate: a parser in src/lib.rs used by three modules, and a
// helper in a second lib.rs under tools/.
struct Crate {
    TempTree tree;
    // Writes five files: src/lib.rs, src/m0.rs to src/m2.rs and tools/lib.rs. That total is the
    // scanned file count expected in the tests below.
    Crate() {
        tree.write("src/lib.rs",
                   "pub struct Parser;\nimpl Parser {\n    pub fn parse(&self) -> u8 { 1 }\n}\npub fn read_all() -> u8 { 2 "
                   "}\nfn private_helper() -> u8 { read_all() }\n");
        for (int i = 0; i < 3; ++i) {
            tree.write("src/m" + std::to_string(i) + ".rs",
                       "use crate::Parser;\npub fn go" + std::to_string(i) + "(p: &Parser) -> u8 { p.parse() + read_all() }\n");
        }
        tree.write("tools/lib.rs", "pub fn tool_only() -> u8 { 3 }\n");
    }
    const stdfs::path& root() const { return tree.root(); }
};

// A target that names a collected file gives a file audit, with a leading "./" dropped. Anything
// else is taken as a symbol: "lib" has no extension and so finds nothing, and of a name qualified
// with "." or "::" only the last part is looked up, even when a file path stands before it. A lone
// dot, once trimmed, means the whole repository.
TEST(BlastTarget, TargetForms) {
    Crate c;
    struct Case {
        const char* target;
        const char* mode;
        const char* first_symbol;  // "" for no report
    } cases[] = {
        {"./src/lib.rs", "File symbol blast audit: `src/lib.rs`", "Parser"},
        {"lib.rs", "File symbol blast audit: `lib.rs`", "Parser"},  // the first collected lib.rs
        {"lib", "Explicit symbol query: `lib`", ""},
        {"Parser.parse", "Explicit symbol query: `Parser.parse`", "parse"},
        {"app::io::read_all", "Explicit symbol query: `app::io::read_all`", "read_all"},
        {"src/lib.rs::read_all", "Explicit symbol query: `src/lib.rs::read_all`", "read_all"},
        {" . ", "Repository architectural symbols scan", "Parser"},
    };
    for (const auto& k : cases) {
        auto report = scan_blast_radius_for_target(c.root(), k.target);
        EXPECT_EQ(report.target_mode, k.mode) << k.target;
        EXPECT_EQ(report.scanned_files_count, 5u);
        EXPECT_EQ(report.match_type, "tree_sitter_ast");
        if (*k.first_symbol == '\0') {
            EXPECT_TRUE(report.reports.empty()) << k.target;
        } else {
            ASSERT_FALSE(report.reports.empty()) << k.target;
            EXPECT_EQ(report.reports.front().symbol_name, k.first_symbol) << k.target;
        }
    }
    // auto makes a copy of the first entry, which is needed because the report it comes from is a
    // temporary that ends with this statement.
    auto parser = scan_blast_radius_for_target(c.root(), "src/lib.rs").reports.front();
    // The four files are src/lib.rs, which defines Parser, and the three modules that use it. The
    // defining file counts too; tools/lib.rs does not mention the name.
    EXPECT_EQ(parser.affected_files_count, 4u);
    EXPECT_EQ(parser.risk_level, BlastRiskLevel::Medium);
    EXPECT_EQ(parser.source_file, "src/lib.rs");
}

TEST(BlastTarget, FileTargetMeasuresAtMost25AndKeeps12) {
    TempTree tree;
    std::string text;
    for (int i = 0; i < 30; ++i) text += "pub fn sym_" + std::to_string(100 + i) + "() {}\n";
    tree.write("big.rs", text);
    auto report = scan_blast_radius_for_target(tree.root(), "big.rs");
    EXPECT_EQ(report.reports.size(), 12u);
    // The names run from sym_100 to sym_129, so the first 25 end at sym_124. Starting at 100 keeps
    // the numbers three digits long, which makes the text comparison agree with the numeric order.
    for (const auto& r : report.reports) EXPECT_LT(r.symbol_name, "sym_125");  // only the first 25 were measured
}

// A root that does not exist is not an error for the caller. The match type also differs from that
// of a scan that read files, where it is "tree_sitter_ast".
TEST(BlastTarget, UnreadableWorkspaceGivesAnEmptyReport) {
    auto report = scan_blast_radius_for_target("/nonexistent/brenwick-blast", std::nullopt);
    EXPECT_EQ(report.scanned_files_count, 0u);
    EXPECT_TRUE(report.reports.empty());
    EXPECT_EQ(report.match_type, "approximate_textual_ast");
}

// Cancellation belongs to one run: a stopped scan returns early, and the
// next scan, with a token of its own, is complete.
TEST(BlastTarget, StoppedRunLeavesNothingBehind) {
    Crate c;
    std::stop_source stopped;
    // The stop is requested before the scan starts, so the outcome does not depend on timing.
    stopped.request_stop();
    auto cut = scan_blast_radius_for_target(c.root(), std::nullopt, stopped.get_token());
    EXPECT_TRUE(cut.reports.empty());
    auto full = scan_blast_radius_for_target(c.root(), std::nullopt);
    EXPECT_FALSE(full.reports.empty());
}

TEST(BlastScore, BasesAndWeights) {
    SymbolImpact critical;
    critical.risk_level = BlastRiskLevel::Critical;
    critical.total_occurrences = 100;
    critical.affected_files_count = 12;
    EXPECT_NEAR(blast_score_of(critical), 0.97, 1e-9);
    SymbolImpact low;
    // The risk level stays at its default here. Five occurrences in a single file leave the score
    // at 0.1.
    low.total_occurrences = 5;
    low.affected_files_count = 1;
    EXPECT_NEAR(blast_score_of(low), 0.1, 1e-9);
    Crate c;
    // 0.1 is also the answer when neither a symbol nor a path is given, and for a symbol that
    // occurs nowhere, so a caller cannot tell these cases apart by the score.
    EXPECT_NEAR(blast_radius_score(c.root(), std::nullopt, std::nullopt), 0.1, 1e-9);
    EXPECT_NEAR(blast_radius_score(c.root(), "nothing_uses_this", std::nullopt), 0.1, 1e-9);
    EXPECT_GT(blast_radius_score(c.root(), "Parser", std::nullopt), 0.24);
    EXPECT_GT(blast_radius_score(c.root(), std::nullopt, "src/lib.rs"), 0.1);
}

TEST(BlastTool, ArgumentsAndRefusals) {
    Crate c;
    auto whole = json::parse(scan_blast_radius_tool(json::Json::object(), c.root()));
    ASSERT_TRUE(whole);
    EXPECT_EQ((*whole)["target_mode"], "Repository architectural symbols scan");
    EXPECT_EQ((*whole)["scanned_files_count"], 5);
    // A symbol made only of spaces counts as not given, and a path of "." is trimmed and stands
    // for the workspace root, so this is the same scan as the one with no arguments.
    auto blank = json::parse(scan_blast_radius_tool({{"symbol", "   "}, {"path", " . "}}, c.root()));
    EXPECT_EQ((*blank)["target_mode"], "Repository architectural symbols scan");
    // A file path scans the folder that holds it.
    auto in_tools = json::parse(scan_blast_radius_tool({{"symbol", "tool_only"}, {"path", "tools/lib.rs"}}, c.root()));
    EXPECT_EQ((*in_tools)["scanned_files_count"], 1);
    EXPECT_EQ((*in_tools)["reports"][0]["symbol_name"], "tool_only");
    // The path climbs out of the workspace. The refusal comes back as plain text in place of JSON,
    // so callers have to check for the prefix before they parse.
    const std::string refused = scan_blast_radius_tool({{"path", "../../etc"}}, c.root());
    EXPECT_TRUE(refused.starts_with("Security Block: ")) << refused;
    // Keys in declared order, two-space indent.
    const std::string text = scan_blast_radius_tool({{"symbol", "read_all"}}, c.root());
    // Compared as raw text, because the indent and the layout are gone once the JSON has been
    // parsed.
    EXPECT_TRUE(text.starts_with("{\n  \"workspace\": ")) << text;
    EXPECT_LT(text.find("\"scanned_files_count\""), text.find("\"target_mode\""));
}

// An explicit option wins over the prompt. An empty string means the command was given without a
// target, while no value means the prompt is not this command at all, so the two must stay
// distinct. The word has to stand at the very start and end there or be followed by a space: "
// blast" and "blasted" are both rejected.
TEST(BlastPrompt, TargetFromOptionOrPrompt) {
    using P = std::optional<std::string>;
    EXPECT_EQ(blast_target_from_prompt(P("sym"), P("/blast other")), "sym");
    EXPECT_EQ(blast_target_from_prompt(P(), P("blast")), "");
    EXPECT_EQ(blast_target_from_prompt(P(), P("/blast")), "");
    EXPECT_EQ(blast_target_from_prompt(P(), P("/blast   parse_args ")), "parse_args");
    EXPECT_EQ(blast_target_from_prompt(P(), P("blast src/lib.rs")), "src/lib.rs");
    EXPECT_EQ(blast_target_from_prompt(P(), P(" blast")), std::nullopt);
    EXPECT_EQ(blast_target_from_prompt(P(), P("blasted")), std::nullopt);
    EXPECT_EQ(blast_target_from_prompt(P(), P()), std::nullopt);
}

}  // namespace
}  // namespace brenwick::blast
