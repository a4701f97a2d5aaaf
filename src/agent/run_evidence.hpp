#pragma once
// Whether a run's passing tests still certify its change: a run that
// weakened a test (an assertion removed or commented out, a skip added) or
// changed how the tests are collected and run (pytest.ini, conftest.py, the
// test script of package.json, Cargo.toml, a Makefile, sitecustomize.py, a
// test folder's __init__.py that holds code, ...) passed tests other than the
// project's own. Compared against the files as they were before the run
// (the turn's checkpoint, the repair run's snapshot). Reads the workspace;
// pure otherwise; any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "patch_engine/checkpoint.hpp"
#include "security/suite_run.hpp"
#include "tool_contract/runner_report.hpp"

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

// The first change of the run that keeps its tests from certifying it:
// configuration changes come first, then weakened tests. `changed` are the
// files that differ from `before` now (workspace-relative); files of
// `before` that are gone are looked at too.
std::optional<TestChange> find_uncertified_test_change(const std::filesystem::path& root,
                                                       const std::vector<std::string>& changed, const FileMap& before);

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
