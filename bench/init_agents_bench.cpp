// `init` on a large real tree (/usr/lib/python3.11, capped at the walk's 2000
// files) next to a bare parse of the same files: walk, read and build each
// syntax tree on the same number of threads, nothing else. Target: the whole
// init analysis takes at most 1.3 times the bare parse. The CPU column counts
// every thread of the process, the fair figure on a busy machine.
//
// And `init` next to `blast` on a generated C repository of 4,800 files (the
// walk keeps 2,000 of them), where no file has a syntax tree and every
// reference is counted from the text. Target: init within 2x of blast.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "ast_parser/source_language.hpp"
#include "blast_scanner/blast_tool.hpp"
#include "blast_scanner/collect.hpp"
#include "doctor/project.hpp"
#include "doctor/runner_command.hpp"
#include "init_agents/report.hpp"
#include "init_agents/summaries.hpp"
#include "util/fs.hpp"
#include "generated_tree.hpp"

namespace {

const std::filesystem::path kTree = "/usr/lib/python3.11";

void BM_BareParse(benchmark::State& state) {
    using namespace brenwick;
    std::size_t trees = 0;
    for (auto _ : state) {
        auto files = blast::collect_source_files(kTree);
        std::size_t threads = std::max<std::size_t>(
            1, init_agents::summary_thread_count(files.size(), std::thread::hardware_concurrency()));
        std::size_t chunk = (files.size() + threads - 1) / threads;
        std::vector<std::size_t> counts(threads, 0);
        std::vector<std::thread> workers;
        for (std::size_t t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (std::size_t i = t * chunk; i < std::min(files.size(), (t + 1) * chunk); ++i) {
                    auto text = fs::read_regular_file(files[i], 8u << 20);
                    if (!text) continue;
                    auto lang = ast::detect_source_language(files[i].string());
                    if (lang && ast::parse_with_thread_parser(*lang, *text)) ++counts[t];
                }
            });
        }
        for (auto& w : workers) w.join();
        trees = 0;
        for (auto c : counts) trees += c;
        benchmark::DoNotOptimize(trees);
    }
    state.counters["trees"] = static_cast<double>(trees);
}

void BM_InitReport(benchmark::State& state) {
    std::uint64_t files = 0;
    for (auto _ : state) {
        auto report = brenwick::init_agents::generate_init_report(kTree);
        files = report.files_scanned;
        benchmark::DoNotOptimize(report.markdown);
    }
    state.counters["files"] = static_cast<double>(files);
}

// The summary step alone (walk, read, outline on worker threads), to tell
// the parse from what the analysis adds after it.
void BM_Summaries(benchmark::State& state) {
    using namespace brenwick;
    for (auto _ : state) {
        auto files = blast::collect_source_files(kTree);
        std::size_t threads = std::max<std::size_t>(
            1, init_agents::summary_thread_count(files.size(), std::thread::hardware_concurrency()));
        auto summaries =
            init_agents::summarize_files_in_parallel(kTree, kTree, files, (files.size() + threads - 1) / threads);
        benchmark::DoNotOptimize(summaries);
    }
}

// The project probes alone: label and test command (a Python tree starts the
// pytest version probe), which init runs beside the scan.
void BM_ProjectProbes(benchmark::State& state) {
    for (auto _ : state) {
        auto label = brenwick::doctor::detect_project_label(kTree);
        auto cmd = brenwick::doctor::detect_test_command(kTree, label, std::nullopt);
        benchmark::DoNotOptimize(cmd);
    }
}

constexpr std::size_t kCTreeFiles = 4'800;

const bench_tree::CTree& c_tree() {
    static const bench_tree::CTree t(kCTreeFiles);
    return t;
}

// Both commands' work on the generated C tree in each iteration; the
// counters give each one's wall time and process CPU time (all threads) and
// init's multiple of blast's in both. On a busy machine the CPU figures are
// the fairer ones.
void BM_InitAgainstBlastOnCTree(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    auto cpu = [] {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
        return secs(u.ru_utime) + secs(u.ru_stime);
    };
    const auto& tree = c_tree();
    double init_s = 0, blast_s = 0, init_cpu = 0, blast_cpu = 0;
    std::uint64_t files = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        double c0 = cpu();
        auto report = brenwick::init_agents::generate_init_report(tree.root);
        auto t1 = Clock::now();
        double c1 = cpu();
        auto blast = brenwick::blast::scan_blast_radius_for_target(tree.root, std::nullopt);
        auto t2 = Clock::now();
        double c2 = cpu();
        init_cpu += c1 - c0;
        blast_cpu += c2 - c1;
        benchmark::DoNotOptimize(report.markdown);
        benchmark::DoNotOptimize(blast.reports);
        files = report.files_scanned;
        init_s += std::chrono::duration<double>(t1 - t0).count();
        blast_s += std::chrono::duration<double>(t2 - t1).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["init_ms"] = init_s * 1e3 / n;
    state.counters["blast_ms"] = blast_s * 1e3 / n;
    state.counters["init_per_blast"] = init_s / blast_s;
    state.counters["init_cpu_ms"] = init_cpu * 1e3 / n;
    state.counters["blast_cpu_ms"] = blast_cpu * 1e3 / n;
    state.counters["cpu_init_per_blast"] = init_cpu / blast_cpu;
    state.counters["files"] = static_cast<double>(files);
    state.counters["tree_files"] = static_cast<double>(tree.files);
}

// The two steps of init that grow with the C tree, alone: the summaries (on
// worker threads) and the hub counting over them.
void BM_CTreeSummaries(benchmark::State& state) {
    using namespace brenwick;
    const auto& tree = c_tree();
    auto files = blast::collect_source_files(tree.root);
    for (auto _ : state) {
        std::size_t threads = std::max<std::size_t>(
            1, init_agents::summary_thread_count(files.size(), std::thread::hardware_concurrency()));
        auto summaries = init_agents::summarize_files_in_parallel(tree.root, tree.root, files,
                                                                  (files.size() + threads - 1) / threads);
        benchmark::DoNotOptimize(summaries);
    }
}

void BM_CTreeHubs(benchmark::State& state) {
    using namespace brenwick;
    const auto& tree = c_tree();
    auto summaries = init_agents::summarize_source_files(tree.root, tree.root, blast::collect_source_files(tree.root));
    for (auto _ : state) benchmark::DoNotOptimize(init_agents::compute_symbol_hubs(summaries));
}

BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_ProjectProbes)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Summaries)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_InitReport)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_CTreeSummaries)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_CTreeHubs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InitAgainstBlastOnCTree)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
