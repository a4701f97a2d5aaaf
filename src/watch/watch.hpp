#pragma once
// `watch`: auto-heal on save. Finds the test command, runs one heal cycle at
// once, then (unless `once`) polls the workspace and runs a heal cycle after
// every save until Ctrl+C. A heal cycle runs the tests; on a failure it shows
// the pruned output, searches for a verified one-line fix without the model,
// and applies it after a [y/N] answer (or at once with `yes`).
//
// Promises:
// - One Ctrl+C ends the command wherever it waits: the running test or trial
//   is killed with its whole process tree, an in-place trial is rolled back,
//   and a pending prompt is abandoned.
// - A fix is written only after the file was read back unchanged since the
//   search, through the one atomic write, and read back again afterwards;
//   without `yes` and without a terminal on standard input nothing is written.
// - Polling reads metadata only.
// Runs on the caller's thread; the Ctrl+C listener is a stop callback.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace brenwick::watch {

struct WatchArgs {
    std::filesystem::path workspace;
    std::optional<std::string> test_cmd;
    std::uint64_t interval_ms = 400;
    std::uint64_t debounce_ms = 250;
    std::uint64_t timeout_secs = 120;
    bool once = false;
    bool offline = false;
    bool yes = false;
};

inline constexpr std::uint64_t kMinPollMs = 100;

// Set once, never cleared; every waiter wakes at once.
class StopSignal {
public:
    void request_stop();
    bool stop_requested() const { return source_.stop_requested(); }
    std::stop_token token() const { return source_.get_token(); }
    // Sleeps up to `timeout`; true when a stop came first (or had come).
    bool wait_for_stop(std::chrono::milliseconds timeout);

private:
    std::stop_source source_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
};

struct TestRunResult {
    std::string output;  // stdout then stderr, or the failure text
    int exit_code = -1;  // -1: not started, wait failed, or timed out
    std::uint64_t duration_ms = 0;
};

struct CycleOutcome {
    bool passed = false;
    bool applied = false;
    bool stopped = false;
    std::vector<std::filesystem::path> touched_files;
};

// Runs the test command through the shell in the workspace, output captured,
// killed with its tree after max(timeout, 5) s or on a stop.
TestRunResult run_watch_tests(const std::filesystem::path& workspace, const std::string& test_command,
                              std::uint64_t timeout_secs, std::stop_token stop);

bool is_yes_answer(std::string_view line);

struct WatchFix;
// Writes a confirmed fix: refused with a "[WARN]" line when the file no longer
// holds `old_text`; a failed write or a read-back that differs gives a
// "[FAIL]" line (the old text is put back after a bad read-back). True when
// the new text is on disk.
bool apply_verified_fix(const WatchFix& fix);

CycleOutcome run_heal_cycle(const WatchArgs& args, const std::string& test_command,
                            const std::vector<std::filesystem::path>& changed, StopSignal& signal);

// Error when no test runner is found; otherwise true unless `once` and the
// cycle neither passed nor applied a fix.
Result<bool> run_watch_command(const WatchArgs& args);

}  // namespace brenwick::watch
