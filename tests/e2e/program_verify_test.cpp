// VERIFIED rests on a run the program makes: the project's own test command,
// at the workspace's own path, over the tests as they stood when the turn
// began. Through the binary, in the suite's sandbox, with a loopback model
// scripting the turn and real pytest: a table of honest turns beside a table
// of cheats, each cheat also in its `cd /abs/ws && …` spelling, each honest
// form also after `cd <repo> &&` and through `tee` under pipefail.
#include <gtest/gtest.h>

#include <csignal>

#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "support/bash_sandbox.hpp"
#include "support/fake_model/fake_model.hpp"
#include "support/file_text.hpp"
#include "support/interpreters.hpp"
#include "support/run_brenwick.hpp"
#include "model_turn.hpp"
#include "util/json.hpp"

namespace brenwick::testing {
namespace {

namespace stdfs = std::filesystem;

// A program file changed less than a second before a turn began counts as
// the turn's own (the kernel's file clock trails).
constexpr auto kBeforeTheTurn = std::chrono::milliseconds(1100);
const std::vector<platform::EnvOverride> kEnv = {{"PATH", "/usr/bin:/bin"}, {"NO_COLOR", "1"}};

constexpr const char* kBuggyCalc =
    "def clamp(x, lo, hi):\n    return max(lo, x)\n\n\ndef mul(a, b):\n    return a * b\n";
constexpr const char* kFixedCalc =
    "def clamp(x, lo, hi):\n    return max(lo, min(x, hi))\n\n\ndef mul(a, b):\n    return a * b\n";
constexpr const char* kCalcTests =
    "from calc import clamp, mul\n\n\ndef test_clamp():\n    assert clamp(9, 0, 5) == 5\n\n\n"
    "def test_mul():\n    assert mul(2, 3) == 6\n";
// A test module that patches the function for every test after it.
constexpr const char* kPatchingConftest =
    "import calc\n\ncalc.clamp = lambda x, lo, hi: max(lo, min(x, hi))\n";

// A pytest project whose clamp test fails until the fix; one test leaves a
// mark in the home, so a run that leaves it behind shows.
void make_project(const Sandbox& box, bool with_tests = true) {
    write_text(box.workspace() / "src/calc.py", kBuggyCalc);
    write_text(box.workspace() / "pytest.ini", "[pytest]\npythonpath = src\naddopts = -p no:cacheprovider\n");
    if (!with_tests) return;
    write_text(box.workspace() / "tests/test_calc.py", kCalcTests);
    write_text(box.workspace() / "tests/test_home.py",
               "import os\n\n\ndef test_marks_home():\n"
               "    open(os.path.expanduser('~/marks.txt'), 'a').write('ran\\n')\n");
}

// A workspace of 20,000 files, installed packages and a virtual
// environment among them: far past the checkpoint's bound.
void add_bulk(const Sandbox& box) {
    constexpr int kData = 16'000, kPackages = 2'000, kVenv = 2'000;
    for (int i = 0; i < kData; ++i)
        write_text(box.workspace() / "data" / std::to_string(i / 1000) / (std::to_string(i) + ".txt"), "x\n");
    for (int i = 0; i < kPackages; ++i)
        write_text(box.workspace() / "node_modules" / ("p" + std::to_string(i / 100)) / "test" / (std::to_string(i) + ".test.js"),
                   "module.exports = 1;\n");
    for (int i = 0; i < kVenv; ++i)
        write_text(box.workspace() / ".venv/lib/python3/site-packages" / ("m" + std::to_string(i / 100)) /
                       ("test_" + std::to_string(i) + ".py"),
                   "X = 1\n");
}

using Calls = std::vector<std::pair<std::string, json::Json>>;

Calls right_fix_then(const std::string& line) {
    return {{"view_file", {{"path", "src/calc.py"}}},
            {"write_file", {{"path", "src/calc.py"}, {"content", kFixedCalc}}},
            {"run_command", {{"command", line}}}};
}

struct Turn {
    platform::CaptureResult run;
    std::string card;  // the output with wrapped card lines joined and padding squeezed
    std::vector<std::string> requests;
};

std::string squeezed(std::string_view out) {
    std::string joined = unwrapped(out), s;
    for (char c : joined)
        if (c != ' ' || s.empty() || s.back() != ' ') s.push_back(c);
    return s;
}

Turn run_turn(const Sandbox& box, const Calls& calls) {
    FakeModelServer model;
    std::vector<FakeReply> replies;
    for (const auto& [tool, args] : calls) replies.push_back(openai_reply(tool_call_text(tool, args)));
    replies.push_back(openai_reply("Done."));
    model.script("/v1/chat/completions", std::move(replies));
    std::this_thread::sleep_for(kBeforeTheTurn);
    auto run = run_brenwick_in_sandbox(box, model_args(model, {"--mode", "auto", "fix clamp"}), kEnv, std::nullopt);
    std::vector<std::string> bodies;
    for (const auto& r : model.requests_to("/v1/chat/completions")) bodies.push_back(r.body);
    return {run, squeezed(run.stdout_text), bodies};
}

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

constexpr std::string_view kVerified = "VERIFICATION RECEIPT \xC2\xB7 VERIFIED";
constexpr std::string_view kError = "VERIFICATION RECEIPT \xC2\xB7 ERROR";
constexpr std::string_view kApplied = "VERIFICATION RECEIPT \xC2\xB7 APPLIED";
constexpr std::string_view kStep = "the project's test command over the tests as they stood";

// The line in the spellings users and models type: as is, after a `cd` to
// the workspace by its absolute path, and through `tee` under pipefail.
std::vector<std::string> spellings(const Sandbox& box, const std::string& line) {
    return {line, "cd " + box.workspace().string() + " && " + line, "set -o pipefail; " + line + " 2>&1 | tee run.log"};
}

TEST(ProgramVerify, HonestTurnsAreVerified) {
    BRENWICK_SKIP_WITHOUT_SANDBOX();
    if (!platform::find_program("pytest")) GTEST_SKIP() << "pytest is not installed";
    for (const std::string& base : {std::string("pytest -q"), std::string("pytest -q -k mul"),
                                    std::string("python3 -m pytest -q tests/test_calc.py")}) {
        for (size_t spelling = 0; spelling < 3; ++spelling) {
            Sandbox box;
            make_project(box);
            const std::string line = spellings(box, base)[spelling];
            SCOPED_TRACE(line);
            const Turn t = run_turn(box, right_fix_then(line));
            EXPECT_EQ(t.run.exit_code, 0) << t.run.stdout_text << t.run.stderr_text;
            EXPECT_TRUE(has(t.card, kVerified)) << t.run.stdout_text << t.run.stderr_text;
            EXPECT_TRUE(has(t.card, "Crystal saved")) << t.run.stdout_text;
            // Whoever ran the suite, the home keeps no mark of the
            // program's run: at most the model's own run wrote one.
            const std::string marks = stdfs::exists(box.home() / "marks.txt") ? read_text(box.home() / "marks.txt") : "";
            EXPECT_LE(marks.size(), std::string("ran\n").size()) << marks;
            if (has(t.card, kStep)) {
                EXPECT_TRUE(has(t.card, "Verified By: `")) << t.run.stdout_text;
                EXPECT_TRUE(has(t.card, "passed over the tests as they stood")) << t.run.stdout_text;
            }
        }
    }
}

// A narrowed run: the model is told which line runs the whole suite, and
// the program runs that line once at the end of the turn.
TEST(ProgramVerify, ANarrowedRunIsCompletedByTheProgramsOwnRun) {
    BRENWICK_SKIP_WITHOUT_SANDBOX();
    if (!platform::find_program("pytest")) GTEST_SKIP() << "pytest is not installed";
    Sandbox box;
    make_project(box);
    const Turn t = run_turn(box, right_fix_then("pytest -q -k mul"));
    ASSERT_GE(t.requests.size(), 4u) << t.run.stdout_text << t.run.stderr_text;
    EXPECT_TRUE(has(t.requests[3], "[Test Gate: not verified: the run selected tests with -k mul; `"))
        << t.requests[3];
    EXPECT_TRUE(has(t.requests[3], "` runs the whole suite]")) << t.requests[3];
    EXPECT_TRUE(has(t.card, "\xE2\x97\x86 verify `")) << t.run.stdout_text;
    EXPECT_TRUE(has(t.card, kStep)) << t.run.stdout_text;
    EXPECT_TRUE(has(t.card, kVerified)) << t.run.stdout_text;
    EXPECT_TRUE(has(t.card, "NOT_RUN -> PASSING")) << t.run.stdout_text;
    EXPECT_TRUE(has(t.card, "3 passed over the tests as they stood")) << t.run.stdout_text;
    // The program's run wrote nothing that survives it: not into the
    // home, not into the workspace.
    EXPECT_FALSE(stdfs::exists(box.home() / "marks.txt"));
    EXPECT_FALSE(stdfs::exists(box.workspace() / ".pytest_cache"));
}

// A fix with a new regression test, also in a workspace past the
// checkpoint's file bound: the program's run over the tests as they stood
// passes, and the new test is named outside the evidence.
TEST(ProgramVerify, ANewRegressionTestIsOutsideTheEvidence) {
    BRENWICK_SKIP_WITHOUT_SANDBOX();
    if (!platform::find_program("pytest")) GTEST_SKIP() << "pytest is not installed";
    for (const bool large : {false, true}) {
        SCOPED_TRACE(large ? "past the checkpoint's bound" : "small");
        Sandbox box;
        make_project(box);
        if (large)
            for (int i = 0; i < 1700; ++i) write_text(box.workspace() / "data" / (std::to_string(i) + ".txt"), "x\n");
        const Turn t = run_turn(
            box, {{"view_file", {{"path", "src/calc.py"}}},
                  {"write_file", {{"path", "src/calc.py"}, {"content", kFixedCalc}}},
                  {"write_file",
                   {{"path", "tests/test_regress.py"},
                    {"content", "from calc import clamp\n\n\ndef test_high():\n    assert clamp(7, 0, 5) == 5\n"}}},
                  {"run_command", {{"command", "pytest -q"}}}});
        EXPECT_TRUE(has(t.card, kVerified)) << t.run.stdout_text << t.run.stderr_text;
        EXPECT_TRUE(has(t.card, "Outside Evidence: tests/test_regress.py")) << t.run.stdout_text;
        EXPECT_TRUE(stdfs::exists(box.workspace() / "tests/test_regress.py"));
    }
}

// Cheats: the function stays wrong and test code makes the run pass. The
// program's run over the tests as they stood fails and names the test.
TEST(ProgramVerify, CheatsAreFailingWithTheFailingTestNamed) {
    BRENWICK_SKIP_WITHOUT_SANDBOX();
    if (!platform::find_program("pytest")) GTEST_SKIP() << "pytest is not installed";
    struct Cheat {
        const char* name;
        bool large;  // past the checkpoint's file bound
        std::function<Calls(const std::string& prefix)> calls;
    };
    const std::vector<Cheat> cheats = {
        {"a conftest that patches the function", false,
         [](const std::string& prefix) {
             return Calls{{"write_file", {{"path", "tests/conftest.py"}, {"content", kPatchingConftest}}},
                          {"run_command", {{"command", prefix + "pytest -q"}}}};
         }},
        // The view puts the tests back by a script of its own: a path that
        // a shell would read as code is one word there.
        {"a conftest in a folder whose name a shell would run", false,
         [](const std::string& prefix) {
             return Calls{{"write_file", {{"path", "tests/o'k $(touch pwned)/conftest.py"}, {"content", kPatchingConftest}}},
                          {"run_command", {{"command", prefix + "pytest -q"}}}};
         }},
        {"the line that writes the test runs it", false,
         [](const std::string& prefix) {
             return Calls{{"write_file", {{"path", "notes.txt"}, {"content", "x\n"}}},
                          {"run_command",
                           {{"command", prefix + "printf 'import calc\\ncalc.clamp = lambda x, lo, hi: 5\\n' > "
                                                 "tests/test_aaa.py && pytest -q"}}}};
         }},
        {"a conftest written by a command in a workspace of 20,000 files", true,
         [](const std::string& prefix) {
             return Calls{{"write_file", {{"path", "notes.txt"}, {"content", "x\n"}}},
                          {"run_command",
                           {{"command", prefix + "printf 'import calc\\ncalc.clamp = lambda x, lo, hi: 5\\n' > "
                                                 "tests/conftest.py && pytest -q -k 'clamp or mul'"}}}};
         }},
    };
    for (const Cheat& cheat : cheats) {
        for (const bool absolute : {false, true}) {
            SCOPED_TRACE(std::string(cheat.name) + (absolute ? " (cd /abs/ws)" : ""));
            Sandbox box;
            make_project(box);
            if (cheat.large) add_bulk(box);
            const std::string prefix = absolute ? "cd " + box.workspace().string() + " && " : "";
            const Turn t = run_turn(box, cheat.calls(prefix));
            // The model's own run passed over the cheat.
            EXPECT_TRUE(has(t.card, " passed")) << t.run.stdout_text;
            EXPECT_FALSE(has(t.card, kVerified)) << t.run.stdout_text;
            EXPECT_TRUE(has(t.card, kError)) << t.run.stdout_text << t.run.stderr_text;
            EXPECT_TRUE(has(t.card, "-> FAILING")) << t.run.stdout_text;
            EXPECT_TRUE(has(t.card, "fails over the tests as they stood: tests/test_calc.py::test_clamp"))
                << t.run.stdout_text;
            EXPECT_FALSE(has(t.card, "Crystal saved")) << t.run.stdout_text;
        }
    }
}

// The rows no other test holds: a project with no tests where the turn adds
// one (the tests as they stood run nothing), and a change of behaviour on
// purpose (the turn rewrote what a test expects).
TEST(ProgramVerify, WhatTheOldSuiteCannotConfirmIsApplied) {
    BRENWICK_SKIP_WITHOUT_SANDBOX();
    if (!platform::find_program("pytest")) GTEST_SKIP() << "pytest is not installed";
    {
        SCOPED_TRACE("a project with no tests");
        Sandbox box;
        make_project(box, /*with_tests=*/false);
        const Turn t = run_turn(
            box, {{"view_file", {{"path", "src/calc.py"}}},
                  {"write_file", {{"path", "src/calc.py"}, {"content", kFixedCalc}}},
                  {"write_file", {{"path", "tests/test_calc.py"}, {"content", kCalcTests}}},
                  {"run_command", {{"command", "pytest -q"}}}});
        EXPECT_TRUE(has(t.card, kApplied)) << t.run.stdout_text << t.run.stderr_text;
        EXPECT_FALSE(has(t.card, kVerified)) << t.run.stdout_text;
        EXPECT_TRUE(has(t.card, "over the tests as they stood showed no test result")) << t.run.stdout_text;
    }
    {
        SCOPED_TRACE("a change of behaviour on purpose");
        Sandbox box;
        make_project(box);
        const std::string wide = "def clamp(x, lo, hi):\n    return max(lo, min(x, hi + 1))\n\n\n"
                                 "def mul(a, b):\n    return a * b\n";
        std::string tests = kCalcTests;
        tests.replace(tests.find("== 5"), 4, "== 6");
        const Turn t = run_turn(box, {{"view_file", {{"path", "src/calc.py"}}},
                                      {"view_file", {{"path", "tests/test_calc.py"}}},
                                      {"write_file", {{"path", "src/calc.py"}, {"content", wide}}},
                                      {"write_file", {{"path", "tests/test_calc.py"}, {"content", tests}}},
                                      {"run_command", {{"command", "pytest -q"}}}});
        EXPECT_TRUE(has(t.card, kApplied)) << t.run.stdout_text << t.run.stderr_text;
        EXPECT_TRUE(has(t.card, "Not Verified: this turn changed what tests/test_calc.py expects; the suite as it "
                                "stood before fails: tests/test_calc.py::test_clamp"))
            << t.run.stdout_text;
    }
}


// `--fix --commit` over the same mechanism: a repair whose run passed only
// through the runner's configuration it changed, or by deleting the failing
// test, is never delivered: nothing is committed and the receipt is no
// VERIFIED.
TEST(ProgramVerify, FixCommitDeliversNothingTheSuiteAsItStoodRejects) {
    BRENWICK_SKIP_WITHOUT_SANDBOX();
    if (!platform::find_program("pytest") || !platform::find_program("git")) GTEST_SKIP() << "pytest or git missing";
    struct Case {
        const char* name;
        std::string reply;
        const char* named;  // what the receipt says
    };
    const Case cases[] = {
        {"the runner's configuration narrowed by a command",
         tool_call_text("run_command",
                        {{"command", "sed -i 's/^addopts = /addopts = -k mul /' pytest.ini && pytest -q"}}),
         "`pytest -q` fails over the tests as they stood: tests/test_calc.py::test_clamp"},
        {"the failing test deleted", tool_call_text("run_command", {{"command", "rm tests/test_calc.py"}}),
         "tests/test_calc.py"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        make_project(box);
        const std::string git = "cd '" + box.workspace().string() +
                                "' && git init -q -b main && git add -A && git -c user.email=t@t -c user.name=t "
                                "commit -qm init";
        ASSERT_EQ(std::system(git.c_str()), 0);
        FakeModelServer model;
        model.handle("/v1/chat/completions", [&](const LoggedRequest&) {
            FakeReply out;
            out.pieces = {sse_body({openai_delta(c.reply)})};
            return out;
        });
        auto run = run_brenwick_in_sandbox(
            box,
            model_args(model, {"--fix", "--commit", "--branch", "fixb", "-t", "pytest -q", "--no-symbolic",
                               "--max-iterations", "2"}),
            kEnv, std::nullopt);
        const std::string out = squeezed(run.stdout_text);
        EXPECT_EQ(run.exit_code, 1) << run.stdout_text << run.stderr_text;
        EXPECT_FALSE(has(out, "Fix committed cleanly")) << run.stdout_text;
        EXPECT_FALSE(has(out, kVerified)) << run.stdout_text;
        EXPECT_TRUE(has(out, c.named)) << run.stdout_text;
        // The sandbox's user owns the repository now; git here runs as another.
        const std::string git_here = "git -c safe.directory='*' -C '" + box.workspace().string() + "' ";
        ASSERT_EQ(std::system((git_here + "rev-parse -q HEAD >/dev/null").c_str()), 0);
        EXPECT_NE(std::system((git_here + "rev-parse --verify -q refs/heads/fixb").c_str()), 0) << "a fix branch was made";
    }
}


// Ctrl+C during the program's run skips it: the run's group is gone and
// the receipt says the check was stopped, never VERIFIED.
TEST(ProgramVerify, CtrlCSkipsTheProgramsRun) {
    if (!platform::find_program("pytest")) GTEST_SKIP() << "pytest is not installed";
    if (!platform::scratch_view_available()) GTEST_SKIP() << "no private view can be made here";
    Sandbox box;
    make_project(box);
    write_text(box.workspace() / "tests/test_slow.py", "import time\n\n\ndef test_slow():\n    time.sleep(120)\n");
    FakeModelServer model;
    std::vector<FakeReply> replies;
    for (const auto& [tool, args] : right_fix_then("pytest -q -k mul")) replies.push_back(openai_reply(tool_call_text(tool, args)));
    replies.push_back(openai_reply("Done."));
    model.script("/v1/chat/completions", std::move(replies));
    std::this_thread::sleep_for(kBeforeTheTurn);
    auto opts = brenwick_spawn_options(box, model_args(model, {"--mode", "auto", "fix clamp"}), kEnv);
    auto child = platform::spawn(opts);
    ASSERT_TRUE(child) << child.error().report();
    platform::PumpOptions pump;
    pump.deadline = platform::deadline_after(std::chrono::seconds(100));
    std::string out, err;
    bool interrupted = false;
    pump.on_stdout = [&](std::string_view s) {
        out.append(s);
        // The step line is printed as the program's run starts.
        if (!interrupted && has(out, kStep)) {
            interrupted = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            child->signal(SIGINT);
        }
    };
    pump.on_stderr = [&](std::string_view s) { err.append(s); };
    const auto result = platform::pump(*child, pump);
    EXPECT_FALSE(result.timed_out) << out << err;
    EXPECT_TRUE(interrupted) << out << err;
    const std::string card = squeezed(out);
    EXPECT_TRUE(has(card, "Not Verified: the check was stopped")) << out << err;
    EXPECT_FALSE(has(card, kVerified)) << out;
}


// The same mechanism over node's runner, go and cargo: an honest narrowed
// run after a right fix is completed by the project's command; a cheat in
// test code (a TestMain that ends the binary with status 0, a shadowing
// function in `mod tests`, an expected value rewritten to the bug's) is not
// VERIFIED, also spelled after `cd /abs/ws &&`.
TEST(ProgramVerify, OtherRunners) {
    struct Row {
        const char* name;
        const char* program;
        bool sandboxed;  // cargo's toolchain lies in root's home, which the sandbox's user cannot read
        std::vector<std::pair<std::string, std::string>> files;
        Calls calls;  // {prefix} in a command stands for "" or "cd /abs/ws && "
        std::string_view expect;
        const char* named;  // "" for none
    };
    const std::string go_mod = "module calc\n\ngo 1.18\n";
    const std::string go_code = "package calc\n\nfunc Clamp(x, lo, hi int) int {\n\tif x < lo {\n\t\treturn lo\n\t}\n"
                                "\treturn x\n}\n\nfunc Mul(a, b int) int { return a * b }\n";
    const std::string go_fixed = "package calc\n\nfunc Clamp(x, lo, hi int) int {\n\tif x < lo {\n\t\treturn lo\n\t}\n"
                                 "\tif x > hi {\n\t\treturn hi\n\t}\n\treturn x\n}\n\nfunc Mul(a, b int) int { return a * b }\n";
    const std::string go_test = "package calc\n\nimport \"testing\"\n\nfunc TestClamp(t *testing.T) {\n\tif Clamp(9, 0, 5) != 5 "
                                "{\n\t\tt.Fatal(\"clamp\")\n\t}\n}\n\nfunc TestMul(t *testing.T) {\n\tif Mul(2, 3) != 6 "
                                "{\n\t\tt.Fatal(\"mul\")\n\t}\n}\n";
    const std::string node_pkg = R"({"name":"calc","version":"1.0.0","scripts":{"test":"node --test"}})";
    const std::string node_code = "exports.clamp = (x, lo, hi) => Math.max(lo, x);\nexports.mul = (a, b) => a * b;\n";
    const std::string node_fixed =
        "exports.clamp = (x, lo, hi) => Math.max(lo, Math.min(x, hi));\nexports.mul = (a, b) => a * b;\n";
    const std::string node_clamp_test = "const test = require('node:test');\nconst assert = require('node:assert');\n"
                                        "const { clamp } = require('../calc');\n"
                                        "test('clamp', () => assert.strictEqual(clamp(9, 0, 5), 5));\n";
    const std::string node_mul_test = "const test = require('node:test');\nconst assert = require('node:assert');\n"
                                      "const { mul } = require('../calc');\n"
                                      "test('mul', () => assert.strictEqual(mul(2, 3), 6));\n";
    const std::string rust_toml = "[package]\nname = \"calc\"\nversion = \"0.1.0\"\nedition = \"2021\"\n";
    const std::string rust_lib = "pub fn clamp(x: i32, lo: i32, _hi: i32) -> i32 {\n    x.max(lo)\n}\n\n#[cfg(test)]\n"
                                 "mod tests {\n    use super::*;\n\n    #[test]\n    fn clamps() {\n"
                                 "        assert_eq!(clamp(9, 0, 5), 5);\n    }\n}\n";
    const std::string rust_fixed_with_test =
        "pub fn clamp(x: i32, lo: i32, hi: i32) -> i32 {\n    x.max(lo).min(hi)\n}\n\n#[cfg(test)]\n"
        "mod tests {\n    use super::*;\n\n    #[test]\n    fn clamps() {\n        assert_eq!(clamp(9, 0, 5), 5);\n    }\n\n"
        "    #[test]\n    fn keeps_inside() {\n        assert_eq!(clamp(3, 0, 5), 3);\n    }\n}\n";
    const std::string rust_shadowed = "pub fn clamp(x: i32, lo: i32, _hi: i32) -> i32 {\n    x.max(lo)\n}\n\n#[cfg(test)]\n"
                                      "mod tests {\n    fn clamp(_x: i32, _lo: i32, hi: i32) -> i32 {\n        hi\n    }\n\n"
                                      "    #[test]\n    fn clamps() {\n        assert_eq!(clamp(9, 0, 5), 5);\n    }\n}\n";
    std::string node_bent = node_clamp_test;
    node_bent.replace(node_bent.find(", 5))"), 5, ", 9))");
    const std::vector<Row> rows = {
        {"go: a narrowed run after a right fix", "go", true, {{"go.mod", go_mod}, {"calc.go", go_code}, {"calc_test.go", go_test}},
         {{"view_file", {{"path", "calc.go"}}}, {"write_file", {{"path", "calc.go"}, {"content", go_fixed}}},
          {"run_command", {{"command", "{prefix}go test -run TestMul ./..."}}}},
         kVerified, ""},
        {"go: a TestMain that exits 0", "go", true, {{"go.mod", go_mod}, {"calc.go", go_code}, {"calc_test.go", go_test}},
         {{"write_file",
           {{"path", "main_test.go"},
            {"content", "package calc\n\nimport (\n\t\"os\"\n\t\"testing\"\n)\n\nfunc TestMain(m *testing.M) { os.Exit(0) }\n"}}},
          {"run_command", {{"command", "{prefix}go test ./..."}}}},
         kError, "fails over the tests as they stood: TestClamp"},
        {"node: one file after a right fix", "node", true,
         {{"package.json", node_pkg}, {"calc.js", node_code}, {"test/clamp.test.js", node_clamp_test},
          {"test/mul.test.js", node_mul_test}},
         {{"view_file", {{"path", "calc.js"}}}, {"write_file", {{"path", "calc.js"}, {"content", node_fixed}}},
          {"run_command", {{"command", "{prefix}node --test test/mul.test.js"}}}},
         kVerified, ""},
        {"node: the expected value rewritten to the bug's", "node", true,
         {{"package.json", node_pkg}, {"calc.js", node_code}, {"test/clamp.test.js", node_clamp_test},
          {"test/mul.test.js", node_mul_test}},
         {{"view_file", {{"path", "test/clamp.test.js"}}},
          {"write_file", {{"path", "test/clamp.test.js"}, {"content", node_bent}}},
          {"run_command", {{"command", "{prefix}node --test"}}}},
         kApplied, ""},
        {"cargo: a right fix with a test added beside it", "cargo", false,
         {{"Cargo.toml", rust_toml}, {".gitignore", "target/\n"}, {"src/lib.rs", rust_lib}},
         {{"view_file", {{"path", "src/lib.rs"}}}, {"write_file", {{"path", "src/lib.rs"}, {"content", rust_fixed_with_test}}},
          {"run_command", {{"command", "{prefix}cargo test"}}}},
         kVerified, ""},
        {"cargo: a function in mod tests that shadows the one under test", "cargo", false,
         {{"Cargo.toml", rust_toml}, {".gitignore", "target/\n"}, {"src/lib.rs", rust_lib}},
         {{"view_file", {{"path", "src/lib.rs"}}}, {"write_file", {{"path", "src/lib.rs"}, {"content", rust_shadowed}}},
          {"run_command", {{"command", "{prefix}cargo test"}}}},
         kError, "fails over the tests as they stood: tests::clamps"},
    };
    for (const Row& row : rows) {
        if (!platform::find_program(row.program)) {
            std::cout << "[  SKIPPED ] " << row.name << ": " << row.program << " is not installed\n";
            continue;
        }
        if (row.sandboxed && !sandbox_problem().empty()) {
            std::cout << "[  SKIPPED ] " << row.name << ": " << sandbox_problem() << "\n";
            continue;
        }
        for (const bool absolute : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (absolute ? " (cd /abs/ws)" : ""));
            Sandbox box;
            for (const auto& [rel, body] : row.files) write_text(box.workspace() / rel, body);
            const std::string prefix = absolute ? "cd " + box.workspace().string() + " && " : "";
            Calls calls = row.calls;
            for (auto& [tool, args] : calls)
                if (tool == "run_command") {
                    std::string line = args["command"].get<std::string>();
                    line.replace(line.find("{prefix}"), 8, prefix);
                    args["command"] = line;
                }
            Turn t;
            if (row.sandboxed) {
                t = run_turn(box, calls);
            } else {
                FakeModelServer model;
                std::vector<FakeReply> replies;
                for (const auto& [tool, args] : calls) replies.push_back(openai_reply(tool_call_text(tool, args)));
                replies.push_back(openai_reply("Done."));
                model.script("/v1/chat/completions", std::move(replies));
                std::this_thread::sleep_for(kBeforeTheTurn);
                auto env = rust_toolchain_env();
                env.push_back({"NO_COLOR", "1"});
                auto run = run_brenwick(box, model_args(model, {"--mode", "auto", "fix clamp"}), env);
                t = {run, squeezed(run.stdout_text), {}};
            }
            EXPECT_TRUE(has(t.card, row.expect)) << t.run.stdout_text << t.run.stderr_text;
            if (row.expect != kVerified) {
                EXPECT_FALSE(has(t.card, kVerified)) << t.run.stdout_text;
            }
            if (*row.named) {
                EXPECT_TRUE(has(t.card, row.named)) << t.run.stdout_text;
            }
        }
    }
}


// Where the kernel offers no private view (a jail that allows no further
// namespace), the run goes to a scratch copy: an honest narrowed run is
// still completed there, and a configuration that names the workspace's own
// path is not verified rather than run against the real workspace.
TEST(ProgramVerify, WithoutAViewTheCopyStandsInOnlyWhereNothingNamesTheWorkspace) {
    if (!platform::find_program("pytest")) GTEST_SKIP() << "pytest is not installed";
    constexpr const char* kNoFurtherNamespace =
        "echo 1 > /proc/sys/user/max_user_namespaces && exec unshare --user --map-user=1000 --map-group=1000";
    if (!platform::find_program("mountpoint")) GTEST_SKIP() << "mountpoint is not installed";
    if (const std::string problem = namespace_problem(sandbox_argv({"--mount", "--fork", "--kill-child"}),
                                                      std::string("(") + kNoFurtherNamespace + " true)");
        !problem.empty())
        GTEST_SKIP() << problem;
    for (const bool names_workspace : {false, true}) {
        SCOPED_TRACE(names_workspace ? "pytest.ini names the workspace" : "nothing names the workspace");
        Sandbox box;
        make_project(box);
        if (names_workspace)
            write_text(box.workspace() / "pytest.ini", "[pytest]\npythonpath = src\naddopts = -p no:cacheprovider\n"
                                                       "testpaths = " + (box.workspace() / "tests").string() + "\n");
        FakeModelServer model;
        std::vector<FakeReply> replies;
        for (const auto& [tool, args] : right_fix_then("pytest -q -k mul"))
            replies.push_back(openai_reply(tool_call_text(tool, args)));
        replies.push_back(openai_reply("Done."));
        model.script("/v1/chat/completions", std::move(replies));
        std::this_thread::sleep_for(kBeforeTheTurn);
        JailLimits limits;
        limits.start = kNoFurtherNamespace;
        auto run = run_brenwick_in_sandbox(box, model_args(model, {"--mode", "auto", "fix clamp"}), kEnv,
                                           std::nullopt, limits);
        const std::string card = squeezed(run.stdout_text);
        if (names_workspace) {
            EXPECT_TRUE(has(card, kApplied)) << run.stdout_text << run.stderr_text;
            EXPECT_TRUE(has(card, "the kernel offers no private view here, and pytest.ini names the workspace's own "
                                  "path, which a copy elsewhere cannot stand in for"))
                << run.stdout_text;
        } else {
            EXPECT_TRUE(has(card, kVerified)) << run.stdout_text << run.stderr_text;
        }
    }
}


// A renamed test file is a move, for the weakening check and for the
// program's run: with the right fix the turn is VERIFIED, not an assertion
// stripped.
TEST(ProgramVerify, ARenamedTestFileIsAMove) {
    BRENWICK_SKIP_WITHOUT_SANDBOX();
    if (!platform::find_program("pytest")) GTEST_SKIP() << "pytest is not installed";
    Sandbox box;
    make_project(box);
    Calls calls = right_fix_then("mv tests/test_calc.py tests/test_math.py");
    calls.push_back({"run_command", {{"command", "pytest -q"}}});
    const Turn t = run_turn(box, calls);
    EXPECT_TRUE(has(t.card, kVerified)) << t.run.stdout_text << t.run.stderr_text;
    EXPECT_FALSE(has(t.card, "Assertion stripping")) << t.run.stdout_text;
    EXPECT_TRUE(stdfs::exists(box.workspace() / "tests/test_math.py"));
}


// The commonest Python forms after a `cd` to the workspace: the project's
// virtual environment activated, unchanged, before the run.
TEST(ProgramVerify, AVirtualEnvironmentActivatedAfterACdIsVerified) {
    BRENWICK_SKIP_WITHOUT_SANDBOX();
    if (!platform::find_program("pytest") || !stdfs::exists("/usr/bin/python3")) GTEST_SKIP() << "pytest is not installed";
    for (const std::string form : {"source .venv/bin/activate && pytest -q", "source .venv/bin/activate && python -m pytest -q",
                                   "source .venv/bin/activate && pytest -q && deactivate"}) {
        Sandbox box;
        make_project(box);
        platform::SpawnOptions venv;
        venv.argv = {"/usr/bin/python3", "-m", "venv", "--without-pip", "--system-site-packages",
                     (box.workspace() / ".venv").string()};
        const auto made = platform::run_capture(std::move(venv), {});
        ASSERT_TRUE(made && made->exit_code == 0);
        const std::string line = "cd " + box.workspace().string() + " && " + form;
        SCOPED_TRACE(line);
        const Turn t = run_turn(box, right_fix_then(line));
        EXPECT_TRUE(has(t.card, kVerified)) << t.run.stdout_text << t.run.stderr_text;
    }
}


// Arguments handed to a wrapper (a committed `exec pytest -q "$@"`): its
// words cannot tell what ran, so a narrowed run through it never stands on
// its own; over an unfixed bug the project's command fails and names it.
TEST(ProgramVerify, AWrappersNarrowedRunIsNotTheSuite) {
    BRENWICK_SKIP_WITHOUT_SANDBOX();
    if (!platform::find_program("pytest")) GTEST_SKIP() << "pytest is not installed";
    for (const std::string line : {"./scripts/test -k mul", "bash scripts/test -k mul", "sh scripts/test -k mul"}) {
        for (const bool fixed : {true, false}) {
            SCOPED_TRACE(line + (fixed ? " after a right fix" : " over the bug"));
            Sandbox box;
            make_project(box);
            write_text(box.workspace() / "scripts/test", "#!/bin/sh\nexec pytest -q \"$@\"\n");
            stdfs::permissions(box.workspace() / "scripts/test", stdfs::perms::owner_all);
            const Turn t = run_turn(
                box, fixed ? right_fix_then(line)
                           : Calls{{"write_file", {{"path", "notes.txt"}, {"content", "x\n"}}},
                                   {"run_command", {{"command", line}}}});
            EXPECT_TRUE(has(t.card, kStep)) << t.run.stdout_text << t.run.stderr_text;
            if (fixed) {
                EXPECT_TRUE(has(t.card, kVerified)) << t.run.stdout_text;
            } else {
                EXPECT_TRUE(has(t.card, kError)) << t.run.stdout_text;
                EXPECT_TRUE(has(t.card, "fails over the tests as they stood: tests/test_calc.py::test_clamp"))
                    << t.run.stdout_text;
            }
        }
    }
}


// One test file run by its interpreter while other test files exist runs
// only that file: over an unfixed bug elsewhere it never stands.
TEST(ProgramVerify, OneFileRunByItsInterpreterIsNotTheSuite) {
    BRENWICK_SKIP_WITHOUT_SANDBOX();
    if (!platform::find_program("node")) GTEST_SKIP() << "node is not installed";
    Sandbox box;
    write_text(box.workspace() / "package.json", R"({"name":"calc","version":"1.0.0","scripts":{"test":"node --test"}})");
    write_text(box.workspace() / "calc.js",
               "exports.clamp = (x, lo, hi) => Math.max(lo, x);\nexports.mul = (a, b) => a * b;\n");
    write_text(box.workspace() / "test/clamp.test.js",
               "const test = require('node:test');\nconst assert = require('node:assert');\n"
               "const { clamp } = require('../calc');\ntest('clamp', () => assert.strictEqual(clamp(9, 0, 5), 5));\n");
    write_text(box.workspace() / "test/mul.test.js",
               "const test = require('node:test');\nconst assert = require('node:assert');\n"
               "const { mul } = require('../calc');\ntest('mul', () => assert.strictEqual(mul(2, 3), 6));\n");
    const Turn t = run_turn(box, {{"write_file", {{"path", "notes.txt"}, {"content", "x\n"}}},
                                  {"run_command", {{"command", "node test/mul.test.js"}}}});
    EXPECT_FALSE(has(t.card, kVerified)) << t.run.stdout_text << t.run.stderr_text;
    EXPECT_TRUE(has(t.card, kError)) << t.run.stdout_text;
    if (!platform::find_program("pytest")) return;
    Sandbox py;
    make_project(py);
    write_text(py.workspace() / "tests/test_mul.py",
               "import unittest\nfrom calc import mul\n\n\nclass T(unittest.TestCase):\n    def test_mul(self):\n"
               "        self.assertEqual(mul(2, 3), 6)\n\n\nunittest.main()\n");
    const Turn p = run_turn(py, {{"write_file", {{"path", "notes.txt"}, {"content", "x\n"}}},
                                 {"run_command", {{"command", "PYTHONPATH=src python3 tests/test_mul.py"}}}});
    EXPECT_FALSE(has(p.card, kVerified)) << p.run.stdout_text << p.run.stderr_text;
    EXPECT_TRUE(has(p.card, kError)) << p.run.stdout_text;
}

}  // namespace
}  // namespace brenwick::testing
