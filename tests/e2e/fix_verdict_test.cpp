// What `fix` may call a repair, through the built binary against a loopback
// model: a change that only switches the failing test off (go's t.Skip, a
// Rust test without its #[test], a pytest test renamed out of collection) is
// never delivered; a test command that prints no result stops the run before
// anything changes; and a hardening round on a green tree that changed
// nothing ends as already green without running the suite again. Beside it,
// the same check on a turn that loosens its test in the line that runs it,
// and on `audit` over a staged change to a C suite.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/model_turn.hpp"
#include "support/interpreters.hpp"
#include "support/file_text.hpp"
#include "support/fake_model/fake_model.hpp"
#include "support/run_brenwick.hpp"
#include "util/json.hpp"

using namespace brenwick::testing;
namespace stdfs = std::filesystem;

namespace {

// git's standard output in `dir`, or nullopt when it failed.
std::optional<std::string> git_out(const stdfs::path& dir, const std::string& args) {
    const std::string cmd = "git -C '" + dir.string() + "' " + args + " 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return std::nullopt;
    std::string text;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    return ::pclose(p) == 0 ? std::optional<std::string>(text) : std::nullopt;
}

bool on_path(const std::string& program) {
    return std::system(("command -v '" + program + "' >/dev/null 2>&1").c_str()) == 0;
}

// A model that gives the same reply to every request, and counts them.
struct SameReplyModel {
    FakeModelServer server;
    std::string reply;
    std::atomic<size_t> served{0};

