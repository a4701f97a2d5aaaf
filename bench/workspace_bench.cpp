// The workspace walks against the tools users compare them with: the search
// walk against ripgrep and the find walk against fd, each single-threaded, on
// one generated tree of 105,000 files whose sizes follow a source tree's mix
// (mostly small files, a tail of large ones; about 3.7 KB on average). The
// query and the pattern match a few files only, so every walk reads the whole
// tree. ripgrep runs case-insensitively without ignore files, as the search
// walk uses its fixed skip list and not .gitignore; the target is at most
// 1.1 times ripgrep's time.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "generated_tree.hpp"
#include "workspace/walk.hpp"

namespace {

using namespace brenwick::workspace;
using namespace bench_tree;

WalkGuards bench_guards() {
    WalkGuards g;
    g.refuses = [](const std::string&, const std::string&) { return false; };
    g.redact = [](std::string_view line) { return std::string(line); };
    return g;
}

void BM_SearchWalk(benchmark::State& state) {
    Tree& t = tree();
    WalkGuards g = bench_guards();
    size_t found = 0;
    for (auto _ : state) {
        std::vector<std::string> lines;
        search_workspace_code(t.root, kNeedle, kSearchLimit, lines, t.root, g);
        found = lines.size();
        benchmark::DoNotOptimize(lines.data());
    }
    state.counters["files"] = static_cast<double>(t.files);
    state.counters["MB"] = static_cast<double>(t.bytes) / 1e6;
    state.counters["hits"] = static_cast<double>(found);
}

void BM_Ripgrep(benchmark::State& state) {
    if (!have("rg")) {
        state.SkipWithError("ripgrep (rg) is not installed");
        return;
    }
    Tree& t = tree();
    run_tool(state, "rg -j1 --no-config -i --no-ignore " + std::string(kNeedle) + " '" + t.root.string() + "' > /dev/null");
}

void BM_FindWalk(benchmark::State& state) {
    Tree& t = tree();
    WalkGuards g = bench_guards();
    size_t found = 0;
    for (auto _ : state) {
        std::vector<std::string> lines;
        find_workspace_files(t.root, kRareName, kFindLimit, lines, t.root, g);
        found = lines.size();
        benchmark::DoNotOptimize(lines.data());
    }
    state.counters["hits"] = static_cast<double>(found);
}

void BM_Fd(benchmark::State& state) {
    if (!have("fdfind")) {
        state.SkipWithError("fd (fdfind) is not installed");
        return;
    }
    Tree& t = tree();
    run_tool(state, "fdfind -j1 " + std::string(kRareName) + " '" + t.root.string() + "' > /dev/null");
}

void BM_ListWalk(benchmark::State& state) {
    Tree& t = tree();
    WalkGuards g = bench_guards();
    for (auto _ : state) {
        std::vector<std::string> lines;
        auto outcome = list_workspace_tree(t.root, 0, kMaxListDepth, lines, t.root, kListBudget, g);
        benchmark::DoNotOptimize(outcome);
    }
}

BENCHMARK(BM_SearchWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Ripgrep)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FindWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Fd)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ListWalk)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
