// The hunt over a real tree: /usr/lib/python3.11 (or BRENWICK_BENCH_PY_DIR).
// One run measures, on the files the hunt's walk collects (at most 2000, test
// folders left out):
//   (a) a bare parse of every file, one thread;
//   (b) the same bare parse spread over every core;
//   (c) the repository audit the hunt runs (walk, read, audit, sum), which
//       audits the files one after another on one worker as the hunt does.
// It prints the ratios (c)/(a) and (c)/(b). The Google Benchmark cases give
// the same figures per iteration with --benchmark_filter.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ast_parser/source_language.hpp"
#include "bug_hunter/hazard_audit.hpp"
#include "util/fs.hpp"

namespace {

using namespace brenwick;
using Clock = std::chrono::steady_clock;

std::filesystem::path corpus_root() {
    const char* env = std::getenv("BRENWICK_BENCH_PY_DIR");
    return env ? env : "/usr/lib/python3.11";
}

struct Corpus {
    std::vector<std::string> texts;
    std::vector<ast::SourceLanguage> languages;
};

const Corpus& corpus() {
    static const Corpus c = [] {
        Corpus out;
        std::vector<std::filesystem::path> files;
        bug_hunter::collect_audit_files(corpus_root(), true, files);
        for (const auto& f : files) {
            auto lang = ast::detect_source_language(f.string());
            auto text = fs::read_regular_file(f, bug_hunter::kMaxAuditFileBytes);
            if (!lang || !text) continue;
            out.languages.push_back(*lang);
            out.texts.push_back(std::move(*text));
        }
        return out;
    }();
    return c;
}

size_t parse_range(const Corpus& c, size_t begin, size_t end) {
    size_t parsed = 0;
    for (size_t i = begin; i < end; ++i) {
        if (ast::parse_with_thread_parser(c.languages[i], c.texts[i])) ++parsed;
    }
    return parsed;
}

size_t parse_parallel(const Corpus& c) {
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::atomic<size_t> next{0}, parsed{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (size_t i = next++; i < c.texts.size(); i = next++) parsed += parse_range(c, i, i + 1);
        });
    }
    for (auto& th : pool) th.join();
    return parsed;
}

void BM_BareParse(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(parse_range(corpus(), 0, corpus().texts.size()));
}
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond);

void BM_BareParseAllCores(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(parse_parallel(corpus()));
}
BENCHMARK(BM_BareParseAllCores)->Unit(benchmark::kMillisecond);

void BM_HuntRepositoryAudit(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(bug_hunter::audit_repository(corpus_root(), true).total_targets);
}
BENCHMARK(BM_HuntRepositoryAudit)->Unit(benchmark::kMillisecond);

template <typename Fn>
double seconds(Fn&& fn) {
    auto t0 = Clock::now();
    fn();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const Corpus& c = corpus();
    bug_hunter::RepositoryAuditReport report;
    const double parse = seconds([&] { parse_range(c, 0, c.texts.size()); });
    const double parse_all = seconds([&] { parse_parallel(c); });
    const double hunt = seconds([&] { report = bug_hunter::audit_repository(corpus_root(), true); });
    std::printf("files %zu (audited %llu, %llu targets, %llu vulnerable), cores %u\n", c.texts.size(),
                static_cast<unsigned long long>(report.files_scanned),
                static_cast<unsigned long long>(report.total_targets),
                static_cast<unsigned long long>(report.total_vulnerable), std::thread::hardware_concurrency());
    std::printf("bare parse %.3fs | bare parse, all cores %.3fs | hunt %.3fs\n", parse, parse_all, hunt);
    std::printf("hunt / bare parse = %.2fx | hunt / parallel bare parse = %.2fx\n", hunt / parse, hunt / parse_all);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
