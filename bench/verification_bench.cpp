// What the program's own verification costs in a workspace of 20,000 files
// (a git repository: 19,000 sources and 1,000 test files): the record of the
// tests taken when a turn begins (target: under 20 ms), the changes read at
// its end, and the setup of the view the project's command runs in, timed
// with a command that does nothing (target: under 50 ms; the view copies
// nothing). A turn whose model ran the whole suite itself pays the record
// and the changes only.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "generated_tree.hpp"
#include "verification/suite_check.hpp"
#include "verification/suite_record.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace brenwick::verification;

constexpr int kSources = 19'000;
constexpr int kTests = 1'000;
constexpr int kFilesPerFolder = 100;

const RecordScope kScope = [](std::string_view rel) { return rel == "pytest.ini" || rel == "package.json"; };

const stdfs::path& repository() {
    static const stdfs::path root = [] {
        const stdfs::path r = bench_tree::make_bench_root("verification-bench");
        for (int i = 0; i < kSources; ++i) {
            const stdfs::path f = r / "src" / ("m" + std::to_string(i / kFilesPerFolder)) / ("f" + std::to_string(i) + ".py");
            stdfs::create_directories(f.parent_path());
            std::ofstream(f) << "def f" << i << "(x):\n    return x + " << i << "\n";
        }
        for (int i = 0; i < kTests; ++i) {
            const stdfs::path f = r / "tests" / ("t" + std::to_string(i / kFilesPerFolder)) / ("test_" + std::to_string(i) + ".py");
            stdfs::create_directories(f.parent_path());
            std::ofstream(f) << "def test_" << i << "():\n    assert " << i << " == " << i << "\n";
        }
        std::ofstream(r / "pytest.ini") << "[pytest]\n";
        const std::string git = "cd '" + r.string() +
                                "' && git init -q && git add -A && git -c user.email=b@b -c user.name=b commit -qm init";
        if (std::system(git.c_str()) != 0) std::abort();
        return r;
    }();
    return root;
}

void BM_RecordAtTurnStart(benchmark::State& state) {
    const stdfs::path& root = repository();
    for (auto _ : state) {
        SuiteRecord record = SuiteRecord::take(root, kScope);
        benchmark::DoNotOptimize(record.bytes());
    }
    state.counters["files"] = kSources + kTests;
}
BENCHMARK(BM_RecordAtTurnStart)->Unit(benchmark::kMillisecond);

void BM_ChangesAtTurnEnd(benchmark::State& state) {
    const stdfs::path& root = repository();
    const SuiteRecord record = SuiteRecord::take(root, kScope);
    for (auto _ : state) benchmark::DoNotOptimize(record.changes(kScope).size());
}
BENCHMARK(BM_ChangesAtTurnEnd)->Unit(benchmark::kMillisecond);

// The view's setup: namespaces, throwaway layers on the workspace and the
// home, one test file put back, and a command that does nothing.
void BM_ViewSetup(benchmark::State& state) {
    const stdfs::path& root = repository();
    SuiteChange change;
    change.path = "tests/t0/test_0.py";
    change.restore = "def test_0():\n    assert 0 == 0\n";
    for (auto _ : state) {
        const SuiteCheck check = run_suite_as_it_stood(root, "true", {change}, std::chrono::seconds(30), {});
        benchmark::DoNotOptimize(check.result);
    }
}
BENCHMARK(BM_ViewSetup)->Unit(benchmark::kMillisecond);

}  // namespace
