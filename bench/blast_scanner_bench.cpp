// The impact scan of one symbol against a bare syntax-tree parse of the same
// files, on a large real tree (the Python standard library, cut to the
// collection limit of 2,000 files). The scan reads every file, skips those
// that never mention the name and parses the rest; its reads run on all
// cores, so it should beat a single-threaded parse of every file by a wide
// margin. "self" occurs in most files, so it is the expensive case.
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ast_parser/source_language.hpp"
#include "blast_scanner/blast_tool.hpp"
#include "blast_scanner/collect.hpp"
#include "blast_scanner/coupling.hpp"
#include "blast_scanner/symbols.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace brenwick;

const stdfs::path kTree = "/usr/lib/python3.11";

const std::vector<stdfs::path>& tree_files() {
    static const auto files = blast::collect_source_files(kTree);
    return files;
}

void BM_CollectSourceFiles(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(blast::collect_source_files(kTree));
}
BENCHMARK(BM_CollectSourceFiles)->Unit(benchmark::kMillisecond);

void BM_BareParseSingleThread(benchmark::State& state) {
    const auto& files = tree_files();
    for (auto _ : state) {
        for (const auto& f : files) {
            auto text = blast::read_source_text(f);
            if (!text) continue;
            auto lang = ast::detect_source_language(f.native());
            if (lang) benchmark::DoNotOptimize(ast::parse_with_thread_parser(*lang, *text));
        }
    }
    state.counters["files"] = static_cast<double>(files.size());
}
BENCHMARK(BM_BareParseSingleThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ImpactScan(benchmark::State& state, const char* name) {
    const auto& files = tree_files();
    for (auto _ : state) benchmark::DoNotOptimize(blast::scan_symbol_impact(kTree, files, name, std::nullopt));
}
BENCHMARK_CAPTURE(BM_ImpactScan, common_self, "self")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ImpactScan, rare_name, "getpreferredencoding")->Unit(benchmark::kMillisecond);

void BM_Discovery(benchmark::State& state) {
    const auto& files = tree_files();
    for (auto _ : state) benchmark::DoNotOptimize(blast::discover_workspace_symbols(kTree, files, 20));
}
BENCHMARK(BM_Discovery)->Unit(benchmark::kMillisecond)->UseRealTime();

// The `blast` command's repository scan (no target: discover the candidate
// symbols, then measure them all) against the bare parse above. Each file is
// read once and parsed at most once for all candidates, so one thread should
// stay within 1.5x the bare parse, and all cores should be several times faster.
void BM_RepositoryBlast(benchmark::State& state) {
    blast::set_scan_threads(static_cast<unsigned>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(blast::scan_blast_radius_for_target(kTree, std::nullopt));
    blast::set_scan_threads(0);
    state.counters["threads"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_RepositoryBlast)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
