// Run-command overhead: spawning through the tool path (environment,
// process group, pidfd, pipes, foreground registration, bounded capture,
// reap) next to a bare posix_spawn of the same shell line. Target: at most
// 2 ms extra per run.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>

#include "tools/command_prep.hpp"
#include "tools/command_run.hpp"

extern char** environ;

namespace {

constexpr std::chrono::seconds kTimeout{60};

void BM_BarePosixSpawn(benchmark::State& state) {
    char bash[] = "/bin/bash";
    char dash_c[] = "-c";
    char line[] = "true";
    char* argv[] = {bash, dash_c, line, nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        if (posix_spawn(&pid, bash, nullptr, nullptr, argv, environ) != 0) state.SkipWithError("posix_spawn failed");
        int status = 0;
        waitpid(pid, &status, 0);
    }
}
BENCHMARK(BM_BarePosixSpawn)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RunCommandTool(benchmark::State& state, const char* line) {
    const auto cwd = std::filesystem::temp_directory_path();
    for (auto _ : state) {
        auto run = brenwick::tools::run_captured(brenwick::tools::build_shell_command(line, cwd, false), kTimeout, {});
        if (!run || run->status.exit_code() != 0) state.SkipWithError("run failed");
    }
}
BENCHMARK_CAPTURE(BM_RunCommandTool, true, "true")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_RunCommandTool, seq_1000, "seq 1 1000")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
