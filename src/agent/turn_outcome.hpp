#pragma once
// The end of an agent turn that changed files: the changed files and their
// replayable hunks, the test-gate verdict, a verified fix stored as a
// crystal, and the turn's remediation record (kept as the session's last).
#include <filesystem>
#include <functional>
#include <map>
#include <vector>
#include <optional>
#include <stop_token>
#include <string>

#include "agent/receipt.hpp"
#include "agent/run_evidence.hpp"
#include "fix_crystal/fix_record.hpp"
#include "patch_engine/checkpoint.hpp"
#include "telemetry/session_telemetry.hpp"
#include "verification/suite_record.hpp"

namespace brenwick::agent {

struct ReusedCrystal {
    std::string seed_id;
    std::string label;  // "<error kind> (<n>% match)"
    VerifiedFixRecord record;
};

struct TurnOutcomeInputs {
    std::filesystem::path workspace;
    std::string prompt;
    bool dry_run = false;
    bool files_edited = false;
    bool tests_failed = false;
    bool tests_passed = false;
    std::optional<std::string> last_test_command;
    bool last_test_ok = false;
    // With `last_test_command`: why that run, which showed no failure,
    // certifies nothing (a narrowed, redirected or unproven run).
    std::optional<std::string> last_test_note;
    std::optional<std::string> last_failure_output;
    std::optional<ReusedCrystal> reused_crystal;
    const WorkspaceCheckpoint* turn_checkpoint = nullptr;
    // The files as they were before the turn touched them: the whole
    // checkpoint, or only what the file tools captured before writing when
    // its walk failed. Test files and test configuration are judged on it.
    const FileMap* files_before = nullptr;
    // The turn's changes were rolled back (even when that failed): no record.
    bool rolled_back = false;
    // Files the turn created or edited by its tools: the changed files when
    // no checkpoint could be taken.
    std::vector<std::string> touched_files;
    // Report files the turn's test runs wrote as told (workspace-relative):
    // no change of the turn.
    std::vector<std::string> runner_reports;
    std::optional<SavingsBaseline> baseline;
    // Symbol -> caller files the turn's blast guard recorded.
    std::map<std::string, std::vector<std::string>> blast_cache;
    double duration_secs = 0.0;
    // A command ran during the turn (it may have changed files no tool
    // recorded).
    bool commands_ran = false;
    // What the runners read, stamped at the turn's start, and the program
    // that decided the last test line.
    const RunnerFileStamps* runner_files = nullptr;
    std::string test_program;
    // The tests as they stood when the turn began; none under a dry run.
    const verification::SuiteRecord* suite_record = nullptr;
    // The project's own test command (`--test-cmd`, `test_command`, else
    // the detected one), asked only when the program must run it.
    std::function<std::optional<std::string>()> project_test_command;
    // Why a run of that command would not be the whole suite as written
    // (an option variable the session exported narrows it); none when it is.
    std::function<std::optional<std::string>(const std::string&)> command_not_whole;
    // Shows the program's run as a step line before it starts.
    std::function<void(std::string_view)> announce;
    // The program's run takes the turn's command time-out.
    uint64_t test_timeout_secs = 120;
    std::stop_token stop;
};

struct TurnOutcome {
    std::optional<std::string> saved_crystal;
    std::optional<RemediationTelemetry> receipt;
};

TurnOutcome finish_turn_bookkeeping(const TurnOutcomeInputs& in, const telemetry::SharedTelemetry& telemetry);

}  // namespace brenwick::agent
