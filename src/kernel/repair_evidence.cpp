#include "kernel/repair_evidence.hpp"

#include "tool_contract/markers.hpp"
#include "tool_contract/runner_report.hpp"
#include "util/utf8.hpp"

namespace brenwick::kernel {

namespace {

bool turned_by_status(const runner_report::RunEvidence& seen, bool status_zero, bool baseline_failed) {
    if (seen.passed()) return true;
    // A failure shown or "no test ran" outweighs the status; only a run that
    // proves neither way is decided by the command's own status.
    return baseline_failed && status_zero && seen.evidence == runner_report::Evidence::NoSummary;
}

}  // namespace

bool repair_trial_passed(int exit_code, std::string_view output, bool baseline_failed) {
    return turned_by_status(runner_report::judge_run_evidence(exit_code, output), exit_code == 0, baseline_failed);
}

bool repair_trial_passed(std::string_view run_output, bool baseline_failed) {
    bool status_zero = false;
    if (run_output.starts_with(markers::kExitCodeKey)) {
        std::string_view status = run_output.substr(markers::kExitCodeKey.size());
        status = utf8::trim(status.substr(0, status.find('\n')));
        status_zero = status == "0";
    }
    return turned_by_status(runner_report::judge_run_evidence(run_output), status_zero, baseline_failed);
}

}  // namespace brenwick::kernel
