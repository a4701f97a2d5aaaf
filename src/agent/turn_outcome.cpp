#include "agent/turn_outcome.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "agent/change_audit.hpp"
#include "agent/run_evidence.hpp"
#include "fix_crystal/fix_hunks.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"
#include "verification/suite_check.hpp"

namespace brenwick::agent {

namespace {

// The union's changes the program's run undoes: test code as recorded, the
// runners' workspace files where their relevant part changed, and test
// ranges inside a source file the turn changed (the checkpoint holds the
// file as it was). `inseparable`: a file whose tests cannot be put back
// apart from its code.
std::vector<verification::SuiteChange> changes_to_undo(const TurnOutcomeInputs& in,
                                                       const std::vector<std::string>& changed,
                                                       std::optional<std::string>& inseparable) {
    const verification::RecordScope scope = [](std::string_view rel) { return is_runner_configuration(rel); };
    std::vector<verification::SuiteChange> out;
    for (auto& c : in.suite_record->changes(scope)) {
        if (c.runner_file && c.kind == verification::SuiteChange::Kind::Changed) {
            auto now = fs::read_regular_file(in.workspace / c.path, verification::kRecordBudgetBytes);
            if (now && !test_configuration_changed(c.path, c.before, *now)) continue;
        }
        out.push_back(std::move(c));
    }
    if (!in.files_before) return out;
    // What the record's union does not hold: test ranges inside source
    // files, and test code only the checkpoint's reading names.
    std::vector<TestCodeChange> more = find_test_code_changes(in.workspace, changed, *in.files_before);
    std::erase_if(more, [&](const TestCodeChange& t) {
        return std::any_of(out.begin(), out.end(), [&](const auto& c) { return c.path == t.path; });
    });
    for (auto& c : undo_of(in.workspace, more, inseparable)) out.push_back(std::move(c));
    return out;
}

// A turn whose own run cannot carry VERIFIED: the program runs the
// project's command over the tests as they stood, and its run decides.
void verify_by_program_run(const TurnOutcomeInputs& in, std::vector<verification::SuiteChange> undo, const std::optional<std::string>& inseparable,
                           RemediationTelemetry& r) {
    r.outcome = "APPLIED_NO_TEST_GATE";
    r.tests_after = "NOT_RUN";
    if (!in.suite_record || in.suite_record->unusable()) {
        r.unverified_note = in.suite_record ? *in.suite_record->unusable()
                                            : std::string("the tests were not recorded when the turn began");
        return;
    }
    if (inseparable) {
        r.unverified_note = fmt::format(
            "this turn changed the tests inside {} in a way that cannot be put back apart from its code", *inseparable);
        return;
    }
    // A file the runner reads that the view cannot put back (the home's
    // configuration, installed plugins, a build folder's CTest files).
    if (in.runner_files)
        if (auto file = in.runner_files->changed_file(runner_families(in.test_program), in.files_before))
            if (std::none_of(undo.begin(), undo.end(), [&](const auto& c) { return c.path == *file; })) {
                r.unverified_note = fmt::format("the run reads {}, which changed during this turn", *file);
                return;
            }
    const std::optional<std::string> command = in.project_test_command ? in.project_test_command() : std::nullopt;
    if (!command || utf8::trim(*command).empty()) {
        r.unverified_note = verification::no_test_command_note();
        return;
    }
    if (in.command_not_whole)
        if (auto why = in.command_not_whole(*command)) {
            r.unverified_note = std::move(why);
            return;
        }
    r.test_cmd = *command;
    if (in.announce) in.announce(verification::verify_step_line(*command));
    const verification::SuiteCheck check = verification::run_suite_as_it_stood(
        in.workspace, *command, undo, std::chrono::seconds(in.test_timeout_secs), in.stop);
    verification::ProgramVerdict v = verification::judge_suite_check(*command, undo, check);
    r.outcome = v.outcome;
    r.tests_after = v.tests_after;
    r.unverified_note = std::move(v.note);
    r.outside_evidence = std::move(v.outside_evidence);
    r.verified_by = std::move(v.verified_by);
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
    static const FileMap kNothingBefore;
    const FileMap& files_before = in.files_before ? *in.files_before : kNothingBefore;
    if (!in.last_test_command) {
        // No test ran after the last change: nothing to verify.
        r.outcome = "APPLIED_NO_TEST_GATE";
        r.tests_after = "NOT_RUN";
    } else if (!in.last_test_ok && !in.last_test_note) {
        // The model's own run failed: that is the verdict, no second run.
        r.outcome = "UNRESOLVED";
        r.tests_after = "FAILING";
        r.test_cmd = in.last_test_command;
    } else if (auto weakened = find_uncertified_test_change(in.workspace, changed, files_before, /*configuration=*/false)) {
        // A loosened test fails the gate whatever any run showed.
        r.outcome = "UNRESOLVED";
        r.tests_after = "FAILING";
        r.test_cmd = in.last_test_command;
        r.unverified_note = weakened->note();
    } else {
        std::optional<std::string> inseparable;
        std::vector<verification::SuiteChange> undo;
        if (in.suite_record) undo = changes_to_undo(in, changed, inseparable);
        const bool runner_files_changed =
            in.runner_files && in.runner_files->changed_file(runner_families(in.test_program), in.files_before);
        // The model's passing run stands only where it is the whole suite
        // as written over tests and runner files the turn left as they were.
        const bool as_they_stood = in.suite_record && !in.suite_record->unusable() && undo.empty() && !inseparable &&
                                   !runner_files_changed;
        // The model ran the project's command itself over the tests as they
        // stood, and it proved nothing: the same run again would not either.
        const auto is_project_command = [&] {
            const std::optional<std::string> command = in.project_test_command ? in.project_test_command() : std::nullopt;
            return command && utf8::trim(*command) == utf8::trim(*in.last_test_command);
        };
        // A wrapper's words do not tell what it ran: its pass stands only as
        // the project's command itself.
        const bool line_tells = !hands_arguments_on(in.test_program) || is_project_command();
        if (in.last_test_ok && !in.last_test_note && as_they_stood && line_tells) {
            r.outcome = "VERIFIED";
            r.tests_after = "PASSING";
            r.test_cmd = in.last_test_command;
        } else if (as_they_stood && is_project_command()) {
            r.outcome = "APPLIED_NO_TEST_GATE";
            r.tests_after = "NOT_RUN";
            r.test_cmd = in.last_test_command;
            r.unverified_note = in.last_test_note;
        } else {
            verify_by_program_run(in, std::move(undo), inseparable, r);
            if (r.outcome != "VERIFIED" && !r.test_cmd) {
                // The program did not run the suite: the model's own run
                // stays what the receipt shows, with why it proves nothing.
                r.test_cmd = in.last_test_command;
                if (in.last_test_note && r.unverified_note && *in.last_test_note != *r.unverified_note)
                    r.unverified_note = *in.last_test_note + "; " + *r.unverified_note;
            }
        }
    }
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