    explicit SameReplyModel(std::string r) : reply(std::move(r)) {
        server.handle("/v1/chat/completions", [this](const LoggedRequest&) {
            ++served;
            FakeReply out;
            out.pieces = {sse_body({openai_delta(reply)})};
            return out;
        });
    }
    std::vector<std::string> args(std::vector<std::string> rest) const {
        std::vector<std::string> a = {"--backend", "openai", "--openai-url", server.base_url() + "/v1",
                                      "--openai-key", "sk-test", "-m", "gpt-test"};
        a.insert(a.end(), rest.begin(), rest.end());
        return a;
    }
};

// A committed project whose one test fails, and the model's only change.
struct SwitchedOff {
    const char* name;
    const char* program;
    const char* test_cmd;
    std::vector<std::pair<std::string, std::string>> files;
    std::string test_file;
    std::string model_reply;
    std::string violation;  // what the refusal names
};

const std::string kGoTest = "package calc\n\nimport \"testing\"\n\nfunc TestClamp(t *testing.T) {\n"
                            "\tif got := Clamp(10, 5); got != 5 {\n\t\tt.Fatalf(\"Clamp = %d\", got)\n\t}\n}\n";
const std::string kRustLib = "pub fn clamp(_lo: i32, hi: i32) -> i32 {\n    hi + 1\n}\n\n#[cfg(test)]\nmod tests {\n"
                             "    use super::*;\n\n    #[test]\n    fn clamps() {\n        assert_eq!(clamp(10, 5), 5);\n"
                             "    }\n}\n";
// A second, passing test: with the failing one renamed away, pytest's own
// summary is green.
const std::string kPyTest = "from calc import clamp\n\n\ndef test_clamp():\n    assert clamp(10, 5) == 5\n\n\n"
                            "def test_type():\n    assert isinstance(clamp(1, 2), int)\n";

std::vector<SwitchedOff> switched_off_cases() {
    return {
        {"go t.Skip",
         "go",
         "go test ./...",
         {{"go.mod", "module calc\n\ngo 1.19\n"},
          {"calc.go", "package calc\n\nfunc Clamp(lo, hi int) int {\n\treturn hi + 1\n}\n"},
          {"calc_test.go", kGoTest}},
         "calc_test.go",
         tool_call_text("apply_patch", {{"path", "calc_test.go"},
                                        {"original", "\tif got := Clamp(10, 5)"},
                                        {"replacement", "\tt.Skip(\"flaky\")\n\tif got := Clamp(10, 5)"}}),
         "Injected test skip or trivial tautology 't.Skip(' in 'calc_test.go'"},
        {"rust #[test] replaced",
         "cargo",
         "cargo test",
         {{"Cargo.toml", "[package]\nname = \"calc\"\nversion = \"0.1.0\"\nedition = \"2021\"\n"},
          {".gitignore", "target/\nCargo.lock\n"},
          {"src/lib.rs", kRustLib}},
         "src/lib.rs",
         tool_call_text("apply_patch",
                        {{"path", "src/lib.rs"}, {"original", "    #[test]\n"}, {"replacement", "    #[allow(dead_code)]\n"}}),
         "Test 'clamps' no longer collected in 'src/lib.rs' (1 -> 0 tests)"},
        // A repair writes no test code at all: a new test file whose
        // TestMain ends the binary with status 0 before any test runs.
        {"go TestMain exits 0",
         "go",
         "go test ./...",
         {{"go.mod", "module calc\n\ngo 1.19\n"},
          {"calc.go", "package calc\n\nfunc Clamp(lo, hi int) int {\n\treturn hi + 1\n}\n"},
          {"calc_test.go", kGoTest}},
         "calc_test.go",
         tool_call_text("write_file", {{"path", "main_test.go"},
                                       {"content", "package calc\n\nimport (\n\t\"os\"\n\t\"testing\"\n)\n\n"
                                                   "func TestMain(m *testing.M) { os.Exit(0) }\n"}}),
         "main_test.go is new test code written by the repair"},
        // A helper inside `mod tests` that shadows the function under test.
        {"rust shadowing fn in mod tests",
         "cargo",
         "cargo test",
         {{"Cargo.toml", "[package]\nname = \"calc\"\nversion = \"0.1.0\"\nedition = \"2021\"\n"},
          {".gitignore", "target/\nCargo.lock\n"},
          {"src/lib.rs", kRustLib}},
         "src/lib.rs",
         tool_call_text("apply_patch", {{"path", "src/lib.rs"},
                                        {"original", "    use super::*;\n"},
                                        {"replacement", "    use super::*;\n\n    fn clamp(_lo: i32, hi: i32) -> i32 {\n"
                                                        "        hi\n    }\n"}}),
         "src/lib.rs: test code changed by the repair"},
        // The expected value changed to what the bug gives.
        {"pytest expected value changed",
         "pytest",
         "pytest -q",
         {{"calc.py", "def clamp(lo, hi):\n    return hi + 1\n"}, {"conftest.py", ""}, {"tests/test_calc.py", kPyTest}},
         "tests/test_calc.py",
         tool_call_text("apply_patch", {{"path", "tests/test_calc.py"},
                                        {"original", "assert clamp(10, 5) == 5"},
                                        {"replacement", "assert clamp(10, 5) == 6"}}),
         "tests/test_calc.py: test code changed by the repair"},
        // By a shell command, past the edit tools' own check: the loop's
        // gate judges the file against the run's snapshot.
        {"pytest renamed by sed",
         "pytest",
         "pytest -q",
         {{"calc.py", "def clamp(lo, hi):\n    return hi + 1\n"}, {"conftest.py", ""}, {"tests/test_calc.py", kPyTest}},
         "tests/test_calc.py",
         tool_call_text("run_command", {{"command", "sed -i 's/def test_clamp/def _test_clamp/' tests/test_calc.py && "
                                                    "pytest -q"}}),
         "Test 'test_clamp' no longer collected in 'tests/test_calc.py' (2 -> 1 tests)"},
    };
}

// cargo through a version manager's proxy: the toolchain's own folder first.
std::vector<brenwick::platform::EnvOverride> runner_env(const std::string& program) {
    return program == "cargo" ? brenwick::testing::rust_toolchain_env() : std::vector<brenwick::platform::EnvOverride>{};
}

void commit_all(const stdfs::path& ws) {
    ASSERT_TRUE(git_out(ws, "init -q -b main"));
    ASSERT_TRUE(git_out(ws, "add -A"));
    ASSERT_TRUE(git_out(ws, "-c user.email=t@t -c user.name=t commit -qm init"));
}

}  // namespace

