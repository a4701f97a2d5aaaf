// What watching costs: the CPU time of one poll (a snapshot walk of the
// workspace and its comparison with the previous one) over a 10,000-file
// tree, and the CPU time of 30 s of idle watching at the default 400 ms poll
// interval. Targets: under 20 ms per poll; idle watching a small fraction of
// one core.
//
// Two trees: a project where 15% of the files are watched source files (so
// the walk lists all 10,000 entries), and one where every file is watched
// (the walk stops at the 2,000-file cap).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "watch/snapshot.hpp"
#include "watch/watch.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace brenwick::watch;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;  // 10,000 files

stdfs::path make_tree(const std::string& name, int watched_per_hundred) {
    stdfs::path root = stdfs::temp_directory_path() / ("brenwick-watch-bench-" + name);
    stdfs::remove_all(root);
    for (int d = 0; d < kFolders; ++d) {
        stdfs::path dir = root / ("pkg" + std::to_string(d / 10)) / ("mod" + std::to_string(d));
        stdfs::create_directories(dir);
        for (int f = 0; f < kFilesPerFolder; ++f) {
            const char* ext = f < watched_per_hundred ? ".py" : ".txt";
            std::ofstream(dir / ("file" + std::to_string(f) + ext)) << "x = " << f << "\n";
        }
    }
    return root;
}

double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void poll_cycle(benchmark::State& state, int watched_per_hundred) {
    const stdfs::path root = make_tree(std::to_string(watched_per_hundred), watched_per_hundred);
    WorkspaceSnapshot current = snapshot_workspace(root);
    for (auto _ : state) {
        WorkspaceSnapshot next = snapshot_workspace(root);
        auto changed = diff_snapshots(current, next);
        benchmark::DoNotOptimize(changed);
    }
    state.counters["watched_files"] = static_cast<double>(current.size());
    stdfs::remove_all(root);
}

void BM_PollCycle_10k_15pct_watched(benchmark::State& state) { poll_cycle(state, 15); }
void BM_PollCycle_10k_all_watched(benchmark::State& state) { poll_cycle(state, 100); }
BENCHMARK(BM_PollCycle_10k_15pct_watched)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_PollCycle_10k_all_watched)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The loop's own idle path: wait for the poll interval (or a stop), walk,
// compare, find nothing, wait again.
void BM_IdleWatch_30s(benchmark::State& state) {
    const stdfs::path root = make_tree("idle", 15);
    StopSignal signal;
    const auto interval = std::chrono::milliseconds(400);
    for (auto _ : state) {
        WorkspaceSnapshot current = snapshot_workspace(root);
        const double cpu_before = process_cpu_seconds();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int polls = 0;
        while (std::chrono::steady_clock::now() < end) {
            if (signal.wait_for_stop(interval)) break;
            WorkspaceSnapshot next = snapshot_workspace(root);
            if (!diff_snapshots(current, next).empty()) current = std::move(next);
            ++polls;
        }
        const double cpu = process_cpu_seconds() - cpu_before;
        state.counters["idle_cpu_ms"] = cpu * 1000.0;
        state.counters["polls"] = polls;
        state.counters["cpu_share_pct"] = cpu / 30.0 * 100.0;
    }
    stdfs::remove_all(root);
}
BENCHMARK(BM_IdleWatch_30s)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
