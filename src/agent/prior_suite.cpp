/*
 * Runs a test command in a scratch copy of the workspace where the given test-code changes are
 * undone, and reports whether the suite passed, failed or gave no result. Setup errors return
 * early with only the reason filled in.
 */
#include "agent/prior_suite.hpp"

#include "patch_engine/worktree.hpp"
#include "tool_contract/runner_report.hpp"
#include "tools/command_prep.hpp"
#include "tools/command_run.hpp"
#include "util/fs.hpp"

namespace brenwick::agent {

PriorSuiteRun run_suite_as_before(const std::filesystem::path& workspace, const std::string& command,
                                  const std::vector<TestCodeChange>& changes, std::chrono::seconds timeout,
                                  std::stop_token stop) {
    PriorSuiteRun out;
    auto copy = make_scratch_copy(workspace, stop);
    if (!copy) {
        out.why = copy.error().message();
        return out;
    }
    const std::filesystem::path& root = copy->root();
    for (const TestCodeChange& c : changes) {
        const std::filesystem::path target = root / c.path;
        std::error_code ec;
        // A created file did not exist before, so undoing it means removing it; the other kinds
        // get their earlier content written back.
        if (c.kind == TestCodeChange::Kind::Created) {
            std::filesystem::remove(target, ec);
            continue;
        }
        // The directory may have disappeared along with a deleted file.
        std::filesystem::create_directories(target.parent_path(), ec);
        if (auto written = fs::write_file_nofollow(target, c.put_back()); !written) {
            out.why = written.error().message();
            return out;
        }
    }
    auto run = tools::run_captured(tools::build_shell_command(command, root, /*run_tests=*/true), timeout, stop);
    if (!run) {
        out.why = run.error().message();
        return out;
    }
    // Checked before the output is judged, since an interrupted run may show passing tests without
    // having finished.
    if (run->timed_out || run->cancelled) {
        out.result = PriorSuiteRun::Result::NoResult;
        out.why = run->timed_out ? "the run timed out" : "the run was cancelled";
        return out;
    }
    const runner_report::RunEvidence evidence =
        runner_report::judge_run_evidence(run->status.exit_code(), run->combined());
    if (evidence.evidence == runner_report::Evidence::FailureSeen)
        out.result = PriorSuiteRun::Result::Failed;
    else if (evidence.passed())
        out.result = PriorSuiteRun::Result::Passed;
    else {
        // Neither a seen failure nor a pass: the outcome stays open instead of being counted as a
        // failure.
        out.result = PriorSuiteRun::Result::NoResult;
        out.why = evidence.reason;
    }
    return out;
}

}  // namespace brenwick::agent