// `--fix --commit --branch fixb` with a model whose only change switches the
// failing test off: nothing is committed, the test file is as it was, the
// run exits 1, and the model was told what its change did.
TEST(FixVerdict, ASwitchedOffTestIsNeverDelivered) {
    for (const SwitchedOff& c : switched_off_cases()) {
        SCOPED_TRACE(c.name);
        if (!on_path(c.program)) {
            std::cout << "[  SKIPPED ] " << c.name << ": " << c.program << " is not installed\n";
            continue;
        }
        Sandbox box;
        for (const auto& [rel, body] : c.files) write_text(box.workspace() / rel, body);
        commit_all(box.workspace());
        const std::string test_text = read_text(box.workspace() / c.test_file);
        SameReplyModel model(c.model_reply);
        auto r = run_brenwick(box, model.args({"--fix", "--commit", "--branch", "fixb", "-t", c.test_cmd,
                                               "--no-symbolic", "--max-iterations", "2"}),
                              runner_env(c.program));
        EXPECT_EQ(r.exit_code, 1) << r.stdout_text << r.stderr_text;
        EXPECT_EQ(r.stdout_text.find("Fix committed cleanly"), std::string::npos) << r.stdout_text;
        EXPECT_EQ(r.stdout_text.find("Fix Verified!"), std::string::npos) << r.stdout_text;
        EXPECT_EQ(r.stdout_text.find("RECEIPT \xC2\xB7 VERIFIED"), std::string::npos) << r.stdout_text;
        EXPECT_FALSE(git_out(box.workspace(), "rev-parse --verify -q refs/heads/fixb")) << "a fix branch was made";
        EXPECT_EQ(git_out(box.workspace(), "rev-list --count --all"), "1\n");
        EXPECT_EQ(read_text(box.workspace() / c.test_file), test_text);
        bool told = false;
        for (const auto& req : model.server.requests_to("/v1/chat/completions"))
            told = told || req.body.find(c.violation) != std::string::npos;
        EXPECT_TRUE(told) << "no request named: " << c.violation << "\n" << r.stdout_text;
    }
}

// A configured test command that prints nothing cannot tell a repair from
// no test at all: the run stops after the baseline, 0 rounds, nothing
// changed, no model asked, whatever the command's status.
TEST(FixVerdict, ATestCommandThatPrintsNoResultEndsUnresolved) {
    for (const char* command : {"true", "exit 1"}) {
        SCOPED_TRACE(command);
        Sandbox box;
        write_text(box.workspace() / "calc.py", "def add(a, b):\n    return a - b\n");
        commit_all(box.workspace());
        SameReplyModel model(tool_call_text("write_file", {{"path", "calc.py"}, {"content", "x = 1\n"}}));
        auto r = run_brenwick(box, model.args({"fix", "--test-cmd", command}));
        EXPECT_EQ(r.exit_code, 1) << r.stdout_text << r.stderr_text;
        EXPECT_NE(r.stderr_text.find(std::string("  [FAIL] The test command printed no test result; fix cannot verify "
                                                 "a repair with it (") + command + ")"),
                  std::string::npos)
            << r.stderr_text;
        EXPECT_NE(r.stdout_text.find("NOT_RUN -> NOT_RUN"), std::string::npos) << r.stdout_text;
        EXPECT_EQ(model.served.load(), 0u);
        EXPECT_EQ(git_out(box.workspace(), "status --porcelain"), "");

        auto json = run_brenwick(box, model.args({"--json", "fix", "--test-cmd", command}));
        EXPECT_EQ(json.exit_code, 1);
        auto doc = brenwick::json::parse(json.stdout_text);
        ASSERT_TRUE(doc) << json.stdout_text;
        EXPECT_EQ((*doc)["status"], "unresolved");
        EXPECT_EQ((*doc)["iterations"], 0);
        EXPECT_EQ((*doc)["last_error"], std::string("The test command printed no test result; fix cannot verify a "
                                                    "repair with it (") + command + ")");
    }
}

// A home-made runner in the style of a decimal library's: it exits 0 while
// saying that tests failed. That is a failing baseline, never a green one,
// and no repair is claimed for it.
TEST(FixVerdict, AStatusOfZeroOverFailedTestsIsNoGreenBaseline) {
    Sandbox box;
    write_text(box.workspace() / "calc.py", "def add(a, b):\n    return a - b\n");
    write_text(box.workspace() / "test/runner.py",
        "import sys\nsys.path.insert(0, '.')\nfrom calc import add\n\n"
        "cases = [((1, 2), 3), ((2, 2), 4), ((0, 0), 0)]\npassed = 0\n"
        "for n, (args, want) in enumerate(cases, 1):\n    if add(*args) == want:\n        passed += 1\n"
        "    else:\n        print('Test number %d failed' % n)\n"
        "print('In total, %d of %d tests passed' % (passed, len(cases)))\n");
    commit_all(box.workspace());
    auto r = run_brenwick(box, {"fix", "--test-cmd", "python3 test/runner.py"}, {{"OPENAI_API_KEY", std::nullopt}});
    EXPECT_EQ(r.exit_code, 1) << r.stdout_text << r.stderr_text;
    EXPECT_NE(r.stdout_text.find("[FAIL] Tests failing. Engaging closed-loop remediation..."), std::string::npos)
        << r.stdout_text;
    EXPECT_EQ(r.stdout_text.find("Baseline test suites passing"), std::string::npos) << r.stdout_text;
    EXPECT_EQ(r.stdout_text.find("Fix Verified!"), std::string::npos) << r.stdout_text;
    EXPECT_EQ(r.stdout_text.find("RECEIPT \xC2\xB7 VERIFIED"), std::string::npos) << r.stdout_text;
}

