// Throughput of redact_text on 8 MiB of log text holding 0, 100 and 10,000
// secrets. The cost must stay linear: MB/s should barely move with the
// number of secrets.
#include <benchmark/benchmark.h>

#include <string>

#include "quillstrip/redact.hpp"

namespace {

constexpr size_t kSize = 8u << 20;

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

std::string make_log(size_t secrets) {
    static const char* lines[] = {
        "2024-05-01T12:00:01Z INFO  request handled path=/api/items status=200 duration_ms=12\n",
        "2024-05-01T12:00:02Z DEBUG cache miss key=user:1234 shard=7 retrying in 50ms\n",
        "2024-05-01T12:00:03Z WARN  slow query table=orders rows=15234 elapsed=1.52s\n",
        "    at com.example.Service.handle(Service.java:88)\n",
        "test result: ok. 412 passed; 0 failed; 3 ignored; finished in 4.21s\n",
    };
    std::string text;
    text.reserve(kSize + 4096);
    size_t i = 0;
    while (text.size() < kSize) text += lines[i++ % 5];
    text.resize(kSize);
    if (secrets == 0) return text;
    // Spread the secrets evenly, each on its own line.
    size_t step = kSize / secrets;
    std::string out;
    out.reserve(kSize + secrets * 80);
    for (size_t s = 0; s < secrets; ++s) {
        out.append(text, s * step, step);
        out += " token leak " + fake_secret(s) + "\n";
    }
    return out;
}

void BM_RedactText(benchmark::State& state) {
    const std::string log = make_log(static_cast<size_t>(state.range(0)));
    size_t count = 0;
    for (auto _ : state) {
        auto out = brenwick::quillstrip::redact_text(log);
        count = out.count;
        benchmark::DoNotOptimize(out.text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(log.size()));
    state.counters["redactions"] = static_cast<double>(count);
}

BENCHMARK(BM_RedactText)->Arg(0)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
