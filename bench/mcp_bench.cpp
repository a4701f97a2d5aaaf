// `brenwick mcp serve` next to the reference everything server, both driven
// by the program's own MCP client over stdio: spawn to initialized, and one
// tools/call round trip of a cheap tool.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "mcp/client.hpp"
#include "platform/signals.hpp"
#include "util/fs.hpp"

namespace {

using namespace brenwick;
namespace stdfs = std::filesystem;

// The client runs as it does inside the program, which ignores SIGPIPE from
// its first line on.
[[maybe_unused]] const bool kProcessSetUp = (platform::ignore_write_failure_signals(), true);

const stdfs::path& workspace() {
    static const stdfs::path ws = [] {
        auto dir = *fs::make_private_temp_dir("mcp-bench");
        (void)fs::atomic_write(dir / "tiny.txt", "one line\n");
        return dir;
    }();
    return ws;
}

mcp::McpServerConfig serve_entry() {
    mcp::McpServerConfig c;
    c.command = BRENWICK_EXE;
    c.args = {"--workspace", workspace().string(), "mcp", "serve"};
    return c;
}

mcp::McpServerConfig everything_entry() {
    mcp::McpServerConfig c;
    c.command = "node";
    c.args = {std::string(BRENWICK_SOURCE_DIR) +
                  "/tests/mcp/npm/node_modules/@modelcontextprotocol/server-everything/dist/index.js",
              "stdio"};
    return c;
}

void spawn_to_initialized(benchmark::State& state, const mcp::McpServerConfig& entry) {
    for (auto _ : state) {
        mcp::McpClient client("bench", entry);
        auto done = mcp::ensure_mcp_connection(client, workspace());
        if (!done) {
            state.SkipWithError(done.error().message().c_str());
            break;
        }
        state.PauseTiming();
        client.active_transport.reset();  // ends the server outside the measurement
        state.ResumeTiming();
    }
}

void tool_call_round_trip(benchmark::State& state, const mcp::McpServerConfig& entry, const char* tool,
                          const json::Json& args) {
    mcp::McpClient client("bench", entry);
    if (auto done = mcp::ensure_mcp_connection(client, workspace()); !done) {
        state.SkipWithError(done.error().message().c_str());
        return;
    }
    for (auto _ : state) {
        auto out = mcp::call_mcp_tool(client, tool, args, workspace(), 30);
        if (!out) {
            state.SkipWithError(out.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(out);
    }
}

// The floor under every call: one request and its reply through the pipes.
void BM_ServePingRoundTrip(benchmark::State& state) {
    mcp::McpClient client("bench", serve_entry());
    if (auto done = mcp::ensure_mcp_connection(client, workspace()); !done) {
        state.SkipWithError(done.error().message().c_str());
        return;
    }
    auto& t = *client.active_transport;
    for (auto _ : state) {
        auto reply = mcp::send_mcp_request(
            t, mcp::new_json_rpc_request(mcp::next_request_id(t), "ping", json::Json::object()), {30, {}, {}});
        benchmark::DoNotOptimize(reply);
    }
}

void BM_ServeSpawnToInitialized(benchmark::State& s) { spawn_to_initialized(s, serve_entry()); }
void BM_EverythingSpawnToInitialized(benchmark::State& s) { spawn_to_initialized(s, everything_entry()); }
void BM_ServeToolCall(benchmark::State& s) {
    tool_call_round_trip(s, serve_entry(), "view_file", json::Json{{"path", "tiny.txt"}});
}
// tools/call answered by the server itself (a read-only refusal): the serve
// path without the dispatcher's own work.
void BM_ServeToolCallRefused(benchmark::State& s) {
    auto entry = serve_entry();
    entry.args.push_back("--read-only");
    tool_call_round_trip(s, entry, "write_file", json::Json{{"path", "x"}, {"content", "y"}});
}
void BM_EverythingToolCall(benchmark::State& s) {
    tool_call_round_trip(s, everything_entry(), "echo", json::Json{{"message", "hi"}});
}

BENCHMARK(BM_ServeSpawnToInitialized)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_EverythingSpawnToInitialized)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ServeToolCall)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ServeToolCallRefused)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ServePingRoundTrip)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_EverythingToolCall)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
