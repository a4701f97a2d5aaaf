// The guard on a staged change of 1,000 modified files (target: under 2 s),
// and on one file of 4 MiB of added code or string-literal lines (target:
// under 1 s each), where the secret finder reads every line.
// Each file is a small Rust module whose function body changes, so every
// stage of the scan runs: the diff, the staged-blob reads, the secret finder,
// the test-code check, the panic filter and the blast scan of every edit.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "guard/scan.hpp"
#include "platform/process.hpp"
#include "util/fs.hpp"

namespace {

using namespace brenwick;

constexpr int kFiles = 1000;

void git(const std::filesystem::path& dir, std::vector<std::string> args) {
    platform::SpawnOptions o;
    o.argv = {"git"};
    for (auto& a : args) o.argv.push_back(std::move(a));
    o.cwd = dir;
    auto r = platform::run_capture(o);
    if (!r || r->exit_code != 0) std::abort();
}

std::string module_text(int i, int version) {
    return "pub fn item_" + std::to_string(i) + "(a: u32) -> u32 {\n    let b = a + " + std::to_string(version) +
           ";\n    b * 2\n}\n\npub fn helper_" + std::to_string(i) + "() -> u32 { item_" + std::to_string(i) +
           "(1) }\n";
}

std::filesystem::path make_repo(bool with_test_change) {
    auto root = fs::make_private_temp_dir("guard-bench-").value();
    git(root, {"init", "-q", "-b", "main"});
    git(root, {"config", "user.email", "b@example.invalid"});
    git(root, {"config", "user.name", "B"});
    for (int i = 0; i < kFiles / 100; ++i) (void)fs::create_dirs(root / ("src/m" + std::to_string(i)));
    for (int i = 0; i < kFiles; ++i)
        (void)fs::atomic_write(root / ("src/m" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".rs"),
                               module_text(i, 1));
    git(root, {"add", "-A"});
    git(root, {"commit", "-q", "-m", "base"});
    for (int i = 0; i < kFiles; ++i)
        (void)fs::atomic_write(root / ("src/m" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".rs"),
                               module_text(i, 2));
    if (with_test_change) (void)fs::atomic_write(root / "src/m0/f0_test.rs", "fn t() { assert_eq!(1, 1); }\n");
    git(root, {"add", "-A"});
    return root;
}

void run_scan(benchmark::State& state, const std::filesystem::path& root, std::uint64_t files) {
    for (auto _ : state) {
        auto report = guard::run_guard_scan(root, {});
        if (!report || report->files_scanned != files) state.SkipWithError("scan failed");
        benchmark::DoNotOptimize(report);
    }
}

// No test touched: every edited function goes through the blast scan.
void BM_GuardThousandStagedFiles(benchmark::State& state) {
    static const std::filesystem::path root = make_repo(false);
    run_scan(state, root, kFiles);
}
BENCHMARK(BM_GuardThousandStagedFiles)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same change with a test file: the blast scan is skipped.
void BM_GuardThousandStagedFilesWithTestChange(benchmark::State& state) {
    static const std::filesystem::path root = make_repo(true);
    run_scan(state, root, kFiles + 1);
}
BENCHMARK(BM_GuardThousandStagedFilesWithTestChange)->Unit(benchmark::kMillisecond)->Iterations(3);

// One new file of about 4 MiB: plain code lines, or lines that each hold a
// string literal with a format field, as generated tables and messages do.
constexpr std::size_t kBigChange = 4u << 20;

std::string big_line(bool literal, int i) {
    const std::string n = std::to_string(i);
    if (literal)
        return "    MESSAGES_" + n + " = \"Could not open the file " + n + ": check the path and try again, status=%d\" % code";
    return "    result_" + n + " = compute(value_" + n + ", offset=" + std::to_string(i % 97) + ") + helper.scale(items[" +
           std::to_string(i % 13) + "])";
}

std::filesystem::path make_big_change(bool literal, bool with_test = false) {
    auto root = fs::make_private_temp_dir("guard-bench-big-").value();
    git(root, {"init", "-q", "-b", "main"});
    std::string text;
    for (int i = 0; text.size() < kBigChange; ++i) text += big_line(literal, i) + "\n";
    if (with_test) text += "\n\ndef test_result():\n    assert compute(1, offset=2) == 3\n";
    (void)fs::atomic_write(root / "big.py", text);
    git(root, {"add", "-A"});
    return root;
}

void BM_GuardFourMiBOfCodeLines(benchmark::State& state) {
    static const std::filesystem::path root = make_big_change(false);
    run_scan(state, root, 1);
}
BENCHMARK(BM_GuardFourMiBOfCodeLines)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_GuardFourMiBOfStringLiteralLines(benchmark::State& state) {
    static const std::filesystem::path root = make_big_change(true);
    run_scan(state, root, 1);
}
BENCHMARK(BM_GuardFourMiBOfStringLiteralLines)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same code with one test function in it: the file is parsed for the
// test code it holds.
void BM_GuardFourMiBOfCodeLinesWithATest(benchmark::State& state) {
    static const std::filesystem::path root = make_big_change(false, true);
    run_scan(state, root, 1);
}
BENCHMARK(BM_GuardFourMiBOfCodeLinesWithATest)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
