#pragma once
// Whether a test run that passed covers the project's whole suite, so that
// its pass may certify a change. `is_test_command` (command_class.hpp) tells
// that a runner's success decides the line; this reads the same line's walk
// records (command_reading.hpp: every command with its words expanded as
// bash hands them over) and asks more of it: every option of the runner is
// on that runner's print-only list, no word selects tests, the runner ran in
// the workspace root (ctest: in a build folder), its output was neither
// redirected nor filtered, no other command of the line could print a
// summary form, the option variables it reads (set on the line, by an
// earlier call of the turn, or already in the session's environment) narrow
// nothing, and nothing the turn wrote is loaded into it. Any doubt is judged
// the safe way: a reason for "not verified".
//
// Modes: a line the user configured as the test command (or the program's
// own detected one) is the suite as written: it is asked whether a runner
// decides it and what its runners receive (option variables an earlier
// call of the turn set, loaders), not what its words select.
//
// Ownership: the result owns its texts. Reads of the file system: those of
// `is_test_command`, and the change times of the files a PYTHONPATH or
// NODE_OPTIONS entry names. Pure otherwise; any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "security/command_class.hpp"
#include "security/command_reading.hpp"

namespace brenwick::security {

struct SuiteRunContext {
    std::filesystem::path root;  // the workspace root; empty: text only
    TurnWrites writes;
    // NAME=value settings earlier calls of the turn made last
    // (`persistent_option_settings`).
    std::vector<std::string> earlier_settings;
    // The test command the user configured (`--test-cmd`, `test_command`).
    std::optional<std::string> configured;
};

struct SuiteRun {
    // A test runner ran in the line (its success decides the line, or it
    // ran where its result does not).
    bool runner_ran = false;
    // The runner's status decides the line (`is_test_command`).
    bool decides = false;
    // The runner bits (runner_report::Runner) of the reporters the runners'
    // options chose, whose summary alone proves a pass; 0 when the line
    // does not tell (a wrapper script, make) and the output decides.
    uint32_t reporters = 0;
    // A later stage of the runner's pipeline may have left lines out
    // (`set -o pipefail; pytest -q 2>&1 | tail -n 30`, also `head`, `grep`):
    // the status is still the runner's, and no filter of that kind can print
    // a summary, but whether the lines the verdict needs survived only the
    // output tells (the output reader's question,
    // runner_report::RunExpectation). `filter_keeps`: the most lines the
    // filters pass on when each of them says (`tail -n 30`: 30), 0 when one
    // does not (grep, `tail -n +5`).
    bool lines_dropped = false;
    uint64_t filter_keeps = 0;
    // The files the runners' options name, which the run reads as it
    // stands (a reporter, `-c`/`--config`, `--rcfile`, `--require`/
    // `--import`, make's `-f`), as written on the line (relative to where
    // the runner runs, or absolute). A file among them that changed during
    // the turn is already the reason below; the caller that compares the
    // runner's configuration with the turn's checkpoint reads this list as
    // more files of that configuration.
    std::vector<std::string> option_files;
    // Why a pass of this line does not certify the whole suite
    // ("the run selected tests/test_calc.py"); none: it does.
    std::optional<std::string> not_verified;
};

// The runner whose status decides the line, as `is_test_command` found it:
// its program's base name and where it runs (`dir` relative to the
// workspace root, or absolute; `place_known` false when a `cd` the text
// cannot follow came first). None: no runner decides the line.
struct DecidingRun {
    std::string program;
    bool place_known = true;
    std::filesystem::path dir;
};
std::optional<DecidingRun> deciding_test_run(const CommandReading& reading, const std::filesystem::path& workspace_root,
                                             const TurnWrites& writes);

// Shared with the test-run decision: a Python interpreter's program name
// (python, python3.11, py, pypy3), and whether the file at `path` changed
// since `writes.since` (the file itself; a link by its folder too, since
// the lookup follows it).
bool is_python_program(std::string_view name);
bool changed_since_turn_began(const std::filesystem::path& path, const TurnWrites& writes);

SuiteRun judge_suite_run(const CommandReading& reading, const SuiteRunContext& context);

// The option settings a line leaves for the turn's later calls: `export
// NAME=value` of an option variable, `go env -w NAME=value`, `npm config set
// KEY VALUE` (as "npm_config_KEY=VALUE").
std::vector<std::string> persistent_option_settings(const CommandReading& reading);

}  // namespace brenwick::security
