#include "verification/suite_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "patch_engine/worktree.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "tools/command_prep.hpp"
#include "tools/command_run.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::verification {
namespace {

namespace stdfs = std::filesystem;

// The status the view's first step exits with when it could not put the
// tests back, and the line it prints then.
constexpr int kRestoreFailed = 97;
constexpr std::string_view kRestoreFailedLine = "brenwick: the tests as they stood could not be put back";
// How many failing tests a note names.
constexpr size_t kNamedFailures = 3;
// Bytes of a configuration file read for the workspace's own path.
constexpr size_t kConfigReadBytes = 1u << 20;

// Removes the staging folder on every path out.
struct StagingFolder {
    stdfs::path path;
    ~StagingFolder() {
        std::error_code ec;
        if (!path.empty()) stdfs::remove_all(path, ec);
    }
};

// The script that puts the record's files back inside the view, before the
// command: each path single-quoted, so no file name changes what it does. A
// link the turn left at a test's place is removed first, so the text never
// lands where the link points.
std::string restore_script(const stdfs::path& root, const stdfs::path& stage,
                           const std::vector<SuiteChange>& changes) {
    std::string s = "set -e\n";
    for (size_t i = 0; i < changes.size(); ++i) {
        const SuiteChange& c = changes[i];
        const stdfs::path target = root / c.path;
        s += fmt::format("rm -f -- {}\n", platform::shell_quote(target.string()));
        if (!c.restore) continue;
        s += fmt::format("mkdir -p -- {}\n", platform::shell_quote(target.parent_path().string()));
        s += fmt::format("cp -- {} {}\n", platform::shell_quote((stage / std::to_string(i)).string()),
                         platform::shell_quote(target.string()));
    }
    return s;
}

// Where the run cannot go to a copy: the command, a build cache or a
// configuration file names the workspace's own path.
std::optional<std::string> names_workspace_path(const stdfs::path& root, std::string_view command) {
    const std::string own = root.string();
    if (command.find(own) != std::string_view::npos) return std::string("the command");
    std::vector<stdfs::path> files = {"pytest.ini", "pyproject.toml", "setup.cfg", "tox.ini",
                                      "package.json", "Makefile", "build/CMakeCache.txt"};
    std::error_code ec;
    for (stdfs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory(ec) && it->path().filename().string().starts_with("cmake-build"))
            files.push_back(it->path().filename() / "CMakeCache.txt");
    for (const auto& f : files)
        if (auto text = fs::read_regular_file(root / f, kConfigReadBytes); text && text->find(own) != std::string::npos)
            return f.generic_string();
    return std::nullopt;
}

std::string relative_to(const stdfs::path& root, std::string path) {
    if (path.starts_with("file://")) path.erase(0, 7);
    const std::string prefix = root.string() + "/";
    if (path.starts_with(prefix)) path.erase(0, prefix.size());
    if (path.starts_with("./")) path.erase(0, 2);
    return path;
}

// The failing tests the runners name, and their files where they say.
void read_failures(const stdfs::path& root, std::string_view output, SuiteCheck& out) {
    const runner_report::FailingTests named = runner_report::read_failing_tests(output, kNamedFailures);
    out.failures = named.names;
    for (const std::string& raw : named.files) {
        std::string f = relative_to(root, raw);
        if (!f.empty() && std::find(out.failing_files.begin(), out.failing_files.end(), f) == out.failing_files.end())
            out.failing_files.push_back(std::move(f));
    }
}

SuiteCheck judged(const stdfs::path& root, const Result<tools::CapturedRun>& run, std::chrono::seconds timeout) {
    SuiteCheck out;
    if (!run) {
        out.why = run.error().message();
        return out;
    }
    if (run->cancelled) {
        out.result = SuiteCheck::Result::Stopped;
        return out;
    }
    if (run->timed_out) {
        out.result = SuiteCheck::Result::NoResult;
        out.why = fmt::format("the run timed out after {}s", timeout.count());
        return out;
    }
    const std::string output = run->combined();
    if (run->status.exit_code() == kRestoreFailed && output.find(kRestoreFailedLine) != std::string::npos) {
        const auto lines = text::split_lines(output);
        out.why = "the tests as they stood could not be put back in the view";
        if (!lines.empty() && lines.front() != kRestoreFailedLine) out.why += fmt::format(" ({})", utf8::trim(lines.front()));
        return out;
    }
    out.evidence = runner_report::judge_run_evidence(run->status.exit_code(), output);
    const runner_report::TestReport& report = out.evidence.report;
    if (report.no_test_ran() && !report.any_failure()) {
        // The tests as they stood hold none (pytest exits 5 then): no
        // evidence either way, never a failure of the fix.
        out.result = SuiteCheck::Result::NoResult;
        out.why = out.evidence.evidence == runner_report::Evidence::NoTestRan ? out.evidence.reason : "no test ran";
        return out;
    }
    if (out.evidence.failing()) {
        out.result = SuiteCheck::Result::Failed;
        read_failures(root, output, out);
    } else if (out.evidence.passed()) {
        out.result = SuiteCheck::Result::Passed;
    } else {
        out.result = SuiteCheck::Result::NoResult;
        out.why = out.evidence.reason;
    }
    return out;
}

SuiteCheck run_in_view(const stdfs::path& root, const std::string& command, const std::vector<SuiteChange>& changes,
                       std::chrono::seconds timeout, std::stop_token stop) {
    auto made = fs::make_private_temp_dir("brenwick-verify-");
    if (!made) {
        SuiteCheck out;
        out.why = made.error().message();
        return out;
    }
    StagingFolder stage{*made};
    for (size_t i = 0; i < changes.size(); ++i)
        if (changes[i].restore)
            if (auto written = fs::write_file_nofollow(stage.path / std::to_string(i), *changes[i].restore); !written) {
                SuiteCheck out;
                out.why = written.error().message();
                return out;
            }
    const stdfs::path script = stage.path / "restore.sh";
    if (auto written = fs::write_file_nofollow(script, restore_script(root, stage.path, changes)); !written) {
        SuiteCheck out;
        out.why = written.error().message();
        return out;
    }
    platform::SpawnOptions spawn = tools::build_shell_command(command, root, /*run_tests=*/true);
    const std::string shell = spawn.argv.front();
    spawn.argv = {shell, "-c",
                  fmt::format("{} {} || {{ echo {} >&2; exit {}; }}\nexec {} -c {}", platform::shell_quote(shell),
                              platform::shell_quote(script.string()), platform::shell_quote(kRestoreFailedLine),
                              kRestoreFailed, platform::shell_quote(shell), platform::shell_quote(command))};
    spawn.read_only_view = true;
    // /tmp itself is a layer too, not the view's usual empty folder: the
    // run reads there what the project's own run would (a checkout, a
    // toolchain, a link's target) and what it writes there is thrown away.
    spawn.scratch_layers = {root, stage.path, "/tmp"};
    if (auto home = platform::profile_dir()) spawn.scratch_layers.push_back(std::move(*home));
    return judged(root, tools::run_captured(std::move(spawn), timeout, stop), timeout);
}

SuiteCheck run_in_copy(const stdfs::path& root, const std::string& command, const std::vector<SuiteChange>& changes,
                       std::chrono::seconds timeout, std::stop_token stop) {
    SuiteCheck out;
    if (auto named = names_workspace_path(root, command)) {
        out.why = fmt::format(
            "the kernel offers no private view here, and {} names the workspace's own path, which a copy elsewhere "
            "cannot stand in for",
            *named);
        return out;
    }
    auto copy = make_scratch_copy(root, stop);
    if (!copy) {
        out.why = copy.error().message();
        return out;
    }
    const stdfs::path& at = copy->root();
    for (const SuiteChange& c : changes) {
        const stdfs::path target = at / c.path;
        std::error_code ec;
        stdfs::remove(target, ec);
        if (!c.restore) continue;
        stdfs::create_directories(target.parent_path(), ec);
        if (auto written = fs::write_file_nofollow(target, *c.restore); !written) {
            out.why = written.error().message();
            return out;
        }
    }
    return judged(at, tools::run_captured(tools::build_shell_command(command, at, true), timeout, stop), timeout);
}

// A failing file the turn changed: "calc_test.go" as go prints it is the
// changed "pkg/calc_test.go".
bool among_changed(std::string_view file, const std::vector<SuiteChange>& changes) {
    return std::any_of(changes.begin(), changes.end(), [&](const SuiteChange& c) {
        return !c.runner_file && c.kind != SuiteChange::Kind::Created &&
               (c.path == file || std::string_view(c.path).ends_with("/" + std::string(file)));
    });
}

// The count a pass names: the tests, or where the runner counts none (go
// without -v) the units that passed.
std::string passed_count(const runner_report::TestReport& report) {
    if (report.passed == 0 && report.uncounted_passes > 0)
        return fmt::format("{} package(s) ok", report.uncounted_passes);
    return fmt::format("{} passed", report.passed);
}

}  // namespace

