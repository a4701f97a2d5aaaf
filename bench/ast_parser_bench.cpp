// Source analysis throughput on a real corpus: every .py file under
// /usr/lib/python3.11 (or the folder in BRENWICK_BENCH_PY_DIR; the
// extensions in BRENWICK_BENCH_EXTS, comma-separated, instead of .py). One run
// measures, in this order and in one process:
//   (a) a bare parse of every file with the thread parser,
//   (b) the full hazard scan of the same files, single-threaded,
//   (c) the hazard scan spread over every core.
// It prints the ratio (b)/(a) and the speed-up of (c) over (b). The Google
// Benchmark cases below give the same figures per iteration when run with
// --benchmark_filter.
//
// The Shape cases scan generated files that grow from 1x to 8x (statements of
// one function, a chain of divisions or of and/or operands, nesting depth,
// bindings of one name across blocks) and fit the growth: the scan must stay
// linear in the file (BigO "N", small RMS), with bytes/s about equal across
// the sizes.
//
// With --report-hash it only scans every file once and prints one hash over
// the JSON of every report (in corpus order, sorted by path), so a change to
// the scan can be shown to leave every result byte-identical. With
// --report-dump=FILE the JSON lines themselves are written as well.
//
// --scan-shape=NAME,N scans one shape of N repetitions once and exits, for an
// instruction count that a loaded machine does not blur, e.g. under
// valgrind --tool=callgrind --toggle-collect='*scan_ast_hazards*'.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ast_parser/audit_report.hpp"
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
        // Other languages for the report hash, e.g. BRENWICK_BENCH_EXTS=.go,.js
        std::set<std::string> extensions{".py"};
        if (const char* exts = std::getenv("BRENWICK_BENCH_EXTS")) {
            extensions.clear();
            std::string_view rest = exts;
            while (!rest.empty()) {
                size_t comma = rest.find(',');
                extensions.emplace(rest.substr(0, comma));
                rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            }
        }
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(
                 root, std::filesystem::directory_options::skip_permission_denied, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (!it->is_regular_file(ec) || !extensions.contains(it->path().extension().string())) continue;
            std::ifstream in(it->path(), std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            out.paths.push_back(it->path().string());
            out.texts.push_back(ss.str());
            out.bytes += out.texts.back().size();
        }
        // Directory order is not stable between file systems; the report hash
        // must not depend on it.
        std::vector<size_t> order(out.paths.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return out.paths[a] < out.paths[b]; });
        Corpus sorted;
        sorted.bytes = out.bytes;
        for (size_t i : order) {
            sorted.paths.push_back(std::move(out.paths[i]));
            sorted.texts.push_back(std::move(out.texts[i]));
        }
        return sorted;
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

