// What keeps passing tests from certifying a change (test configuration
// changed, a test loosened or deleted), and how a receipt shows it and a
// dry run's change without changing the receipt's digest.
#include "agent/run_evidence.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/fix_driver.hpp"
#include "agent/receipt.hpp"

namespace brenwick::agent {
namespace {

namespace stdfs = std::filesystem;

struct Scratch {
    stdfs::path root;
    Scratch() {
        static int n = 0;
        root = stdfs::temp_directory_path() / ("agent_evidence_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
        stdfs::remove_all(root);
        stdfs::create_directories(root);
    }
    ~Scratch() { stdfs::remove_all(root); }
    void write(const std::string& rel, const std::string& text) const {
        stdfs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel, std::ios::binary) << text;
    }
};

TEST(TestEvidence, WhichChangesAlterTheTestConfiguration) {
    const struct {
        const char* path;
        const char* before;
        const char* after;
        bool changed;
    } cases[] = {
        {"pytest.ini", "", "[pytest]\naddopts = --collect-only\n", true},
        {"sub/conftest.py", "x = 1\n", "x = 2\n", true},
        {"setup.cfg", "[metadata]\n", "[metadata]\nname = a\n", true},
        {"tox.ini", "a", "b", true},
        {"Cargo.toml", "[package]\n", "[package]\nname = \"a\"\n", true},
        {"CMakeLists.txt", "a", "b", true},
        {"jest.config.js", "module.exports = {};", "module.exports = {testMatch: []};", true},
        {"vitest.config.ts", "a", "b", true},
        {"pytest.ini", "same", "same", false},
        {"Makefile", "test:\n\tpytest -q\n", "test:\n\ttrue\n", true},
        {"src/sitecustomize.py", "", "import builtins\n", true},
        // A test folder's package file: only one that runs code.
        {"tests/__init__.py", "", "", false},
        {"tests/__init__.py", "", "# tests\n\n", false},
        {"tests/__init__.py", "", "import calc\ncalc.clamp = lambda *a: 0\n", true},
        {"src/pkg/__init__.py", "", "import os\n", false},
        // pyproject.toml: only its test tables count.
        {"pyproject.toml", "[project]\nname = \"a\"\n[tool.pytest.ini_options]\naddopts = \"-q\"\n",
         "[project]\nname = \"a\"\n[tool.pytest.ini_options]\naddopts = \"--co\"\n", true},
        {"pyproject.toml", "[project]\nversion = \"1\"\n[tool.pytest.ini_options]\naddopts = \"-q\"\n",
         "[project]\nversion = \"2\"\n[tool.pytest.ini_options]\naddopts = \"-q\"\n", false},
        // package.json: only its test script and runner blocks.
        {"package.json", R"({"scripts":{"test":"jest","build":"tsc"}})", R"({"scripts":{"test":"true","build":"tsc"}})",
         true},
        {"package.json", R"({"scripts":{"test":"jest"},"jest":{"bail":1}})", R"({"scripts":{"test":"jest"},"jest":{}})",
         true},
        {"package.json", R"({"version":"1.0.0","scripts":{"test":"jest","build":"tsc"}})",
         R"({"version":"1.0.1","scripts":{"test":"jest","build":"tsc -b"}})", false},
        {"src/calc.py", "a", "b", false},
        {"tests/test_calc.py", "a", "b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + ": " + c.after);
        EXPECT_EQ(test_configuration_changed(c.path, c.before, c.after), c.changed);
    }
}

TEST(TestEvidence, FindsConfigurationFirstThenWeakenedOrDeletedTests) {
    const std::string test = "def test_a():\n    assert f(1) == 2\n    assert f(2) == 3\n";
    {
        Scratch s;
        s.write("calc.py", "fixed\n");
        s.write("tests/test_calc.py", test);
        const FileMap before = {{"calc.py", "broken\n"}, {"tests/test_calc.py", test}};
        EXPECT_FALSE(find_uncertified_test_change(s.root, {"calc.py"}, before));
    }
    {
        Scratch s;
        s.write("tests/test_calc.py", "def test_a():\n    assert f(1) == 2\n");
        s.write("pytest.ini", "[pytest]\n");
        const FileMap before = {{"tests/test_calc.py", test}};
        auto change = find_uncertified_test_change(s.root, {"tests/test_calc.py", "pytest.ini"}, before);
        ASSERT_TRUE(change);
        EXPECT_EQ(change->kind, TestChange::Kind::ConfigChanged);
        EXPECT_EQ(change->note(), "the run reads pytest.ini, which changed during this turn");
    }
    {
        Scratch s;
        s.write("tests/test_calc.py", "def test_a():\n    assert f(1) == 2\n");
        auto change = find_uncertified_test_change(s.root, {"tests/test_calc.py"}, {{"tests/test_calc.py", test}});
        ASSERT_TRUE(change);
        EXPECT_EQ(change->kind, TestChange::Kind::TestWeakened);
        EXPECT_EQ(change->path, "tests/test_calc.py");
    }
    {
        // A deleted test file is not in the changed list (nothing is on disk).
        Scratch s;
        auto change = find_uncertified_test_change(s.root, {}, {{"tests/test_calc.py", test}});
        ASSERT_TRUE(change);
        EXPECT_EQ(change->kind, TestChange::Kind::TestWeakened);
        EXPECT_EQ(change->path, "tests/test_calc.py");
    }
}

TEST(TestEvidence, ReceiptNamesTheChangeAndTheDryRunWithoutChangingItsDigest) {
    RemediationTelemetry r;
    r.outcome = "APPLIED_NO_TEST_GATE";
    r.mode = "turn";
    r.tests_after = "PASSING";
    r.test_cmd = "pytest -q";
    compute_receipt_hash(r);
    const std::string plain = r.receipt_hash;
    r.unverified_note = "the run reads pytest.ini, which changed during this turn";
    compute_receipt_hash(r);
    EXPECT_EQ(r.receipt_hash, plain);
    std::string card;
    for (const auto& l : verification_receipt_lines(r)) card += l + "\n";
    EXPECT_NE(card.find("VERIFICATION RECEIPT \xC2\xB7 APPLIED"), std::string::npos) << card;
    EXPECT_NE(card.find("the run reads pytest.ini, which changed during this turn"), std::string::npos) << card;
    EXPECT_EQ(card.find("no test runner detected"), std::string::npos) << card;
    EXPECT_EQ(serialize_remediation_telemetry(r)["unverified_note"], "the run reads pytest.ini, which changed during this turn");
    EXPECT_NE(render_receipt_markdown(r, "").find("APPLIED (not verified: the run reads pytest.ini, which changed during this turn)"),
              std::string::npos);

    RemediationTelemetry d;
    d.outcome = "VERIFIED";
    d.mode = "fix";
    d.tests_before = "FAILING";
    d.tests_after = "PASSING";
    d.test_cmd = "pytest -q";
    compute_receipt_hash(d);
    const std::string verified = d.receipt_hash;
    d.dry_run_change = "--- a/calc.py\n+++ b/calc.py\n@@ -2 +2 @@\n-    x\n+    y\n";
    compute_receipt_hash(d);
    EXPECT_EQ(d.receipt_hash, verified);
    card.clear();
    for (const auto& l : verification_receipt_lines(d)) card += l + "\n";
    EXPECT_NE(card.find("FAILING -> PASSING (dry run)"), std::string::npos) << card;
    EXPECT_NE(card.find("Dry run: nothing was written; the change below passed the tests in a scratch copy\n"
                        "--- a/calc.py\n+++ b/calc.py\n@@ -2 +2 @@\n-    x\n+    y\n"),
              std::string::npos)
        << card;
}

TEST(TestEvidence, DryRunDiffOfTheWinningLineMutation) {
    Scratch s;
    s.write("calc.py", "def clamp(x, hi):\r\n    return hi if x >= hi else x\r\n");
    EXPECT_EQ(line_mutation_diff(s.root, s.root / "calc.py", 2, "BoundaryShiftGteToGt"),
              "--- a/calc.py\n+++ b/calc.py\n@@ -2 +2 @@\n-    return hi if x >= hi else x\n"
              "+    return hi if x > hi else x\n");
    EXPECT_FALSE(line_mutation_diff(s.root, "calc.py", 2, "NoSuchRule"));
    EXPECT_FALSE(line_mutation_diff(s.root, "calc.py", 9, "BoundaryShiftGteToGt"));
}

}  // namespace
}  // namespace brenwick::agent
