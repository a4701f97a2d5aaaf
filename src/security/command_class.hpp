#pragma once
// Classifiers of shell commands shared by the command policy, the turn loop
// and the run_command tool: test runs, development servers, read-only
// pipelines, and the small word-level helpers behind them. Pure text
// predicates, except that the test-run decision, when given a workspace
// root, looks up the one path it needs (see below). Any thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenwick::security {

class CommandReading;

// The words of every command a line runs, as the shared walk hands them
// over (command_reading.hpp): quotes removed, words expanded, each command
// of a list, pipeline, compound, eval, `sh -c` or substitution on its own,
// a wrapper listed with its whole command as well as the command it runs.
std::vector<std::vector<std::string>> command_words(const CommandReading& reading);

// The program (lower-cased, ".exe"/".cmd" removed) and its arguments, after
// assignments and launchers (env, npx, sudo, nice, timeout, ionice, taskset,
// stdbuf, exec, npm exec, poetry run...), each launcher's options read as it
// reads them (`nice -n 10`, `timeout -s KILL 120`, `taskset -c 4`).
std::optional<std::pair<std::string, std::vector<std::string>>> resolve_program_and_args(
    const std::vector<std::string>& words);
// Where that program stands in `words`.
std::optional<size_t> program_word_index(const std::vector<std::string>& words);
// Where each launcher before it and then the program itself stand in
// `words`, in order (`nice -n 10 timeout 60 pytest` -> 0, 3, 5); empty when
// no program is named. The launchers' options are read as each one reads
// them (nice's -n takes a value, stdbuf's -oL holds its own), so a word a
// launcher takes as an option's value is never the program.
std::vector<size_t> launch_chain(const std::vector<std::string>& words);
// A program word's name: after the last slash or backslash, lower-cased, ".exe"/".cmd" removed.
std::string program_name(std::string_view word);

// The first lower-cased argument that is not an option or an option's value.
std::optional<std::string> first_positional_argument(const std::vector<std::string>& args);

// "exec" or "dlx" in any ASCII case.
bool is_exec_subcommand(std::string_view word);

// Whether a successful exit of the line proves that a test suite ran and
// passed. The line is read as sh reads it (`parse_shell`); the commands that
// decide its exit status are the last stage of each pipeline joined to the
// end of the last list element by "&&" only (so `cd x && pytest` and
// `pytest && echo ok` are runs; `pytest || true`, `pytest; true`,
// `pytest | tail`, `pytest &` and `! pytest` are not), looked into through
// `( … )`, `{ …; }`, `sh -c` and `eval`; after `set -e` every plain command
// of the line decides too, after `set -o pipefail` every stage. A failure
// handed on (`|| exit 1`, `|| false`, `|| { echo failed; exit 1; }`,
// `if ! …; then exit 1; fi`, `; exit $?`, `; exit ${PIPESTATUS[0]}`) leaves
// the decision with what ran before it. A function the line defines stands
// in for the program it names; a call of it without arguments is decided by
// its body. Whether a pass covers the whole suite is `judge_suite_run`'s
// question (suite_run.hpp). One of them must run
// tests: a test
// runner, a program whose first argument is "test" (`mvn test`,
// `./gradlew test`), a project test script (`./scripts/test`, `test_all.sh`),
// or an interpreter running a test module or file. Options that only list
// or describe (`--version`, `--collect-only`, `cargo test --no-run`) run no
// tests.
//
// Nor does a line whose status may no longer be the runner's: a trap, an
// `exit` or an `exec` of another program before it; a function, alias or
// `hash -p` entry under the runner's name; options from the environment
// (`runner_option_variables`) that list or
// ignore failures, the value set anywhere in the line; make's dry-run,
// question, touch and ignore-errors options in any spelling.
//
// `workspace_root` (empty: text only): a runner's name written as a path
// into the workspace (`./pytest`) is a file anyone may have written there,
// not the runner; installed tools under node_modules or a virtual
// environment still count; after a `cd` the text cannot follow, or with
// PATH set in the line, such runners do not count. A `ctest` whose test
// folder holds no CTestTestfile.cmake finds no tests. A program written as a
// path that the line itself writes, copies, links or chmods, or that
// `writes` says the turn wrote, does not count either. These are the only
// file-system accesses (lookups that follow links), besides those of the
// reading itself (command_reading.hpp), which expands "~/" and the rest.
struct TurnWrites {
    // Workspace-relative paths (generic form) the turn's file tools wrote.
    const std::set<std::string>* files = nullptr;
    // When the turn began: a program file, or the folder holding it, whose
    // change time (which no program can set back) is later was written
    // during the turn, by whatever tool.
    std::optional<std::chrono::system_clock::time_point> since;
    // The change time the file system stamped on a marker the turn wrote as
    // it began (`stamp_file_clock`): when given it decides instead of
    // `since`, to the file clock's own tick, so a tool installed a moment
    // before the session (`npm ci && brenwick …`) is not the turn's.
    std::optional<int64_t> began_ns = std::nullopt;
};
// Writes and removes a marker file in `folder` (the workspace root, whose
// file system stamps the files judged) and gives the change time it was
// stamped with; none when the folder cannot be written.
std::optional<int64_t> stamp_file_clock(const std::filesystem::path& folder);
bool is_test_command(std::string_view command, const std::filesystem::path& workspace_root = {},
                     const TurnWrites& writes = {});