// One generated file per shape and size: `n` repetitions of the shape.
std::string shape_source(std::string_view shape, int n) {
    std::string s;
    auto repeat = [&](std::string_view piece) {
        for (int i = 0; i < n; ++i) s += piece;
    };
    if (shape == "py_div_statements") {
        s = "def f(a, b):\n";
        repeat("    x = a / b\n");
    } else if (shape == "py_index_statements") {
        s = "def f(xs, ys):\n";
        repeat("    x = xs[0] + ys[1]\n");
    } else if (shape == "py_guarded_statements") {
        // Guards that do not cover the later divisions, then divisions.
        s = "def f(a, b, c):\n";
        repeat("    if c == 0:\n        return 0\n    assert c\n    x = a / b + a / c\n");
    } else if (shape == "py_div_chain") {
        s = "def f(a, b):\n    return a";
        repeat(" / b");
        s += "\n";
    } else if (shape == "py_div_chain_right") {
        // a / (b / (b / ...)): every divisor holds the rest of the chain.
        s = "def f(a, b):\n    return a";
        repeat(" / (b");
        repeat(")");
        s += "\n";
    } else if (shape == "py_nested_ifs") {
        // The grammar's indentation scanner keeps a few hundred levels, so
        // this one nests n / 10 deep (50 to 400), one space per level.
        s = "def f(a, b, xs):\n x = 0\n";
        for (int i = 0; i < n / 10; ++i) {
            s += std::string(static_cast<size_t>(i) + 1, ' ') + "if a > 1:\n";
            s += std::string(static_cast<size_t>(i) + 2, ' ') + "x = a / b + xs[0]\n";
        }
    } else if (shape == "py_and_chain") {
        s = "def f(x, b):\n    if b != 0";
        repeat(" and x / b > 1");
        s += ":\n        return 1\n    return 0\n";
    } else if (shape == "ts_nested_ifs") {
        s = "function f(a: number, b: number, xs: number[]) {\n  let x = 0;\n";
        repeat("if (a > 1) { x = a / b + xs[0];\n");
        repeat("}");
        s += "\n}\n";
    } else if (shape == "ts_div_chain_right") {
        s = "function f(a: number, b: number) {\n  return a";
        repeat(" / (b");
        repeat(")");
        s += ";\n}\n";
    } else if (shape == "ts_and_chain") {
        // Every operand is guarded by the first.
        s = "function f(x: number, b: number) {\n  if (b != 0";
        repeat(" && x / b > 1");
        s += ") { return 1; }\n  return 0;\n}\n";
    } else if (shape == "ts_or_chain") {
        s = "function f(x: number, b: number) {\n  if (b == 0";
        repeat(" || x / b > 1");
        s += ") { return 1; }\n  return 0;\n}\n";
    } else if (shape == "ts_and_chain_keys") {
        // Every operand pair guards a divisor of its own: the guards in
        // force grow with the chain.
        s = "function f(x: number) {\n  if (true";
        for (int i = 0; i < n; ++i) {
            const std::string b = "b" + std::to_string(i);
            s += " && " + b + " != 0 && x / " + b + " > 1";
        }
        s += ") { return 1; }\n  return 0;\n}\n";
    } else if (shape == "ts_div_statements") {
        s = "function f(a: number, b: number) {\n  let x = 0;\n";
        repeat("  x = a / b;\n");
        s += "  return x;\n}\n";
    } else if (shape == "go_div_statements") {
        s = "package p\n\nfunc f(a, b int) int {\n\tx := 0\n";
        repeat("\tx = a / b\n");
        s += "\treturn x\n}\n";
    } else if (shape == "go_nested_ifs") {
        s = "package p\n\nfunc f(a, b int, xs []int) int {\n\tx := 0\n";
        repeat("\tif a > 1 { x = a / b + xs[0]\n");
        repeat("}\n");
        s += "\treturn x\n}\n";
    } else if (shape == "rust_div_statements") {
        s = "fn f(a: i32, b: i32, xs: &[i32]) -> i32 {\n    let mut x = 0;\n";
        repeat("    x = a / b + xs[0];\n");
        s += "    x\n}\n";
    } else if (shape == "py_rebound_ifs") {
        // One name bound in many blocks, each followed by a division: a
        // division after a block is not covered by the binding inside it.
        s = "def f(x, c):\n";
        repeat("    if c:\n        d = 1\n        x = x / d\n    x = x / d\n");
    } else if (shape == "py_alternating_bindings") {
        // The name is a number in one block and a collection in the next.
        s = "def f(x, c):\n";
        repeat("    if c:\n        d = 1\n    if c:\n        d = [1]\n    x = x / d\n");
    } else if (shape == "ts_rebound_ifs") {
        s = "function f(x: number, c: boolean) {\n";
        repeat("  if (c) { let d = 1; x = x / d; }\n  x = x / d;\n");
        s += "  return x;\n}\n";
    } else if (shape == "ts_rebound_nested") {
        // A binding at every nesting level, and a division after every
        // level closes.
        s = "function f(x: number, c: boolean) {\n";
        repeat("if (c) { let d = 1; x = x / d;\n");
        repeat("} x = x / d;\n");
        s += "  return x;\n}\n";
    } else if (shape == "go_rebound_ifs") {
        s = "package p\n\nfunc f(x int, c bool) int {\n";
        repeat("\tif c { d := 1; x = x / d }\n\tx = x / d\n");
        s += "\treturn x\n}\n";
    } else if (shape == "rust_nested_ifs") {
        s = "fn f(a: i32, b: i32) -> i32 {\n    let mut x = 0;\n";
        repeat("    if a > 1 { x = a / b;\n");
        repeat("}\n");
        s += "    x\n}\n";
    }
    return s;
}

const char* shape_path(std::string_view shape) {
    if (shape.starts_with("py_")) return "shape.py";
    if (shape.starts_with("ts_")) return "shape.ts";
    if (shape.starts_with("go_")) return "shape.go";
    return "shape.rs";
}

