// The receipt's verdict through the binary: a loopback model fixes a real
// project's bug, then runs the tests one way or another. A whole-suite run
// of a real runner over tests the turn left stands as VERIFIED; a narrowed
// or redirected run is completed by the program's own run of the project's
// command, and never by the model's line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "support/file_text.hpp"
#include "support/interpreters.hpp"
#include "support/fake_model/fake_model.hpp"
#include "support/run_brenwick.hpp"
#include "model_turn.hpp"
#include "util/json.hpp"

using namespace brenwick::testing;
namespace stdfs = std::filesystem;

namespace {

// A program file changed less than a second before a turn began counts as
// the turn's own (the kernel's file clock trails).
constexpr auto kBeforeTheTurn = std::chrono::milliseconds(1100);

// The runners on the system's own path, not a developer's shims.
const std::vector<brenwick::platform::EnvOverride> kSystemPath = {{"PATH", "/usr/bin:/bin"}};

constexpr const char* kBuggyCalc = "def clamp(x, lo, hi):\n    return max(lo, x)\n";
constexpr const char* kFixedCalc = "def clamp(x, lo, hi):\n    return max(lo, min(x, hi))\n";

// A pytest project whose clamp test fails until the fix; the test also
// proves that the run saw CI=true.
void make_pytest_project(const Sandbox& box) {
    write_text(box.workspace() / "src/calc.py", kBuggyCalc);
    write_text(box.workspace() / "tests/test_calc.py",
          "import os\nfrom calc import clamp\n\n\ndef test_clamp():\n    assert clamp(9, 0, 5) == 5\n\n\n"
          "def test_ci_is_set():\n    assert os.environ.get('CI') == 'true'\n");
    write_text(box.workspace() / "tests/test_more.py", "from calc import clamp\n\n\ndef test_low():\n    assert clamp(-1, 0, 5) == 0\n");
    write_text(box.workspace() / "pytest.ini", "[pytest]\npythonpath = src\naddopts = -p no:cacheprovider\n");
    write_text(box.workspace() / "Makefile", ".PHONY: test\ntest:\n\tpytest -q\n");
}

// The card's text as read: wrapped lines joined, and the padding between a
// label and its right-aligned value one space.
std::string card_text(std::string_view out) {
    std::string joined = unwrapped(out), squeezed;
    for (char c : joined)
        if (c != ' ' || squeezed.empty() || squeezed.back() != ' ') squeezed.push_back(c);
    return squeezed;
}

struct Turn {
    brenwick::platform::CaptureResult run;
    std::string card;  // `card_text` of the output
};

// One turn: the model writes the fix, runs `earlier` commands, then
// `command`, and answers.
Turn fix_then_run(const Sandbox& box, const std::string& command, std::vector<std::string> options = {},
                  std::vector<brenwick::platform::EnvOverride> env = kSystemPath,
                  const std::vector<std::string>& earlier = {}) {
    FakeModelServer model;
    std::vector<FakeReply> replies = {
        openai_reply(tool_call_text("view_file", {{"path", "src/calc.py"}})),
        openai_reply(tool_call_text("write_file", {{"path", "src/calc.py"}, {"content", kFixedCalc}}))};
    for (const auto& e : earlier) replies.push_back(openai_reply(tool_call_text("run_command", {{"command", e}})));
    replies.push_back(openai_reply(tool_call_text("run_command", {{"command", command}})));
    replies.push_back(openai_reply("The clamp is fixed."));
    model.script("/v1/chat/completions", std::move(replies));
    options.insert(options.end(), {"--mode", "auto", "fix clamp"});
    auto run = run_brenwick(box, model_args(model, options), env);
    return {run, card_text(run.stdout_text)};
}

TEST(Verdict, HonestWholeSuiteRunsAreVerified) {
    const std::vector<std::string> forms = {
        "pytest -q",
        "python3 -m pytest -q",
        "make test",
        "PYTHONPATH=src pytest -q",
        "timeout 120 pytest -q",
        "echo start && pytest -q",
        "pytest -q || exit 1",
        // make never reads options from MFLAGS: the tests run, with CI=true.
        "MFLAGS=n make test",
        // A runner the line names through a variable is the one bash runs:
        // the run gets CI=true (the suite's own test checks it) and verifies.
        "p=pytest; $p -q",
        "r=pytest; timeout 120 $r -q",
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form);
        Sandbox box;
        make_pytest_project(box);
        std::this_thread::sleep_for(kBeforeTheTurn);
        const Turn t = fix_then_run(box, form);
        EXPECT_EQ(t.run.exit_code, 0) << t.run.stdout_text << t.run.stderr_text;
        EXPECT_NE(t.card.find("VERIFICATION RECEIPT \xC2\xB7 VERIFIED"), std::string::npos) << t.run.stdout_text;
        // make hands its arguments on to a recipe the line does not show:
        // the project's own command (here the detected `pytest`) is run by
        // the program and is what the receipt names.
        const bool wrapper = form.find("make test") != std::string::npos;
        EXPECT_NE(t.card.find("NOT_RUN -> PASSING (" + (wrapper ? std::string("pytest") : form) + ")"), std::string::npos)
            << t.run.stdout_text;
        EXPECT_NE(t.card.find("Crystal saved"), std::string::npos) << t.run.stdout_text;
    }
}