SuiteCheck run_suite_as_it_stood(const std::filesystem::path& root, const std::string& command,
                                 const std::vector<SuiteChange>& changes, std::chrono::seconds timeout,
                                 std::stop_token stop) {
    if (platform::scratch_view_available()) return run_in_view(root, command, changes, timeout, stop);
    return run_in_copy(root, command, changes, timeout, stop);
}

std::string verify_step_line(std::string_view command) {
    return fmt::format("\xE2\x97\x86 verify `{}` \xC2\xB7 the project's test command over the tests as they stood",
                       command);
}

std::string no_test_command_note() {
    return "no test command is known for this workspace (set `test_command`)";
}

ProgramVerdict judge_suite_check(std::string_view command, const std::vector<SuiteChange>& changes,
                                 const SuiteCheck& check) {
    ProgramVerdict v;
    v.outcome = "APPLIED_NO_TEST_GATE";
    v.tests_after = "NOT_RUN";
    std::vector<std::string> test_files;
    for (const SuiteChange& c : changes)
        if (!c.runner_file) test_files.push_back(c.path);
    switch (check.result) {
        case SuiteCheck::Result::Passed:
            v.outcome = "VERIFIED";
            v.tests_after = "PASSING";
            v.outside_evidence = test_files;
            v.verified_by = fmt::format("`{}` \xC2\xB7 {} over the tests as they stood", command,
                                        passed_count(check.evidence.report));
            return v;
        case SuiteCheck::Result::Failed: {
            const std::string first = check.failures.empty() ? check.evidence.reason : text::join(check.failures, ", ");
            // The tests the turn rewrote fail as they stood, and no other:
            // the turn changed what they expect (a change of behaviour on
            // purpose), which no run of the old suite can confirm.
            const bool expected_changed =
                !check.failing_files.empty() &&
                std::all_of(check.failing_files.begin(), check.failing_files.end(),
                            [&](const std::string& f) { return among_changed(f, changes); });
            if (expected_changed) {
                v.note = fmt::format("this turn changed what {} expects; the suite as it stood before fails: {}",
                                     text::join(check.failing_files, ", "), first);
                return v;
            }
            // No test named as failing, over a runner's file put back (a
            // Makefile, CMakeLists.txt, Cargo.toml the fix needed changed):
            // the old file may not build the new code, which says nothing of
            // the fix.
            std::vector<std::string> runner_files;
            for (const SuiteChange& c : changes)
                if (c.runner_file) runner_files.push_back(c.path);
            if (check.failures.empty() && !runner_files.empty()) {
                v.note = fmt::format(
                    "`{}` over the tests as they stood failed before any test did ({}); this turn changed {}, which "
                    "the run reads",
                    command, check.evidence.reason, text::join(runner_files, ", "));
                return v;
            }
            v.outcome = "UNRESOLVED";
            v.tests_after = "FAILING";
            v.note = fmt::format("`{}` fails over the tests as they stood: {}", command, first);
            return v;
        }
        case SuiteCheck::Result::NoResult:
            v.note = fmt::format("`{}` over the tests as they stood showed no test result: {}", command, check.why);
            return v;
        case SuiteCheck::Result::NotRun:
            v.note = fmt::format("`{}` could not be run over the tests as they stood: {}", command, check.why);
            return v;
        case SuiteCheck::Result::Stopped:
            v.note = "the check was stopped";
            return v;
    }
    return v;
}

}  // namespace brenwick::verification
