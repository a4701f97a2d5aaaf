// Source analysis throughput on a real corpus: every .py file under
// /usr/lib/python3.11 (or the folder in BRENWICK_BENCH_PY_DIR). One run
// measures, in this order and in one process:
//   (a) a bare parse of every file with the thread parser,
//   (b) the full hazard scan of the same files, single-threaded,
//   (c) the hazard scan spread over every core.
// It prints the ratio (b)/(a) and the speed-up of (c) over (b). The Google
// Benchmark cases below give the same figures per iteration when run with
// --benchmark_filter.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ast_parser/hazard_scan.hpp"
#include "ast_parser/source_language.hpp"

namespace {

using namespace brenwick;
using Clock = std::chrono::steady_clock;

struct Corpus {
    std::vector<std::string> paths;
    std::vector<std::string> texts;
    size_t bytes = 0;
};

const Corpus& corpus() {
    static const Corpus c = [] {
        Corpus out;
        const char* env = std::getenv("BRENWICK_BENCH_PY_DIR");
        std::filesystem::path root = env ? env : "/usr/lib/python3.11";
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(
                 root, std::filesystem::directory_options::skip_permission_denied, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (!it->is_regular_file(ec) || it->path().extension() != ".py") continue;
            std::ifstream in(it->path(), std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            out.paths.push_back(it->path().string());
            out.texts.push_back(ss.str());
            out.bytes += out.texts.back().size();
        }
        return out;
    }();
    return c;
}

size_t parse_all(const Corpus& c) {
    size_t nodes = 0;
    for (const auto& t : c.texts) {
        auto tree = ast::parse_with_thread_parser(ast::SourceLanguage::Python, t);
        if (tree) nodes += ts_node_child_count(ts_tree_root_node(tree->get()));
    }
    return nodes;
}

size_t scan_range(const Corpus& c, size_t begin, size_t end) {
    size_t findings = 0;
    for (size_t i = begin; i < end; ++i) {
        auto r = ast::scan_ast_hazards(c.paths[i], c.texts[i]);
        if (r) findings += r->vulnerable_targets;
    }
    return findings;
}

size_t scan_parallel(const Corpus& c, unsigned threads) {
    std::atomic<size_t> next{0};
    std::atomic<size_t> findings{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            size_t local = 0;
            for (size_t i; (i = next.fetch_add(1)) < c.texts.size();) local += scan_range(c, i, i + 1);
            findings += local;
        });
    for (auto& th : pool) th.join();
    return findings;
}

double seconds_of(auto&& fn) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(fn());
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_BareParse(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(parse_all(corpus()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus().bytes));
}
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond);

void BM_HazardScan(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(scan_range(corpus(), 0, corpus().texts.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus().bytes));
}
BENCHMARK(BM_HazardScan)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const Corpus& c = corpus();
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::printf("corpus: %zu files, %.1f MB\n", c.texts.size(), static_cast<double>(c.bytes) / 1e6);
    if (c.texts.empty()) return 1;
    parse_all(c);  // warm caches and the thread parser
    // Best of three for each figure, so a neighbour's burst does not decide it.
    double parse = 1e9, scan = 1e9, parallel = 1e9;
    for (int round = 0; round < 3; ++round) {
        parse = std::min(parse, seconds_of([&] { return parse_all(c); }));
        scan = std::min(scan, seconds_of([&] { return scan_range(c, 0, c.texts.size()); }));
        parallel = std::min(parallel, seconds_of([&] { return scan_parallel(c, cores); }));
    }
    std::printf("(a) bare parse, 1 thread:    %8.1f ms\n", parse * 1e3);
    std::printf("(b) hazard scan, 1 thread:   %8.1f ms   ratio (b)/(a) = %.2f (target <= 1.30)\n", scan * 1e3,
                scan / parse);
    std::printf("(c) hazard scan, %2u threads: %8.1f ms   speed-up (b)/(c) = %.2fx (target >= 5x on 8 cores)\n",
                cores, parallel * 1e3, scan / parallel);
    std::fflush(stdout);
    benchmark::Initialize(&argc, argv);
    if (argc > 1) benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
