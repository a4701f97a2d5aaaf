/*
 * Follows a hunt from the reason text of a finding to what the user gets. classify_reason and
 * audit_markdown_report are tested on hand-built reports; the Hunt tests run run_hunt_audit on
 * real files and capture its output. That call prints a card or a JSON document, and returns a
 * note only when a card was printed: JSON mode, failures and a stopped hunt return none. The
 * Markdown file is written only for a repository with findings, not for a single file or in JSON
 * mode.
 */
#include "bug_hunter/hunt.hpp"

#include <gtest/gtest.h>

#include "bug_hunter/fixture.hpp"
#include "util/json.hpp"

namespace brenwick::bug_hunter {
namespace {

using testing::TempTree;
namespace stdfs = std::filesystem;

// The wording of the reason later decides the category, so callers choose a hazard by its text.
// The optional test becomes the fenced block in the Markdown report.
audit::SymbolAuditFinding vulnerable(std::string name, std::string reason,
                                     std::optional<std::string> test = std::nullopt) {
    audit::SymbolAuditFinding f;
    f.function_name = std::move(name);
    f.line_number = 3;
    f.report.outcome = audit::AuditOutcome::vulnerable_because(std::move(reason));
    f.counterexample_test = std::move(test);
    return f;
}

// Every finding passed in counts as vulnerable, so hardened targets exist only as a number in the
// repository totals. Seven findings with 3 hardened give 10 targets.
RepositoryAuditReport report_of(std::vector<FileAuditReport> files, std::uint64_t hardened) {
    RepositoryAuditReport r;
    r.root_path = "/ws";
    r.duration_ms = 7;
    for (auto& f : files) {
        f.total_targets = f.findings.size();
        f.vulnerable_targets = f.findings.size();
        r.total_vulnerable += f.vulnerable_targets;
    }
    r.total_hardened = hardened;
    r.total_targets = r.total_vulnerable + hardened;
    // The size must be read before the next line moves the vector away.
    r.files_scanned = files.size();
    r.file_reports = std::move(files);
    return r;
}

TEST(HazardCategories, FirstMatchingGroupOnTheLoweredReason) {
    struct Case {
        const char* reason;
        HazardCategory category;
    };
    // The order of the groups matters: "division after an unwrap" fits both Arithmetic and Panics,
    // and Arithmetic wins. "CALLS UNWRAP" matches only because the reason is lowered first, and a
    // reason that fits no group, such as the eval() one, becomes Other.
    for (const auto& c : {
             Case{"Potential ZeroDivisionError / division without explicit zero check", HazardCategory::Arithmetic},
             Case{"Unhandled Rust panic hazard via .unwrap()", HazardCategory::Panics},
             Case{"Resource leak hazard: open() called outside 'with' context manager", HazardCategory::ResourceLeaks},
             Case{"Potential IndexError / unchecked index access on potentially empty collection",
                  HazardCategory::Boundary},
             Case{"Dynamic code execution hazard via eval()/Function()", HazardCategory::Other},
             Case{"division after an unwrap", HazardCategory::Arithmetic},
             Case{"CALLS UNWRAP", HazardCategory::Panics},
             Case{"blocking_sleep in async code", HazardCategory::Concurrency},
         }) {
        EXPECT_EQ(classify_reason(c.reason), c.category) << c.reason;
    }
}

TEST(AuditMarkdownReport, LayoutPercentagesAndNumbering) {
    FileAuditReport a{"/ws/a.py", "Python", 0, 0, 0, {}};
    for (int i = 0; i < 5; ++i) a.findings.push_back(vulnerable("div" + std::to_string(i), "division by zero"));
    FileAuditReport b{"/ws/b.rs", "Rust", 0, 0, 0, {}};
    b.findings.push_back(vulnerable("p1", "panic via unwrap", "assert p1()"));
    b.findings.push_back(vulnerable("p2", "panic via unwrap"));
    auto r = report_of({a, b}, 3);  // 10 targets: 3 hardened, 7 vulnerable
    auto counts = classify_hazard_categories(r);
    std::string md = audit_markdown_report(r, counts);
    // These shares are taken of all targets: 3 of 10 is 30.0% and 7 of 10 is 70.0%.
    EXPECT_NE(md.find("# Brenwick Autonomous Bug Hunter — Audit Report\n\n- **Workspace Root:** `/ws`\n"
                      "- **Files Audited:** 2\n- **Symbols Probed:** 10\n- **Hardened Invariants:** 3 (30.0%)\n"
                      "- **Vulnerabilities Detected:** 7 (70.0%)\n- **Scan Duration:** 7 ms\n\n"),
              std::string::npos)
        << md;
    // The category shares are taken of the vulnerable targets alone: 5 of 7 is 71.4% and 2 of 7 is
    // 28.6%. Groups without findings keep their row.
    EXPECT_NE(md.find("| :--- | :--- | :--- |\n"
                      "| Resource Leak Hazards (Unclosed Descriptors) | 0 | 0.0% |\n"
                      "| Arithmetic & Division Hazards (ZeroDivisionError) | 5 | 71.4% |\n"
                      "| Unhandled Rust Panic Hazards (.unwrap/.expect) | 2 | 28.6% |\n"
                      "| Boundary Out-of-Bounds Hazards (IndexError) | 0 | 0.0% |\n\n"
                      "## Detailed Vulnerabilities by File\n"),
              std::string::npos)
        << md;
    // Numbering runs on across files: the first file uses 1 to 5, so p1 is 6. Only p1 carries a
    // counterexample, so only it gets a fenced block.
    EXPECT_NE(md.find("### `/ws/b.rs`\n\n#### 6. Symbol `p1`\n- **Hazard:** panic via unwrap\n\n```\nassert p1()\n```\n\n"
                      "#### 7. Symbol `p2`\n"),
              std::string::npos)
        << md;
}

TEST(AuditMarkdownReport, EmptyAuditReadsAllHardened) {
    // With no targets a share would be 0 divided by 0, so the report has to settle on 100.0%
    // hardened and 0.0% vulnerable.
    std::string md = audit_markdown_report(report_of({}, 0), {});
    EXPECT_NE(md.find("(100.0%)"), std::string::npos);
    EXPECT_NE(md.find("- **Vulnerabilities Detected:** 0 (0.0%)"), std::string::npos);
}

TEST(HuntDisplayPath, RelativeWithForwardSlashes) {
    EXPECT_EQ(hunt_display_path("/ws", "/ws/src/a.py"), "src/a.py");
    // A trailing slash on the root changes nothing, and a path outside the root comes back as it
    // is.
    EXPECT_EQ(hunt_display_path("/ws/", "/ws/src/a.py"), "src/a.py");
    EXPECT_EQ(hunt_display_path("/ws", "/other/a.py"), "/other/a.py");
    EXPECT_EQ(hunt_display_path("/ws", "/wsx/a.py"), "x/a.py");  // plain text prefix, as a last resort
}

class Hunt : public TempTree {
protected:
    // A division by a parameter and an unchecked unwrap, next to clean code.
    void write_fixture() {
        // The tests below count on this content: two hunted files with three targets, of which
        // ratio and first are vulnerable and inc is hardened.
        write("src/calc.py", "def ratio(a, b):\n    return a / b\n\ndef inc(x):\n    return x + 1\n");
        write("src/lib.rs", "fn first(v: Vec<u8>) -> u8 {\n    let x = v.first().unwrap();\n    *x\n}\n");
        write("tests/test_calc.py", "def helper(a, b):\n    return a / b\n");  // tests are not hunted
    }
};

TEST_F(Hunt, RepositoryCardReportFileAndNote) {
    write_fixture();
    ::testing::internal::CaptureStdout();
    // The second argument selects the output: false prints the card, true the JSON document.
    auto note = run_hunt_audit(root_.string(), false);
    std::string out = ::testing::internal::GetCapturedStdout();
    const stdfs::path report_path = root_ / "reports" / "audit-report.md";
    ASSERT_TRUE(note.has_value());
    // The note is compared in full, so its wording, its counts and the absolute report path are
    // all fixed.
    EXPECT_EQ(*note, std::string(kHuntEventTag) + "\nWorkspace: " + root_.string() +
                         " | Files Audited: 2 | Symbols Probed: 3 | Hardened: 1 | Vulnerabilities: 2 (report: " +
                         report_path.string() + ")");
    EXPECT_NE(out.find("[BUG HUNTER · REPOSITORY AST AUDIT]"), std::string::npos) << out;
    EXPECT_NE(out.find("TOP CRITICAL FINDINGS (2 of 2)"), std::string::npos) << out;
    EXPECT_NE(out.find("1. src/calc.py:2 · ratio"), std::string::npos) << out;
    EXPECT_NE(out.find("2. src/lib.rs:2 · first"), std::string::npos) << out;
    EXPECT_NE(out.find("↳ Unhandled Rust panic hazard via .unwrap()"), std::string::npos) << out;
    // inc is hardened, so the list must end after the second row.
    EXPECT_EQ(out.find("3. "), std::string::npos) << out;
    EXPECT_NE(out.find("reports/audit-report.md"), std::string::npos) << out;

    std::string md = read(report_path);
    EXPECT_NE(md.find("#### 1. Symbol `ratio`\n- **Hazard:** Potential ZeroDivisionError / division without "
                      "explicit zero check\n"),
              std::string::npos)
        << md;
    EXPECT_NE(md.find("#### 2. Symbol `first`\n- **Hazard:** Unhandled Rust panic hazard via .unwrap()\n"),
              std::string::npos)
        << md;
    EXPECT_EQ(md.find("#### 3."), std::string::npos) << md;
    // helper also divides by a parameter, but it lives under tests/, so its name in the report
    // would mean that test files were read.
    EXPECT_EQ(md.find("helper"), std::string::npos) << md;
}

// Findings of equal weight stand in path order, not in the order the file
// system lists the files (tmpfs lists the newest first).
TEST_F(Hunt, EqualFindingsStandInPathOrder) {
    const std::string names = "abcde";
    for (char c : names)
        write(std::string("src/") + c + ".py", std::string("def ratio_") + c + "(a, b):\n    return a / b\n");
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(run_hunt_audit(root_.string(), false).has_value());
    std::string out = ::testing::internal::GetCapturedStdout();
    std::size_t last = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // For i = 0 this builds "1. src/a.py:2 · ratio_a". Each row must exist and start further
        // on in the output than the one before it.
        const std::string row = std::to_string(i + 1) + ". src/" + names[i] + ".py:2 · ratio_" + names[i];
        const std::size_t at = out.find(row);
        ASSERT_NE(at, std::string::npos) << row << "\n" << out;
        EXPECT_GT(at, last) << row << "\n" << out;
        last = at;
    }
    const std::string md = read(root_ / "reports" / "audit-report.md");
    // The Markdown headings carry the full path, unlike the card, so the search text is built from
    // root_.
    EXPECT_LT(md.find("### `" + (root_ / "src" / "a.py").string() + "`"),
              md.find("### `" + (root_ / "src" / "e.py").string() + "`"))
        << md;
}

TEST_F(Hunt, CleanRepositoryWritesNoReport) {
    write("ok.py", "def inc(x):\n    return x + 1\n");
    ::testing::internal::CaptureStdout();
    auto note = run_hunt_audit(root_.string(), false);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(note.has_value());
    // The note ends at the count, without the "(report: ...)" part, because no file was written.
    EXPECT_TRUE(note->ends_with("| Vulnerabilities: 0")) << *note;
    EXPECT_NE(out.find("✔ All boundary invariants satisfied across all audited files."), std::string::npos);
    // Even the folder must not be created when there is nothing to report.
    EXPECT_FALSE(stdfs::exists(root_ / "reports"));
}

TEST_F(Hunt, JsonModePrintsOnlyTheDocument) {
    write_fixture();
    ::testing::internal::CaptureStdout();
    auto note = run_hunt_audit(root_.string(), true);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(note.has_value());
    // The whole capture is parsed as one document, so a card or progress line mixed into stdout
    // would fail here.
    auto doc = json::parse(out);
    ASSERT_TRUE(doc.has_value()) << out;
    EXPECT_EQ((*doc)["total_vulnerable"], 2);
    EXPECT_EQ((*doc)["file_reports"].size(), 2u);
    // The fixture has two findings, so it is JSON mode that keeps the report from being written.
    EXPECT_FALSE(stdfs::exists(root_ / "reports"));
}

TEST_F(Hunt, FileCardListsEveryTarget) {
    auto file = write("calc.py", "def ratio(a, b):\n    return a / b\n\ndef inc(x):\n    return x + 1\n");
    ::testing::internal::CaptureStdout();
    auto note = run_hunt_audit(file.string(), false);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(*note, std::string(kHuntEventTag) + "\nFile: " + file.string() +
                         " (Python) | Targets: 2 | Hardened: 1 | Vulnerable: 1");
    EXPECT_NE(out.find("▲ ratio ("), std::string::npos) << out;  // the location wraps with the temp path
    EXPECT_NE(out.find("calc.py:2) —"), std::string::npos) << out;
    // The preview drops the indentation: the source line starts with four blanks, the card shows
    // it straight after "L2: ".
    EXPECT_NE(out.find("│ L2: return a / b"), std::string::npos) << out;
    // The card of a single file lists hardened targets as well, which the repository card leaves
    // out.
    EXPECT_NE(out.find("✔ inc — Hardened"), std::string::npos) << out;
    // A single file gets no report even though ratio is a finding.
    EXPECT_FALSE(stdfs::exists(root_ / "reports"));
}

TEST_F(Hunt, FailuresPrintAFailLineAndNoNote) {
    ::testing::internal::CaptureStderr();
    // The two calls fail at different stages: the first path does not exist, the second file
    // exists but is not valid UTF-8. A repository audit leaves such a file out, while a hunt on
    // the file itself fails.
    auto missing = run_hunt_audit((root_ / "nope").string(), false);
    auto bad = run_hunt_audit(write("bad.py", std::string("\xff\xfe", 2)).string(), false);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(missing.has_value());
    EXPECT_FALSE(bad.has_value());
    EXPECT_NE(err.find("[FAIL] Path does not exist: " + (root_ / "nope").string()), std::string::npos) << err;
    EXPECT_NE(err.find("[FAIL] Audit error: "), std::string::npos) << err;
}

TEST_F(Hunt, UnwritableReportFolderIsShownNotFatal) {
    write_fixture();
    // A regular file with this name keeps the folder from being created. The hunt still prints its
    // card and returns a note, and the failure appears in the Report Export row.
    write("reports", "a file where the folder should be");
    ::testing::internal::CaptureStdout();
    auto note = run_hunt_audit(root_.string(), false);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(note.has_value());
    EXPECT_NE(out.find("Report Export:"), std::string::npos) << out;
    EXPECT_NE(out.find("Failed ("), std::string::npos) << out;
}

TEST_F(Hunt, ReportFileCarriesNoSecret) {
    // "ghp_" followed by 36 characters has the shape of a GitHub access token. Used as the
    // function name, it would land in the symbol heading if the text were written unchanged.
    const std::string token = "ghp_" + std::string(36, 'a');
    write("svc/api.py", "def " + token + "(a, b):\n    return a / b\n");
    ::testing::internal::CaptureStdout();
    (void)run_hunt_audit(root_.string(), false);
    (void)::testing::internal::GetCapturedStdout();
    std::string md = read(root_ / "reports" / "audit-report.md");
    // The finding itself must still be there; otherwise an empty or missing report would also pass
    // the check for the token.
    EXPECT_NE(md.find("Potential ZeroDivisionError"), std::string::npos) << md;
    EXPECT_EQ(md.find(token), std::string::npos) << md;
}

TEST_F(Hunt, StoppedRepositoryHuntPrintsNothing) {
    write_fixture();
    // The stop is requested before the hunt starts, so there must be neither a card nor a note.
    std::stop_source stop;
    stop.request_stop();
    ::testing::internal::CaptureStdout();
    auto note = run_hunt_audit(root_.string(), false, stop.get_token());
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(note.has_value());
    EXPECT_EQ(out, "");
    // Other audits are not stopped by the old interrupt, nor is the next hunt.
    EXPECT_FALSE(audit_cancel_requested());
    // Both hunted files are read, which a cancel flag left set by the stopped hunt would prevent.
    EXPECT_EQ(audit_repository(root_, true).files_scanned, 2u);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(run_hunt_audit(root_.string(), false).has_value());
    (void)::testing::internal::GetCapturedStdout();
}

TEST_F(Hunt, SourceLinePreviewCutsLongLines) {
    auto file = write("p.py", "x\n   \n" + std::string(100, 'z') + "\n");
    EXPECT_EQ(source_line_preview(file, 1), "x");
    EXPECT_EQ(source_line_preview(file, 2), std::nullopt);
    // A line of 100 characters is cut to its first 85 plus three dots, 88 in all.
    EXPECT_EQ(source_line_preview(file, 3), std::string(85, 'z') + "...");
    EXPECT_EQ(source_line_preview(file, 0), std::nullopt);
    EXPECT_EQ(source_line_preview(file, 9), std::nullopt);
}

}  // namespace
}  // namespace brenwick::bug_hunter
