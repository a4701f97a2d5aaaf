// Runs through the built binary (/test, and a one-shot turn against the
// loopback model): a run passes only on the runner's own passing summary,
// whatever status the command ended with.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "support/bash_sandbox.hpp"
#include "support/fake_model/fake_model.hpp"
#include "support/file_text.hpp"
#include "support/run_brenwick.hpp"
#include "model_turn.hpp"

namespace brenwick::testing {
namespace {

namespace stdfs = std::filesystem;

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(BRENWICK_SOURCE_DIR) + "/tests/tool_contract/fixtures/runner_report/" + name + ".txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One run in the suite's sandbox is bounded by `JailLimits`' time; a rerun
// of whole tests below gets three times that.
constexpr auto kRunLimit = JailLimits{}.time;

// The binary with `args` in the jail, `input` on its standard input.
platform::CaptureResult jailed(const Sandbox& box, const std::vector<std::string>& args, const std::string& input,
                               std::vector<platform::EnvOverride> env = {}) {
    return run_brenwick_in_sandbox(box, args, std::move(env), input);
}

platform::CaptureResult slash_test(const Sandbox& box, const std::string& command) {
    return jailed(box, {"--workspace", box.workspace().string(), "--test-cmd", command}, "/test\n");
}

TEST(RunnerEvidence, StatusZeroIsNotEnough) {
    if (!platform::find_program("node") || !platform::find_program("python3")) GTEST_SKIP() << "node is not installed";
    if (!platform::find_program("mountpoint")) GTEST_SKIP() << "mountpoint is not installed";
    BRENWICK_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    // A runner the table does not know that exits 0 over failed tests, and
    // the same runner once every test passed.
    write_text(box.workspace() / "test/failing.txt", fixture("unknown_runner_count_fail"));
    write_text(box.workspace() / "test/passing.txt", fixture("unknown_runner_count_pass"));
    write_text(box.workspace() / "test/runner.js",
          "process.stdout.write(require('fs').readFileSync(__dirname + '/' + process.argv[2] + '.txt', 'utf8'));\n");
    write_text(box.workspace() / "empty/README", "no tests here\n");
    const struct {
        const char* command;
        int exit_code;
    } cases[] = {
        {"node ./test/runner.js failing", 1},
        {"node ./test/runner.js passing", 0},
        // A pytest-looking line beside unittest's "Ran 0 tests".
        {"echo '=== 3 passed in 0.1s ==='; cd empty && python3 -m unittest", 1},
        // A failed count past 64 bits is a failure, never dropped.
        {"echo '18446744073709551616 failed, 1 passed in 0.01s'", 1},
        // Two counts that wrap to 0 when summed are not a run of no test.
        {"echo 'test result: ok. 9223372036854775808 passed; 0 failed; 0 ignored;'; "
         "echo 'test result: ok. 9223372036854775808 passed; 0 failed; 0 ignored;'",
         1},
    };
    // The jail itself: a line that writes outside the sandbox fails.
    auto outside = slash_test(box, "touch /var/tmp/brenwick-runner-evidence-outside && echo wrote");
    EXPECT_EQ(outside.exit_code, 1) << outside.stdout_text << outside.stderr_text;
    EXPECT_FALSE(stdfs::exists("/var/tmp/brenwick-runner-evidence-outside"));
    for (const auto& c : cases) {
        auto r = slash_test(box, c.command);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.command << "\n" << r.stdout_text << r.stderr_text;
        EXPECT_NE((r.stdout_text + r.stderr_text).find("run_command"), std::string::npos) << c.command;
    }
}

TEST(RunnerEvidence, GoRunsOfNoTest) {
    if (!platform::find_program("go")) GTEST_SKIP() << "go is not installed";
    if (!platform::find_program("mountpoint")) GTEST_SKIP() << "mountpoint is not installed";
    BRENWICK_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    const stdfs::path ws = box.workspace();
    write_text(ws / "go.mod", "module ex.com/calc\n\ngo 1.18\n");
    write_text(ws / "calc.go", "package calc\n\nfunc Add(a, b int) int { return a + b }\n");
    write_text(ws / "calc_test.go",
          "package calc\n\nimport \"testing\"\n\nfunc TestAdd(t *testing.T) {\n\tif Add(1, 2) != 3 {\n\t\tt.Fatal(\"add\")\n\t}\n}\n");
    write_text(ws / "none/none.go", "package none\n\nfunc X() {}\n");
    const std::string env = "GOCACHE=" + (box.root / "gocache").string() + " GOPATH=" + (box.root / "gopath").string() +
                            " GOPROXY=off GOFLAGS= ";
    const struct {
        std::string command;
        int exit_code;
    } cases[] = {
        {env + "go test -json ./...", 0},
        {env + "go test -json -run TestNoSuch ./...", 1},
        {env + "go test ./none/...", 1},
        // `go test -v` cut before its "ok" line.
        {env + "go test -v ./... | grep -e '--- PASS'", 1},
    };
    for (const auto& c : cases) {
        auto r = slash_test(box, c.command);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.command << "\n" << r.stdout_text << r.stderr_text;
    }
}

// Where user namespaces are refused, the tests above skip naming what they
// need, and the dry run's kernel case still passes or takes its documented
// fallback: this binary runs them again with the probe refused by its
// variable, and, where a namespace can be made, inside one whose kernel
// refuses any further user namespace (user.max_user_namespaces = 0).
TEST(RunnerEvidence, WithoutNamespacesTheTestsSkipSayingWhatTheyNeed) {
    if (!platform::find_program("node") || !platform::find_program("python3")) GTEST_SKIP() << "node is not installed";
    const std::string filter =
        "--gtest_filter=RunnerEvidence.StatusZeroIsNotEnough:RunnerEvidence.GoRunsOfNoTest:"
        "DryRunThroughTheBinary.TheKernelHoldsALineThatReadsButWouldWrite";
    const std::string self = stdfs::read_symlink("/proc/self/exe").string();
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::vector<platform::EnvOverride> env;
    };
    std::vector<Case> cases = {{"the probe refused by its variable", {self, filter}, {{kRefuseSandboxVariable, "1"}}}};
    if (sandbox_problem().empty())
        cases.push_back({"the kernel refusing user namespaces",
                         {"unshare", "--user", "--map-root-user", "/bin/sh", "-c",
                          "echo 0 > /proc/sys/user/max_user_namespaces && exec \"$0\" \"$@\"", self, filter},
                         {}});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::SpawnOptions o;
        o.argv = c.argv;
        o.env = c.env;
        // A sharded outer run would hand its share on, and the inner run would select none of the three.
        o.env.push_back({"GTEST_TOTAL_SHARDS", std::nullopt});
        o.env.push_back({"GTEST_SHARD_INDEX", std::nullopt});
        platform::CaptureOptions capture;
        capture.deadline = platform::deadline_after(kRunLimit * 3);
        auto run = platform::run_capture(std::move(o), capture);
        ASSERT_TRUE(run.has_value());
        const std::string out = run->stdout_text + run->stderr_text;
        EXPECT_EQ(run->exit_code, 0) << out;
        EXPECT_EQ(out.find("[  FAILED  ]"), std::string::npos) << out;
        EXPECT_NE(out.find("[  SKIPPED ] RunnerEvidence.StatusZeroIsNotEnough"), std::string::npos) << out;
        EXPECT_NE(out.find("these tests need unprivileged user namespaces"), std::string::npos) << out;
        EXPECT_NE(out.find("DryRunThroughTheBinary.TheKernelHoldsALineThatReadsButWouldWrite"), std::string::npos)
            << out;
    }
}

