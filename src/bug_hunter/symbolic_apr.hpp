#pragma once
// Zero-model repair: run the test command once, find the source line the
// failure points at, and let the kernel's line-mutation engine try its short
// list of one-line rewrites, each verified by the test command. The outcome is
// shown as a card.
//
// Promises:
// - Test files are never edited: a failure frame inside a test file ends the
//   run with a "[FAIL]" line instead of a repair.
// - The faulty file's bytes are saved before the engine starts; when the run
//   is stopped (Ctrl+C) or the engine fails, the file is put back, so no
//   half-applied rewrite is left behind. In a dry run the file always ends as
//   it was.
// - The baseline run is bounded (the larger of the timeout and 10 s) and is
//   killed with its whole process tree on the limit or a stop.
// Blocking; runs on the caller's thread.
#include <cstdint>
#include <stop_token>
#include <string>

namespace brenwick::bug_hunter {

struct AprLimits {
    std::uint64_t baseline_seconds;
    std::uint64_t repair_seconds;  // 0: the engine's own budget
};
// The baseline limit and the repair budget for a command time-out.
AprLimits apr_limits(std::uint64_t timeout_seconds);

// Returns false when the run was stopped before it finished (the caller prints
// its interruption notice).
bool run_symbolic_apr(const std::string& workspace, const std::string& test_command, std::uint64_t timeout_seconds,
                      bool quiet, bool dry_run, std::stop_token stop = {});

}  // namespace brenwick::bug_hunter
