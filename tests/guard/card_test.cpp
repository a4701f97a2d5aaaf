/*
 * Checks what a user sees of a guard report: the text card, the one-line event note, the parsing
 * of the prompt words, and the slash command that joins them. The card and note tests fill reports
 * by hand, so they need no repository, and the last test runs a real scan. Card tests share a
 * fixture that fixes the process-wide colour mode, since they search for plain text.
 */
#include <gtest/gtest.h>

#include "guard/scan.hpp"
#include "repo_fixture.hpp"
#include "tui/style.hpp"

namespace brenwick::guard {
namespace {

class GuardCard : public ::testing::Test {
protected:
    // With colour left on, escape sequences could split the strings the tests search for.
    void SetUp() override { tui::set_color_mode_for_tests(tui::ColorMode{false, false}); }
    // The override outlives a single test, so it is dropped here to keep it from reaching later
    // tests in the same process.
    void TearDown() override { tui::set_color_mode_for_tests(std::nullopt); }

    static std::string card(const GuardReport& r) {
        std::string out;
        for (const auto& l : guard_report_card_lines(r, 110)) out += l + "\n";
        return out;
    }
    static GuardFinding finding(GuardSeverity s, GuardCategory c, std::string file, std::optional<std::uint64_t> line,
                                std::optional<std::string> snippet = std::nullopt) {
        return {s, c, std::move(file), line, "msg", std::move(snippet), "fix it"};
    }
    static size_t count(const std::string& hay, const std::string& needle) {
        size_t n = 0;
        // The search resumes one character after each hit, so overlapping matches would count too;
        // the needles used here cannot overlap themselves.
        for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
        return n;
    }
};

TEST_F(GuardCard, PassedWithWarnings) {
    GuardReport r;
    r.passed = true;
    r.warning_count = 2;
    // One finding has neither line nor snippet and the other has both, so a single card shows both
    // forms: `a.py` alone and `src/lib.rs:12`.
    r.findings = {finding(GuardSeverity::Warn, GuardCategory::TestTampering, "a.py", std::nullopt),
                  finding(GuardSeverity::Warn, GuardCategory::PanicHazard, "src/lib.rs", 12, "x.expect(\"e\")")};
    auto c = card(r);
    EXPECT_NE(c.find("[GUARD · PASSED WITH WARNINGS]"), std::string::npos) << c;
    EXPECT_NE(c.find("0 blocking · 2 warning(s)"), std::string::npos);
    EXPECT_NE(c.find("[WARN] src/lib.rs:12 (Panic Hazard)"), std::string::npos);
    EXPECT_NE(c.find("[WARN] a.py (Test Tampering)"), std::string::npos);
    EXPECT_NE(c.find("│ x.expect(\"e\")"), std::string::npos);
    EXPECT_EQ(count(c, "▎ ──"), 1u);  // one divider between two findings
}

TEST_F(GuardCard, BlockedSensitiveFileHasNoSnippetLine) {
    GuardReport r;
    r.passed = false;
    r.blocking_count = 1;
    r.findings = {finding(GuardSeverity::Critical, GuardCategory::SensitiveFile, ".env", std::nullopt)};
    auto c = card(r);
    EXPECT_NE(c.find("[GUARD · COMMIT BLOCKED]"), std::string::npos);
    EXPECT_NE(c.find("[CRIT] .env (Sensitive File)"), std::string::npos);
    // The bar character marks snippet lines, so its absence from the whole card shows that a
    // finding without a snippet prints no empty one.
    EXPECT_EQ(c.find("│"), std::string::npos);
}

TEST_F(GuardCard, OverflowLine) {
    // The card shows at most 15 findings. The pairs sit on and past that limit: 15 leaves nothing
    // over, 16 leaves 1 and 20 leaves 5.
    for (auto [n, more] : std::initializer_list<std::pair<size_t, int>>{{15, 0}, {16, 1}, {20, 5}}) {
        GuardReport r;
        r.passed = false;
        for (size_t i = 0; i < n; ++i)
            r.findings.push_back(finding(GuardSeverity::High, GuardCategory::PanicHazard, "a.rs", i + 1));
        auto c = card(r);
        EXPECT_EQ(count(c, "(Panic Hazard)"), 15u);
        std::string line = "... +" + std::to_string(more) + " more finding(s) (use --json for full list)";
        EXPECT_EQ(c.find(line) != std::string::npos, more > 0) << n;
        // The line above would miss an overflow line with another number, so this one looks for
        // the bare wording: with 15 findings no such line may appear at all.
        EXPECT_EQ(c.find("more finding(s)") != std::string::npos, more > 0) << n;
    }
}

TEST_F(GuardCard, AllClearLines) {
    // A report left at its defaults stands for a run with nothing staged, and the card shows it as
    // passed.
    GuardReport r;
    auto empty = card(r);
    EXPECT_NE(empty.find("[GUARD · PRE-COMMIT GATE PASSED]"), std::string::npos);
    EXPECT_NE(empty.find("✔ No staged changes to inspect."), std::string::npos);
    EXPECT_EQ(empty.find("Verdict:"), std::string::npos);
    EXPECT_EQ(empty.find("FINDINGS"), std::string::npos);
    // The file count alone moves the card from the nothing-staged text to the clean-diff text;
    // there are still no findings.
    r.files_scanned = 3;
    auto clean = card(r);
    EXPECT_NE(clean.find("✔ Clean diff: 0 secrets, 0 new .unwrap() panics, 0 untested high-blast edits."),
              std::string::npos);
    EXPECT_NE(clean.find("3 file(s) · +0 / -0 · tests updated: no"), std::string::npos);
}

TEST(GuardNote, TemplateAndWords) {
    GuardReport r;
    r.scope = "S";
    r.files_scanned = 2;
    r.insertions = 3;
    r.deletions = 1;
    r.passed = false;
    r.blocking_count = 1;
    r.warning_count = 4;
    r.duration_ms = 9;
    EXPECT_EQ(guard_ui_event_note(r),
              "[Local UI Event: User ran /guard]\nScope: S | Files: 2 (+3/-1) | Passed: false | Blocking: 1 | "
              "Warnings: 4 | Latency: 9ms");
    auto a = parse_guard_prompt_words("/guard --strict --all");
    auto b = parse_guard_prompt_words("/guard --all --strict");
    EXPECT_TRUE(a.all && a.strict && !a.warn_only);
    EXPECT_EQ(a.all, b.all);
    EXPECT_EQ(a.strict, b.strict);
    // Flags match as whole words: `--strictly` begins with `--strict` but must not switch strict
    // on.
    auto c = parse_guard_prompt_words("/guard --strictly --warn-only");
    EXPECT_FALSE(c.strict);
    EXPECT_TRUE(c.warn_only);
}

TEST(GuardSlashCommand, PrintsTheCardAndGivesTheNoteOrNothingOnFailure) {
    testing::TempRepo repo;
    repo.stage(".env", "A=1\n");
    ::testing::internal::CaptureStdout();
    // The staged `.env` file gives one finding, and `--warn-only` makes it count as a warning,
    // hence Passed: true with Blocking: 0 and Warnings: 1 in the note.
    auto note = run_guard_slash_command(repo.root(), "/guard --warn-only");
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->starts_with(std::string(kGuardEventPrefix) + "\nScope: Staged diff (git diff --staged) | Files: 1 "));
    EXPECT_NE(note->find("| Passed: true | Blocking: 0 | Warnings: 1 |"), std::string::npos) << *note;
    EXPECT_NE(out.find("PASSED WITH WARNINGS"), std::string::npos) << out;

    // Passing false gives a directory that is not a Git repository, so the scan fails: the command
    // returns no note and reports the failure on stderr.
    testing::TempRepo plain(false);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(run_guard_slash_command(plain.root(), "/guard"));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[FAIL] Workspace `"), std::string::npos) << err;
}

}  // namespace
}  // namespace brenwick::guard
