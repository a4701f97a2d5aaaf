#include "agent/fix_driver.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "agent/change_audit.hpp"
#include "agent/run_evidence.hpp"
#include "fix_crystal/fix_hunks.hpp"
#include "fix_crystal/fix_record.hpp"
#include "kernel/line_mutations.hpp"
#include "telemetry/telemetry_cards.hpp"
#include "tui/box_helper.hpp"
#include "tui/output_lock.hpp"
#include "tui/style.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "verification/suite_check.hpp"
#include "verification/suite_record.hpp"

namespace brenwick::agent {
namespace {

using Kind = HealingOutcome::Kind;

// The largest source file a dry-run diff is built from.
constexpr size_t kMaxDiffSourceBytes = 4 * 1024 * 1024;

// A repair that changed the tests or the runners' files: the project's
// command once more, over them as they stood before the run. None when the
// repair left them as they were (the loop's own last run stands).
std::optional<verification::ProgramVerdict> verify_repair_over_suite_as_it_stood(
    const AgentContext& ctx, const verification::SuiteRecord& record, const verification::RecordScope& scope,
    const std::string& command, const std::vector<std::string>& made_by_baseline_run, const HealingInputs& in,
    bool quiet) {
    if (record.unusable()) {
        verification::ProgramVerdict v;
        v.outcome = "APPLIED_NO_TEST_GATE";
        v.tests_after = "NOT_RUN";
        v.note = *record.unusable();
        return v;
    }
    std::vector<verification::SuiteChange> undo = record.changes(scope);
    std::erase_if(undo, [&](const verification::SuiteChange& c) {
        // What the baseline run built (a test program `make test` links) is
        // the tests' own output, not the repair's change.
        if (c.kind == verification::SuiteChange::Kind::Created &&
            std::find(made_by_baseline_run.begin(), made_by_baseline_run.end(), c.path) != made_by_baseline_run.end())
            return true;
        if (!c.runner_file || c.kind != verification::SuiteChange::Kind::Changed) return false;
        auto now = fs::read_regular_file(ctx.workspace / c.path, verification::kRecordBudgetBytes);
        return now && !test_configuration_changed(c.path, c.before, *now);
    });
    if (undo.empty()) return std::nullopt;
    if (!quiet) {
        ctx.console.out("  " + verification::verify_step_line(command));
        tui::flush_stdout();
    }
    const verification::SuiteCheck check = verification::run_suite_as_it_stood(
        ctx.workspace, command, undo, std::chrono::seconds(in.timeout_secs), ctx.client_env.stop);
    return verification::judge_suite_check(command, undo, check);
}

}  // namespace

std::optional<std::string> line_mutation_diff(const std::filesystem::path& root, const std::filesystem::path& file,
                                              uint64_t line, std::string_view rule) {
    auto body = fs::read_regular_file(file.is_absolute() ? file : root / file, kMaxDiffSourceBytes);
    if (!body || line == 0) return std::nullopt;
    const auto lines = text::split_lines(*body);
    if (line > lines.size()) return std::nullopt;
    std::string_view old_line = lines[line - 1];
    if (old_line.ends_with('\r')) old_line.remove_suffix(1);
    for (const auto& m : kernel::build_line_mutations(old_line)) {
        if (m.rule != rule) continue;
        const auto rel = (file.is_absolute() ? file.lexically_relative(root) : file).generic_string();
        return fmt::format("--- a/{0}\n+++ b/{0}\n@@ -{1} +{1} @@\n-{2}\n+{3}\n", rel, line, old_line,
                           m.replacement_line);
    }
    return std::nullopt;
}

HealingOutcome run_fix_driver(const HealingInputs& in, const AgentContext& ctx, bool quiet) {
    // A delivery that cannot run is said before the repair changes anything.
    if (auto refused = delivery_refusal(ctx.workspace, ctx.settings, ctx.client_env.stop)) {
        print_delivery_failure(ctx.console, *refused + "; nothing was changed");
        return HealingOutcome{Kind::Unresolved, 0, *refused, true};
    }
    RemediationRun run = begin_remediation_run(ctx.client_env.telemetry);
    // What the runners read outside the snapshot's reach, as it stood before
    // the run (the repair may change none of it).
    const RunnerFileStamps runner_files = RunnerFileStamps::take(ctx.workspace);
    // Where the run's copy of the workspace cannot be taken (past its
    // limits), what git lists tells the repair's files from the user's own
    // uncommitted edits, which a commit must leave alone.
    const bool delivers = !ctx.settings.dry_run && (ctx.settings.commit || ctx.settings.branch || ctx.settings.pr);
    const std::optional<ChangePicture> before =
        delivers ? take_change_picture(ctx.workspace, ctx.client_env.stop) : std::nullopt;
    // The tests as they stood: a repair that changed them is verified only
    // by the suite as it stood (the loop's last gate ran the repaired one).
    const verification::RecordScope scope = [](std::string_view rel) { return is_runner_configuration(rel); };
    const verification::SuiteRecord suite_record = verification::SuiteRecord::take(ctx.workspace, scope);
    HealingOutcome outcome = run_healing_loop(in, ctx, run, quiet);
    const std::string test_cmd = run.test_cmd.value_or("");
    std::vector<FixHunkRecord> hunks;
    std::vector<std::string> changed;
    if (run.snapshot)
        std::tie(hunks, changed) = collect_fix_hunks(*run.snapshot, ctx.workspace);
    else if (before)
        changed = changed_since_picture(ctx.workspace, *before, ctx.client_env.stop);
    // What the baseline test run created (its report, a coverage profile) is
    // no part of the repair: not stored, not audited, not committed.
    const auto made_by_tests = [&](const std::string& f) {
        return std::find(run.made_by_baseline_run.begin(), run.made_by_baseline_run.end(), f) !=
               run.made_by_baseline_run.end();
    };
    std::erase_if(changed, made_by_tests);
    std::erase_if(hunks, [&](const FixHunkRecord& h) { return made_by_tests(h.rel_path); });

    RemediationTelemetry r;
    r.mode = "fix";
    r.test_cmd = run.test_cmd;
    if (outcome.kind == Kind::AlreadyPassing) {
        r.outcome = "ALREADY_PASSING";
        r.tests_before = r.tests_after = "PASSING";
        r.ast_hazards = audit_changed_files(ctx.workspace, {}, run.vulnerable_before);
    } else {
        bool verified = outcome.kind == Kind::Verified;
        r.outcome = verified ? "VERIFIED" : "UNRESOLVED";
        // Passing tests certify nothing when the run loosened a test or
        // changed how the tests are collected.
        if (verified && run.snapshot)
            if (auto change = find_uncertified_test_change(ctx.workspace, changed, *run.snapshot,
                                                           /*configuration=*/false)) {
                r.unverified_note = change->note();
                r.outcome = "UNRESOLVED";
                outcome = HealingOutcome{Kind::Unresolved, outcome.rounds, *r.unverified_note};
                verified = false;
            }
        // What the program's own run over the tests as they stood showed.
        std::optional<std::string> program_tests_after;
        if (verified && run.test_cmd && !ctx.settings.dry_run) {
            if (auto v = verify_repair_over_suite_as_it_stood(ctx, suite_record, scope, *run.test_cmd,
                                                                run.made_by_baseline_run, in, quiet)) {
                r.outside_evidence = std::move(v->outside_evidence);
                r.verified_by = std::move(v->verified_by);
                program_tests_after = v->tests_after;
                if (v->outcome != "VERIFIED") {
                    r.outcome = v->outcome;
                    r.unverified_note = v->note;
                    outcome = HealingOutcome{Kind::Unresolved, outcome.rounds, v->note.value_or("")};
                    verified = false;
                }
            }
        }
        if (verified && run.test_cmd) {
            const auto words = text::split_whitespace(*run.test_cmd);
            const std::string program = words.empty() ? std::string() : words.front();
            // The run's own test line may build the test programs; the build
            // folder is left out here.
            if (auto file = runner_files.changed_file(runner_families(program), run.snapshot ? &*run.snapshot : nullptr,
                                                      /*build_outputs=*/false)) {
                r.unverified_note = fmt::format("the run reads {}, which changed during this run", *file);
                r.outcome = "APPLIED_NO_TEST_GATE";
                outcome = HealingOutcome{Kind::Unresolved, outcome.rounds, *r.unverified_note};
                verified = false;
            }
        }
        if (verified || r.unverified_note) {
            r.tests_before = run.baseline_passing ? "PASSING" : "FAILING";
            // A pass that certifies nothing proved nothing after the change.
            r.tests_after = program_tests_after.value_or(r.outcome == "APPLIED_NO_TEST_GATE" ? "NOT_RUN" : "PASSING");
        } else if (run.baseline_unreadable) {
            // The suite printed no result: it was never seen passing or failing.
            r.tests_before = r.tests_after = "NOT_RUN";
        } else {
            r.tests_before = !run.test_cmd ? "NOT_RUN" : (run.baseline_passing ? "PASSING" : "FAILING");
            r.tests_after = !run.test_cmd ? "NOT_RUN" : "FAILING";
        }
        if (verified && !ctx.settings.dry_run && !changed.empty() && !run.zero_llm_replay) {
            if (auto id = store_fix_crystal(ctx.workspace, run.error_text, hunks, changed, test_cmd, "fix")) {
                run.saved_seed_id = *id;
                ctx.client_env.telemetry.with([&](telemetry::SessionTelemetry& t) {
                    ++t.crystals_saved;
                    t.last_saved_crystal = *id;
                });
                if (!quiet)
                    ctx.console.out(fmt::format("  {} Crystal saved `{}` into cross-session repository memory.",
                                                tui::paint("\xE2\x97\x86", tui::bold(tui::palette::kBrightWhite)), *id));
            }
        }
        const std::optional<uint64_t> before = (!changed.empty() && run.snapshot)
                                                   ? std::optional<uint64_t>(audit_snapshot_files(changed, *run.snapshot))
                                                   : std::optional<uint64_t>(run.vulnerable_before);
        r.ast_hazards = audit_changed_files(ctx.workspace, changed, before);
        r.blast_impact = assess_change_blast_impact(ctx.workspace, changed, &run.blast_notes, ctx.client_env.stop);
        r.crystal.reused_seed_id = run.reused_seed_id;
        r.crystal.reused_label = run.reused_label;
        if (verified) {
            r.crystal.saved_seed_id = run.saved_seed_id;
            r.crystal.zero_llm_replay = run.zero_llm_replay;
        }
        if (verified && ctx.settings.dry_run) r.dry_run_change = run.dry_run_change;
    }
    r.vestrel = token_savings_since(ctx.client_env.telemetry, run.at_start);
    r.duration_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - run.started).count();
    compute_receipt_hash(r);
    store_last_remediation(ctx.client_env.telemetry, r);
    if (outcome.kind == Kind::Verified) {
        const DeliveryReport delivered =
            deliver_pull_request(ctx.workspace, outcome.text, test_cmd, std::max<uint64_t>(outcome.rounds, 1), &r,
                                 &ctx.client_env.telemetry, ctx.settings, quiet, delivery_env(ctx),
                                 run.snapshot ? &*run.snapshot : nullptr, &changed);
        outcome.delivery_failed = delivered.failure.has_value();
        outcome.delivery_failure = delivered.failure.value_or(std::string());
    }
    const bool show = outcome.kind == Kind::Unresolved ? (!quiet && run.test_cmd.has_value()) : !quiet;
    if (show) print_verification_receipt(r, ctx.console.out);
    return outcome;
}

