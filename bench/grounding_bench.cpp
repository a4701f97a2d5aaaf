// The ungrounded-claim detector over long final answers, against a tracker
// that recorded 2,000 tool results (listings, views, searches and commands of
// a mid-sized repository). Target: a 100 KB answer in under 20 ms, with the
// time growing linearly with the answer's size (compare the 25/50/100 KB runs).
#include <benchmark/benchmark.h>

#include <string>

#include "grounding/detector.hpp"
#include "grounding/recording.hpp"

namespace {

using brenwick::json::Json;
namespace g = brenwick::grounding;

const std::string kBar = "\xE2\x94\x82";

g::ToolCallTracker busy_tracker() {
    g::ToolCallTracker t = g::new_tool_call_tracker();
    for (int i = 0; i < 2000; ++i) {
        const std::string dir = "src/mod_" + std::to_string(i % 100);
        const std::string file = dir + "/file_" + std::to_string(i) + ".rs";
        switch (i % 4) {
            case 0:
                g::record_tool_result(t, "list_files", Json{{"path", dir}}, true,
                                      "[FILE] file_" + std::to_string(i) + ".rs\n[FILE] lib.rs\n[DIR] inner\n");
                break;
            case 1:
                g::record_tool_result(t, "view_file", Json{{"path", file}}, true,
                                      "   1 " + kBar + " use crate::mod_" + std::to_string(i % 100) + "::helper;\n   2 " +
                                          kBar + " pub fn run_" + std::to_string(i) + "(x: u32) -> u32 { helper(x) }\n");
                break;
            case 2:
                g::record_tool_result(t, "search_code", Json{{"pattern", "run_" + std::to_string(i)}, {"path", dir}}, true,
                                      file + ":2: pub fn run_" + std::to_string(i) + "(x: u32) -> u32\n");
                break;
            default:
                g::record_tool_result(t, "run_command", Json{{"command", "cat " + file}}, true, "pub fn x() {}\n");
                break;
        }
    }
    return t;
}

// Prose of the usual shapes: existence and emptiness claims, code
// descriptions, qualified references, lists and headings, naming files in
// `dirs` distinct directories (and up to 2,000 distinct files).
std::string answer_of_size(size_t bytes, int dirs) {
    std::string out;
    for (int i = 0; out.size() < bytes; ++i) {
        const std::string m = std::to_string(i % dirs);
        const std::string f = std::to_string(dirs < 100 ? i % (dirs * 4) : i % 2000);
        out += "## Module mod_" + m + "\n";
        out += "The file src/mod_" + m + "/file_" + f + ".rs exists and handles parsing, while src/mod_" + m +
               "/inner is empty. ";
        out += "It calls `mod_" + m + "::run_" + f + "` and `helper.run_" + f + "` (src/mod_" + m +
               "/gone_" + f + ".rs does not exist); the parser module lacks validation.\n";
        out += "- **mod_" + m + "**: stores tokens, and the lexer does not handle escapes.\n";
    }
    out.resize(bytes);
    return out;
}

void BM_DetectUngroundedClaims(benchmark::State& state) {
    const g::ToolCallTracker t = busy_tracker();
    const std::string answer =
        answer_of_size(static_cast<size_t>(state.range(0)) * 1024, static_cast<int>(state.range(1)));
    const std::string prompt = "review src/mod_1 and explain how parsing works in this repo";
    for (auto _ : state) {
        auto message = g::detect_ungrounded_claims(prompt, answer, {}, t, false, false);
        benchmark::DoNotOptimize(message);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(answer.size()));
}
// Arguments: answer size in KB, distinct directories named. 100 directories
// is an answer dense with distinct paths; 5 is the usual shape of a long
// answer that keeps returning to the same few places.
// The same after every call records new evidence, as in a turn where each
// answer follows new tool results: the tracker's indexes are built anew.
void BM_DetectAfterNewEvidence(benchmark::State& state) {
    g::ToolCallTracker t = busy_tracker();
    const std::string answer =
        answer_of_size(static_cast<size_t>(state.range(0)) * 1024, static_cast<int>(state.range(1)));
    const std::string prompt = "review src/mod_1 and explain how parsing works in this repo";
    for (auto _ : state) {
        t.indexes.invalidate();
        auto message = g::detect_ungrounded_claims(prompt, answer, {}, t, false, false);
        benchmark::DoNotOptimize(message);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(answer.size()));
}

BENCHMARK(BM_DetectUngroundedClaims)
    ->Args({25, 100})
    ->Args({50, 100})
    ->Args({100, 100})
    ->Args({25, 5})
    ->Args({50, 5})
    ->Args({100, 5})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectAfterNewEvidence)->Args({100, 100})->Args({100, 5})->Unit(benchmark::kMillisecond);

}  // namespace