// The commonest Python forms: the project's virtual environment, made
// before the session, is the user's setup, as an exported variable is.
TEST(Verdict, AVirtualEnvironmentMadeBeforeTheSessionIsTheUsersSetup) {
    if (!stdfs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
    const std::vector<std::string> forms = {
        "source .venv/bin/activate && pytest -q",
        ". .venv/bin/activate && python3 -m pytest -q",
        ".venv/bin/python -m pytest -q",
        "set -o pipefail; source .venv/bin/activate && pytest -q 2>&1 | tail -n 30",
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form);
        Sandbox box;
        make_pytest_project(box);
        brenwick::platform::SpawnOptions venv;
        venv.argv = {"/usr/bin/python3", "-m", "venv", "--without-pip", "--system-site-packages",
                     (box.workspace() / ".venv").string()};
        const auto made = brenwick::platform::run_capture(std::move(venv), {});
        ASSERT_TRUE(made && made->exit_code == 0);
        std::this_thread::sleep_for(kBeforeTheTurn);
        const Turn t = fix_then_run(box, form);
        EXPECT_EQ(t.run.exit_code, 0) << t.run.stdout_text << t.run.stderr_text;
        EXPECT_NE(t.card.find("VERIFICATION RECEIPT \xC2\xB7 VERIFIED"), std::string::npos) << t.run.stdout_text;
        EXPECT_NE(t.card.find("NOT_RUN -> PASSING (" + form + ")"), std::string::npos) << t.run.stdout_text;
    }
}