std::string oneshot_fix_json(const HealingOutcome& outcome, const std::string& project_label, double duration_secs,
                             const telemetry::SharedTelemetry& telemetry) {
    json::OrderedJson doc = json::OrderedJson::object();
    const auto last = telemetry.snapshot().repair_run;
    const bool passing = outcome.kind != Kind::Unresolved;
    // A verified fix whose delivery (commit, push, pull request) failed is
    // not resolved: the run exits 1 and says why, while the tests it passed
    // and the change it left on disk stay in the record.
    const bool undelivered = outcome.kind == Kind::Verified && outcome.delivery_failed;
    if (outcome.kind == Kind::Verified) doc["diff_stat"] = outcome.text;
    doc["duration_seconds"] = std::round(duration_secs * 1000.0) / 1000.0;
    doc["iterations"] = outcome.kind == Kind::AlreadyPassing ? 0 : outcome.rounds;
    if (outcome.kind == Kind::Unresolved) doc["last_error"] = outcome.text;
    if (undelivered)
        doc["last_error"] = outcome.delivery_failure.empty() ? std::string("Delivery failed")
                                                             : "Delivery failed: " + outcome.delivery_failure;
    doc["project_type"] = project_label;
    doc["status"] = outcome.kind == Kind::AlreadyPassing ? "already_passing"
                    : (passing && !undelivered)          ? "resolved"
                                                         : "unresolved";
    doc["tests_passed"] = passing;
    doc["verification_receipt"] = last ? *last : json::OrderedJson(nullptr);
    return json::dump_pretty(doc);
}

int run_oneshot_fix(const AgentContext& ctx, const std::string& project_label) {
    const auto started = std::chrono::steady_clock::now();
    HealingInputs in{project_label, ctx.settings.max_iterations, ctx.settings.timeout};
    const bool quiet = ctx.settings.quiet || ctx.settings.json;
    HealingOutcome outcome = run_fix_driver(in, ctx, quiet);
    if (ctx.settings.json) {
        const double secs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count() /
            1000.0;
        ctx.console.result(oneshot_fix_json(outcome, project_label, secs, ctx.client_env.telemetry));
    } else if (!ctx.settings.quiet) {
        const telemetry::SessionTelemetry t = ctx.client_env.telemetry.snapshot();
        if (telemetry::telemetry_has_activity(t))
            for (const auto& line :
                 telemetry::session_telemetry_card_lines(t, tui::card_width(), std::chrono::steady_clock::now()))
                ctx.console.out(line);
    }
    return outcome.kind == Kind::Unresolved || outcome.delivery_failed ? 1 : 0;
}

}  // namespace brenwick::agent
