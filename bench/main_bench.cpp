// Start-up: wall time of `brenwick --version` next to `/bin/true` (the cost of
// starting any process) and `curl --version` (a program that loads the same
// network stack), measured in one run. Each iteration spawns the program with
// its output sent to /dev/null and waits for it. The figure to watch is the
// `x_true` counter of the brenwick row: its time over /bin/true's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Spawns argv (looked up on PATH) with stdout and stderr on /dev/null and
// waits; false when it could not start or did not exit with status 0.
bool run_once(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Mean wall time of /bin/true in this run, so each row can be put beside it.
double g_true_seconds = 0;

void measure(benchmark::State& state, const std::vector<std::string>& args) {
    if (!run_once(args)) {
        state.SkipWithError(("cannot run " + args[0]).c_str());
        return;
    }
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!run_once(args)) state.SkipWithError(("failed: " + args[0]).c_str());
    }
    const double per_run =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / double(state.iterations());
    if (args[0] == "/bin/true") g_true_seconds = per_run;
    if (g_true_seconds > 0) state.counters["x_true"] = per_run / g_true_seconds;
}

void BM_BinTrue(benchmark::State& state) { measure(state, {"/bin/true"}); }
void BM_CurlVersion(benchmark::State& state) { measure(state, {"curl", "--version"}); }
void BM_BrenwickVersion(benchmark::State& state) { measure(state, {BRENWICK_EXE, "--version"}); }

// /bin/true first: the other rows are compared with it.
BENCHMARK(BM_BinTrue)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CurlVersion)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BrenwickVersion)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
