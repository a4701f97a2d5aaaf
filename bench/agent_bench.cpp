// Per-round overhead of the agent turn loop, everything except the model
// request and the tool's own run: compaction to the context window, the
// reply-language cue, parsing the reply's calls, the stored assistant text,
// the grounding record of the result, the 60 KB result block (redaction and
// quoting), pruning of failed exchanges and stale instructions, and the
// outgoing shaping of the request. A 200-message conversation; target 5 ms.
//
// The episode rows: the tool side of a 24-step episode in each sized
// workspace of sized_workspace.hpp (12 views and 12 edits through the edit
// gates, the source-frame cue and the dispatcher, then the end-of-turn audit
// and blast impact). "cpu_ms" is this process's own CPU per episode, the
// syntax checker's excluded; target at 20,000 files: at most half of pi's
// 4.24 s for its whole episode (see bench/README.md).
#include <benchmark/benchmark.h>

#include "agent/change_audit.hpp"
#include "agent/grounding_link.hpp"
#include "agent/history_pruning.hpp"
#include "agent/model_dispatch.hpp"
#include "agent/reply_text.hpp"
#include "agent/turn.hpp"
#include "dispatcher/dispatch.hpp"
#include "streaming/compaction.hpp"
#include "tool_parser/parser.hpp"
#include "sized_workspace.hpp"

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

void BM_EpisodeAtSize(benchmark::State& state) {
    using brenwick::ParsedToolCall;
    namespace json = brenwick::json;
    const auto extra = static_cast<bench_sized::Extra>(state.range(0));
    bench_sized::SizedWorkspace& ws = bench_sized::sized_workspace(extra);
    state.SetLabel(bench_sized::extra_label(extra));
    const std::string workspace = ws.root.string();
    brenwick::dispatcher::ToolCallContext ctx;
    ctx.workspace_root = ws.root;
    ctx.autonomy = brenwick::AutonomyMode::Auto;
    const ParsedToolCall view_module{"view_file", json::Json{{"path", "src/app.py"}}, false};
    const ParsedToolCall view_tests{"view_file", json::Json{{"path", "tests/test_app.py"}}, false};
    auto edit = [](bool forth) {
        return ParsedToolCall{"apply_patch",
                              json::Json{{"path", "src/app.py"},
                                         {"original", forth ? bench_sized::kLineA : bench_sized::kLineB},
                                         {"replacement", forth ? bench_sized::kLineB : bench_sized::kLineA}},
                              false};
    };
    constexpr int kSteps = 24;
    bool ok = true;
    const double own_before = bench_sized::own_cpu_seconds();
    for (auto _ : state) {
        brenwick::agent::GroundingState grounding;
        bool forth = true;
        for (int step = 0; step < kSteps; step += 3) {
            for (const ParsedToolCall* call : {&view_module, &view_tests}) {
                const std::string out = brenwick::dispatcher::execute_tool(*call, ctx);
                grounding.record_tool_result(call->name, call->arguments, true, out);
            }
            const std::vector<ParsedToolCall> batch{edit(forth)};
            forth = !forth;
            // The gates the turn runs before a batch that changes files.
            if (grounding.check_edit_failure_breaker(batch) || grounding.check_edit_inspection_gate(batch, workspace) ||
                grounding.build_source_frame_cue(batch, workspace))
                ok = false;
            const std::string out = brenwick::dispatcher::execute_tool(batch[0], ctx);
            ok = ok && out.starts_with("patch applied successfully");
            grounding.record_tool_result(batch[0].name, batch[0].arguments, true, out);
        }
        const std::vector<std::string> changed{"src/app.py"};
        const auto callers = grounding.blast_cache();
        auto hazards = brenwick::agent::audit_changed_files(ws.root, changed, std::nullopt);
        auto impact = brenwick::agent::assess_change_blast_impact(ws.root, changed, &callers);
        benchmark::DoNotOptimize(hazards);
        benchmark::DoNotOptimize(impact);
    }
    state.counters["cpu_ms"] =
        (bench_sized::own_cpu_seconds() - own_before) * 1e3 / static_cast<double>(state.iterations());
    if (!ok) state.SkipWithError("an edit was held back or did not apply");
}
BENCHMARK(BM_EpisodeAtSize)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
