// Throughput of redact_text on 8 MiB of log text holding 0, 100 and 10,000
// secrets, and on 1, 8 and 64 MiB at the same secret density (100 per 8 MiB).
// The cost must stay linear: MB/s should barely move with the number of
// secrets or with the size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "quillstrip/redact.hpp"

namespace {

constexpr size_t kMiB = 1u << 20;

std::string fake_secret(size_t i) {
    // Real shapes, assembled at run time.
    std::string body;
    for (size_t k = 0; k < 40; ++k) body.push_back("AbCdEfGh0123456789xyzXYZ"[(i + k * 7) % 24]);
    switch (i % 5) {
        case 0: return "gh" + std::string("p_") + body.substr(0, 36);
        case 1: return "password=" + body.substr(0, 12);
        case 2: return "AK" + std::string("IA") + std::string("QWERTYUIOPASDFGH");
        case 3: return "postgres://app:" + body.substr(0, 8) + "@db.internal:5432/app";
        default: return "Authorization: Bearer " + body;
    }
}

std::string make_log(size_t size, size_t secrets) {
    static const char* lines[] = {
        "2024-05-01T12:00:01Z INFO  request handled path=/api/items status=200 duration_ms=12\n",
        "2024-05-01T12:00:02Z DEBUG cache miss key=user:1234 shard=7 retrying in 50ms\n",
        "2024-05-01T12:00:03Z WARN  slow query table=orders rows=15234 elapsed=1.52s\n",
        "    at com.example.Service.handle(Service.java:88)\n",
        "test result: ok. 412 passed; 0 failed; 3 ignored; finished in 4.21s\n",
    };
    std::string text;
    text.reserve(size + 4096);
    size_t i = 0;
    while (text.size() < size) text += lines[i++ % 5];
    text.resize(size);
    if (secrets == 0) return text;
    // Spread the secrets evenly, each on its own line.
    size_t step = size / secrets;
    std::string out;
    out.reserve(size + secrets * 80);
    for (size_t s = 0; s < secrets; ++s) {
        out.append(text, s * step, step);
        out += " token leak " + fake_secret(s) + "\n";
    }
    return out;
}

void run_redaction(benchmark::State& state, const std::string& log) {
    size_t count = 0;
    for (auto _ : state) {
        auto out = brenwick::quillstrip::redact_text(log);
        count = out.count;
        benchmark::DoNotOptimize(out.text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(log.size()));
    state.counters["redactions"] = static_cast<double>(count);
}

void BM_RedactText(benchmark::State& state) { run_redaction(state, make_log(8 * kMiB, static_cast<size_t>(state.range(0)))); }

void BM_RedactText_Size(benchmark::State& state) {
    const size_t mib = static_cast<size_t>(state.range(0));
    run_redaction(state, make_log(mib * kMiB, std::max<size_t>(1, mib * 100 / 8)));
    state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_RedactText)->Arg(0)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RedactText_Size)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace
