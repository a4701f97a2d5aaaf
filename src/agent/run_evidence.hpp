#pragma once
// Whether a run's passing tests still certify its change: a run that
// weakened a test (an assertion removed or commented out, a skip added) or
// changed how the tests are collected and run (pytest.ini, conftest.py, the
// test script of package.json, Cargo.toml, a Makefile, sitecustomize.py, a
// test folder's __init__.py that holds code, ...) passed tests other than the
// project's own. Compared against the files as they were before the run
// (the turn's checkpoint, the repair run's snapshot). Reads the workspace;
// pure otherwise; any thread.
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/suite_code.hpp"
#include "patch_engine/checkpoint.hpp"
#include "security/suite_run.hpp"
#include "tool_contract/runner_report.hpp"
#include "verification/suite_record.hpp"

namespace brenwick::agent {

struct TestChange {
    enum class Kind { ConfigChanged, TestWeakened };
    Kind kind;
    std::string path;    // workspace-relative, '/' separated
    std::string detail;  // what the weakening check found; empty for configuration
    // One line for the receipt: "test configuration changed: pytest.ini".
    std::string note() const;
};

// Whether the file at `path` holds test configuration and its relevant part
// differs between `before` and `after` (for pyproject.toml its pytest, tox and
// coverage tables; for package.json its test script and jest/vitest keys;
// the whole file otherwise).
bool test_configuration_changed(std::string_view path, std::string_view before, std::string_view after);
// Whether the file at `path` (workspace-relative) is one the runners read
// for their configuration inside the workspace, by the runner table: the
// files whose relevant part `test_configuration_changed` compares.
bool is_runner_configuration(std::string_view path);

// The first change of the run that keeps its tests from certifying it:
// configuration changes come first, then weakened tests. `changed` are the
// files that differ from `before` now (workspace-relative); files of
// `before` that are gone are looked at too. Without `configuration` only
// weakened tests count (a run over the configuration as it stood settles
// the rest).
std::optional<TestChange> find_uncertified_test_change(const std::filesystem::path& root,
                                                       const std::vector<std::string>& changed, const FileMap& before,
                                                       bool configuration = true);

// The runners whose table rows a test line's program reads: the deciding
// program's name (pytest, python3, cargo, go, npm, npx, node, jest, ctest
// ...); a wrapper (make, a script) or no name reads every row.
uint32_t runner_families(std::string_view program);

// Whether a test line's deciding program hands its arguments on to a runner
// the line does not show (a script, make, tox and nox, a package manager's
// script): its words cannot tell whether the suite ran whole
// (`./scripts/test -k mul`, `tox -e py -- -k mul`), so only the project's
// own command as written, or the program's run of it, proves that.
bool hands_arguments_on(std::string_view program);

// What the runners read besides the tests, wherever it lies: their
// configuration up the parent chain and in the home and XDG folders, plugin
// metadata (`.pth` files and `[pytest11]` entry points, in the workspace, its
// virtualenvs and the user site), the runner's own installed files, and a
// build folder's CTest files and test programs. Taken at the turn's start as
// hashes; a file the workspace checkpoint holds is left to
// `test_configuration_changed`. Caches the runners write themselves are no
// part of it. Reads the file system; not thread-safe per object.
class RunnerFileStamps {
public:
    // Stamps every file of the table for the workspace at `root` (with the
    // environment's HOME, XDG_CONFIG_HOME, CARGO_HOME, GOENV, PYTHONUSERBASE).
    static RunnerFileStamps take(const std::filesystem::path& root);
    // A command ran: CTest files and test programs that a run of cmake,
    // ctest, make or ninja alone rewrote are its own (a fresh configure
    // rewrites them) and are stamped again; `paths_written` the file tools
    // wrote never are.
    void after_command(bool build_tools_only, const std::set<std::string>& paths_written);
    // The first file of the rows `families` reads that changed since the
    // stamps were taken (workspace-relative inside it, absolute outside),
    // skipping files `checkpointed` holds (their relevant part is compared
    // there); none when nothing changed. Without `build_outputs` the build
    // folder's files are left out (a run whose own test line builds them).
    std::optional<std::string> changed_file(uint32_t families, const FileMap* checkpointed,
                                            bool build_outputs = true) const;

private:
    struct Stamp {
        uint32_t families = 0;
        bool build_output = false;     // the CTest rule
        std::optional<std::string> hash;  // none: no such file
    };
    std::filesystem::path root_;
    std::map<std::filesystem::path, Stamp> stamps_;  // absolute paths
    std::map<std::filesystem::path, Stamp> scan() const;
};

// Whether every command of the line is a build tool's own run (cmake, ctest,
// make, ninja) or a `cd`: a build folder's CTest files such a line rewrote are
// the build's doing (`RunnerFileStamps::after_command`), not the turn's.
bool runs_build_tools_only(const security::CommandReading& reading);

// A change the turn made to test code, as the gate reads test code
// (kernel::SuiteFiles, and the test ranges inside a source file).
struct TestCodeChange {
    enum class Kind { Changed, Created, Deleted };
    Kind kind = Kind::Changed;
    std::string path;    // workspace-relative, '/' separated
    std::string before;  // the text before the turn; empty when created
    // Test code only by its ranges (a Rust `mod tests` beside the code) in
    // a file whose other code changed too: the test part cannot be put back
    // on its own.
    bool entangled = false;
    // For such a file, what the run over the tests as they stood writes: the
    // turn's code with the test ranges as they stood (kernel
    // restore_test_ranges), where that reading holds; then the file is not
    // entangled. None otherwise (`before` is put back whole).
    std::optional<std::string> as_it_stood;
    // The text the run over the tests as they stood puts in the file.
    const std::string& put_back() const { return as_it_stood ? *as_it_stood : before; }
};

// The gate's test files for a workspace whose files were `before` (CMake
// lists are read there and, for files made since, on disk).
kernel::SuiteFiles suite_files_of(const std::filesystem::path& root, const FileMap& before);

// Every change of test code among `changed` (files that differ from
// `before` now, new ones included) and the files of `before` now gone, in
// path order. Caches and build output (`is_noise_change_path`) are none.
std::vector<TestCodeChange> find_test_code_changes(const std::filesystem::path& root,
                                                   const std::vector<std::string>& changed, const FileMap& before);

// The changes as the program's run over the tests as they stood undoes
// them: a created file removed, a changed or deleted one put back, and the
// test ranges of a source file put back into the file as it is now, its
// code kept. `inseparable` names a file whose tests cannot be put back
// apart from its code; that change is left out.
std::vector<verification::SuiteChange> undo_of(const std::filesystem::path& root,
                                               const std::vector<TestCodeChange>& changes,
                                               std::optional<std::string>& inseparable);

// "a.py, tests/b.py": the changed paths joined.
std::string test_code_paths(const std::vector<TestCodeChange>& changes);

// The turn's test gate over one run of a test line: a failure seen fails it
// whatever the run covered; a run short of the whole suite (`suite`), or
// one whose output proves neither way (`evidence`), is not verified, with
// its reason; anything else passed.
struct TestGate {
    bool failing = false;
    std::optional<std::string> note;  // why the run is not verified
    bool passed() const { return !failing && !note; }
};
TestGate judge_test_gate(const security::SuiteRun& suite, const runner_report::RunEvidence& evidence);

}  // namespace brenwick::agent
