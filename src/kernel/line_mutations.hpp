#pragma once
// One-line repairs without a model: for the failing line a failure frame
// names, build up to three rewrites (a zero-division guard, an off-by-one
// boundary shift), write each into the file in turn, run the project's test
// command, and stop at the first rewrite with which the tests pass.
//
// Promises:
// - The source file holds a mutant only while its test run lasts. A trial
//   file (kernel/trial_file) writes the saved bytes back on every way out: a
//   failed candidate, an error, a stop request (Ctrl+C), and process exit
//   through the exit clean-up; after SIGKILL its journal lets the next start
//   do it. With `keep_winner` the winning text stays.
// - Lines the rewrite does not touch keep their own line endings.
// - A file outside the workspace (links resolved) is never touched, nor a
//   line of test code (kernel/suite_code): that is refused.
// - A test run that outlives the budget or is stopped is killed with its
//   whole process tree.
// Blocking; runs on the caller's thread. The clock is injectable for tests.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/suite_code.hpp"
#include "util/error.hpp"

namespace brenwick::kernel {

struct LineMutation {
    std::string_view rule;
    std::string replacement_line;
};

struct MutationOutcome {
    std::string label;  // the winning rule, or "None", "OutOfBounds", "Exhausted"
    uint64_t elapsed_ms = 0;
    uint64_t attempts = 0;
    bool verified = false;
    bool probe_passed = false;
};

struct MutationOptions {
    using Clock = std::chrono::steady_clock;
    std::stop_token stop;  // Ctrl+C: the running test is killed, the file restored, Cancelled returned
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // The same test command failed before the search (the caller's
    // baseline): a candidate's status of 0 is then a pass where the output
    // proves neither way (kernel/repair_evidence).
    bool baseline_failed = false;
};

// The gate's test files for the workspace at `root` as its top-level CMake
// lists and collection settings say (SuiteFiles::top_level_files, read now).
SuiteFiles suite_files_at(const std::filesystem::path& root);

// The candidates for one line, in trial order.
std::vector<LineMutation> build_line_mutations(std::string_view line);

Result<MutationOutcome> propose_line_mutations(const std::filesystem::path& workspace_root,
                                               const std::filesystem::path& file_path, uint64_t line,
                                               std::string_view test_command, std::chrono::milliseconds time_budget,
                                               bool keep_winner, const MutationOptions& options = {});

}  // namespace brenwick::kernel
