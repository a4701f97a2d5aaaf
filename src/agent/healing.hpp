#pragma once
// The autonomous healing loop behind `fix`: find the test command, run the
// suite once as a baseline, and when it fails (or passes but leaves static
// hazards) repair the workspace in order, stopping at the first verified
// fix: replay of a stored fix crystal, the zero-model one-line mutation
// pass, then staged model rounds whose every applied edit is verified by the
// suite and rolled back when it fails or weakens a test.
//
// Ownership: the loop borrows the context and fills the caller's
// RemediationRun. Cancellation: the context's stop token reaches every
// request and tool run; an abandoned run rolls nothing back. Every failure
// is an Unresolved outcome with a message; the loop has no error result.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_context.hpp"
#include "agent/receipt.hpp"
#include "patch_engine/checkpoint.hpp"

namespace brenwick::agent {

struct HealingOutcome {
    enum class Kind { AlreadyPassing, Verified, Unresolved };
    Kind kind = Kind::Unresolved;
    uint64_t rounds = 0;
    // Verified: the `git status --short` lines; Unresolved: the message or the
    // last failing output.
    std::string text;
    // A delivery the settings asked for failed (or could not run at all),
    // and why: the first step that failed, with its reason.
    bool delivery_failed = false;
    std::string delivery_failure = {};
};

// The record of one repair run, shared by the fix driver and the loop.
struct RemediationRun {
    std::optional<FileMap> snapshot;
    std::string error_text;
    std::optional<std::string> test_cmd;
    std::optional<std::string> reused_seed_id;
    std::optional<std::string> reused_label;
    std::optional<std::string> saved_seed_id;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::map<std::string, std::vector<std::string>> blast_notes;  // symbol -> caller files
    uint64_t vulnerable_before = 0;
    SavingsBaseline at_start;
    bool baseline_passing = false;
    // The baseline printed no test result (`baseline_shows_test_result`):
    // the suite was neither seen passing nor failing, before or after.
    bool baseline_unreadable = false;
    bool zero_llm_replay = false;
    // Files the baseline test run itself created (a `--junitxml` report, a
    // coverage profile), workspace-relative with "/": never the repair's.
    std::vector<std::string> made_by_baseline_run;
    // A dry run's verified change, as a diff: nothing of it was written.
    std::optional<std::string> dry_run_change;
};

RemediationRun begin_remediation_run(const telemetry::SharedTelemetry& telemetry);

struct HealingInputs {
    std::string project_type;
    // 0 and 25 mean no limit.
    uint64_t round_limit = 0;
    uint64_t timeout_secs = 120;
};

HealingOutcome run_healing_loop(const HealingInputs& in, const AgentContext& ctx, RemediationRun& run, bool quiet);

// Whether a baseline run (a run_command output) can judge a repair: the
// runner's own result is there (a summary, a failed test, a run of no test,
// in a form the runner table knows), or the command failed with output that
// shows why. A command that printed nothing, or exited 0 without a result
// the table knows, cannot tell a repair from a command that tests nothing.
// A dry run's output is left to the dry run.
bool baseline_shows_test_result(std::string_view run_output);

// The verification time-out for a baseline that took `baseline_secs`:
// min(T, max(15, 4 s + 4)).
uint64_t verification_timeout(uint64_t timeout_secs, std::optional<uint64_t> baseline_secs);

// Whether `path` names an entry of `list` ("./" and "\" tolerated, a
// trailing part after "/" matches).
bool path_in_list(std::string_view path, const std::vector<std::string>& list);
// The first two distinct file names, then " +N" for the rest.
std::string implicated_files_label(const std::vector<std::string>& files);
// The command, cut to 36 bytes with "..." when longer.
std::string runner_label(std::string_view runner);
bool reports_missing_test_script(std::string_view output);
// The first line of the failure with its leading noise removed.
std::string prune_failure_text(std::string_view output);

// Workspace source locations named by a failure's stack frames: the excerpt
// text ("--- path (Lines a-b) ---" blocks) and the distinct relative files.
struct TraceLocations {
    std::string text;
    std::vector<std::string> files;
};
TraceLocations extract_trace_locations(const std::filesystem::path& root, std::string_view output, size_t limit);

}  // namespace brenwick::agent
