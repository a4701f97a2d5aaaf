// The workspace walks against the tools users compare them with: the search
// walk against ripgrep and the find walk against fd, each single-threaded, on
// one generated tree of about 100,000 files. The query and the pattern match
// a few files only, so every walk reads the whole tree.
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "workspace/walk.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace brenwick::workspace;

constexpr int kTopFolders = 100;
constexpr int kSubFolders = 10;
constexpr int kFilesPerFolder = 100;  // 100 x 10 x 100 = 100,000 files
constexpr const char* kNeedle = "zebrafinch";
constexpr const char* kRareName = "quokka";

struct Tree {
    stdfs::path root;
    size_t files = 0;
    size_t bytes = 0;

    Tree() {
        std::string tmpl = (stdfs::temp_directory_path() / "brenwick-bench-XXXXXX").string();
        root = stdfs::canonical(::mkdtemp(tmpl.data()));
        static const char* words[] = {"alpha", "beta",   "gamma",  "delta", "return", "struct", "impl",
                                      "fn",    "let",    "value",  "index", "buffer", "count",  "parse",
                                      "error", "result", "config", "token", "stream", "match"};
        uint64_t state = 0x9E3779B97F4A7C15ull;
        auto next = [&] {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            return state;
        };
        for (int t = 0; t < kTopFolders; ++t) {
            for (int s = 0; s < kSubFolders; ++s) {
                stdfs::path dir = root / ("pkg" + std::to_string(t)) / ("mod" + std::to_string(s));
                stdfs::create_directories(dir);
                for (int f = 0; f < kFilesPerFolder; ++f) {
                    size_t n = files++;
                    bool rare = n % 10'007 == 0;  // about ten files of each kind
                    std::string name = (rare ? std::string(kRareName) + "_" : "file_") + std::to_string(f) + ".rs";
                    std::string body;
                    int lines = 6 + static_cast<int>(next() % 10);
                    for (int l = 0; l < lines; ++l) {
                        int w = 4 + static_cast<int>(next() % 8);
                        for (int i = 0; i < w; ++i) {
                            body += words[next() % (sizeof words / sizeof *words)];
                            body += ' ';
                        }
                        if (rare && l == lines / 2) body += kNeedle;
                        body += '\n';
                    }
                    bytes += body.size();
                    std::ofstream(dir / name, std::ios::binary) << body;
                }
            }
        }
    }
    ~Tree() {
        std::error_code ec;
        stdfs::remove_all(root, ec);
    }
};

Tree& tree() {
    static Tree t;
    return t;
}

WalkGuards bench_guards() {
    WalkGuards g;
    g.refuses = [](const std::string&, const std::string&) { return false; };
    g.redact = [](std::string_view line) { return std::string(line); };
    return g;
}

bool have(const char* tool) {
    std::string cmd = std::string("command -v ") + tool + " > /dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

void run_tool(benchmark::State& state, const std::string& command) {
    for (auto _ : state) {
        int status = std::system(command.c_str());
        if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
            state.SkipWithError("the tool failed");
            return;
        }
    }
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
    run_tool(state, "rg -j1 --no-config -i -F " + std::string(kNeedle) + " '" + t.root.string() + "' > /dev/null");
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
