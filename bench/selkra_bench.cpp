// The bytecode VM on a tight counting loop of ten million instructions with
// gas metering (target: at least 50 million instructions per second), and the
// embedded interpreter on the same loop written as a script, for comparison.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "selkra/bytecode_vm.hpp"
#include "selkra/embedded.hpp"

namespace {

using namespace brenwick::selkra;

constexpr std::uint64_t kInstructions = 10'000'000;
// Two set-up instructions, then six per round.
constexpr std::int64_t kRounds = (kInstructions - 2) / 6;

std::string push(std::int64_t v) {
    std::string s(1, static_cast<char>(OP_PUSH_I64));
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xff));
    return s;
}
std::string reg(Opcode op, std::uint8_t r) { return {static_cast<char>(op), static_cast<char>(r)}; }

// r0 = rounds; do { r0 = r0 - 1 } while (r0 != 0)
std::string counting_loop() {
    std::string code = push(kRounds) + reg(OP_STORE_REG, 0);
    const auto loop = static_cast<std::uint32_t>(code.size());
    code += reg(OP_LOAD_REG, 0) + push(1) + std::string(1, static_cast<char>(OP_SUB)) + reg(OP_STORE_REG, 0) +
            reg(OP_LOAD_REG, 0);
    code.push_back(static_cast<char>(OP_JNZ));
    for (int i = 0; i < 4; ++i) code.push_back(static_cast<char>((loop >> (8 * i)) & 0xff));
    return std::string("SKB\x01\x00\x00", 6) + code;
}

void BM_BytecodeVmCountingLoop(benchmark::State& state) {
    const std::string file = counting_loop();
    std::uint64_t steps = 0;
    for (auto _ : state) {
        VmState st = new_vm_state(kInstructions);
        auto r = run_bytecode(st, file);
        if (!r) {
            state.SkipWithError(r.error().text().c_str());
            return;
        }
        steps += r->steps;
        benchmark::DoNotOptimize(r->stack_top);
    }
    state.counters["instructions"] = static_cast<double>(steps) / static_cast<double>(state.iterations());
    state.counters["instr_per_s"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BytecodeVmCountingLoop)->Unit(benchmark::kMillisecond);

// The same loop as a script; the rate counts the interpreter's steps (one per
// line and per evaluated expression) and the loop rounds.
void BM_EmbeddedInterpreterCountingLoop(benchmark::State& state) {
    const std::string script = "i = " + std::to_string(kRounds) + "\nwhile i != 0 {\n  i = i - 1\n}\n";
    const Lines lines = split_script_lines(normalize_script_source(script));
    std::uint64_t steps = 0;
    for (auto _ : state) {
        EmbeddedInterpreter interp(UINT64_MAX, false, false);
        auto r = execute_lines(interp, lines, lines.size(), 0, lines.size());
        if (!r) {
            state.SkipWithError(r.error().message().c_str());
            return;
        }
        steps += interp.steps;
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["steps"] = static_cast<double>(steps) / runs;
    state.counters["steps_per_s"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
    state.counters["rounds_per_s"] =
        benchmark::Counter(static_cast<double>(kRounds) * runs, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EmbeddedInterpreterCountingLoop)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
