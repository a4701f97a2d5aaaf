// Tool calls through the whole dispatcher (validation, path guard, the arm,
// redaction and the output cap):
// - view_file of a 1 MB source file without secret-shaped text (target < 5 ms);
// - apply_patch of a 50-hunk unified diff to a 10,000-line text file in a
//   small workspace, a file type with no external syntax checker
//   (target < 20 ms);
// - search_code over the generated 105,000-file tree next to
//   `rg -j1 -i --no-ignore` for a word found in about ten files
//   (target at most 1.1 times ripgrep's time);
// - one apply_patch of a Python module (its syntax check included) in the
//   sized workspaces of sized_workspace.hpp: the 2-file project, +2,000 and
//   +20,000 tracked files, and beside a .venv and a node_modules (target: the
//   larger ones within twice the 2-file figure; see bench/README.md).
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "dispatcher/dispatch.hpp"
#include "generated_tree.hpp"
#include "sized_workspace.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace brenwick;

struct SmallWorkspace {
    stdfs::path root;
    SmallWorkspace() {
        std::string tmpl = (stdfs::temp_directory_path() / "brenwick-dispatch-bench-XXXXXX").string();
        root = stdfs::canonical(::mkdtemp(tmpl.data()));
    }
    ~SmallWorkspace() {
        std::error_code ec;
        stdfs::remove_all(root, ec);
    }
    void write(const std::string& rel, const std::string& content) const {
        std::ofstream(root / rel, std::ios::binary) << content;
    }
};

dispatcher::ToolCallContext auto_context(const stdfs::path& root) {
    dispatcher::ToolCallContext ctx;
    ctx.workspace_root = root;
    ctx.autonomy = AutonomyMode::Auto;
    return ctx;
}

// About 1 MB of C-like code with no secret-shaped values.
std::string source_megabyte() {
    std::string s;
    for (int i = 0; s.size() < (1u << 20); ++i)
        s += "static int compute_value_" + std::to_string(i) + "(int count, const char* label) {\n"
             "    int total = count * " + std::to_string(i % 97) + " + (int)strlen(label);\n"
             "    return total > 0 ? total : -total;\n}\n\n";
    return s;
}

void BM_ViewFileMegabyte(benchmark::State& state) {
    SmallWorkspace ws;
    ws.write("big.c", source_megabyte());
    auto ctx = auto_context(ws.root);
    ParsedToolCall call{"view_file", json::Json{{"path", "big.c"}, {"start_line", 5000}, {"end_line", 5100}}, false};
    std::size_t size = 0;
    for (auto _ : state) {
        std::string out = dispatcher::execute_tool(call, ctx);
        size = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["out_bytes"] = static_cast<double>(size);
}

void BM_ApplyPatch50Hunks(benchmark::State& state) {
    SmallWorkspace ws;
    std::string original;
    for (int i = 1; i <= 10000; ++i) original += "entry " + std::to_string(i) + " value " + std::to_string(i * 7) + "\n";
    std::string diff = "--- a/data.txt\n+++ b/data.txt\n";
    for (int h = 0; h < 50; ++h) {
        int line = 100 + h * 190;
        diff += "@@ -" + std::to_string(line) + ",3 +" + std::to_string(line) + ",3 @@\n";
        diff += " entry " + std::to_string(line) + " value " + std::to_string(line * 7) + "\n";
        diff += "-entry " + std::to_string(line + 1) + " value " + std::to_string((line + 1) * 7) + "\n";
        diff += "+entry " + std::to_string(line + 1) + " value changed\n";
        diff += " entry " + std::to_string(line + 2) + " value " + std::to_string((line + 2) * 7) + "\n";
    }
    ws.write("README.md", "# small workspace\n");
    auto ctx = auto_context(ws.root);
    ParsedToolCall call{"apply_patch", json::Json{{"path", "data.txt"}, {"patch", diff}}, false};
    bool ok = true;
    for (auto _ : state) {
        state.PauseTiming();
        ws.write("data.txt", original);
        state.ResumeTiming();
        std::string out = dispatcher::execute_tool(call, ctx);
        ok = ok && out.starts_with("patch applied successfully");
        benchmark::DoNotOptimize(out.data());
    }
    if (!ok) state.SkipWithError("the patch did not apply");
}

void BM_SearchCodeTool(benchmark::State& state) {
    bench_tree::Tree& t = bench_tree::tree();
    auto ctx = auto_context(t.root);
    ParsedToolCall call{"search_code", json::Json{{"pattern", bench_tree::kNeedle}}, false};
    std::string out;
    for (auto _ : state) {
        out = dispatcher::execute_tool(call, ctx);
        benchmark::DoNotOptimize(out.data());
    }
    if (!out.starts_with("Found ")) state.SkipWithError("search_code found nothing");
    state.counters["files"] = static_cast<double>(t.files);
}

void BM_RipgrepSameTree(benchmark::State& state) {
    if (!bench_tree::have("rg")) {
        state.SkipWithError("ripgrep (rg) is not installed");
        return;
    }
    bench_tree::Tree& t = bench_tree::tree();
    bench_tree::run_tool(state, "rg -j1 --no-config -i --no-ignore " + std::string(bench_tree::kNeedle) + " '" +
                                    t.root.string() + "' > /dev/null");
}

// One edit of src/app.py the way the model's edit arrives: the whole
// dispatcher path (path and write gates, the arm, the blast note, the syntax
// check, the write and its read-back). "cpu_ms" is this process's own CPU
// per edit, "checker_cpu_ms" the syntax checker's.
void BM_EditAtSize(benchmark::State& state) {
    const auto extra = static_cast<bench_sized::Extra>(state.range(0));
    bench_sized::SizedWorkspace& ws = bench_sized::sized_workspace(extra);
    state.SetLabel(bench_sized::extra_label(extra));
    auto ctx = auto_context(ws.root);
    const ParsedToolCall forth{"apply_patch",
                               json::Json{{"path", "src/app.py"}, {"original", bench_sized::kLineA},
                                          {"replacement", bench_sized::kLineB}},
                               false};
    const ParsedToolCall back{"apply_patch",
                              json::Json{{"path", "src/app.py"}, {"original", bench_sized::kLineB},
                                         {"replacement", bench_sized::kLineA}},
                              false};
    bool ok = true;
    // The workspace outlives this run of the function: so does which way
    // the next edit goes.
    static bool flips[bench_sized::kExtraKinds] = {};
    bool& flip = flips[state.range(0)];
    const double own_before = bench_sized::own_cpu_seconds();
    const double children_before = bench_tree::children_cpu_seconds();
    for (auto _ : state) {
        std::string out = dispatcher::execute_tool(flip ? back : forth, ctx);
        flip = !flip;
        if (ok && !out.starts_with("patch applied successfully")) {
            std::fprintf(stderr, "%s\n", out.c_str());
            ok = false;
        }
        benchmark::DoNotOptimize(out.data());
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["cpu_ms"] = (bench_sized::own_cpu_seconds() - own_before) * 1e3 / n;
    state.counters["checker_cpu_ms"] = (bench_tree::children_cpu_seconds() - children_before) * 1e3 / n;
    if (!ok) state.SkipWithError("the edit did not apply");
}

BENCHMARK(BM_EditAtSize)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ViewFileMegabyte)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyPatch50Hunks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchCodeTool)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RipgrepSameTree)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
