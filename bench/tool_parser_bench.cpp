// Cost of parse_tool_calls on the replies that matter for latency:
//   (a) a 4 KB tagged call,
//   (b) a 32 KB write_file call whose JSON needs repair (raw line breaks,
//       trailing comma),
//   (c) a 100 KB answer with 2,000 braces and no call,
//   (d) an adversarial 32 KB text with an unbalanced quote and 1,500 "{",
// and, beyond those, (e) 1,500 nested valid objects that all hold a name key,
// the known worst case (every level is parsed once).
// None may grow quadratically: (a) well under 0.2 ms, (b)/(c) under 20 ms,
// (d) under 200 ms.
#include <benchmark/benchmark.h>

#include <string>

#include "tool_parser/parser.hpp"

namespace {

using brenwick::parse_tool_calls;

std::string json_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// Source-like text of about `bytes` bytes.
std::string code_text(size_t bytes) {
    static const std::string lines[] = {
        "def total(items):\n",
        "    \"\"\"Sum the prices, skipping \"free\" ones.\"\"\"\n",
        "    return sum(i.price for i in items if i.price > 0)\n",
        "\tcfg = {'dir': './build', 'jobs': 4}\n",
        "# see ./docs/setup.md, section 3\n",
    };
    std::string out;
    for (size_t i = 0; out.size() < bytes; ++i) out += lines[i % 5];
    out.resize(bytes);
    return out;
}

std::string case_a() {
    std::string content = json_escape(code_text(3800));
    return "I'll write the helper now.\n<tool_call>{\"name\": \"write_file\", \"arguments\": {\"path\": "
           "\"src/helpers.py\", \"content\": \"" +
           content + "\"}}</tool_call>";
}

std::string case_b() {
    // Raw line breaks and tabs inside the string, and a trailing comma: strict
    // parsing fails and the repair pass must fix it.
    std::string content = code_text(32 * 1024);
    for (auto& c : content)
        if (c == '"') c = '\'';
    return "<tool_call>\n{\"name\": \"write_file\", \"arguments\": {\"path\": \"src/big.py\", \"content\": \"" +
           content + "\",}}\n</tool_call>";
}

std::string case_c() {
    // About 300 bytes and six braces per chunk: 2,000 braces in ~100 KB.
    static const std::string chunk =
        "The handler table is keyed by name; every call looks the name up first.\n"
        "```js\nfunction register(name, fn) { if (!h[name]) { h[name] = []; } h[name].push(fn); }\n"
        "const d = { retries: 3, backoff: { base: 100 } };\n```\n"
        "Config: {\"id\": 7, \"title\": \"tool settings\"}\n";
    std::string out;
    size_t braces = 0;
    while (braces < 2000) {
        out += chunk;
        for (char c : chunk) braces += c == '{';
    }
    while (out.size() < 100 * 1024) out += "Plain prose keeps the answer readable. ";
    return out;
}

std::string case_d() {
    // An unbalanced quote first, then 1,500 objects that are never closed
    // before the very end of the text.
    std::string out = "He said \"this never closes ";
    for (int i = 0; i < 1500; ++i) out += "{\"name\": x, ";
    while (out.size() < 32 * 1024 - 8) out += "x";
    out += "}}}}}}}}";
    return out;
}

std::string case_e() {
    std::string out = "Note \" ";
    for (int i = 0; i < 1500; ++i) out += "{\"name\": ";
    out += "1";
    for (int i = 0; i < 1500; ++i) out += "}";
    return out;
}

void run(benchmark::State& state, const std::string& text) {
    size_t calls = 0;
    for (auto _ : state) {
        auto result = parse_tool_calls(text);
        calls = result.size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["calls"] = static_cast<double>(calls);
    state.counters["bytes"] = static_cast<double>(text.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_a_tagged_4k(benchmark::State& s) { run(s, case_a()); }
void BM_b_write_file_32k_repair(benchmark::State& s) { run(s, case_b()); }
void BM_c_answer_100k_2000_braces(benchmark::State& s) { run(s, case_c()); }
void BM_d_adversarial_32k_open_quote(benchmark::State& s) { run(s, case_d()); }
void BM_e_nested_1500_named_objects(benchmark::State& s) { run(s, case_e()); }

BENCHMARK(BM_a_tagged_4k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_b_write_file_32k_repair)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_c_answer_100k_2000_braces)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_d_adversarial_32k_open_quote)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_e_nested_1500_named_objects)->Unit(benchmark::kMillisecond);

}  // namespace
