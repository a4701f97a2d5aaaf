#pragma once
// The output pruner: compresses test and build output so the failure stays in
// view and the noise goes. Escape codes, carriage-return redraws, build
// progress, passing tests, runtime and framework frames, blank runs and
// repeated lines are removed or folded into one-line markers; secrets are
// masked; the result is capped to a number of lines that keeps the first
// failure visible. Deterministic and local.
//
// Promises: never fails; linear in the input (each pattern runs only on lines
// that can match it); thread-safe (patterns compiled once, then only read).
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace brenwick::prune {

struct PruneOptions {
    uint64_t max_lines = 150;  // 0: no cap
    bool redact = true;
    bool keep_ansi = false;
};

struct PruneStats {
    std::string pruned_output;
    uint64_t input_lines = 0;
    uint64_t output_lines = 0;
    uint64_t lines_pruned = 0;
    uint64_t framework_frames_dropped = 0;
    std::string framework_summary = "0 frames (lossless)";
    uint64_t build_lines_collapsed = 0;
    uint64_t passing_tests_collapsed = 0;
    uint64_t duplicate_lines_collapsed = 0;
    uint64_t secrets_redacted = 0;
    uint64_t input_bytes = 0;
    uint64_t output_bytes = 0;
    uint64_t estimated_tokens_before = 0;
    uint64_t estimated_tokens_after = 0;
    double reduction_pct = 0.0;
};

PruneStats prune_output(std::string_view text, const PruneOptions& options);

// Recomputes the output-side counts after `pruned_output` changed.
void finish_output_counts(PruneStats& stats);

std::string strip_ansi(std::string_view text);
std::string collapse_carriage_returns(std::string_view text);
bool is_failure_line(std::string_view line);
bool is_build_noise_line(std::string_view line);
bool is_passing_test_line(std::string_view line);

// "[brenwick prune: 200 -> 150 lines · -12.5% · ~300 tokens saved]" (plus the
// frames and secrets parts when not zero); no line break.
std::string format_prune_summary(const PruneStats& stats);
// The JSON object, members in declaration order, two-space indent, no line break.
std::string prune_stats_json(const PruneStats& stats);

// Most bytes `prune` takes from standard input; the rest is read and dropped
// so the producer never dies of a broken pipe.
inline constexpr uint64_t kMaxPruneInput = 67'108'864;

// The `prune` command: a pipe filter from standard input to standard output.
// A closed output pipe ends it quietly with success; other write errors are
// returned. With a terminal on standard input it prints the usage hint.
Status run_prune_command(const PruneOptions& options, bool stats, bool json);

}  // namespace brenwick::prune