// A unit that ended with status 0 before it reported (a node test file
// whose code under test exits under NODE_TEST_CONTEXT) leaves /test
// failing, though every other unit passed; the same project without the
// exit passes.
TEST(RunnerEvidence, UnitsThatNeverReported) {
    if (!platform::find_program("node")) GTEST_SKIP() << "node is not installed";
    if (!platform::find_program("mountpoint")) GTEST_SKIP() << "mountpoint is not installed";
    BRENWICK_SKIP_WITHOUT_SANDBOX();
    const std::string tests = "const test = require('node:test');\nconst assert = require('node:assert');\n"
                              "const { add } = require('../calc');\ntest('add', () => assert.strictEqual(add(1, 2), 3));\n";
    for (const bool exits : {false, true}) {
        SCOPED_TRACE(exits ? "a file exits first" : "every file reports");
        Sandbox box;
        write_text(box.workspace() / "calc.js", std::string("exports.add = (a, b) => a + b;\n") +
                                                    (exits ? "if (process.env.NODE_TEST_CONTEXT) process.exit(0);\n" : ""));
        write_text(box.workspace() / "test/calc.test.js", tests);
        write_text(box.workspace() / "test/other.test.js", tests);
        const auto r = slash_test(box, "node --test");
        EXPECT_EQ(r.exit_code, exits ? 1 : 0) << r.stdout_text << r.stderr_text;
    }
}

