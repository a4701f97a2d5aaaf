#pragma once
// The program's own run of the project's test command, the evidence a
// VERIFIED rests on wherever the model's own run cannot carry it: a turn
// that narrowed its run, changed test code or the runners' files, `fix
// --commit`, the healing loop's last gate and a delivery.
//
// The view. The command runs at the workspace's own path, in a private
// mount namespace (platform::SpawnOptions::read_only_view) whose workspace,
// home and /tmp lie under throwaway layers (`scratch_layers`): everything the
// turn left (the fix, build trees, .venv, node_modules, ignored data) is
// read as it is, the files of the record (suite_record.hpp) stand as they
// stood when the turn began, and nothing the run writes survives it. A line,
// a configuration or a build cache that names the workspace's absolute path
// names the view. Where the kernel offers no such view the run goes to a
// scratch copy at another path instead, and a run whose command or
// configuration names the real workspace is not run at all: a copy cannot
// stand in for it.
//
// Its verdict reads the output through runner_report::judge_run_evidence,
// the one judge of test runs.
//
// Blocking: the run ends at the time-out or when `stop` is requested (its
// group killed). Any thread; each call owns what it touches.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tool_contract/runner_report.hpp"
#include "verification/suite_record.hpp"

namespace brenwick::verification {

struct SuiteCheck {
    enum class Result {
        Passed,    // the runner's own passing summary from every unit
        Failed,    // a failed test or a status that is not 0
        NoResult,  // ran, but proved neither way (no summary, a time-out)
        NotRun,    // the view or the copy could not be made, or the line not started
        Stopped,   // Ctrl+C or the caller's token
    };
    Result result = Result::NotRun;
    std::string why;  // NoResult and NotRun: what went wrong
    runner_report::RunEvidence evidence;
    // The first failing tests as the runner names them, and the test files
    // they lie in where the runner says (workspace-relative).
    std::vector<std::string> failures;
    std::vector<std::string> failing_files;
};

// Runs `command` over the workspace at `root` with `changes` undone: each
// change's `restore` text stands at its path, a change without one is gone.
SuiteCheck run_suite_as_it_stood(const std::filesystem::path& root, const std::string& command,
                                 const std::vector<SuiteChange>& changes, std::chrono::seconds timeout,
                                 std::stop_token stop);

// The step line the run is announced with.
std::string verify_step_line(std::string_view command);

// What the record says of the program's run.
struct ProgramVerdict {
    std::string outcome;      // "VERIFIED", "UNRESOLVED" or "APPLIED_NO_TEST_GATE"
    std::string tests_after;  // "PASSING", "FAILING" or "NOT_RUN"
    std::optional<std::string> note;
    // The union's files the turn changed, which the evidence does not rest on.
    std::vector<std::string> outside_evidence;
    // For the receipt: "`pytest -q` · 3 passed over the tests as they stood".
    std::optional<std::string> verified_by;
};
ProgramVerdict judge_suite_check(std::string_view command, const std::vector<SuiteChange>& changes,
                                 const SuiteCheck& check);

// Why a turn with no project test command is not verified.
std::string no_test_command_note();

}  // namespace brenwick::verification
