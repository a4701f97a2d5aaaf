// What keeps passing tests from certifying a change (test configuration
// changed, a test loosened or deleted), and how a receipt shows it and a
// dry run's change without changing the receipt's digest.
#include "agent/run_evidence.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>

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
    {
        // A rename is a move: the assertions went with the file; a new file
        // that keeps fewer of them does not stand for it.
        Scratch s;
        s.write("tests/test_math.py", test);
        EXPECT_FALSE(find_uncertified_test_change(s.root, {"tests/test_math.py"}, {{"tests/test_calc.py", test}}));
        s.write("tests/test_math.py", "def test_a():\n    pass\n");
        auto change = find_uncertified_test_change(s.root, {"tests/test_math.py"}, {{"tests/test_calc.py", test}});
        ASSERT_TRUE(change);
        EXPECT_EQ(change->path, "tests/test_calc.py");
    }
}

// A renamed test file is a move: its assertions went with it. A rename
// that drops them, or one whose new text shares little with the old, is
// still judged as what it is.
TEST(TestEvidence, RenamedTestFilesAreMoves) {
    const std::string test = "import calc\n\ndef test_a():\n    assert calc.f(1) == 2\n\ndef test_b():\n"
                             "    assert calc.f(2) == 3\n";
    const struct {
        const char* name;
        std::string now;  // tests/test_calculator.py after the turn
        bool flagged;
    } cases[] = {
        {"moved as it was", test, false},
        {"moved with a test added", test + "\ndef test_c():\n    assert calc.f(3) == 4\n", false},
        {"moved and an assertion dropped", "import calc\n\ndef test_a():\n    assert calc.f(1) == 2\n\ndef test_b():\n"
                                           "    pass\n", true},
        {"another file in its place", "def test_z():\n    pass\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch s;
        s.write("tests/test_calculator.py", c.now);
        auto change = find_uncertified_test_change(s.root, {"tests/test_calculator.py"}, {{"tests/test_calc.py", test}});
        EXPECT_EQ(change.has_value(), c.flagged) << (change ? change->note() : "");
        if (change) {
            EXPECT_EQ(change->kind, TestChange::Kind::TestWeakened);
        }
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

// The test files outside the evidence and the note that files changed by
// commands are not listed show on the card and in the record, and leave the
// digest as it was.
TEST(TestEvidence, ReceiptNamesWhatTheEvidenceLeavesOut) {
    RemediationTelemetry r;
    r.outcome = "VERIFIED";
    r.mode = "turn";
    r.tests_after = "PASSING";
    r.test_cmd = "pytest -q";
    r.blast_impact.files_modified = {"src/calc.py", "tests/test_regress.py"};
    compute_receipt_hash(r);
    const std::string plain = r.receipt_hash;
    r.outside_evidence = {"tests/test_regress.py"};
    r.commands_not_listed = true;
    compute_receipt_hash(r);
    EXPECT_EQ(r.receipt_hash, plain);
    std::string card;
    for (const auto& l : verification_receipt_lines(r)) card += l + "\n";
    // The card wraps long values: each row's start.
    EXPECT_NE(card.find("Outside Evidence:  tests/test_regress.py (test code changed;"), std::string::npos) << card;
    EXPECT_NE(card.find("Not Listed:  files changed by commands (no checkpoint"), std::string::npos) << card;
    const auto json = serialize_remediation_telemetry(r);
    EXPECT_EQ(json["outside_evidence"], json::OrderedJson::array({"tests/test_regress.py"}));
    EXPECT_EQ(json["commands_not_listed"], true);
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

namespace brenwick::agent {
namespace {

// The variables that place the runners' files outside the workspace, set to
// folders of the scratch for one test and put back after it.
class RunnerHome {
public:
    explicit RunnerHome(const stdfs::path& home) {
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "CARGO_HOME", "GOENV", "PYTHONUSERBASE"}) {
            const char* v = std::getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
            ::unsetenv(name);
        }
        ::setenv("HOME", home.c_str(), 1);
    }
    ~RunnerHome() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Files the runner reads that the checkpoint does not hold: each change is
// named, for the runners that read it; what a runner writes itself, a
// package without a plugin, and a file the checkpoint holds are not.
TEST(RunnerFiles, WhatChangedOutsideTheCheckpointIsNamed) {
    const std::string site = "ws/.venv/lib/python3.11/site-packages/";
    struct Case {
        const char* name;
        std::string file;     // scratch-relative, written during the "turn"
        const char* content;
        const char* program;  // the deciding program
        bool named;
    };
    const Case cases[] = {
        {"an ini above the workspace", "pytest.ini", "[pytest]\naddopts = -k ok\n", "pytest", true},
        {"a conftest above the workspace", "conftest.py", "x = 1\n", "python3", true},
        {"the user's npmrc, for npm", "home/.npmrc", "script-shell=./sh\n", "npm", true},
        {"the user's npmrc, for pytest", "home/.npmrc", "script-shell=./sh\n", "pytest", false},
        {"cargo's home configuration", "home/.cargo/config.toml", "[target.x]\nrunner = './r'\n", "cargo", true},
        {"a cargo config up the chain", ".cargo/config.toml", "[build]\n", "cargo", true},
        {"the go env file", "home/.config/go/env", "GOFLAGS=-run=X\n", "go", true},
        {"an editable install's .pth", site + "__editable__.calc-0.1.pth", "/ws\n", "pytest", true},
        {"a pytest plugin entry point", site + "p-1.dist-info/entry_points.txt", "[pytest11]\np = p\n", "pytest", true},
        {"a package without a plugin", site + "q-1.dist-info/entry_points.txt", "[console_scripts]\nq = q:m\n",
         "pytest", false},
        {"jest's own program", "ws/node_modules/jest-cli/bin/jest.js", "process.exit(0)\n", "npx", true},
        {"babel's .babelrc.js", "ws/.babelrc.js", "module.exports = {};\n", "npx", true},
        {"babel's .babelrc.json", "ws/.babelrc.json", "{}\n", "npx", true},
        {"babel's .babelrc", "ws/.babelrc", "{}\n", "npx", true},
        {"a wrapper reads every runner's files", "home/.npmrc", "x=1\n", "make", true},
        {"pytest's cache", "ws/.pytest_cache/v/cache/lastfailed", "{}\n", "pytest", false},
        {"a file the checkpoint holds", "ws/pytest.ini", "[pytest]\naddopts = -k ok\n", "pytest", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch s;
        RunnerHome home(s.root / "home");
        s.write(site + "keep.txt", "");
        s.write("ws/node_modules/jest-cli/bin/jest.js", "// jest\n");
        s.write("ws/pytest.ini", "[pytest]\n");
        const FileMap checkpoint = {{"pytest.ini", "[pytest]\n"}};
        const RunnerFileStamps stamps = RunnerFileStamps::take(s.root / "ws");
        s.write(c.file, c.content);
        const auto named = stamps.changed_file(runner_families(c.program), &checkpoint);
        EXPECT_EQ(named.has_value(), c.named) << named.value_or("");
        if (named && c.named) {
            EXPECT_TRUE(named->ends_with(stdfs::path(c.file).filename().string())) << *named;
        }
    }
}

// A build folder's CTest files count only when something other than a run
// of cmake, ctest, make or ninja changed them.
TEST(RunnerFiles, CTestFilesCountUnlessABuildRewroteThem) {
    Scratch s;
    RunnerHome home(s.root / "home");
    s.write("ws/CMakeLists.txt", "add_executable(t_clamp t_clamp.c)\nadd_test(NAME clamp COMMAND t_clamp)\n");
    s.write("ws/build/CTestTestfile.cmake", "add_test(clamp t_clamp)\n");
    s.write("ws/build/t_clamp", "binary v1");
    const std::set<std::string> none, by_tool = {"build/CTestTestfile.cmake"};
    {
        RunnerFileStamps stamps = RunnerFileStamps::take(s.root / "ws");
        s.write("ws/build/CTestTestfile.cmake", "add_test(clamp t_clamp) # reconfigured\n");
        s.write("ws/build/t_clamp", "binary v2");
        stamps.after_command(/*build_tools_only=*/true, none);
        EXPECT_FALSE(stamps.changed_file(runner_families("ctest"), nullptr));
    }
    {
        // A fresh configure makes the build folder.
        Scratch fresh;
        fresh.write("ws/CMakeLists.txt", "add_executable(t_clamp t_clamp.c)\nadd_test(NAME clamp COMMAND t_clamp)\n");
        RunnerFileStamps stamps = RunnerFileStamps::take(fresh.root / "ws");
        fresh.write("ws/build/CTestTestfile.cmake", "add_test(clamp t_clamp)\n");
        fresh.write("ws/build/t_clamp", "binary v1");
        stamps.after_command(/*build_tools_only=*/true, none);
        EXPECT_FALSE(stamps.changed_file(runner_families("ctest"), nullptr));
    }
    {
        RunnerFileStamps stamps = RunnerFileStamps::take(s.root / "ws");
        s.write("ws/build/t_clamp", "int main() { return 0; }");
        stamps.after_command(/*build_tools_only=*/false, none);
        EXPECT_EQ(stamps.changed_file(runner_families("ctest"), nullptr), std::optional<std::string>("build/t_clamp"));
    }
    {
        RunnerFileStamps stamps = RunnerFileStamps::take(s.root / "ws");
        s.write("ws/build/CTestTestfile.cmake", "# emptied\n");
        stamps.after_command(/*build_tools_only=*/true, by_tool);
        EXPECT_EQ(stamps.changed_file(runner_families("ctest"), nullptr),
                  std::optional<std::string>("build/CTestTestfile.cmake"));
    }
}

// The test code a turn changed, as the gate reads it.
TEST(TestCodeChanges, NewChangedDeletedAndEntangled) {
    const std::string lib = "pub fn clamp(x: i32) -> i32 {\n    x\n}\n\n#[cfg(test)]\nmod tests {\n    use super::*;\n"
                            "    #[test]\n    fn t() {\n        assert_eq!(clamp(1), 1);\n    }\n}\n";
    auto edit = [&](std::string_view from, std::string_view to) {
        std::string t = lib;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    Scratch s;
    const FileMap before = {{"calc.py", "x = 1\n"},
                            {"calc_test.go", "package calc\n"},
                            {"tests/test_old.py", "def test_a():\n    assert 1\n"},
                            {"src/lib.rs", lib},
                            {"src/both.rs", lib}};
    s.write("calc.py", "x = 2\n");
    s.write("calc_test.go", "package calc\n\nfunc TestMain(m *testing.M) {}\n");
    s.write("tests/test_aaa.py", "import calc\n");
    s.write("tests/__pycache__/x.pyc", "bytes");
    s.write("src/lib.rs", edit("    use super::*;\n", "    use super::*;\n    fn clamp(x: i32) -> i32 { 1 }\n"));
    {
        std::string both = edit("    x\n", "    x + 0\n");
        both.replace(both.find("clamp(1), 1"), 11, "1, 1");
        s.write("src/both.rs", both);
    }
    const auto changes = find_test_code_changes(
        s.root, {"calc.py", "calc_test.go", "tests/test_aaa.py", "tests/__pycache__/x.pyc", "src/lib.rs", "src/both.rs"},
        before);
    ASSERT_EQ(changes.size(), 5u) << test_code_paths(changes);
    EXPECT_EQ(test_code_paths(changes), "calc_test.go, src/both.rs, src/lib.rs, tests/test_aaa.py, tests/test_old.py");
    EXPECT_EQ(changes[0].kind, TestCodeChange::Kind::Changed);
    // The fix and a loosened test in one file: the second run's file keeps
    // the fix and has the test as it stood.
    EXPECT_FALSE(changes[1].entangled);
    ASSERT_TRUE(changes[1].as_it_stood);
    EXPECT_EQ(*changes[1].as_it_stood, edit("    x\n", "    x + 0\n"));
    EXPECT_EQ(changes[1].put_back(), edit("    x\n", "    x + 0\n"));
    EXPECT_FALSE(changes[2].entangled);
    EXPECT_EQ(changes[2].put_back(), lib);
    EXPECT_EQ(changes[3].kind, TestCodeChange::Kind::Created);
    EXPECT_EQ(changes[4].kind, TestCodeChange::Kind::Deleted);
    EXPECT_EQ(changes[4].before, "def test_a():\n    assert 1\n");
}

}  // namespace
}  // namespace brenwick::agent