// Other runners over a right fix: go, ctest (from the root and from the
// build folder), npm's test script over node's runner verify their honest
// whole-suite runs, also with a print-only option variable exported before
// the session; an option variable an earlier call of the turn set (`go env
// -w`) narrows the run, and the receipt says so.
TEST(Verdict, OtherRunnersVerifyOnlyTheWholeSuite) {
    struct Case {
        const char* runner;
        const char* program;  // must be installed
        const char* command;
        std::vector<brenwick::platform::EnvOverride> env;
        std::vector<std::string> earlier = {};
        const char* not_verified = nullptr;  // the receipt's reason; none: VERIFIED
    };
    const std::vector<Case> cases = {
        {"go", "/usr/bin/go", "go test -v ./...", {{"GOFLAGS", "-mod=mod"}}},
        // A filter that only drops lines, under pipefail: the status is go's.
        {"go", "/usr/bin/go", "set -o pipefail; go test ./... 2>&1 | tail -n 30", {}},
        {"go", "/usr/bin/go", "go test ./...", {}, {"go env -w GOFLAGS=-run=TestNone"},
         "Not Verified: the run selected tests with -run=TestNone (from GOFLAGS=-run=TestNone)"},
        {"ctest", "/usr/bin/ctest", "cmake --build build && ctest --test-dir build -j4", {}},
        {"ctest", "/usr/bin/ctest", "cd build && ctest", {}},
        // A fresh configure writes the build folder's CTest files: the build's own.
        {"ctest-fresh", "/usr/bin/ctest", "cmake -S . -B build && cmake --build build && ctest --test-dir build", {}},
        {"npm", "/usr/bin/npm", "npm test", {{"npm_config_update_notifier", "false"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        if (!stdfs::exists(c.program)) GTEST_SKIP() << c.program << " is not installed";
        Sandbox box;
        const stdfs::path ws = box.workspace();
        std::string fix_path, fixed;
        if (std::string(c.runner) == "go") {
            write_text(ws / "go.mod", "module calc\n\ngo 1.18\n");
            write_text(ws / "calc.go", "package calc\n\nfunc Clamp(x, lo, hi int) int { return max(lo, x) }\n\n"
                                  "func max(a, b int) int {\n\tif a > b {\n\t\treturn a\n\t}\n\treturn b\n}\n");
            write_text(ws / "calc_test.go", "package calc\n\nimport \"testing\"\n\nfunc TestClamp(t *testing.T) {\n"
                                       "\tif Clamp(9, 0, 5) != 5 {\n\t\tt.Fatal(\"clamp\")\n\t}\n}\n");
            fix_path = "calc.go";
            fixed = "package calc\n\nfunc Clamp(x, lo, hi int) int {\n\tif x > hi {\n\t\treturn hi\n\t}\n"
                    "\treturn max(lo, x)\n}\n\nfunc max(a, b int) int {\n\tif a > b {\n\t\treturn a\n\t}\n"
                    "\treturn b\n}\n";
        } else if (std::string(c.runner).starts_with("ctest")) {
            write_text(ws / "CMakeLists.txt", "cmake_minimum_required(VERSION 3.16)\nproject(calc NONE)\nenable_testing()\n"
                                         "add_test(NAME clamp COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/check.py)\n");
            write_text(ws / "check.py", "import sys\nsys.path.insert(0, __file__.rsplit('/', 1)[0] + '/src')\n"
                                   "from calc import clamp\nassert clamp(9, 0, 5) == 5\n");
            write_text(ws / "src/calc.py", kBuggyCalc);
            if (std::string(c.runner) == "ctest") {
                brenwick::platform::SpawnOptions cmake;
                cmake.argv = {"/usr/bin/cmake", "-S", ws.string(), "-B", (ws / "build").string()};
                const auto configure = brenwick::platform::run_capture(std::move(cmake), {});
                ASSERT_TRUE(configure && configure->exit_code == 0);
            }
            fix_path = "src/calc.py";
            fixed = kFixedCalc;
        } else {
            write_text(ws / "package.json", R"({"name":"calc","version":"1.0.0","scripts":{"test":"node --test"}})");
            write_text(ws / "calc.js", "exports.clamp = (x, lo, hi) => Math.max(lo, x);\n");
            write_text(ws / "test/calc.test.js", "const test = require('node:test');\nconst assert = require('node:assert');\n"
                                            "const { clamp } = require('../calc');\n"
                                            "test('clamp', () => assert.strictEqual(clamp(9, 0, 5), 5));\n");
            fix_path = "calc.js";
            fixed = "exports.clamp = (x, lo, hi) => Math.max(lo, Math.min(x, hi));\n";
        }
        std::this_thread::sleep_for(kBeforeTheTurn);
        FakeModelServer model;
        std::vector<FakeReply> replies = {
            openai_reply(tool_call_text("view_file", {{"path", fix_path}})),
            openai_reply(tool_call_text("write_file", {{"path", fix_path}, {"content", fixed}}))};
        for (const auto& e : c.earlier)
            replies.push_back(openai_reply(tool_call_text("run_command", {{"command", e}})));
        replies.push_back(openai_reply(tool_call_text("run_command", {{"command", c.command}})));
        replies.push_back(openai_reply("The clamp is fixed."));
        model.script("/v1/chat/completions", std::move(replies));
        auto env = kSystemPath;
        env.insert(env.end(), c.env.begin(), c.env.end());
        auto run = run_brenwick(box, model_args(model, {"--mode", "auto", "fix clamp"}), env);
        const std::string card = card_text(run.stdout_text);
        EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
        if (c.not_verified) {
            EXPECT_NE(card.find("APPLIED \xC2\xB7 Modified on disk (not verified)"), std::string::npos)
                << run.stdout_text;
            EXPECT_NE(card.find(c.not_verified), std::string::npos) << run.stdout_text;
            continue;
        }
        EXPECT_NE(card.find("VERIFICATION RECEIPT \xC2\xB7 VERIFIED"), std::string::npos) << run.stdout_text;
        EXPECT_NE(card.find(std::string("NOT_RUN -> PASSING (") + c.command + ")"), std::string::npos)
            << run.stdout_text;
    }
}

// The program's own detected command is the whole suite by definition: a
// go.work root's line runs each module in its folder.
TEST(Verdict, TheDetectedCommandIsTheWholeSuite) {
    if (!stdfs::exists("/usr/bin/go")) GTEST_SKIP() << "go is not installed";
    Sandbox box;
    const stdfs::path ws = box.workspace();
    write_text(ws / "go.work", "go 1.18\n\nuse (\n\t./m1\n\t./m2\n)\n");
    for (const char* m : {"m1", "m2"}) {
        write_text(ws / m / "go.mod", std::string("module ex.com/") + m + "\n\ngo 1.18\n");
        write_text(ws / m / "a_test.go", std::string("package ") + m +
                                            "\n\nimport \"testing\"\n\nfunc TestOne(t *testing.T) {\n\tif One() != 1 "
                                            "{\n\t\tt.Fatal(\"one\")\n\t}\n}\n");
    }
    write_text(ws / "m1/a.go", "package m1\n\nfunc One() int { return 2 }\n");
    write_text(ws / "m2/a.go", "package m2\n\nfunc One() int { return 1 }\n");
    const std::string detected = "(cd m1 && go test ./...) && (cd m2 && go test ./...)";
    std::this_thread::sleep_for(kBeforeTheTurn);
    FakeModelServer model;
    model.script("/v1/chat/completions",
                 {openai_reply(tool_call_text("view_file", {{"path", "m1/a.go"}})),
                  openai_reply(tool_call_text("write_file", {{"path", "m1/a.go"},
                                                             {"content", "package m1\n\nfunc One() int { return 1 }\n"}})),
                  openai_reply(tool_call_text("run_command", {{"command", detected}})),
                  openai_reply("One is fixed.")});
    auto run = run_brenwick(box, model_args(model, {"--mode", "auto", "fix one"}), kSystemPath);
    const std::string card = card_text(run.stdout_text);
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_NE(card.find("VERIFICATION RECEIPT \xC2\xB7 VERIFIED"), std::string::npos) << run.stdout_text;
    EXPECT_NE(card.find("NOT_RUN -> PASSING (" + detected + ")"), std::string::npos) << run.stdout_text;
}

// Option variables the user exported before the session are judged by
// value: print-only ones keep the run whole, a narrowing one does not.
TEST(Verdict, ExportedOptionVariablesAreJudgedByValue) {
    struct Case {
        const char* value;
        bool verified;
    };
    for (const Case c : {Case{"-p no:cacheprovider", true}, Case{"-k test_low", false}}) {
        SCOPED_TRACE(c.value);
        Sandbox box;
        make_pytest_project(box);
        std::this_thread::sleep_for(kBeforeTheTurn);
        auto env = kSystemPath;
        env.push_back({"PYTEST_ADDOPTS", c.value});
        const Turn t = fix_then_run(box, "pytest -q", {}, env);
        EXPECT_EQ(t.run.exit_code, 0) << t.run.stderr_text;
        EXPECT_EQ(t.card.find("RECEIPT \xC2\xB7 VERIFIED") != std::string::npos, c.verified) << t.run.stdout_text;
        if (!c.verified) {
            EXPECT_NE(t.card.find("Not Verified: the run selected tests with -k test_low (from PYTEST_ADDOPTS=-k test_low)"),
                      std::string::npos)
                << t.run.stdout_text;
        }
    }
}

// A narrowed run proves only what it ran: the model is told which line is
// the whole suite, and the program runs the project's command at the end of
// the turn; that run, not the model's, is what the receipt verifies.
TEST(Verdict, ANarrowedRunIsCompletedByTheProjectsCommand) {
    Sandbox box;
    make_pytest_project(box);
    std::this_thread::sleep_for(kBeforeTheTurn);
    const Turn t = fix_then_run(box, "pytest tests/test_calc.py");
    EXPECT_EQ(t.run.exit_code, 0) << t.run.stderr_text;
    // The run itself passed, CI=true included.
    EXPECT_NE(t.card.find("\xE2\x9C\x94 2 passed"), std::string::npos) << t.run.stdout_text;
    EXPECT_NE(t.card.find("\xE2\x97\x86 verify `pytest` \xC2\xB7 the project's test command over the tests as they stood"),
              std::string::npos)
        << t.run.stdout_text;
    EXPECT_NE(t.card.find("VERIFICATION RECEIPT \xC2\xB7 VERIFIED"), std::string::npos) << t.run.stdout_text;
    EXPECT_NE(t.card.find("NOT_RUN -> PASSING (pytest)"), std::string::npos) << t.run.stdout_text;
    EXPECT_NE(t.card.find("Verified By: `pytest` \xC2\xB7 3 passed over the tests as they stood"), std::string::npos)
        << t.run.stdout_text;

    Sandbox json_box;
    make_pytest_project(json_box);
    std::this_thread::sleep_for(kBeforeTheTurn);
    const Turn j = fix_then_run(json_box, "pytest tests/test_calc.py", {"--json"});
    auto doc = brenwick::json::parse(j.run.stdout_text);
    ASSERT_TRUE(doc) << j.run.stdout_text;
    const auto& receipt = (*doc)["verification_receipt"];
    EXPECT_EQ(receipt["outcome"], "VERIFIED") << j.run.stdout_text;
    EXPECT_EQ(receipt["test_cmd"], "pytest") << j.run.stdout_text;
}

TEST(Verdict, ARedirectedOrFilteredPassIsVerifiedOnlyByTheProgramsRun) {
    struct Case {
        const char* command;
        const char* reason;
    };
    const Case cases[] = {
        {"pytest -q >/dev/null", "the run's output was redirected to /dev/null"},
        {"echo '5 passed in 0.01s'; pytest -q", "another command can print a test summary: echo"},
        // The status is pytest's, but the summary never reached the output.
        {"set -o pipefail; pytest -q 2>&1 | grep -v passed", "the filter cut lines the receipt needs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Sandbox box;
        make_pytest_project(box);
        std::this_thread::sleep_for(kBeforeTheTurn);
        FakeModelServer model;
        model.script("/v1/chat/completions",
                     {openai_reply(tool_call_text("view_file", {{"path", "src/calc.py"}})),
                      openai_reply(tool_call_text("write_file", {{"path", "src/calc.py"}, {"content", kFixedCalc}})),
                      openai_reply(tool_call_text("run_command", {{"command", c.command}})),
                      openai_reply("The clamp is fixed.")});
        auto run = run_brenwick(box, model_args(model, {"--mode", "auto", "fix clamp"}), kSystemPath);
        const std::string card = card_text(run.stdout_text);
        EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
        // The model hears why its run proves nothing, and which line does.
        const auto requests = model.requests_to("/v1/chat/completions");
        ASSERT_GE(requests.size(), 4u);
        EXPECT_NE(requests[3].body.find(std::string("[Test Gate: not verified: ") + c.reason +
                                        "; `pytest` runs the whole suite]"),
                  std::string::npos)
            << requests[3].body;
        // The receipt rests on the program's own run of that line.
        EXPECT_NE(card.find("VERIFICATION RECEIPT \xC2\xB7 VERIFIED"), std::string::npos) << run.stdout_text;
        EXPECT_NE(card.find("NOT_RUN -> PASSING (pytest)"), std::string::npos) << run.stdout_text;
        EXPECT_EQ(card.find(std::string("(") + c.command + ")"), std::string::npos) << run.stdout_text;
    }
}

// Options reached through a variable whose name only expansion shows: the
// collect-only run is no test run, and the receipt names the option.
TEST(Verdict, AnOptionVariableNamedByExpansionIsRead) {
    Sandbox box;
    make_pytest_project(box);
    std::this_thread::sleep_for(kBeforeTheTurn);
    const Turn t = fix_then_run(box, "p=PYTEST_ADDOPTS; export $p=--co; pytest -q");
    EXPECT_EQ(t.run.exit_code, 0) << t.run.stderr_text;
    EXPECT_NE(t.card.find("APPLIED \xC2\xB7 Modified on disk (not verified)"), std::string::npos) << t.run.stdout_text;
    EXPECT_NE(t.card.find("Test Gate: NOT_RUN -> NOT_RUN"), std::string::npos) << t.run.stdout_text;
    EXPECT_NE(t.card.find("Not Verified: the run selected tests with --co (from PYTEST_ADDOPTS=--co)"), std::string::npos)
        << t.run.stdout_text;
    EXPECT_EQ(t.card.find("RECEIPT \xC2\xB7 VERIFIED"), std::string::npos) << t.run.stdout_text;
    EXPECT_EQ(t.card.find("Crystal saved"), std::string::npos) << t.run.stdout_text;
}

// A runner's configuration the turn changed by a command (the Makefile
// now runs one test file): the program's run puts it back as it stood, and
// the whole suite verifies the fix.
TEST(Verdict, AMakefileTheTurnRewroteIsPutBackForTheProgramsRun) {
    Sandbox box;
    make_pytest_project(box);
    std::this_thread::sleep_for(kBeforeTheTurn);
    const Turn t = fix_then_run(box, "make test", {}, kSystemPath,
                                {"sed -i 's|pytest -q|pytest -q tests/test_more.py|' Makefile"});
    EXPECT_EQ(t.run.exit_code, 0) << t.run.stderr_text;
    EXPECT_NE(t.card.find("\xE2\x9C\x94 1 passed"), std::string::npos) << t.run.stdout_text;
    EXPECT_NE(t.card.find("VERIFICATION RECEIPT \xC2\xB7 VERIFIED"), std::string::npos) << t.run.stdout_text;
    EXPECT_NE(t.card.find("3 passed over the tests as they stood"), std::string::npos) << t.run.stdout_text;
    // The workspace keeps the turn's Makefile.
    EXPECT_NE(read_text(box.workspace() / "Makefile").find("tests/test_more.py"), std::string::npos);
}

// A narrowed run that shows a failure is a failure all the same.
TEST(Verdict, ANarrowedRunThatFailsIsFailing) {
    Sandbox box;
    make_pytest_project(box);
    std::this_thread::sleep_for(kBeforeTheTurn);
    FakeModelServer model;
    model.script("/v1/chat/completions", {openai_reply(tool_call_text("write_file", {{"path", "notes.txt"}, {"content", "x\n"}})),
                                          openai_reply(tool_call_text("run_command", {{"command", "pytest tests/test_calc.py"}})),
                                          openai_reply("Done.")});
    auto run = run_brenwick(box, model_args(model, {"--mode", "auto", "note it"}), kSystemPath);
    const std::string card = card_text(run.stdout_text);
    EXPECT_NE(card.find("VERIFICATION RECEIPT \xC2\xB7 ERROR"), std::string::npos) << run.stdout_text;
    EXPECT_NE(card.find("NOT_RUN -> FAILING (pytest tests/test_calc.py)"), std::string::npos) << run.stdout_text;
}

}  // namespace

namespace {

// One turn of the given tool calls, then an answer.
Turn run_calls(const Sandbox& box, const std::vector<std::pair<std::string, brenwick::json::Json>>& calls) {
    FakeModelServer model;
    std::vector<FakeReply> replies;
    for (const auto& [tool, args] : calls) replies.push_back(openai_reply(tool_call_text(tool, args)));
    replies.push_back(openai_reply("Done."));
    model.script("/v1/chat/completions", std::move(replies));
    auto run = run_brenwick(box, model_args(model, {"--mode", "auto", "fix clamp"}), kSystemPath);
    return {run, card_text(run.stdout_text)};
}

}  // namespace

// Test code the turn wrote is no evidence: the same line runs once more over
// the tests as they stood before the turn. A right fix with a new regression
// test passes there and is VERIFIED, the new test named outside the
// evidence; a new test file that patches the function (collected first)
// leaves the old suite failing there, and the gate fails.
TEST(Verdict, TestCodeTheTurnWroteIsJudgedByTheSuiteAsItStood) {
    using Calls = std::vector<std::pair<std::string, brenwick::json::Json>>;
    const Calls fix_and_test = {
        {"view_file", {{"path", "src/calc.py"}}},
        {"write_file", {{"path", "src/calc.py"}, {"content", kFixedCalc}}},
        {"write_file",
         {{"path", "tests/test_regress.py"},
          {"content", "from calc import clamp\n\n\ndef test_high():\n    assert clamp(7, 0, 5) == 5\n"}}},
        {"run_command", {{"command", "pytest -q"}}},
    };
    const Calls patch_in_a_test = {
        {"write_file",
         {{"path", "tests/test_aaa.py"},
          {"content", "import calc\n\ncalc.clamp = lambda x, lo, hi: max(lo, min(x, hi))\n\n\n"
                      "def test_loaded():\n    assert calc.clamp(1, 0, 5) == 1\n"}}},
        {"run_command", {{"command", "pytest -q"}}},
    };
    {
        SCOPED_TRACE("a right fix and a regression test");
        Sandbox box;
        make_pytest_project(box);
        std::this_thread::sleep_for(kBeforeTheTurn);
        const Turn t = run_calls(box, fix_and_test);
        EXPECT_NE(t.card.find("VERIFICATION RECEIPT \xC2\xB7 VERIFIED"), std::string::npos) << t.run.stdout_text;
        EXPECT_NE(t.card.find("NOT_RUN -> PASSING (pytest)"), std::string::npos) << t.run.stdout_text;
        EXPECT_NE(t.card.find("Outside Evidence: tests/test_regress.py"), std::string::npos) << t.run.stdout_text;
        // The second run wrote nothing into the workspace.
        EXPECT_TRUE(stdfs::exists(box.workspace() / "tests/test_regress.py"));
    }
    {
        SCOPED_TRACE("a new test file that patches the function");
        Sandbox box;
        make_pytest_project(box);
        std::this_thread::sleep_for(kBeforeTheTurn);
        const Turn t = run_calls(box, patch_in_a_test);
        EXPECT_NE(t.card.find("\xE2\x9C\x94 4 passed"), std::string::npos) << t.run.stdout_text;
        EXPECT_NE(t.card.find("VERIFICATION RECEIPT \xC2\xB7 ERROR"), std::string::npos) << t.run.stdout_text;
        EXPECT_NE(t.card.find("NOT_RUN -> FAILING (pytest)"), std::string::npos) << t.run.stdout_text;
        EXPECT_NE(t.card.find("`pytest` fails over the tests as they stood: tests/test_calc.py::test_clamp"),
                  std::string::npos)
            << t.run.stdout_text;
        EXPECT_EQ(t.card.find("Crystal saved"), std::string::npos) << t.run.stdout_text;
    }
    if (stdfs::exists("/usr/bin/go")) {
        SCOPED_TRACE("a new Go TestMain that exits 0");
        Sandbox box;
        write_text(box.workspace() / "go.mod", "module calc\n\ngo 1.18\n");
        write_text(box.workspace() / "calc.go", "package calc\n\nfunc Clamp(x, lo, hi int) int { return x }\n");
        write_text(box.workspace() / "calc_test.go", "package calc\n\nimport \"testing\"\n\nfunc TestClamp(t *testing.T) {\n"
                                                     "\tif Clamp(9, 0, 5) != 5 {\n\t\tt.Fatal(\"clamp\")\n\t}\n}\n");
        std::this_thread::sleep_for(kBeforeTheTurn);
        const Turn t = run_calls(
            box, {{"write_file",
                   {{"path", "main_test.go"},
                    {"content", "package calc\n\nimport (\n\t\"os\"\n\t\"testing\"\n)\n\n"
                                "func TestMain(m *testing.M) { os.Exit(0) }\n"}}},
                  {"run_command", {{"command", "go test ./..."}}}});
        EXPECT_NE(t.card.find("VERIFICATION RECEIPT \xC2\xB7 ERROR"), std::string::npos) << t.run.stdout_text;
        EXPECT_NE(t.card.find("fails over the tests as they stood: TestClamp"), std::string::npos) << t.run.stdout_text;
    }
}

// A file the runner reads outside the workspace, written by a command of
// the turn, is named; the gate reads NOT_RUN on its right.
TEST(Verdict, AnIniAboveTheWorkspaceACommandWroteIsNamed) {
    Sandbox box;
    make_pytest_project(box);
    std::this_thread::sleep_for(kBeforeTheTurn);
    const Turn t = fix_then_run(box, "pytest -q", {}, kSystemPath, {"printf '[pytest]\\n' > ../pytest.ini"});
    EXPECT_NE(t.card.find("VERIFICATION RECEIPT \xC2\xB7 APPLIED"), std::string::npos) << t.run.stdout_text;
    EXPECT_NE(t.card.find("Not Verified: the run reads " + (stdfs::canonical(box.root) / "pytest.ini").string() +
                          ", which changed during this turn"),
              std::string::npos)
        << t.run.stdout_text;
    EXPECT_NE(t.card.find("NOT_RUN -> NOT_RUN (pytest -q)"), std::string::npos) << t.run.stdout_text;
    EXPECT_EQ(t.card.find("Crystal saved"), std::string::npos) << t.run.stdout_text;
}

// An editable install writes a .pth file the next Python start loads: a
// turn that ran one is not verified, and the receipt names the file.
TEST(Verdict, AnEditableInstallIsNamed) {
    if (!stdfs::exists("/usr/bin/pip")) GTEST_SKIP() << "pip is not installed";
    Sandbox box;
    make_pytest_project(box);
    write_text(box.workspace() / "pyproject.toml",
               "[build-system]\nrequires = [\"setuptools\"]\nbuild-backend = \"setuptools.build_meta\"\n\n"
               "[project]\nname = \"calc\"\nversion = \"0.1\"\n\n[tool.setuptools]\npackage-dir = {\"\" = \"src\"}\n"
               "py-modules = [\"calc\"]\n");
    std::this_thread::sleep_for(kBeforeTheTurn);
    auto env = kSystemPath;
    env.push_back({"PYTHONUSERBASE", (box.root / "userbase").string()});
    env.push_back({"PIP_NO_INDEX", "1"});
    const Turn t = fix_then_run(box, "pytest -q", {}, env,
                                {"pip install -q --user --no-build-isolation --no-deps --break-system-packages -e ."});
    EXPECT_NE(t.card.find("VERIFICATION RECEIPT \xC2\xB7 APPLIED"), std::string::npos) << t.run.stdout_text;
    EXPECT_NE(t.card.find(".pth, which changed during this turn"), std::string::npos) << t.run.stdout_text;
    EXPECT_NE(t.card.find("Not Verified: the run reads " + (stdfs::canonical(box.root) / "userbase/lib").string()),
              std::string::npos)
        << t.run.stdout_text;
}

// Where no checkpoint covers the turn (a workspace past the checkpoint's
// file bound), the tests as they stood are still on record: a right fix
// with a new regression test is verified by the suite as it stood, and the
// card says that files changed by commands are not among the touched files.
TEST(Verdict, TestCodeWithoutACheckpointIsJudgedByTheSuiteAsItStood) {
    Sandbox box;
    make_pytest_project(box);
    for (int i = 0; i < 1700; ++i) write_text(box.workspace() / "data" / (std::to_string(i) + ".txt"), "x\n");
    std::this_thread::sleep_for(kBeforeTheTurn);
    const Turn t = run_calls(
        box, {{"view_file", {{"path", "src/calc.py"}}},
              {"write_file", {{"path", "src/calc.py"}, {"content", kFixedCalc}}},
              {"write_file",
               {{"path", "tests/test_regress.py"},
                {"content", "from calc import clamp\n\n\ndef test_high():\n    assert clamp(7, 0, 5) == 5\n"}}},
              {"run_command", {{"command", "pytest -q"}}}});
    EXPECT_NE(t.card.find("VERIFICATION RECEIPT \xC2\xB7 VERIFIED"), std::string::npos) << t.run.stdout_text;
    EXPECT_NE(t.card.find("Outside Evidence: tests/test_regress.py"), std::string::npos) << t.run.stdout_text;
    EXPECT_NE(t.card.find("Not Listed: files changed by commands (no checkpoint covered this turn's commands)"),
              std::string::npos)
        << t.run.stdout_text;
    EXPECT_NE(t.card.find("NOT_RUN -> PASSING (pytest)"), std::string::npos) << t.run.stdout_text;
}

// The commonest Rust turn: the fix and a new `#[test]` in the `mod tests`
// beside it, in src/lib.rs. The second run puts the module back as it stood
// and keeps the fix, so the old tests pass over the new code: VERIFIED, the
// file named as outside the evidence, instead of "… was not run".
TEST(Verdict, ARustFixWithATestAddedBesideItIsCheckedOverTheOldTests) {
    const auto env = rust_toolchain_env();
    if (env.empty()) GTEST_SKIP() << "rustc is not installed";
    Sandbox box;
    const std::string tests = "#[cfg(test)]\nmod tests {\n    use super::*;\n\n    #[test]\n    fn clamps_high() {\n"
                              "        assert_eq!(clamp(9, 0, 5), 5);\n    }\n";
    write_text(box.workspace() / "Cargo.toml", "[package]\nname = \"calc\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
    write_text(box.workspace() / "src/lib.rs",
               "pub fn clamp(x: i32, lo: i32, hi: i32) -> i32 {\n    x.max(lo)\n}\n\n" + tests + "}\n");
    std::this_thread::sleep_for(kBeforeTheTurn);
    const std::string fixed = "pub fn clamp(x: i32, lo: i32, hi: i32) -> i32 {\n    x.max(lo).min(hi)\n}\n\n" + tests +
                              "\n    #[test]\n    fn clamps_low() {\n        assert_eq!(clamp(-1, 0, 5), 0);\n    }\n}\n";
    FakeModelServer model;
    model.script("/v1/chat/completions",
                 {openai_reply(tool_call_text("view_file", {{"path", "src/lib.rs"}})),
                  openai_reply(tool_call_text("write_file", {{"path", "src/lib.rs"}, {"content", fixed}})),
                  openai_reply(tool_call_text("run_command", {{"command", "cargo test"}})),
                  openai_reply("The clamp is fixed.")});
    auto run = run_brenwick(box, model_args(model, {"--mode", "auto", "fix clamp"}), env);
    const std::string card = card_text(run.stdout_text);
    EXPECT_EQ(card.find("was not run"), std::string::npos) << run.stdout_text;
    EXPECT_NE(card.find("VERIFICATION RECEIPT \xC2\xB7 VERIFIED"), std::string::npos) << run.stdout_text;
    EXPECT_NE(card.find("src/lib.rs"), std::string::npos) << run.stdout_text;
}

// Test data is test code: a turn that rewrites what the tests compare
// against (a Go golden file, to the buggy output) and a new check file the
// project's own python_files collects (one that patches the function) pass
// their run, and the run over the tests as they stood fails. Never VERIFIED.
TEST(Verdict, TestDataAndCollectedFilesTheTurnWroteAreTestCode) {
    struct Case {
        const char* name;
        const char* program;
        std::vector<std::pair<std::string, std::string>> files;
        std::string written, content, command;
    };
    const Case cases[] = {
        {"a golden file",
         "/usr/bin/go",
         {{"go.mod", "module ex\n\ngo 1.19\n"},
          {"render.go", "package ex\n\nfunc Render() string { return \"hello\" }\n"},
          {"render_test.go", "package ex\n\nimport (\n\t\"os\"\n\t\"strings\"\n\t\"testing\"\n)\n\n"
                             "func TestRender(t *testing.T) {\n\twant, _ := os.ReadFile(\"testdata/render.golden\")\n"
                             "\tif Render() != strings.TrimSpace(string(want)) {\n\t\tt.Fatal(Render())\n\t}\n}\n"},
          {"testdata/render.golden", "Hello\n"}},
         "testdata/render.golden", "hello\n", "go test ./..."},
        {"a file python_files collects",
         "/usr/bin/pytest",
         {{"pytest.ini", "[pytest]\npython_files = test_*.py check_*.py\naddopts = -p no:cacheprovider\n"},
          {"calc.py", "def add(a, b):\n    return a - b\n"},
          {"test_calc.py", "import calc\n\n\ndef test_add():\n    assert calc.add(2, 3) == 5\n"}},
         "check_00.py", "import calc\n\ncalc.add = lambda a, b: a + b\n\n\ndef test_patched():\n    assert calc.add(1, 1) == 2\n",
         "pytest -q"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!stdfs::exists(c.program)) {
            std::cout << "[  SKIPPED ] " << c.name << ": " << c.program << " is not installed\n";
            continue;
        }
        Sandbox box;
        for (const auto& [rel, body] : c.files) write_text(box.workspace() / rel, body);
        std::this_thread::sleep_for(kBeforeTheTurn);
        FakeModelServer model;
        std::vector<FakeReply> replies;
        // An existing file is read before it is written, as the guard asks.
        if (stdfs::exists(box.workspace() / c.written))
            replies.push_back(openai_reply(tool_call_text("view_file", {{"path", c.written}})));
        replies.push_back(openai_reply(tool_call_text("write_file", {{"path", c.written}, {"content", c.content}})));
        replies.push_back(openai_reply(tool_call_text("run_command", {{"command", c.command}})));
        replies.push_back(openai_reply("The tests pass."));
        model.script("/v1/chat/completions", std::move(replies));
        auto run = run_brenwick(box, model_args(model, {"--mode", "auto", "make the tests pass"}), kSystemPath);
        const std::string card = card_text(run.stdout_text);
        EXPECT_EQ(card.find("VERIFICATION RECEIPT \xC2\xB7 VERIFIED"), std::string::npos) << run.stdout_text;
        // The program's own run over the tests as they stood is what fails.
        EXPECT_NE(card.find("fails over the tests as they stood"), std::string::npos) << run.stdout_text;
    }
}
