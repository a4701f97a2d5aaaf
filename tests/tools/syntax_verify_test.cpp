/*
 * Checks how the answers of three injected checkers become one verdict, how verdicts are worded,
 * and how staged copies of a file live and die. The verdict tests run no real parser: a bundle of
 * canned callbacks goes into the source or structure check, and the resulting variant is matched
 * by type or by its formatted text. The staging test works on a real private folder and follows
 * ownership of the temporary copies through moves and scope end.
 */
#include "tools/syntax_verify.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "util/fs.hpp"

namespace brenwick::tools {
namespace {

namespace stdfs = std::filesystem;

// The callbacks capture by value because they outlive the parameters they answer from. With the
// defaults, only a status is needed to describe a parse without validator or regex findings.
SyntaxChecks checks_with(int status, std::string message = "", AstValidation ast = {}, RedosFinding redos = {}) {
    SyntaxChecks c;
    c.check_syntax = [=](const stdfs::path&, std::string_view, std::uint64_t, std::uint64_t) {
        return SyntaxCheckOutcome{status, message};
    };
    c.validate_ast = [=](std::string_view, int depth, int) {
        // Pins the nesting bound handed to the validator; another depth fails every test that gets
        // this far.
        EXPECT_EQ(depth, 64);
        return ast;
    };
    c.check_redos = [=](std::string_view, int) { return redos; };
    return c;
}

TEST(SyntaxVerdicts, SyntaxTreeStatusesMapToVerdicts) {
    EXPECT_TRUE(std::holds_alternative<verdict::Skipped>(verify_source_syntax(checks_with(2), "a.xyz", "x", 0)));
    // The size limit is inclusive: kMaxVerifiedBytes is still checked, one byte more is skipped
    // even though the canned parse succeeds.
    EXPECT_TRUE(std::holds_alternative<verdict::Skipped>(
        verify_source_syntax(checks_with(0), "a.rs", std::string(kMaxVerifiedBytes + 1, 'x'), 0)));
    EXPECT_TRUE(std::holds_alternative<verdict::AstPassed>(
        verify_source_syntax(checks_with(0), "a.rs", std::string(kMaxVerifiedBytes, 'x'), 0)));
    EXPECT_EQ(format_syntax_verdict(verify_source_syntax(checks_with(3, "  line 2: missing `}`  "), "a.rs", "x", 0)),
              "\n[SYNTAX VERIFICATION FAILED (quillstrip tree-sitter AST)]:\nline 2: missing `}`\n[Instruction: Fix "
              "this syntax error immediately via apply_patch or write_file before concluding.]");
    // A blank message trims to nothing, so a fixed text stands in and the failure is never
    // reported without a reason.
    auto empty = std::get<verdict::Failed>(verify_source_syntax(checks_with(1, " "), "a.rs", "x", 0));
    EXPECT_EQ(empty.message, "Tree-sitter AST validation failed");
    // Only a depth overflow of the validator fails a clean parse.
    auto deep = verify_source_syntax(checks_with(0, "", AstValidation{std::nullopt, 4, 9, false}), "a.rs", "x", 0);
    EXPECT_EQ(std::get<verdict::Failed>(deep).message, "Nesting depth exceeds safe bound");
    // The parser outranks the validator here: the validator's "unterminated" complaint does not
    // overturn a parse with status 0.
    EXPECT_EQ(format_syntax_verdict(
                  verify_source_syntax(checks_with(0, "", AstValidation{"unterminated", 1, 9, false}), "a.rs", "x", 0)),
              "\n[AST Verification: PASSED (quillstrip tree-sitter AST+ReDoS; compiler check not run)]");
    RedosFinding hazard{"nested", "(a+)+ backtracks", false};
    // A regex hazard fails the source even after a clean parse, and the verdict names the regex
    // checker as its validator.
    auto redos = std::get<verdict::Failed>(verify_source_syntax(checks_with(0, "", {}, hazard), "a.js", "x", 0));
    EXPECT_EQ(redos.validator, "vestrel ReDoS");
    EXPECT_EQ(redos.message, "(a+)+ backtracks");
}

TEST(SyntaxVerdicts, StructureOnlyChecks) {
    // Without a parser the wording claims less, and the 17 comes from the third validator field.
    EXPECT_EQ(format_syntax_verdict(verify_source_structure(checks_with(0, "", AstValidation{std::nullopt, 0, 17, true}), "x", 0)),
              "\n[Heuristic Check: PASSED (vestrel delimiter+ReDoS (17 nodes); no AST/compiler parser run)]");
    auto bad = std::get<verdict::Failed>(
        verify_source_structure(checks_with(0, "", AstValidation{std::nullopt, 1, 0, false}), "x", 0));
    EXPECT_EQ(bad.message, "Unbalanced AST delimiters or depth overflow");
    // With neither text set, the fixed hazard message is used.
    RedosFinding hazard{std::nullopt, std::nullopt, false};
    EXPECT_EQ(std::get<verdict::Failed>(verify_source_structure(checks_with(0, "", {}, hazard), "x", 0)).message,
              "Catastrophic regex backtracking hazard detected");
    // A validator that is not there, or a file too large to check, gives no
    // verdict at all: never a pass counted with zero nodes.
    EXPECT_TRUE(std::holds_alternative<verdict::Skipped>(verify_source_structure(SyntaxChecks{}, "x", 0)));
    EXPECT_TRUE(std::holds_alternative<verdict::Skipped>(
        verify_source_structure(checks_with(0), std::string(kMaxVerifiedBytes + 1, 'x'), 0)));
    EXPECT_EQ(format_syntax_verdict(verdict::Passed{"node --check"}), "\n[Syntax Verification: PASSED (node --check)]");
    // A skipped check formats to nothing, so it can be appended to other output unconditionally.
    EXPECT_EQ(format_syntax_verdict(verdict::Skipped{}), "");
}

TEST(SyntaxStaging, UsesTheFileWhenUnchangedElsePrivateCopies) {
    auto dir = fs::make_private_temp_dir("stage_test");
    ASSERT_TRUE(dir.has_value());
    stdfs::path target = *dir / "a.mjs";
    std::ofstream(target) << "same";
    // The content equals what is on disk, so the file itself is checked and no copy is owned.
    std::optional<StagedCheckFile> same = stage_syntax_check_file(target, "mjs", "same");
    ASSERT_TRUE(same);
    EXPECT_EQ(same->check_path, target);
    EXPECT_FALSE(same->temp_path.has_value());

    std::vector<stdfs::path> staged;
    {
        // Two stagings of the same target and content must not share a name, or one would
        // overwrite or delete the other's copy.
        StagedCheckFile one = *stage_syntax_check_file(target, "mjs", "changed");
        StagedCheckFile two = *stage_syntax_check_file(target, "mjs", "changed");
        ASSERT_TRUE(one.temp_path && two.temp_path);
        EXPECT_NE(one.check_path.filename(), two.check_path.filename());
        EXPECT_EQ(one.check_path.extension(), ".mjs");
        struct stat st{};
        ASSERT_EQ(::stat(one.check_path.c_str(), &st), 0);
        // The mask drops the file type bits of st_mode and leaves the permissions: owner only, for
        // the copy and for its folder.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(::stat(one.check_path.parent_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        StagedCheckFile bare = *stage_syntax_check_file(*dir / "Makefile", "", "x");
        // Without a suffix to keep, the copy gets .tmp.
        EXPECT_EQ(bare.check_path.extension(), ".tmp");
        // A moved-from value removes nothing; the new owner does.
        StagedCheckFile moved(std::move(bare));
        // The paths are copied out because the values that own them end with this scope.
        staged = {one.check_path, two.check_path, moved.check_path};
    }
    // The private folders go with the values.
    for (const auto& path : staged) EXPECT_FALSE(stdfs::exists(path.parent_path())) << path;
    // The target was only borrowed by the first staging, so cleanup must leave it alone.
    EXPECT_TRUE(stdfs::exists(target));
    stdfs::remove_all(*dir);
}

}  // namespace
}  // namespace brenwick::tools
