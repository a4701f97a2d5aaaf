// Throughput of prune_output on realistic mixed test output of 8, 16 and
// 64 MiB, assembled from the captured pytest, cargo, go and node runs plus
// build progress, passing tests and log lines. Target: at least 50 MB/s, and
// linear: the MB/s figure must not fall as the input grows.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "prune/prune.hpp"

namespace {

std::string fixture(const char* name) {
    auto dir = std::filesystem::path(__FILE__).parent_path().parent_path() / "tests" / "support" / "traces";
    std::ifstream in(dir / name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string make_output(size_t size) {
    const std::string parts[] = {fixture("pytest_verbose.txt"), fixture("cargo_test.txt"), fixture("go_test.txt"),
                                 fixture("node_test.txt"), fixture("pytest_native.txt")};
    std::string text;
    text.reserve(size + 65536);
    size_t i = 0;
    while (text.size() < size) {
        for (int k = 0; k < 6; ++k) text += "   Compiling crate_" + std::to_string(i * 6 + k) + " v0.1.0\n";
        for (int k = 0; k < 12; ++k)
            text += "tests/test_mod_" + std::to_string(i) + ".py::test_case_" + std::to_string(k) +
                    " PASSED                    [ 42%]\n";
        text += "2024-05-01T12:00:01Z INFO request handled path=/api/items/" + std::to_string(i) + " status=200\n";
        text += "\x1b[32mok\x1b[0m   example.com/pkg" + std::to_string(i) + "\t0.012s\n";
        text += "progress 10%\rprogress 50%\rprogress 100%\n";
        text += "    at org.springframework.web.servlet.DispatcherServlet.doDispatch(DispatcherServlet.java:1067)\n";
        text += parts[i % 5];
        ++i;
    }
    text.resize(size);
    return text;
}

void BM_PruneMixedOutput(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0)) << 20;
    const std::string text = make_output(size);
    brenwick::prune::PruneOptions options;  // defaults of the command: 150 lines, redaction on
    for (auto _ : state) {
        auto stats = brenwick::prune::prune_output(text, options);
        benchmark::DoNotOptimize(stats.pruned_output.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_PruneMixedOutput)->Arg(8)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
