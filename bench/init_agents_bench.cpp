// `init` on a large real tree (/usr/lib/python3.11, capped at the walk's 2000
// files) next to a bare parse of the same files: walk, read and build each
// syntax tree on the same number of threads, nothing else. Target: the whole
// init analysis takes at most 1.3 times the bare parse. The CPU column counts
// every thread of the process, the fair figure on a busy machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "ast_parser/source_language.hpp"
#include "blast_scanner/collect.hpp"
#include "doctor/project.hpp"
#include "doctor/test_command.hpp"
#include "init_agents/report.hpp"
#include "init_agents/summaries.hpp"
#include "util/fs.hpp"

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

BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_ProjectProbes)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Summaries)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_InitReport)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