// A program file changed less than a second before a turn began counts as
// the turn's own (the kernel's file clock trails).
constexpr auto kBeforeTheTurn = std::chrono::milliseconds(1100);

// A committed `make test` whose recipe only echoes a success is no test run:
// the turn's receipt, `fix` and /test all read its output as printing no
// test result, while the same turn through a real pytest run is VERIFIED.
TEST(RunnerEvidence, WrapperWithoutARunnersSummary) {
    if (!stdfs::exists("/usr/bin/python3") || !platform::find_program("make")) GTEST_SKIP() << "make is not installed";
    if (!platform::find_program("mountpoint")) GTEST_SKIP() << "mountpoint is not installed";
    BRENWICK_SKIP_WITHOUT_SANDBOX();
    const char* buggy = "def clamp(x, lo, hi):\n    return max(lo, x)\n";
    const char* fixed = "def clamp(x, lo, hi):\n    return max(lo, min(x, hi))\n";
    const std::vector<platform::EnvOverride> env = {{"PATH", "/usr/bin:/bin"}};
    const struct {
        const char* recipe;
        const char* title;
        const char* line;  // on the card
    } rows[] = {
        {"@echo all tests passed", "VERIFICATION RECEIPT \xC2\xB7 APPLIED",
         "Not Verified: the run printed no test result"},
        {"python3 -m pytest -q -p no:cacheprovider", "VERIFICATION RECEIPT \xC2\xB7 VERIFIED",
         "NOT_RUN -> PASSING (make test)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.recipe);
        Sandbox box;
        const stdfs::path ws = box.workspace();
        write_text(ws / "calc.py", buggy);
        write_text(ws / "test_calc.py", "from calc import clamp\n\n\ndef test_clamp():\n    assert clamp(9, 0, 5) == 5\n");
        write_text(ws / "Makefile", std::string(".PHONY: test\ntest:\n\t") + row.recipe + "\n");
        std::this_thread::sleep_for(kBeforeTheTurn);
        FakeModelServer model;
        model.script("/v1/chat/completions",
                     {openai_reply(tool_call_text("view_file", {{"path", "calc.py"}})),
                      openai_reply(tool_call_text("write_file", {{"path", "calc.py"}, {"content", fixed}})),
                      openai_reply(tool_call_text("run_command", {{"command", "make test"}})),
                      openai_reply("The clamp is fixed.")});
        const auto turn = jailed(box, model_args(model, {"--workspace", ws.string(), "--mode", "auto", "fix clamp"}),
                                 "", env);
        const std::string card = unwrapped(turn.stdout_text);
        std::string squeezed;
        for (char c : card)
            if (c != ' ' || squeezed.empty() || squeezed.back() != ' ') squeezed.push_back(c);
        EXPECT_NE(squeezed.find(row.title), std::string::npos) << turn.stdout_text << turn.stderr_text;
        EXPECT_NE(squeezed.find(row.line), std::string::npos) << turn.stdout_text;
    }
    // `fix` and /test read the echoing recipe's output the same way.
    Sandbox box;
    write_text(box.workspace() / "Makefile", ".PHONY: test\ntest:\n\t@echo all tests passed\n");
    const auto fix = jailed(box, {"--workspace", box.workspace().string(), "fix", "--test-cmd", "make test"}, "", env);
    EXPECT_NE(fix.exit_code, 0);
    EXPECT_NE((fix.stdout_text + fix.stderr_text).find("printed no test result"), std::string::npos)
        << fix.stdout_text << fix.stderr_text;
    const auto slash = slash_test(box, "make test");
    EXPECT_EQ(slash.exit_code, 1) << slash.stdout_text << slash.stderr_text;
}

}  // namespace
}  // namespace brenwick::testing