// The same on a line already read for the other decisions.
bool is_test_command(const CommandReading& reading, const std::filesystem::path& workspace_root = {},
                     const TurnWrites& writes = {});
// A variable a test runner reads options from, and the runner names
// (lower-cased) that read it. `letters`: make's form, in which a first word
// without "-" or "=" is a cluster of one-letter options (`MAKEFLAGS=n`), and
// which make also takes as an argument (`make MAKEFLAGS=n test`).
struct RunnerOptionVariable {
    std::string_view name;
    std::span<const std::string_view> programs;
    bool letters = false;
};
// The one table of such variables: the test-run decision above and the
// suite-run judge (suite_run.hpp) both read it. Static storage, immutable.
std::span<const RunnerOptionVariable> runner_option_variables();
// The table's entry for `name`, if any.
const RunnerOptionVariable* find_runner_option_variable(std::string_view name);
// A variable that changes what a test run runs or loads: one of the table
// above, or one naming runners and loaders (NODE_OPTIONS, RUSTFLAGS,
// CARGO_*, GOENV, PYTHONUSERBASE, PYTHONPATH, LD_PRELOAD, PYTEST_PLUGINS,
// npm_config_*), judged by its value where a test run receives it.
bool is_option_variable_name(std::string_view name);
// The options the runner reads from `value`: its words, with make's letter
// cluster written as one option ("n" -> "-n").
std::vector<std::string> runner_option_words(const RunnerOptionVariable& variable, std::string_view value);

// The runner (jest, vitest, mocha) whose installed entry a script path
// is: node_modules/<runner>/bin/<runner>.js or node_modules/.bin/<runner>
// (`node node_modules/jest/bin/jest.js --ci` runs jest); empty when none.
std::string installed_runner_entry(std::string_view script);

// Whether `program` (a lower-cased base name) is a builtin or launcher whose
// NAME=value arguments set variables for what runs (`export`, `env`, …).
bool sets_variables(std::string_view program);

// `is_test`: the line's test-run verdict, which rules a dev server out.
bool is_dev_server_command(const CommandReading& reading, bool is_test);
bool has_command_substitution(std::string_view command);
// Every command of the pipeline, read through the shared walk, is a known
// read-only program (and the command passes the command policy and is not
// mutating).
bool is_read_only_command(const CommandReading& reading);

// Whether sed run with `words` (its name first) may run a command: an `e`
// command or the `e` flag of `s` in one of its scripts.
bool sed_may_run_commands(const std::vector<std::string_view>& words);

// Whether a dry run may run the line. `hold`: what besides the reading
// keeps the run from writing.
//
// With the reading alone nothing may change a file, so every command the
// reading shows must be on the read-only table (the viewers and probes,
// read-only git subcommands, `find` without actions, version and help
// requests, shell state such as `cd` and assignments), or a test runner.
// Anything else, and anything the reading cannot tell (a program named by
// an unknown expansion, a script, text too deep to read, any output
// redirection), is skipped.
//
// With the kernel's view (every file system read-only or under throwaway
// layers, a network, /tmp, /run and process tree of its own) the command
// table decides as the dry run's rule says: a line runs unless the table
// calls it mutating, output thrown away (`2>/dev/null`) aside; a script,
// `make -n` or `node -p` runs there and what it tries to write is refused.
//
// Either way a line the reading could not read whole, or one that hands
// bash or git a program to run (`BASH_ENV=`, `GIT_EXTERNAL_DIFF=`,
// `GIT_CONFIG_*`), is skipped: nothing read what that program does.
enum class DryRunHold { Reading, Kernel };
bool may_run_in_dry_run(const CommandReading& reading, const std::filesystem::path& workspace_root,
                        DryRunHold hold = DryRunHold::Reading);

// The first word that is not an assignment, quotes included.
std::optional<std::string_view> first_command_word(std::string_view command);

// The parts around the last "|" outside quotes, both trimmed and non-empty.
std::optional<std::pair<std::string_view, std::string_view>> split_last_pipe(std::string_view command);

}  // namespace brenwick::security
