// /test through the built binary: the run passes only on the runner's own
// passing summary, whatever status the command ended with.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/run_brenwick.hpp"

namespace brenwick::testing {
namespace {

namespace stdfs = std::filesystem;

void write(const stdfs::path& p, const std::string& text) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(BRENWICK_SOURCE_DIR) + "/tests/tool_contract/fixtures/test_report/" + name + ".txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

platform::CaptureResult slash_test(const Sandbox& box, const std::string& command) {
    return run_brenwick(box, {"--workspace", box.workspace().string(), "--test-cmd", command}, {},
                        std::string("/test\n"));
}

TEST(RunnerEvidence, StatusZeroIsNotEnough) {
    if (!platform::find_program("node") || !platform::find_program("python3")) GTEST_SKIP() << "node is not installed";
    Sandbox box;
    // A runner the table does not know that exits 0 over failed tests, and
    // the same runner once every test passed.
    write(box.workspace() / "test/failing.txt", fixture("unknown_runner_count_fail"));
    write(box.workspace() / "test/passing.txt", fixture("unknown_runner_count_pass"));
    write(box.workspace() / "test/runner.js",
          "process.stdout.write(require('fs').readFileSync(__dirname + '/' + process.argv[2] + '.txt', 'utf8'));\n");
    write(box.workspace() / "empty/README", "no tests here\n");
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
    for (const auto& c : cases) {
        auto r = slash_test(box, c.command);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.command << "\n" << r.stdout_text << r.stderr_text;
        EXPECT_NE((r.stdout_text + r.stderr_text).find("run_command"), std::string::npos) << c.command;
    }
}

TEST(RunnerEvidence, GoRunsOfNoTest) {
    if (!platform::find_program("go")) GTEST_SKIP() << "go is not installed";
    Sandbox box;
    const stdfs::path ws = box.workspace();
    write(ws / "go.mod", "module ex.com/calc\n\ngo 1.18\n");
    write(ws / "calc.go", "package calc\n\nfunc Add(a, b int) int { return a + b }\n");
    write(ws / "calc_test.go",
          "package calc\n\nimport \"testing\"\n\nfunc TestAdd(t *testing.T) {\n\tif Add(1, 2) != 3 {\n\t\tt.Fatal(\"add\")\n\t}\n}\n");
    write(ws / "none/none.go", "package none\n\nfunc X() {}\n");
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

}  // namespace
}  // namespace brenwick::testing
