// The code-fact readers that run over every model answer and every file a
// tool shows: path mentions and qualified references of a reply (25 to
// 400 KB, ordinary prose and one long token without blanks), and the import
// facts of a large file view (JavaScript and Python). Each is meant to be
// linear in its input; the complexity fit reports it.
#include <string>

#include <benchmark/benchmark.h>

#include "code_facts/code_facts.hpp"
#include "code_facts/mentions.hpp"
#include "code_facts/symbols.hpp"

namespace {

using namespace brenwick::code_facts;

// Appends whole sentences in turn until the size is reached, so the result is never cut mid-word
// and can exceed `bytes` by less than one sentence. Zero gives an empty string.
std::string reply_of(std::size_t bytes) {
    static const char* sentences[] = {
        "I checked `src/parser.rs:42` and the helper config.load() in crates/core/src/lib.rs. ",
        "The module crate::net::{Socket, Listener as L} is declared in src/net/mod.rs, not in docs/specs. ",
        "See [the notes](docs/notes.md) and https://example.com/a/b.rs for and/or I/O details. ",
        "Run ./scripts/check.sh then look at tests/test_app.py and app.models.Order.save(x). ",
    };
    std::string out;
    // The 4 must match the number of entries in `sentences`: a larger value would read past the
    // array, a smaller one would leave sentences out.
    for (std::size_t i = 0; out.size() < bytes; ++i) out += sentences[i % 4];
    return out;
}

// The repeated piece has 17 bytes and no blank, so the whole text is one unbroken run. For 25,600
// bytes it takes 1,506 copies, 25,602 bytes in all.
std::string long_token_of(std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += "(ab.cd,ef.gh::ij)";
    return out;
}

void BM_PathMentions(benchmark::State& state) {
    // Built before the loop, so generating the text is not timed.
    const std::string text = reply_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(extract_path_mentions(text));
    // The fit uses the requested size, not `text.size()`; the small overshoot hardly matters at
    // these lengths.
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
// Range adds both ends and the powers of two between them: 25600, 32768, 65536, 131072, 262144 and
// 409600. Naming oN fixes the fitted curve as linear, so growth of another order shows up as a
// larger RMS error, not as a different reported class.
BENCHMARK(BM_PathMentions)->RangeMultiplier(2)->Range(25 << 10, 400 << 10)->Complexity(benchmark::oN);

void BM_QualifiedReferences(benchmark::State& state) {
    const std::string text = reply_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(extract_qualified_references(text));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_QualifiedReferences)->RangeMultiplier(2)->Range(25 << 10, 400 << 10)->Complexity(benchmark::oN);

// Work that restarts from the token's beginning at each dot or `::` would grow quadratically here,
// while the prose input with its short tokens would hide it.
void BM_QualifiedReferencesOneToken(benchmark::State& state) {
    const std::string text = long_token_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(extract_qualified_references(text));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_QualifiedReferencesOneToken)->RangeMultiplier(2)->Range(25 << 10, 400 << 10)->Complexity(benchmark::oN);

std::string js_view_of(std::size_t bytes) {
    std::string out;
    for (int i = 0; out.size() < bytes; ++i) {
        // Module numbers wrap at 50, so round 50 imports Mod0 again: a large view holds many
        // duplicate imports but at most 50 distinct ones.
        out += "import Mod" + std::to_string(i % 50) + " from './mods/mod" + std::to_string(i % 50) + "';\n";
        // Quoted text that resembles code: a semicolon inside a string and a relative path that no
        // import uses. `${i}` is output literally, not filled in by the C++ loop.
        out += "const s" + std::to_string(i) + " = ['a;b', \"./not/a/module\", `t${i}`]; // note\n";
        out += "export function f" + std::to_string(i) + "() { return Mod" + std::to_string(i % 50) + "; }\n";
    }
    return out;
}

std::string python_view_of(std::size_t bytes) {
    std::string out;
    for (int i = 0; out.size() < bytes; ++i) {
        // Each import spans four lines, so its names can't be read from the `from` line alone.
        out += "from app.models.m" + std::to_string(i % 40) + " import (\n    A,\n    B,\n)\n";
        out += "def f" + std::to_string(i) + "():\n    \"\"\"Doc.\"\"\"\n    return A, B  # trailing\n";
    }
    return out;
}

void BM_CodeFactsJavaScript(benchmark::State& state) {
    const std::string text = js_view_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(extract_code_facts("src/app/main.ts", text));
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CodeFactsJavaScript)->RangeMultiplier(2)->Range(64 << 10, 512 << 10)->Complexity(benchmark::oN);

void BM_CodeFactsPython(benchmark::State& state) {
    const std::string text = python_view_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(extract_code_facts("app/api/views.py", text));
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CodeFactsPython)->RangeMultiplier(2)->Range(64 << 10, 512 << 10)->Complexity(benchmark::oN);

}  // namespace
