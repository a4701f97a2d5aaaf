#include "agent/turn_outcome.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "agent/change_audit.hpp"
#include "agent/prior_suite.hpp"
#include "agent/run_evidence.hpp"
#include "fix_crystal/fix_hunks.hpp"

namespace brenwick::agent {

namespace {

// A pass over test code the turn wrote is no evidence: the same line must
// pass once more over the tests as they stood before the turn. Passed: still
// VERIFIED, the changed test files named as outside the evidence; a failure
// there fails the gate; no second run (no checkpoint of the turn's commands,
// a test module that cannot be split from its code, no copy) is not verified.
void judge_changed_test_code(const TurnOutcomeInputs& in, const std::vector<std::string>& changed,
                             RemediationTelemetry& r) {
    static const FileMap kNothingBefore;
    const std::vector<TestCodeChange> changes =
        find_test_code_changes(in.workspace, changed, in.files_before ? *in.files_before : kNothingBefore);
    if (changes.empty()) return;
    const std::string files = test_code_paths(changes);
    const bool separable = std::none_of(changes.begin(), changes.end(), [](const TestCodeChange& c) { return c.entangled; });
    PriorSuiteRun prior;
    if (in.turn_checkpoint && separable && r.test_cmd)
        prior = run_suite_as_before(in.workspace, *r.test_cmd, changes, std::chrono::seconds(in.test_timeout_secs),
                                    in.stop);
    switch (prior.result) {
        case PriorSuiteRun::Result::Passed:
            for (const auto& c : changes) r.outside_evidence.push_back(c.path);
            return;
        case PriorSuiteRun::Result::Failed:
            r.outcome = "UNRESOLVED";
            r.tests_after = "FAILING";
            r.unverified_note =
                fmt::format("this turn changed test code: {}; the suite as it stood before the turn fails", files);
            return;
        case PriorSuiteRun::Result::NoResult:
            r.outcome = "APPLIED_NO_TEST_GATE";
            r.tests_after = "NOT_RUN";
            r.unverified_note = fmt::format(
                "this turn changed test code: {}; the suite as it stood before the turn showed no passing result ({})",
                files, prior.why);
            return;
        case PriorSuiteRun::Result::NotRun:
            r.outcome = "APPLIED_NO_TEST_GATE";
            r.tests_after = "NOT_RUN";
            r.unverified_note = fmt::format(
                "this turn changed test code: {}; the suite as it stood before the turn was not run", files);
    }
}

}  // namespace

TurnOutcome finish_turn_bookkeeping(const TurnOutcomeInputs& in, const telemetry::SharedTelemetry& telemetry) {
    TurnOutcome out;
    if (!in.files_edited || in.dry_run || in.rolled_back) return out;
    std::vector<FixHunkRecord> hunks;
    std::vector<std::string> changed;
    if (in.turn_checkpoint) {
        std::tie(hunks, changed) = collect_fix_hunks(in.turn_checkpoint->files, in.workspace);
    } else {
        changed = in.touched_files;
        std::sort(changed.begin(), changed.end());
    }
    std::erase_if(changed, [&](const std::string& f) {
        return std::find(in.runner_reports.begin(), in.runner_reports.end(), f) != in.runner_reports.end();
    });
    std::erase_if(hunks, [&](const FixHunkRecord& h) {
        return std::find(in.runner_reports.begin(), in.runner_reports.end(), h.rel_path) != in.runner_reports.end();
    });
    if (changed.empty()) return out;
    RemediationTelemetry r;
    r.mode = "turn";
    r.tests_before = in.tests_failed ? "FAILING" : (in.tests_passed ? "PASSING" : "NOT_RUN");
    if (!in.last_test_command) {
        r.outcome = "APPLIED_NO_TEST_GATE";
        r.tests_after = "NOT_RUN";
    } else if (in.last_test_note) {
        // A runner ran but proved less than the whole suite: applied, with
        // the reason, and nothing stored.
        r.outcome = "APPLIED_NO_TEST_GATE";
        r.tests_after = "NOT_RUN";
        r.test_cmd = in.last_test_command;
        r.unverified_note = in.last_test_note;
    } else {
        r.outcome = in.last_test_ok ? "VERIFIED" : "UNRESOLVED";
        r.tests_after = in.last_test_ok ? "PASSING" : "FAILING";
        r.test_cmd = in.last_test_command;
    }
    // Passing tests certify nothing when the turn loosened a test or changed
    // how the tests are collected, by whatever tool it did so; a loosened
    // test fails the gate even where the run was already short of proof.
    if (r.test_cmd && r.outcome != "UNRESOLVED") {
        static const FileMap kNothingBefore;
        if (auto change = find_uncertified_test_change(in.workspace, changed,
                                                       in.files_before ? *in.files_before : kNothingBefore)) {
            const bool weakened = change->kind != TestChange::Kind::ConfigChanged;
            if (weakened || !r.unverified_note) r.unverified_note = change->note();
            r.outcome = weakened ? "UNRESOLVED" : "APPLIED_NO_TEST_GATE";
        }
    }
    // A file the runner reads that changed during the turn (outside the
    // checkpoint's reach: the parent folders, the home, plugin metadata, the
    // runner's own files, the build folder's CTest files).
    if (r.test_cmd && r.outcome != "UNRESOLVED" && !r.unverified_note && in.runner_files)
        if (auto file = in.runner_files->changed_file(runner_families(in.test_program), in.files_before)) {
            r.outcome = "APPLIED_NO_TEST_GATE";
            r.unverified_note = fmt::format("the run reads {}, which changed during this turn", *file);
        }
    if (r.outcome == "VERIFIED") judge_changed_test_code(in, changed, r);
    // Whatever was not verified proved nothing after the change.
    if (r.outcome == "APPLIED_NO_TEST_GATE") r.tests_after = "NOT_RUN";
    if (!in.turn_checkpoint && in.commands_ran) r.commands_not_listed = true;
    if (r.outcome == "VERIFIED") {
        std::string problem = in.last_failure_output ? *in.last_failure_output : in.prompt;
        if (auto id = store_fix_crystal(in.workspace, problem, hunks, changed, r.test_cmd.value_or(""), "turn")) {
            r.crystal.saved_seed_id = *id;
            out.saved_crystal = *id;
            telemetry.with([&](telemetry::SessionTelemetry& t) {
                ++t.crystals_saved;
                t.last_saved_crystal = *id;
            });
        }
    }
    const std::optional<uint64_t> before =
        in.turn_checkpoint ? std::optional<uint64_t>(audit_snapshot_files(changed, in.turn_checkpoint->files))
                           : std::nullopt;
    r.ast_hazards = audit_changed_files(in.workspace, changed, before);
    r.blast_impact = assess_change_blast_impact(in.workspace, changed, &in.blast_cache);
    r.vestrel = token_savings_since(telemetry, in.baseline);
    if (in.reused_crystal) {
        r.crystal.reused_seed_id = in.reused_crystal->seed_id;
        r.crystal.reused_label = in.reused_crystal->label;
    }
    r.duration_secs = in.duration_secs;
    compute_receipt_hash(r);
    store_last_remediation(telemetry, r);
    out.receipt = std::move(r);
    return out;
}

}  // namespace brenwick::agent
