#pragma once
// What the walk benchmarks share: one generated tree of 105,000 files whose
// sizes follow a source tree's mix (mostly small files, a tail of large ones;
// about 3.7 KB on average), in which a rare word and a rare file name occur
// in about ten files each, and the helpers that time an outside tool (ripgrep,
// fd) on it. Also a generated C repository of a given number of files, for
// the scans that read a whole project (init, blast).
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

namespace bench_tree {

namespace stdfs = std::filesystem;

constexpr int kTopFolders = 105;
constexpr int kSubFolders = 10;
constexpr int kFilesPerFolder = 100;  // 105 x 10 x 100 = 105,000 files
constexpr const char* kNeedle = "zebrafinch";
constexpr const char* kRareName = "quokka";

// A file size drawn from a mix like a source tree's: 45% small (200 B to
// 1.5 KB), 35% medium (to 5 KB), 16% large (to 12 KB), 4% very large (to 30 KB).
inline size_t file_size(uint64_t r) {
    const uint64_t bucket = r % 100, within = (r >> 8) % 1000;
    auto between = [&](size_t lo, size_t hi) { return lo + (hi - lo) * within / 1000; };
    if (bucket < 45) return between(200, 1500);
    if (bucket < 80) return between(1500, 5000);
    if (bucket < 96) return between(5000, 12000);
    return between(12000, 30000);
}

// A fresh folder under the system's temporary folder, for one generated tree.
inline stdfs::path make_bench_root(const char* prefix) {
    std::string tmpl = (stdfs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    return stdfs::canonical(::mkdtemp(tmpl.data()));
}

// A fixed-seed xorshift generator: the same tree on every run.
struct XorShift {
    uint64_t state;
    uint64_t operator()() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};

struct Tree {
    stdfs::path root;
    size_t files = 0;
    size_t bytes = 0;

    Tree() {
        root = make_bench_root("brenwick-bench");
        static const char* words[] = {"alpha", "beta",   "gamma",  "delta", "return", "struct", "impl",
                                      "fn",    "let",    "value",  "index", "buffer", "count",  "parse",
                                      "error", "result", "config", "token", "stream", "match"};
        XorShift next{0x9E3779B97F4A7C15ull};
        for (int t = 0; t < kTopFolders; ++t) {
            for (int s = 0; s < kSubFolders; ++s) {
                stdfs::path dir = root / ("pkg" + std::to_string(t)) / ("mod" + std::to_string(s));
                stdfs::create_directories(dir);
                for (int f = 0; f < kFilesPerFolder; ++f) {
                    size_t n = files++;
                    bool rare = n % 10'007 == 0;  // about ten files of each kind
                    std::string name = (rare ? std::string(kRareName) + "_" : "file_") + std::to_string(f) + ".rs";
                    std::string body;
                    const size_t target = file_size(next());
                    const size_t needle_at = target / 2;
                    bool placed = false;
                    while (body.size() < target) {
                        int w = 4 + static_cast<int>(next() % 8);
                        body.append(static_cast<size_t>(next() % 9), ' ');  // indentation
                        for (int i = 0; i < w; ++i) {
                            const char* word = words[next() % (sizeof words / sizeof *words)];
                            // Capitals here and there, so a case-insensitive
                            // search cannot skip letters of either case.
                            if (next() % 7 == 0) {
                                body += static_cast<char>(word[0] - 32);
                                body += word + 1;
                            } else {
                                body += word;
                            }
                            body += ' ';
                        }
                        if (rare && !placed && body.size() >= needle_at) {
                            body += kNeedle;
                            placed = true;
                        }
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

// A C project of `file_count` files in folders of 100: two .c files to each
// .h. Each file declares some functions in the forms the line patterns see
// ("int name(", "void name(") and some they do not ("static int name("),
// a struct, and calls about 24 functions of other files, so names are shared
// across the tree as in a real project. About 5 KB a file.
struct CTree {
    stdfs::path root;
    size_t files = 0;
    size_t bytes = 0;

    explicit CTree(size_t file_count) {
        root = make_bench_root("brenwick-ctree");
        static const char* verbs[] = {"read", "write", "parse", "emit", "flush", "reset", "lookup", "insert"};
        static const char* nouns[] = {"buffer", "token", "header", "record", "frame", "chunk", "entry", "state"};
        constexpr size_t kFunctionsPerFile = 8;
        auto function_name = [&](size_t file, size_t k) {
            return "m" + std::to_string(file) + "_" + verbs[k % 8] + "_" + nouns[(file + k) % 8];
        };
        XorShift next{0x2545F4914F6CDD1Dull};
        for (size_t n = 0; n < file_count; ++n) {
            stdfs::path dir = root / ("src" + std::to_string(n / 100));
            if (n % 100 == 0) stdfs::create_directories(dir);
            const bool header = n % 3 == 2;
            std::string body = "/* generated source " + std::to_string(n) + " */\n#include <stdio.h>\n#include \"common.h\"\n\n";
            body += "typedef struct Ctx" + std::to_string(n) + " {\n    int count;\n    char *data;\n} Ctx" +
                    std::to_string(n) + ";\n\n";
            for (size_t k = 0; k < kFunctionsPerFile; ++k) {
                const char* ret = k % 4 == 3 ? "static int " : (k % 2 ? "void " : "int ");
                body += ret + function_name(n, k) + "(Ctx" + std::to_string(n) + " *ctx, int n)";
                if (header) {
                    body += ";\n";
                    continue;
                }
                body += "\n{\n    int total = 0;\n";
                for (int c = 0; c < 3; ++c) {
                    size_t other = next() % file_count;
                    body += "    if (ctx->count > " + std::to_string(c) + ") {\n        total += " +
                            function_name(other, next() % kFunctionsPerFile) + "((void *)ctx, n + " +
                            std::to_string(c) + ");\n    }\n";
                }
                body += "    for (int i = 0; i < n; ++i)\n        total ^= ctx->data[i] * 31 + i;\n";
                body += "    return total;\n}\n\n";
            }
            bytes += body.size();
            ++files;
            std::ofstream(dir / ("unit" + std::to_string(n) + (header ? ".h" : ".c")), std::ios::binary) << body;
        }
    }
    ~CTree() {
        std::error_code ec;
        stdfs::remove_all(root, ec);
    }
};

inline Tree& tree() {
    static Tree t;
    return t;
}

inline bool have(const char* tool) {
    std::string cmd = std::string("command -v ") + tool + " > /dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

inline double children_cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

// Runs the tool once per iteration. Its CPU time (user + system) is reported
// as "cpu_ms" next to the wall time: on a busy machine that figure compares
// with the walks' own CPU time more fairly than wall time does.
inline void run_tool(benchmark::State& state, const std::string& command) {
    const double before = children_cpu_seconds();
    for (auto _ : state) {
        int status = std::system(command.c_str());
        if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
            state.SkipWithError("the tool failed");
            return;
        }
    }
    state.counters["cpu_ms"] = (children_cpu_seconds() - before) * 1e3 / static_cast<double>(state.iterations());
}

}  // namespace bench_tree
