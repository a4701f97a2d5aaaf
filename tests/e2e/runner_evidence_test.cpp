// /test through the built binary: the run passes only on the runner's own
// passing summary, whatever status the command ended with.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/bash_sandbox.hpp"
#include "support/file_text.hpp"
#include "support/run_brenwick.hpp"

namespace brenwick::testing {
namespace {

namespace stdfs = std::filesystem;

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(BRENWICK_SOURCE_DIR) + "/tests/tool_contract/fixtures/runner_report/" + name + ".txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The test lines run in the suite's sandbox (support/bash_sandbox.hpp): a
// private user and mount namespace where / (and a separate /tmp) is
// read-only but the sandbox, under a process limit that binds (as an
// unprivileged user when the tests run as root), killed as a group at the
// deadline.
constexpr int kProcessLimit = 512;
constexpr auto kRunLimit = std::chrono::seconds(180);

platform::CaptureResult slash_test(const Sandbox& box, const std::string& command) {
    stdfs::create_directories(box.root / "tmp");
    // The unprivileged user writes its state, caches and temporary files here.
    std::error_code ec;
    stdfs::permissions(box.root, stdfs::perms::all, ec);
    for (auto it = stdfs::recursive_directory_iterator(box.root, ec); !ec && it != stdfs::recursive_directory_iterator();
         it.increment(ec))
        stdfs::permissions(it->path(), stdfs::perms::all, stdfs::perm_options::add, ec);
    platform::SpawnOptions o = brenwick_spawn_options(
        box, {"--workspace", box.workspace().string(), "--test-cmd", command},
        {{"TMPDIR", (box.root / "tmp").string()}, {"BOX", box.root.string()}, {"NPROC", std::to_string(kProcessLimit)}});
    std::vector<std::string> argv = sandbox_argv({"--mount", "--fork", "--kill-child"});
    for (const char* a : {"bash", "-c",
                          "mount --bind \"$BOX\" \"$BOX\" && mount -o remount,bind,ro / && "
                          "{ ! mountpoint -q /tmp || mount -o remount,bind,ro /tmp; } && ulimit -u \"$NPROC\" && "
                          "exec \"$@\"",
                          "jail"})
        argv.emplace_back(a);
    argv.insert(argv.end(), o.argv.begin(), o.argv.end());
    o.argv = std::move(argv);
    o.group = platform::ProcessGroup::NewGroup;
    platform::CaptureOptions capture;
    capture.input = std::string("/test\n");
    capture.deadline = platform::deadline_after(kRunLimit);
    auto r = platform::run_capture(std::move(o), capture);
    EXPECT_TRUE(r.has_value());
    return r ? *r : platform::CaptureResult{};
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

}  // namespace
}  // namespace brenwick::testing
