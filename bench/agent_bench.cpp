// Per-round overhead of the agent turn loop, everything except the model
// request and the tool's own run: compaction to the context window, the
// reply-language cue, parsing the reply's calls, the stored assistant text,
// the grounding record of the result, the 60 KB result block (redaction and
// quoting), pruning of failed exchanges and stale instructions, and the
// outgoing shaping of the request. A 200-message conversation; target 5 ms.
#include <benchmark/benchmark.h>

#include "agent/grounding_link.hpp"
#include "agent/history_pruning.hpp"
#include "agent/model_dispatch.hpp"
#include "agent/reply_text.hpp"
#include "agent/turn.hpp"
#include "streaming/compaction.hpp"
#include "tool_parser/parser.hpp"

namespace {

using brenwick::ChatMessage;

std::string tool_output(size_t bytes) {
    std::string out = "exit_code: 1\n";
    for (size_t i = 0; out.size() < bytes; ++i)
        out += "tests/test_module_" + std::to_string(i % 40) + ".py:" + std::to_string(i) +
               ": AssertionError: expected 42 but got 41 in test_case_" + std::to_string(i) + "\n";
    return out;
}

std::vector<ChatMessage> conversation_of(size_t messages) {
    std::vector<ChatMessage> conv = {{"system", std::string(6000, 's')}, {"user", "fix the failing tests please"}};
    const std::string call = "<tool_call>\n{\"name\":\"view_file\",\"arguments\":{\"path\":\"src/app.py\"}}\n</tool_call>";
    for (size_t i = 0; conv.size() < messages; ++i) {
        conv.push_back({"assistant", call});
        conv.push_back({"user", "[System Runtime Output: Tool 'view_file' executed]:\n" + std::string(300, 'x') +
                                    "\n[Instruction: continue]"});
    }
    return conv;
}

void BM_TurnRoundOverhead(benchmark::State& state) {
    const auto base = conversation_of(200);
    const std::string output = tool_output(60 * 1024);
    const std::string reply =
        "<think>look at the failing module</think>\n<tool_call>\n{\"name\":\"run_command\",\"arguments\":{\"command\":"
        "\"pytest -q\"}}\n</tool_call>";
    brenwick::telemetry::SharedTelemetry telemetry;
    brenwick::Cli settings;
    for (auto _ : state) {
        state.PauseTiming();
        auto conv = base;
        brenwick::agent::GroundingState tracker;
        state.ResumeTiming();

        constexpr uint64_t kWindow = 128000;
        brenwick::streaming::compact_for_context_window(conv, brenwick::agent::compaction_message_limit(kWindow),
                                                        kWindow);
        auto with_cue = brenwick::agent::add_language_context(conv);
        auto outgoing = brenwick::streaming::prepare_outgoing_messages(with_cue ? *with_cue : conv, false, true);
        benchmark::DoNotOptimize(outgoing);
        auto calls = brenwick::parse_tool_calls(reply);
        auto stored = brenwick::agent::record_tool_reply(reply, calls);
        conv.push_back({"assistant", stored.text});
        const bool ok = brenwick::agent::tool_output_succeeded(calls[0].name, output);
        tracker.record_tool_result(calls[0].name, calls[0].arguments, ok, output);
        std::string block = brenwick::agent::format_tool_result_block(calls[0].name, output);
        brenwick::agent::collapse_failed_attempts(conv, 0, conv.size() - 1, telemetry);
        brenwick::agent::strip_stale_instructions(conv, telemetry);
        conv.push_back({"user", block + "\n[Instruction: next]"});
        benchmark::DoNotOptimize(conv);
    }
}
BENCHMARK(BM_TurnRoundOverhead)->Unit(benchmark::kMillisecond);

}  // namespace