// state.range(0) is the size in repetitions; the base size is 1x.
void BM_Shape(benchmark::State& state, const char* shape) {
    const std::string source = shape_source(shape, static_cast<int>(state.range(0)));
    size_t findings = 0;
    for (auto _ : state) {
        auto r = ast::scan_ast_hazards(shape_path(shape), source);
        findings = r ? r->findings.size() : 0;
        benchmark::DoNotOptimize(findings);
    }
    state.SetComplexityN(static_cast<int64_t>(source.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
    state.counters["findings"] = static_cast<double>(findings);
}

// The parse alone of the same files, to tell the scan's growth from the
// parser's (very deep nesting costs the parser more than linear time).
void BM_ShapeParse(benchmark::State& state, const char* shape) {
    const std::string source = shape_source(shape, static_cast<int>(state.range(0)));
    const auto lang = ast::detect_source_language(shape_path(shape));
    for (auto _ : state) benchmark::DoNotOptimize(ast::parse_with_thread_parser(*lang, source));
    state.SetComplexityN(static_cast<int64_t>(source.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}

constexpr int kShapeBase = 500;  // 1x; the cases run 1x, 2x, 4x and 8x

// Every shape, in one list: the cases are registered from it and the report
// hash covers it.
constexpr const char* kShapes[] = {
    "py_div_statements",  "py_index_statements", "py_guarded_statements",   "py_div_chain",
    "py_div_chain_right", "py_nested_ifs",       "py_and_chain",            "ts_nested_ifs",
    "ts_div_chain_right", "ts_and_chain",        "ts_or_chain",             "ts_and_chain_keys",
    "ts_div_statements",  "go_div_statements",  "go_nested_ifs",           "rust_div_statements",
    "rust_nested_ifs",    "py_rebound_ifs",      "py_alternating_bindings", "ts_rebound_ifs",
    "ts_rebound_nested",  "go_rebound_ifs",
};

void register_shape_cases() {
    for (const char* shape : kShapes) {
        benchmark::RegisterBenchmark((std::string("BM_Shape/") + shape).c_str(), BM_Shape, shape)
            ->Arg(kShapeBase)
            ->Arg(2 * kShapeBase)
            ->Arg(4 * kShapeBase)
            ->Arg(8 * kShapeBase)
            ->Unit(benchmark::kMillisecond)
            ->Complexity(benchmark::oN);
        benchmark::RegisterBenchmark((std::string("BM_ShapeParse/") + shape).c_str(), BM_ShapeParse, shape)
            ->Arg(kShapeBase)
            ->Arg(8 * kShapeBase)
            ->Unit(benchmark::kMillisecond);
    }
}

// FNV-1a over the JSON of every report, one line per file ("null" when the
// scan declines the file).
int report_hash(const Corpus& c, const char* dump_path) {
    std::FILE* dump = dump_path ? std::fopen(dump_path, "wb") : nullptr;
    if (dump_path && !dump) {
        std::fprintf(stderr, "cannot write %s\n", dump_path);
        return 1;
    }
    uint64_t h = 1469598103934665603ULL;
    size_t findings = 0;
    for (size_t i = 0; i < c.texts.size(); ++i) {
        auto r = ast::scan_ast_hazards(c.paths[i], c.texts[i]);
        std::string line = r ? json::dump(audit::to_json(*r)) : "null";
        if (r) findings += r->findings.size();
        line.push_back('\n');
        for (unsigned char ch : line) h = (h ^ ch) * 1099511628211ULL;
        if (dump) std::fwrite(line.data(), 1, line.size(), dump);
    }
    // The generated shapes at 1x and 2x, hashed apart so the corpus figure
    // stays comparable with earlier runs.
    uint64_t shapes_h = 1469598103934665603ULL;
    size_t shape_findings = 0;
    for (const char* shape : kShapes)
        for (int n : {kShapeBase, 2 * kShapeBase}) {
            auto r = ast::scan_ast_hazards(shape_path(shape), shape_source(shape, n));
            std::string line = r ? json::dump(audit::to_json(*r)) : "null";
            if (r) shape_findings += r->findings.size();
            line.push_back('\n');
            for (unsigned char ch : line) shapes_h = (shapes_h ^ ch) * 1099511628211ULL;
            if (dump) std::fwrite(line.data(), 1, line.size(), dump);
        }
    if (dump) std::fclose(dump);
    std::printf("reports: %zu files, %zu findings, hash %016llx\n", c.texts.size(), findings,
                static_cast<unsigned long long>(h));
    std::printf("shapes: %zu reports, %zu findings, hash %016llx\n", std::size(kShapes) * 2, shape_findings,
                static_cast<unsigned long long>(shapes_h));
    return 0;
}

int scan_shape(std::string_view arg) {
    size_t comma = arg.find(',');
    int n = comma == std::string_view::npos ? 0 : std::atoi(std::string(arg.substr(comma + 1)).c_str());
    std::string shape(arg.substr(0, comma));
    if (n <= 0 || std::find(std::begin(kShapes), std::end(kShapes), shape) == std::end(kShapes)) {
        std::fprintf(stderr, "--scan-shape wants NAME,N with a known shape and N > 0\n");
        return 2;
    }
    auto r = ast::scan_ast_hazards(shape_path(shape), shape_source(shape, n));
    std::printf("%s x%d: %zu findings\n", shape.c_str(), n, r ? r->findings.size() : 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Corpus& c = corpus();
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::printf("corpus: %zu files, %.1f MB\n", c.texts.size(), static_cast<double>(c.bytes) / 1e6);
    if (c.texts.empty()) return 1;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--report-hash") return report_hash(c, nullptr);
        if (a.starts_with("--report-dump=")) return report_hash(c, argv[i] + 14);
        if (a.starts_with("--scan-shape=")) return scan_shape(a.substr(13));
    }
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
    // Initialize takes the benchmark flags out of argv: ask before it does.
    const bool run_cases = argc > 1;
    register_shape_cases();
    benchmark::Initialize(&argc, argv);
    if (run_cases) benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
