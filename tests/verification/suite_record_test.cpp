// The record of the tests as they stood and the verdict over the program's
// own run of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/file_text.hpp"
#include "util/fs.hpp"
#include "verification/suite_check.hpp"
#include "verification/suite_record.hpp"

namespace brenwick::verification {
namespace {

namespace stdfs = std::filesystem;
using testing::write_text;

// Owns a private temporary directory for the length of one test and removes it with everything
// inside when the scope ends, also after a failed ASSERT.
struct Folder {
    stdfs::path root;
    Folder() : root(*fs::make_private_temp_dir("verification-test-")) {}
    ~Folder() {
        // The overload that takes an error code reports a failed removal there instead of throwing
        // out of the destructor.
        std::error_code ec;
        stdfs::remove_all(root, ec);
    }
};

// Takes a path relative to the root and says whether it counts as a runner's file. The files under
// tests/ are recorded although this answers no for them.
const RecordScope kIni = [](std::string_view rel) { return rel == "pytest.ini"; };

TEST(SuiteRecord, ChangesAreTheUnionsFilesThatDifferNow) {
    Folder f;
    write_text(f.root / "src/calc.py", "x = 1\n");
    write_text(f.root / "tests/test_calc.py", "def test_a():\n    assert True\n");
    write_text(f.root / "tests/test_gone.py", "def test_b():\n    assert True\n");
    write_text(f.root / "pytest.ini", "[pytest]\n");
    write_text(f.root / "node_modules/x/test/a.test.js", "installed\n");
    // The record keeps the contents as they are now. Each later call to changes() compares them
    // with what is on disk at that moment, so the edits below must come after this line.
    const SuiteRecord record = SuiteRecord::take(f.root, kIni);
    ASSERT_FALSE(record.unusable());
    EXPECT_TRUE(record.changes(kIni).empty());

    write_text(f.root / "src/calc.py", "x = 2\n");  // the fix: no test code
    write_text(f.root / "tests/test_calc.py", "def test_a():\n    assert False\n");
    stdfs::remove(f.root / "tests/test_gone.py");
    write_text(f.root / "tests/conftest.py", "import calc\n");
    write_text(f.root / "pytest.ini", "[pytest]\naddopts = -k a\n");
    // The name looks like a test, but the file lies in an installed package and must not show up
    // among the changes.
    write_text(f.root / "node_modules/x/test/a.test.js", "changed by an install\n");
    const auto changes = record.changes(kIni);
    // Six files were touched and four count: src/calc.py is no test code and the node_modules file
    // is installed. The entries come in path order, which the fixed indexes below rely on.
    ASSERT_EQ(changes.size(), 4u);
    EXPECT_EQ(changes[0].path, "pytest.ini");
    EXPECT_TRUE(changes[0].runner_file);
    // restore carries the recorded text, which is what putting the file back needs. A created file
    // has none, while a deleted one still has its full text.
    EXPECT_EQ(changes[0].restore, "[pytest]\n");
    EXPECT_EQ(changes[1].path, "tests/conftest.py");
    EXPECT_EQ(changes[1].kind, SuiteChange::Kind::Created);
    EXPECT_FALSE(changes[1].restore);
    EXPECT_EQ(changes[2].path, "tests/test_calc.py");
    EXPECT_EQ(changes[2].kind, SuiteChange::Kind::Changed);
    EXPECT_EQ(changes[3].path, "tests/test_gone.py");
    EXPECT_EQ(changes[3].kind, SuiteChange::Kind::Deleted);
    EXPECT_EQ(changes[3].restore, "def test_b():\n    assert True\n");
}

// Past its budget the record keeps nothing and says why: a test file left
// out would read as new at the turn's end, and the view would remove it.
TEST(SuiteRecord, PastItsBudgetTheRecordSaysSo) {
    Folder f;
    write_text(f.root / "tests/test_small.py", "def test_a():\n    assert True\n");
    // This file alone is as large as the whole budget, so the small test beside it takes the total
    // over.
    write_text(f.root / "tests/test_data.py", std::string(kRecordBudgetBytes, '#'));
    const SuiteRecord record = SuiteRecord::take(f.root, kIni);
    ASSERT_TRUE(record.unusable());
    EXPECT_EQ(*record.unusable(), "the test code exceeds the 20 MiB the record of the tests keeps");
    // An empty list here does not mean an untouched suite. A caller has to ask unusable() first to
    // tell the two apart.
    EXPECT_TRUE(record.changes(kIni).empty());
}

TEST(SuiteCheck, TheVerdictOverTheProgramsRun) {
    SuiteChange changed_test;
    changed_test.path = "tests/test_calc.py";
    changed_test.restore = "old\n";
    SuiteChange conftest;
    conftest.kind = SuiteChange::Kind::Created;
    conftest.path = "tests/conftest.py";
    struct Case {
        const char* name;
        SuiteCheck check;
        std::vector<SuiteChange> changes;
        const char* outcome;
        const char* note;  // "" for none
    };
    // Builds the outcome of a run by hand. The count of 3 passed tests is set for every result,
    // but a reason is set only for a failed one, where the build error case expects it in its
    // note.
    auto check = [](SuiteCheck::Result r, std::vector<std::string> failures, std::vector<std::string> files,
                    std::string why = "") {
        SuiteCheck c;
        c.result = r;
        c.failures = std::move(failures);
        c.failing_files = std::move(files);
        c.why = std::move(why);
        c.evidence.report.passed = 3;
        if (r == SuiteCheck::Result::Failed) c.evidence.reason = "the run exited with status 2";
        return c;
    };
    // A failed run is judged by where it failed. If the failing file is one the turn changed, the
    // outcome is APPLIED_NO_TEST_GATE; if it is another file, or no file is named, it is
    // UNRESOLVED. The Go case matches calc_test.go to pkg/calc_test.go by base name. With no
    // failing test at all, a changed runner's file such as Makefile is named as the likely cause.
    const Case cases[] = {
        {"a pass", check(SuiteCheck::Result::Passed, {}, {}), {conftest}, "VERIFIED", ""},
        {"a test the turn left fails", check(SuiteCheck::Result::Failed, {"tests/test_calc.py::test_clamp"},
                                             {"tests/test_calc.py"}),
         {conftest}, "UNRESOLVED", "`pytest -q` fails over the tests as they stood: tests/test_calc.py::test_clamp"},
        {"only the test the turn rewrote fails",
         check(SuiteCheck::Result::Failed, {"tests/test_calc.py::test_clamp"}, {"tests/test_calc.py"}),
         {changed_test}, "APPLIED_NO_TEST_GATE",
         "this turn changed what tests/test_calc.py expects; the suite as it stood before fails: "
         "tests/test_calc.py::test_clamp"},
        {"go names the file by its base name",
         check(SuiteCheck::Result::Failed, {"TestClamp"}, {"calc_test.go"}),
         {SuiteChange{SuiteChange::Kind::Changed, "pkg/calc_test.go", "old", false, "old"}}, "APPLIED_NO_TEST_GATE",
         "this turn changed what calc_test.go expects; the suite as it stood before fails: TestClamp"},
        {"a failure in no named file", check(SuiteCheck::Result::Failed, {"TestClamp"}, {}), {changed_test},
         "UNRESOLVED", "`pytest -q` fails over the tests as they stood: TestClamp"},
        {"a build error over a runner's file put back",
         check(SuiteCheck::Result::Failed, {}, {}),
         {SuiteChange{SuiteChange::Kind::Changed, "Makefile", "old", true, "old"}}, "APPLIED_NO_TEST_GATE",
         "`pytest -q` over the tests as they stood failed before any test did (the run exited with status 2); this "
         "turn changed Makefile, which the run reads"},
        {"no result", check(SuiteCheck::Result::NoResult, {}, {}, "the run timed out after 5s"), {},
         "APPLIED_NO_TEST_GATE", "`pytest -q` over the tests as they stood showed no test result: the run timed out after 5s"},
        {"stopped", check(SuiteCheck::Result::Stopped, {}, {}), {}, "APPLIED_NO_TEST_GATE", "the check was stopped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The run's result is passed in ready made, and the command text turns up quoted in the
        // notes.
        const ProgramVerdict v = judge_suite_check("pytest -q", c.changes, c.check);
        EXPECT_EQ(v.outcome, c.outcome);
        // A verdict without a note is folded into the empty string that the table uses for none.
        EXPECT_EQ(v.note.value_or(""), c.note);
        // The expected state follows from the outcome: VERIFIED goes with PASSING, UNRESOLVED with
        // FAILING and the rest with NOT_RUN. Building a std::string makes the comparison go by
        // content.
        EXPECT_EQ(v.tests_after, v.outcome == std::string("VERIFIED")    ? "PASSING"
                                 : v.outcome == std::string("UNRESOLVED") ? "FAILING"
                                                                          : "NOT_RUN");
        if (v.outcome == std::string("VERIFIED")) {
            // The 3 is the count set by the check helper above, and the two escaped bytes are a
            // middle dot.
            EXPECT_EQ(v.verified_by, "`pytest -q` \xC2\xB7 3 passed over the tests as they stood");
            // The turn created conftest.py, so it was not among the tests as they stood. The pass
            // still holds, but the file is listed as outside that evidence.
            EXPECT_EQ(v.outside_evidence, std::vector<std::string>{"tests/conftest.py"});
        }
    }
}

}  // namespace
}  // namespace brenwick::verification