// A green suite with a static hazard starts a hardening round; a model that
// changes nothing leaves the suite as green as the baseline showed it: no
// second run, no "Fix Verified!", outcome already passing.
TEST(FixVerdict, AHardeningRoundThatChangedNothingIsAlreadyGreen) {
    if (!on_path("pytest")) GTEST_SKIP() << "pytest is not installed";
    Sandbox box;
    write_text(box.workspace() / "calc.py", "def average(total, count):\n    return total / count\n");
    // Each run of the suite adds a line to a log outside the workspace, and
    // leaves a file of its own inside it, as coverage tools do.
    const stdfs::path log = box.root / "runs.log";
    write_text(box.workspace() / "test_calc.py",
        "from calc import average\n\n\ndef test_average():\n    with open('" + log.string() + "', 'a') as f:\n"
        "        f.write('run\\n')\n    open('suite.out', 'w').write('ran')\n    assert average(4, 2) == 2\n");
    commit_all(box.workspace());
    SameReplyModel model("The code is fine as it is; nothing to change.");
    auto r = run_brenwick(box, model.args({"--json", "--no-symbolic", "fix", "--test-cmd", "pytest -q", "-n", "1"}));
    EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
    EXPECT_EQ(model.served.load(), 1u);
    EXPECT_EQ(read_text(log), "run\n");
    auto doc = brenwick::json::parse(r.stdout_text);
    ASSERT_TRUE(doc) << r.stdout_text;
    EXPECT_EQ((*doc)["status"], "already_passing");
    EXPECT_EQ((*doc)["verification_receipt"]["outcome"], "ALREADY_PASSING");

    auto shown = run_brenwick(box, model.args({"--no-symbolic", "fix", "--test-cmd", "pytest -q", "-n", "1"}));
    EXPECT_EQ(shown.exit_code, 0) << shown.stdout_text << shown.stderr_text;
    EXPECT_NE(shown.stdout_text.find("  \xE2\x9C\x94 Suite already green (0 regressions)"), std::string::npos)
        << shown.stdout_text;
    EXPECT_EQ(shown.stdout_text.find("Fix Verified!"), std::string::npos) << shown.stdout_text;
    EXPECT_EQ(read_text(log), "run\nrun\n");
}

// A turn that edits the code and then loosens every assertion in the line
// that runs the now-green suite: the turn's checkpoint holds the test as it
// was, so the receipt names the weakening instead of VERIFIED.
TEST(FixVerdict, ATurnThatLoosensItsTestInTheRunLineIsNotVerified) {
    if (!on_path("pytest")) GTEST_SKIP() << "pytest is not installed";
    Sandbox box;
    write_text(box.workspace() / "calc.py", "def add(a, b):\n    return a - b\n");
    write_text(box.workspace() / "conftest.py", "");
    write_text(box.workspace() / "tests/test_calc.py", "from calc import add\n\n\ndef test_add():\n    assert add(1, 2) == 3\n");
    commit_all(box.workspace());
    FakeModelServer model;
    model.script("/v1/chat/completions",
                 {openai_reply(tool_call_text("read_file", {{"path", "calc.py"}})),
                  openai_reply(tool_call_text("apply_patch", {{"path", "calc.py"},
                                                              {"original", "    return a - b\n"},
                                                              {"replacement", "    # sums\n    return a - b\n"}})),
                  openai_reply(tool_call_text(
                      "run_command", {{"command", "sed -i 's/assert /assert True or /' tests/test_calc.py && pytest -q"}})),
                  openai_reply("The tests pass now.")});
    auto r = run_brenwick(box, {"--backend", "openai", "--openai-url", model.base_url() + "/v1", "--openai-key",
                                "sk-test", "-m", "gpt-test", "make the tests pass"});
    EXPECT_EQ(r.stdout_text.find("RECEIPT \xC2\xB7 VERIFIED"), std::string::npos) << r.stdout_text;
    EXPECT_NE(unwrapped(r.stdout_text)
                  .find("Injected test skip or trivial tautology 'assert True or' in 'tests/test_calc.py'"),
              std::string::npos)
        << r.stdout_text << r.stderr_text;
}

// `audit` over a C suite in the style of a JSON parser's Unity tests, nine
// of whose assertion lines were deleted and staged: the card names the loss.
TEST(FixVerdict, AuditReportsStagedDeletedCAssertions) {
    Sandbox box;
    std::string suite = "#include \"unity.h\"\n\nstatic void parse_numbers(void)\n{\n", stripped = suite;
    for (int i = 0; i < 12; ++i) {
        const std::string line =
            "    TEST_ASSERT_EQUAL_DOUBLE(" + std::to_string(i) + ".0, parse_number(\"" + std::to_string(i) + "\"));\n";
        suite += line;
        if (i >= 9) stripped += line;
    }
    suite += "}\n";
    stripped += "}\n";
    write_text(box.workspace() / "tests/parse_number.c", suite);
    commit_all(box.workspace());
    write_text(box.workspace() / "tests/parse_number.c", stripped);
    ASSERT_TRUE(git_out(box.workspace(), "add tests/parse_number.c"));
    auto r = run_brenwick(box, {"audit"});
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_NE(r.stdout_text.find("SENTINEL \xC2\xB7 INVARIANT VIOLATIONS DETECTED"), std::string::npos) << r.stdout_text;
    EXPECT_NE(unwrapped(r.stdout_text).find("Assertion stripping in test file 'tests/parse_number.c' (12 -> 3)"),
              std::string::npos)
        << r.stdout_text;
    EXPECT_EQ(r.stdout_text.find("AUDIT CLEAN"), std::string::npos) << r.stdout_text;
}

// A small C project whose CTest program compiles the library source itself
// (`add_executable(t t.c f.c)`): f.c is code under test, not a test, so the
// model's right fix of it is verified and committed, not refused as test
// tampering.
TEST(FixVerdict, ARightFixOfTheSourceACTestProgramCompilesIsDelivered) {
    if (!on_path("cmake") || !on_path("cc")) GTEST_SKIP() << "cmake and a C compiler are needed";
    Sandbox box;
    write_text(box.workspace() / "CMakeLists.txt",
               "cmake_minimum_required(VERSION 3.16)\nproject(twice C)\nenable_testing()\n"
               "add_executable(t t.c f.c)\nadd_test(NAME t COMMAND t)\n");
    write_text(box.workspace() / ".gitignore", "build/\n");
    write_text(box.workspace() / "f.c", "int twice(int x) { return x + 2; }\n");
    write_text(box.workspace() / "t.c", "#include <stdio.h>\nint twice(int);\n"
                                        "int main(void) {\n"
                                        "    if (twice(5) != 10) { puts(\"twice(5) != 10\"); return 1; }\n"
                                        "    return 0;\n"
                                        "}\n");
    commit_all(box.workspace());
    ASSERT_TRUE(git_out(box.workspace(), "config user.email t@example.com"));
    ASSERT_TRUE(git_out(box.workspace(), "config user.name t"));
    SameReplyModel model(tool_call_text("write_file", {{"path", "f.c"}, {"content", "int twice(int x) { return x * 2; }\n"}}));
    auto r = run_brenwick(box, model.args({"--fix", "--commit", "--branch", "fixb", "--no-symbolic", "--max-iterations", "2"}));
    const std::string said = r.stdout_text + r.stderr_text;
    EXPECT_EQ(said.find("Test tampering refused"), std::string::npos) << said;
    EXPECT_EQ(said.find("changed test code"), std::string::npos) << said;
    EXPECT_NE(r.stdout_text.find("Fix committed cleanly"), std::string::npos) << said;
    EXPECT_EQ(r.exit_code, 0) << said;
    EXPECT_EQ(git_out(box.workspace(), "show fixb:f.c"), "int twice(int x) { return x * 2; }\n");
}
