/*
 * Drives an automatic test-repair run: it detects the workspace's test command, runs it for a
 * baseline, then tries ever costlier ways to turn it green or to lower a count of static hazards.
 * A stored fix is replayed first, then a line mutation is tried on a failing baseline, and last a
 * model is prompted round by round with tool calls. Steps return an optional outcome, where a
 * value ends the run and an empty one lets it go on. Edits sit between a checkpoint and a test
 * run, and a batch that fails or touches test code is rolled back. The conversation, prompt state,
 * evidence tracker and baseline snapshot are shared by all steps, so the snapshot must be taken
 * before the first test run.
 */
#include "agent/healing.hpp"

#include "git/run.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "agent/call_args.hpp"
#include "agent/change_audit.hpp"
#include "agent/fix_driver.hpp"
#include "agent/grounding_link.hpp"
#include "agent/history_pruning.hpp"
#include "agent/model_dispatch.hpp"
#include "agent/reply_text.hpp"
#include "agent/run_evidence.hpp"
#include "agent/step_lines.hpp"
#include "agent/turn.hpp"
#include "ast_parser/text_search.hpp"
#include "blast_scanner/collect.hpp"
#include "bug_hunter/hazard_audit.hpp"
#include "config/autonomy.hpp"
#include "config/credentials.hpp"
#include "config/credentials_probe.hpp"
#include "config/model_view.hpp"
#include "config/trust.hpp"
#include "doctor/runner_command.hpp"
#include "fix_crystal/fix_match.hpp"
#include "fix_crystal/fix_replay.hpp"
#include "kernel/failure_frames.hpp"
#include "kernel/line_mutations.hpp"
#include "kernel/repair_evidence.hpp"
#include "kernel/suite_code.hpp"
#include "kernel/suite_weakening.hpp"
#include "patch_engine/checkpoint.hpp"
#include "platform/process.hpp"
#include "platform/terminal.hpp"
#include "prompt_engine/recovery.hpp"
#include "prompt_engine/repair_prompt.hpp"
#include "quillstrip/extractor.hpp"
#include "quillstrip/redact.hpp"
#include "streaming/compaction.hpp"
#include "streaming/routes.hpp"
#include "telemetry/session_telemetry.hpp"
#include "tool_contract/markers.hpp"
#include "tool_contract/runner_report.hpp"
#include "tool_contract/tool_outcome.hpp"
#include "tool_parser/parser.hpp"
#include "tui/box_helper.hpp"
#include "tui/console_lines.hpp"
#include "tui/style.hpp"
#include "util/fs.hpp"
#include "util/terminal_text.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::agent {
namespace {

// What a repair is told when it wrote test code.
constexpr std::string_view kRepairWritesNoTests =
    "A repair writes no test code, new test files included: never add, change, delete, skip or loosen tests or "
    "assertions; fix the code under test instead.";

using Clock = std::chrono::steady_clock;
using Kind = HealingOutcome::Kind;

constexpr tui::Rgb kGrey = tui::palette::kMutedText;
// Appended to tool results when they go into the conversation as a user message, so the model
// treats them as program output and not as something a person wrote.
constexpr std::string_view kAnalyze = "\n[Instruction: Analyze this system output directly. Do not thank the user for it.]";

std::string redact(std::string_view s) { return quillstrip::redacted(s); }




// Backslashes become slashes before the cut, so Windows-style paths work on any platform:
// `src\a.cpp` and `src/a.cpp` both give `a.cpp`. A path without a separator comes back as it is,
// and one that ends in a separator gives an empty name.
std::string file_name_of(std::string_view path) {
    std::string p(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Brings paths from different sources (traces, tool arguments, file listings) to one spelling for
// comparison. It trims, turns backslashes into slashes and drops a single leading `./`; it does
// not resolve `..` or touch the disk.
std::string normalise_path(std::string_view p) {
    std::string s(utf8::trim(p));
    std::replace(s.begin(), s.end(), '\\', '/');
    if (s.starts_with("./")) s.erase(0, 2);
    return s;
}

// Removes the workspace root from a text so its paths read relative.
std::string strip_root(std::string text, const std::filesystem::path& root) {
    std::string r = root.string();
    while (!r.empty() && (r.back() == '/' || r.back() == '\\')) r.pop_back();
    // A root such as `/` is empty once its separators are stripped. Going on would search for a
    // bare `/` and delete every slash in the text.
    if (r.empty()) return text;
    // The separator is part of the needle, so `/w/app/src/a.cpp` becomes `src/a.cpp` while a
    // sibling such as `/w/app2/x` keeps its path. Both separators are tried because tool output
    // may use either one after the root.
    text = text::replace_all(std::move(text), r + "/", "");
    return text::replace_all(std::move(text), r + "\\", "");
}

// The vulnerable targets of the workspace as a report for the model, or
// none when the audit finds none.
struct HazardReport {
    // At most ten numbered findings under a heading that gives the full totals.
    std::string text;
    // Every file with a vulnerable target, including those whose findings did not fit into the
    // text.
    std::vector<std::string> files;
    uint64_t total = 0;
};

// Audits the tree afresh on each call, so two calls around an edit can be compared by `total`. An
// empty result means a count of zero, which callers read as nothing left to harden.
std::optional<HazardReport> static_hazard_report(const std::filesystem::path& root) {
    auto audit = bug_hunter::audit_repository(root, true);
    if (audit.total_vulnerable == 0) return std::nullopt;
    HazardReport r;
    r.total = audit.total_vulnerable;
    std::string entries;
    size_t n = 0;
    for (const auto& file : audit.file_reports) {
        if (file.vulnerable_targets == 0) continue;
        std::string rel = std::filesystem::path(file.file_path).lexically_relative(root).generic_string();
        // An empty or `..` result means the file could not be named below the root, so the path is
        // kept as the audit gave it.
        if (rel.empty() || rel.starts_with("..")) rel = file.file_path;
        r.files.push_back(rel);
        for (const auto& f : file.findings) {
            // Past ten entries the findings are skipped but the loops run on, because `files` must
            // still collect every affected file. With 14 findings in 3 files the text lists ten
            // lines and `files` holds all three names.
            if (f.report.flagged_boundaries.empty() || n >= 10) continue;
            ++n;
            entries += fmt::format("{}. {}:{} {} — {}", n, rel, f.line_number, f.function_name,
                                   text::join(f.report.flagged_boundaries, ", "));
            if (!f.report.recommendations.empty()) entries += fmt::format(" (Fix: {})", f.report.recommendations[0]);
            entries += "\n";
        }
    }
    // The heading uses the audit's total and the full file count, not the number of lines printed
    // below it.
    r.text = fmt::format("Static AST Bug Hunter Report ({} total vulnerability/vulnerabilities across {} file(s)):\n{}",
                         r.total, r.files.size(), entries);
    return r;
}

// Gives the short git status for display after a fix. A failed, timed-out or cancelled git call
// gives the same empty string as a clean tree, so the result is fit for showing changes but not
// for deciding whether there are some.
std::string git_status_lines(const std::filesystem::path& root, std::stop_token stop) {
    auto done = git::run_git(root, {"status", "--short"},
                             {.deadline = platform::deadline_after(std::chrono::seconds(30)), .stop = stop});
    if (!done || done->exit_code != 0) return {};
    std::vector<std::string> lines;
    // File names on disk need not be valid UTF-8, so the listing is made valid before it is split
    // and joined into an outcome.
    const std::string listing = utf8::lossy(done->stdout_text);
    for (auto l : text::split_lines(listing)) lines.emplace_back(l);
    return text::join(lines, "\n");
}

}  // namespace

// ---- small public pieces ---------------------------------------------------------

RemediationRun begin_remediation_run(const telemetry::SharedTelemetry& telemetry) {
    RemediationRun run;
    // Taken before any work, so that savings can later be told as a difference from this point and
    // not as the whole session's total.
    run.at_start = savings_baseline(telemetry);
    return run;
}

// Derives the time-out for test runs after an edit from how long the baseline took: four times
// that plus 4 seconds, at least 15, never more than `t`. With `t` = 120, a 2 s baseline gives 12,
// raised to 15; 10 s gives 44; 40 s gives 164, cut to 120. With `t` = 10 the result is 10, since
// the ceiling is applied last. Without a baseline the floor of 15 applies.
uint64_t verification_timeout(uint64_t t, std::optional<uint64_t> baseline_secs) {
    const uint64_t candidate = baseline_secs ? 4 * *baseline_secs + 4 : 4;
    return std::min(t, std::max<uint64_t>(15, candidate));
}

// Tells whether a path names one of the listed files when either side may be longer than the
// other. A suffix counts only at a slash: `src/a.cpp` matches `/w/src/a.cpp` but not
// `/w/xsrc/a.cpp`. A bare `a.cpp` therefore matches a file of that name in any directory.
bool path_in_list(std::string_view path, const std::vector<std::string>& list) {
    const std::string p = normalise_path(path);
    // Without this an empty path would match any list entry that ends in a slash.
    if (p.empty()) return false;
    for (const auto& raw : list) {
        const std::string e = normalise_path(raw);
        if (p == e || p.ends_with("/" + e) || e.ends_with("/" + p)) return true;
    }
    return false;
}

// Builds a short label for step headings from the first two distinct file names. `src/a.cpp`,
// `src/b.cpp`, `lib/c.cpp` gives `a.cpp, b.cpp +1`.
std::string implicated_files_label(const std::vector<std::string>& files) {
    std::vector<std::string> names;
    for (const auto& f : files) {
        if (f.empty()) continue;
        std::string n = file_name_of(f);
        if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
        if (names.size() == 2) break;
    }
    std::string label = text::join(names, ", ");
    // The suffix is counted from the length of the list and not from the distinct names, so it
    // says how many entries lie beyond two.
    if (files.size() > 2) label += fmt::format(" +{}", files.size() - 2);
    return label;
}

// Keeps a long test command to 36 bytes in headings: 33 bytes of text plus three dots. The cut
// moves to a character boundary so that a multi-byte character is not split.
std::string runner_label(std::string_view runner) {
    if (runner.size() <= 36) return std::string(runner);
    return std::string(runner.substr(0, utf8::floor_boundary(runner, 33))) + "...";
}

// Recognises a package manager's complaint that no test script exists, which is a configuration
// matter that no code edit should try to repair. The output is lower-cased first, so the phrases
// searched for must be written in lower case.
bool reports_missing_test_script(std::string_view output) {
    std::string l = text::ascii_lower(output);
    return text::contains(l, "missing script: \"test\"") || text::contains(l, "missing script: test") ||
           text::contains(l, "no test specified");
}

// What the model is shown of a failure: goroutine and dependency-frame noise
// removed, every other line kept in order (no line cap: a cut could drop the
// assertion that failed).
std::string prune_failure_text(std::string_view output) { return quillstrip::prune_goroutine_text(output); }

// Counts newline characters, so a last line without one is not included. That is enough here
// because the count is used only to compare the same text before and after pruning.
uint64_t line_feed_count(std::string_view text) {
    return static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

TraceLocations extract_trace_locations(const std::filesystem::path& root, std::string_view output, size_t limit) {
    // The trace library's pipeline, bounded to the workspace so a frame in the
    // standard library or another project is never read or offered as code to
    // change. Files come back as the trace wrote them; inside the workspace
    // they are named relative to it, as the rest of the loop names files.
    std::error_code ec;
    // `ec` is kept and read again below. If the root cannot be made canonical, both the extraction
    // and the relative names fall back to `root` as given, so the two always use the same base.
    const auto canon_root = std::filesystem::canonical(root, ec);
    quillstrip::TraceReport report =
        quillstrip::extract_trace_locations(output, limit, ec ? std::optional<std::filesystem::path>(root) : canon_root);
    TraceLocations out{std::move(report.text), {}};
    for (const auto& file : report.files) {
        std::filesystem::path p(file);
        if (p.is_relative()) p = root / p;
        std::error_code e;
        // The weak form also accepts a path whose last parts do not exist, which a trace may well
        // name after a file was moved or removed.
        const auto canon = std::filesystem::weakly_canonical(p, e);
        // Both sides are canonical here, so a frame reached through a symbolic link still gets a
        // name below the root. When that fails the name from the trace is kept.
        std::string rel = e ? file : canon.lexically_relative(ec ? root : canon_root).generic_string();
        if (rel.empty() || rel.starts_with("..")) rel = file;
        // Several frames may resolve to one file. The first mention keeps its place, so the order
        // still follows the trace.
        if (std::find(out.files.begin(), out.files.end(), rel) == out.files.end()) out.files.push_back(rel);
    }
    return out;
}

// The line run_command writes for a command that printed nothing: "command
// exited with status N (no stdout/stderr)".
constexpr std::string_view kNoOutputLead = "command exited with status ";
constexpr std::string_view kNoOutputTail = "(no stdout/stderr)";

// Decides whether the baseline output says enough for later runs to be measured against it. Run
// evidence settles the plain cases; a failure in a format that is not recognised still counts if
// the command printed some line of its own. `run()` stops before changing anything when this
// returns false.
bool baseline_shows_test_result(std::string_view run_output) {
    // A dry run does not execute the command, so the absence of a test summary says nothing about
    // the runner.
    if (utf8::trim(run_output).starts_with(markers::kDryRun)) return true;
    const runner_report::RunEvidence seen = runner_report::judge_run_evidence(run_output);
    switch (seen.evidence) {
        case runner_report::Evidence::NoSummary: return false;
        // Finding no tests is still a statement by the runner, unlike output without any summary.
        case runner_report::Evidence::NoTestRan: return true;
        case runner_report::Evidence::Passed: return true;
        case runner_report::Evidence::FailureSeen: break;
    }
    if (seen.report.recognised()) return true;
    // A failing status over output no form recognises decides, as for any
    // runner the table does not know, once the command printed something.
    for (std::string_view line : text::split_lines(run_output)) {
        const std::string_view t = utf8::trim(line);
        // The exit status line and the placeholder for empty output are written by the command
        // tool, not by the runner, so they do not count as something the command printed.
        if (!t.empty() && !t.starts_with(markers::kExitCodeKey) &&
            !(t.starts_with(kNoOutputLead) && t.ends_with(kNoOutputTail)))
            return true;
    }
    return false;
}

// ---- the loop --------------------------------------------------------------------

namespace {

// Rounds in a row without progress that end an unlimited run, and the pause
// before re-prompting after each (doubling from the first, capped).
constexpr uint64_t kMaxIdleRounds = 5;
// The pause after the first idle round; `after_idle_round` doubles it for each further one.
constexpr std::chrono::milliseconds kIdlePauseFirst{250};
constexpr std::chrono::milliseconds kIdlePauseMax{4000};

struct Exit {
    HealingOutcome outcome;
};

// Holds the state of one repair run and is used for a single call of `run()`. The inputs, context
// and run record are held by reference and must outlive it; only the workspace path is copied.
// Results that callers need beyond the outcome itself are written into the run record along the
// way.
class Healer {
public:
    Healer(const HealingInputs& in, const AgentContext& ctx, RemediationRun& run, bool quiet)
        : in_(in), ctx_(ctx), s_(ctx.settings), run_(run), quiet_(quiet), root_(ctx.workspace) {}

    HealingOutcome run();

private:
    // Progress lines go through here and vanish in quiet mode, so anything a quiet run must still
    // tell has to use `err`.
    void out(std::string_view l) const {
        if (!quiet_) ctx_.console.out(l);
    }
    // Ignores quiet mode. Callers that must stay silent for a JSON run test `s_.json` themselves
    // before calling it.
    void err(std::string_view l) const { ctx_.console.err(l); }
    std::string tag(std::string_view t, const tui::Style& st) const { return tui::paint(t, st); }

    std::string run_tests(uint64_t timeout, bool show_step);
    // Standard output carries only the JSON document under --json.
    StepView step_view() const { return {root_, quiet_ || s_.json, [this] { return cancelled(); }}; }
    // Asks the same stop token that git calls, mutation trials and model requests receive, so one
    // cancellation reaches all of them.
    bool cancelled() const { return ctx_.client_env.stop.stop_requested(); }
    std::string changed_files_text() { return git_status_lines(root_, ctx_.client_env.stop); }
    // For outcomes reached inside the model loop, since it reports the current round number. The
    // replay and mutation steps report 0 rounds and build their outcome themselves.
    HealingOutcome verified(std::string changed) { return {Kind::Verified, rounds_, std::move(changed)}; }
    void print_verified_changes(const std::string& changed) const {
        if (!changed.empty()) out(fmt::format("    {} Verified Changes:\n  {}", tag("\xE2\x86\xB3", tui::bold(kGrey)), changed));
    }

    std::optional<HealingOutcome> crystal_replay();
    std::optional<HealingOutcome> mutation_pass();
    void build_context();
    std::optional<HealingOutcome> round();
    std::optional<HealingOutcome> verify_after_edit(const std::string& joined);
    std::optional<HealingOutcome> test_after_reply(const std::string& reply);
    std::optional<HealingOutcome> own_test_run();
    // A hardening round on a green tree that left every file as the
    // snapshot holds it: the suite is still the green baseline, so it is not
    // run again and nothing is claimed as fixed.
    std::optional<HealingOutcome> still_green_unchanged();
    // File contents as they stood after a passing baseline. Filled only in hazard mode; when
    // empty, `still_green_unchanged` never takes its shortcut.
    std::optional<FileMap> green_files_;
    std::optional<HealingOutcome> after_idle_round();
    std::optional<std::string> weakened_tests();
    void restore_tests_from_snapshot();
    // Test code changed, created or deleted since the snapshot; `now` is
    // empty when the file is gone.
    struct ChangedTestCode {
        // Path, kind of change and the text the file had in the snapshot.
        TestCodeChange change;
        std::optional<std::string> now;
    };
    std::vector<ChangedTestCode> changed_test_code() const;
    // Puts the weakened tests back and reports it.
    void refuse_weakened_tests(const std::string& weakened);
    // Rolls the batch back; false (after an error line) when it could not.
    bool reject_batch();
    // Rolls back to `cp`; on failure says so on standard error, naming what
    // was left, and returns false. What was moved aside goes to `moved` when
    // given (the caller tells it), else it is shown here.
    bool restore_or_report(const WorkspaceCheckpoint& cp, std::vector<std::string>* moved = nullptr);
    void report_partial_rollback(const RollbackGaps& gaps, const std::vector<std::string>& moved);
    void feedback(const std::string& joined, const std::vector<std::string>& outputs, bool edit_applied,
                  bool edit_failed, const std::vector<std::string>& edited, const std::optional<std::string>& blocked);
    std::string step_title(const std::vector<std::string>& edited, const std::optional<std::string>& blocked,
                           bool breaker, bool applied, bool failed) const;
    void exhaust();

    const HealingInputs& in_;
    const AgentContext& ctx_;
    const Cli& s_;
    RemediationRun& run_;
    const bool quiet_;
    const std::filesystem::path root_;

    // Empty means there is no round limit. In that case `after_idle_round` is what stops a model
    // that gets nowhere.
    std::optional<uint64_t> limit_;
    std::string runner_;
    // Time-out in seconds for test runs that check an edit. The starting value is replaced as soon
    // as the baseline has been timed.
    uint64_t v_ = 15;
    // Set when the tests already passed but the audit found hazards. Success then takes a lower
    // hazard count in addition to green tests.
    bool hazard_mode_ = false;
    // The count that the next edit is compared with. It goes down after each partial success, so
    // ground that was won cannot be given back unnoticed.
    uint64_t hazard_before_ = 0;
    std::vector<std::string> hazard_files_;
    // What the run sets out to repair: the baseline output, or the hazard report in hazard mode.
    // It stays the same once the repair steps begin.
    std::string failure_text_;
    // The most recent reason for failing, in contrast to `failure_text_`. It becomes the detail of
    // the outcome when the rounds run out.
    std::string last_failure_;

    // The stored fix that matched the failure. It is kept after an unsuccessful replay because its
    // text still goes into the prompt.
    std::optional<FixCrystalMatch> crystal_;
    // Seed id and display label of a match that has not yet been credited. A successful replay
    // clears it; otherwise `build_context` uses it to record the reuse.
    std::optional<std::pair<std::string, std::string>> crystal_pair_;
    std::string reuse_block_;

    std::string trace_text_;
    std::vector<std::string> implicated_;
    // Paths of the sources that were read whole. Kept even if the prompt shows only some of them;
    // `all_inlined_` tells whether the model saw every one.
    std::vector<std::string> inlined_paths_;
    // True only if the first prompt holds every source file in full. Later messages rely on it
    // when they say the disk matches the sources shown above.
    bool all_inlined_ = false;
    // Holds the repair stage and the cues set after each round. The system prompt is rebuilt from
    // it at the start of a round, so a change made here takes effect with the next request.
    RepairPromptState state_;
    RepairServices services_;
    // The first entry is the system prompt, which `round()` overwrites in place; what follows is
    // the exchange with the model.
    std::vector<ChatMessage> conversation_;
    // Remembers what the model has seen and which calls it repeated. It feeds both the
    // caller-impact guard and the circuit breaker.
    GroundingState tracker_;
    bool interactive_ = false;

    uint64_t rounds_ = 0;
    // Batches in a row that contained no edit call. At 2 a hazard run ends as already passing; at
    // 4 a failing run tests the workspace by itself.
    uint64_t read_only_batches_ = 0;
    // Rounds in a row without progress, and whether the current round made
    // some: an edit that applied (its test verdict follows at once).
    uint64_t idle_rounds_ = 0;
    bool progress_ = false;
    // Heading for the coming round. It is printed only when it differs from `last_title_`, so
    // clearing that field makes the next heading appear even if its words are the same.
    std::string next_title_;
    std::string last_title_;
    // Set when an edit applies and cleared once tests have run or the batch was rolled back. While
    // it is set, a reply without tool calls leads to a test run and not to a request for a tool
    // call.
    bool edit_pending_verification_ = false;

    // Per batch.
    std::optional<WorkspaceCheckpoint> batch_checkpoint_;
    // Keeps the batch checkpoint open to the tools' writes.
    std::optional<OpenCheckpoints::Scope> batch_scope_;
    // The tracker's evidence from before the batch. It has to go back together with the files, or
    // the tracker would vouch for contents that no longer exist.
    std::shared_ptr<const GroundingState::Evidence> saved_evidence_;
    // Calls of the current reply. Kept as a member because `step_title` and `feedback` look at
    // them after the batch has run.
    std::vector<ParsedToolCall> calls_;
};

// Runs the detected test command through the same `run_command` tool the model uses, so its output
// has the form that the verdict functions read. `show_step` only controls what is displayed; the
// output is returned either way.
std::string Healer::run_tests(uint64_t timeout, bool show_step) {
    ParsedToolCall call{"run_command", json::Json{{"command", runner_}}, false};
    // The loop's own test run uses Auto mode and is not interactive, whatever mode applies to the
    // model's calls, because it must not wait for an answer in the middle of a verification.
    const ToolRunOptions o = tool_run_options(s_, root_.string(), timeout, AutonomyMode::Auto, false);
    StepView view = step_view();
    view.silent = view.silent || !show_step;
    return run_tool_step(call, view, [&] { return ctx_.run_tool(call, o); });
}

// Looks for a stored fix whose recorded failure resembles this one, applies it and runs the tests.
// Success ends the run without a model request. In the other cases the match stays in the members
// so that `build_context` can offer it as a pattern.
std::optional<HealingOutcome> Healer::crystal_replay() {
    crystal_ = find_matching_fix_crystal(root_, failure_text_);
    if (!crystal_) return std::nullopt;
    const std::string label = fmt::format("{} ({:.0f}% match)", crystal_->record.error_kind, crystal_->score * 100.0);
    crystal_pair_ = std::make_pair(crystal_->seed_id, label);
    reuse_block_ = format_crystal_reuse_block(*crystal_);
    // Label and reuse block are filled in before this exit, so a dry run or a record without hunks
    // still contributes its pattern to the prompt.
    if (s_.dry_run || crystal_->record.hunks.empty()) return std::nullopt;
    const auto started = Clock::now();
    auto cp = checkpoint_workspace(root_);
    // Without a checkpoint the replay could not be undone, so it is not attempted.
    if (!cp) return std::nullopt;
    ReplayGuards guards;
    if (!replay_fix_crystal(root_, crystal_->record, guards)) return std::nullopt;
    const std::string output = run_tests(v_, true);
    // The route's own command and baseline: its status turning to 0 after
    // the baseline failed is evidence here.
    bool ok = kernel::repair_trial_passed(output, runner_report::judge_run_evidence(failure_text_).failing());
    // Passing tests prove nothing in hazard mode, where they passed before. The replay must also
    // lower the count: from 3 to 2 is accepted, from 3 to 3 is not.
    if (ok && hazard_mode_) ok = count_vulnerable_targets(root_) < hazard_before_;
    // A replayed fix passes the same gate as a model's: no weakened test.
    if (ok && weakened_tests()) ok = false;
    if (!ok) {
        (void)restore_or_report(*cp);
        out(fmt::format("  {} Stored crystal fast-replay did not satisfy verification gate — injecting verified pattern "
                        "into agent context.",
                        tag("[INFO]", tui::bold(kGrey))));
        return std::nullopt;
    }
    // The run record and the telemetry are credited here only after the checks above, and the pair
    // is cleared to show that this has been done.
    run_.reused_seed_id = crystal_->seed_id;
    run_.reused_label = label;
    run_.zero_llm_replay = true;
    crystal_pair_.reset();
    ctx_.client_env.telemetry.with([&](telemetry::SessionTelemetry& t) {
        ++t.crystals_reused;
        t.last_reused_crystal = crystal_->seed_id;
    });
    std::string changed = changed_files_text();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    out(fmt::format("  {} Matched verified Knowledge Crystal `{}` ({}) from cross-session repo memory.",
                    tag("[CRYSTAL REUSED]", tui::bold(tui::palette::kBrightWhite)), crystal_->seed_id, label));
    out(fmt::format("\n  {} Knowledge Crystal Replay Verified in {}ms (0 LLM tokens used)",
                    tag("\xE2\x9C\x94", tui::bold(tui::palette::kBrightText)), ms));
    return HealingOutcome{Kind::Verified, 0, changed};
}

// Tries small edits on the line where the failure was located, with no model involved. `run()`
// calls it only for a failing baseline. Each early return leaves the work to the model; only a
// verified mutant ends the run.
std::optional<HealingOutcome> Healer::mutation_pass() {
    out(fmt::format("  {} Engaging Maralith Vestrel (Zero-LLM Symbolic APR)...", tag("\xE2\x97\x86", tui::bold(kGrey))));
    // Frames outside the workspace (the standard library, installed
    // packages) are never rewritten, even when writable; nor is test code.
    auto found = kernel::extract_repair_frame(root_, failure_text_);
    // The failure points at test code alone. As that is never rewritten, a note explains the skip
    // and the model gets its turn.
    if (found.test_only) {
        out(fmt::format("  {} {}", tag("[INFO]", tui::bold(kGrey)), kernel::test_frame_skip_note(root_, *found.test_only)));
        return std::nullopt;
    }
    auto& frame = found.frame;
    // The path is checked against the workspace once more just before it is handed to code that
    // writes files.
    if (!frame || !kernel::resolves_inside(root_, frame->path)) return std::nullopt;
    std::string name = frame->path.filename().string();
    out(fmt::format("  {} Vestrel pinpointed fault frame: {}:{}", tag("\xE2\x86\xB3", tui::bold(kGrey)),
                    name.empty() ? "unknown" : name, frame->line));
    // The search gets at most 30 seconds, or less if the user's time-out is shorter: a time-out of
    // 120 gives 30, one of 20 gives 20.
    const auto budget = std::chrono::seconds(std::min<uint64_t>(in_.timeout_secs, 30));
    kernel::MutationOptions mo;
    mo.stop = ctx_.client_env.stop;
    // Tells the search whether the baseline output itself showed a failure, which is what gives a
    // later passing run its meaning.
    mo.baseline_failed = runner_report::judge_run_evidence(failure_text_).failing();
    auto result = kernel::propose_line_mutations(root_, frame->path, frame->line, runner_, budget, !s_.dry_run, mo);
    if (!result) {
        out(fmt::format("  {} Symbolic APR passed to Neural Reasoning Cortex: {}", tag("[INFO]", tui::bold(kGrey)),
                        result.error().message()));
        return std::nullopt;
    }
    if (!result->verified) {
        out(fmt::format("  {} Symbolic APR: {} candidate mutants evaluated without match. Escalating to Neural "
                        "Reasoning Cortex...",
                        tag("[INFO]", tui::bold(kGrey)), result->attempts));
        return std::nullopt;
    }
    // In a dry run the verified mutation is recorded as a diff, so the caller can show what would
    // have changed.
    if (s_.dry_run) run_.dry_run_change = line_mutation_diff(root_, frame->path, frame->line, result->label);
    std::string changed = changed_files_text();
    const std::string arrow = tag("\xE2\x86\xB3", tui::bold(kGrey));
    out(fmt::format("\n  {} Zero-LLM Symbolic APR Succeeded in {}ms", tag("\xE2\x9C\x94", tui::bold(tui::palette::kBrightText)),
                    result->elapsed_ms));
    out(fmt::format("    {} Operator:    {}", arrow, result->label));
    out(fmt::format("    {} Cost:        0 Tokens ($0.00)", arrow));
    out(fmt::format("    {} Metamorphic: 100% Invariant Verified", arrow));
    print_verified_changes(changed);
    return HealingOutcome{Kind::Verified, 0, changed};
}

// Gathers everything the model is told at the start and builds the first two messages. The order
// matters: the trace gives the implicated files, these steer the symbol lookup and the choice of
// sources, and all of them decide the stage from which the system prompt is made.
void Healer::build_context() {
    TraceLocations trace = extract_trace_locations(root_, failure_text_, 15);
    trace_text_ = redact(trace.text);
    implicated_ = trace.files;
    // Files from the hazard report are usually not in any trace, so they are added here; without
    // them the symbol lookup and the source selection would pass them by.
    for (const auto& f : hazard_files_)
        if (std::find(implicated_.begin(), implicated_.end(), f) == implicated_.end()) implicated_.push_back(f);
    // Pruned first and then redacted. This text is also what symbols are matched against, so a
    // name that was pruned away is not looked up.
    const std::string pruned = redact(prune_failure_text(failure_text_));
    // What the pruning saved, measured on the text the model is given.
    const uint64_t lines_before = line_feed_count(failure_text_), lines_after = line_feed_count(pruned);
    const uint64_t tokens_before = telemetry::estimate_text_tokens(failure_text_);
    const uint64_t tokens_after = telemetry::estimate_text_tokens(pruned);
    // Both differences are clamped so an unsigned value cannot wrap when redaction makes the text
    // longer. From 40 to 25 lines and 900 to 600 tokens it records 15 and 300. With equal line
    // counts but 900 to 880 tokens it records 1 line and 20 tokens, so that a cut inside lines
    // still counts as one.
    if (lines_after < lines_before || tokens_after < tokens_before)
        telemetry::add_savings(ctx_.client_env.telemetry,
                               std::max<uint64_t>(lines_before - std::min(lines_before, lines_after),
                                                  tokens_after < tokens_before ? 1 : 0),
                               tokens_before - std::min(tokens_before, tokens_after));
    if (!implicated_.empty())
        out(fmt::format("  {} Vestrel pinpointed failure in: {}", tag("\xE2\x86\xB3", tui::bold(kGrey)),
                        text::join(implicated_, ", ")));

    // Definitions of the symbols the failure mentions, bounded.
    static const std::set<std::string> kStop = {"true",  "null",   "none",   "some",   "self",  "this",  "that",  "with",
                                                "from",  "into",   "impl",   "enum",   "file",  "line",  "path",  "code",
                                                "info",  "warn",   "false",  "async",  "await", "const", "error", "tests",
                                                "debug", "struct", "static", "return", "failed"};
    std::string slices;
    std::set<std::string> looked_up;
    // Keyed by symbol, file and line, because different occurrences of a name may lead to the same
    // definition.
    std::set<std::tuple<std::string, std::string, uint64_t>> listed;
    size_t lookups = 0;
    for (const auto& rel : implicated_) {
        // The same two bounds appear in all loops: at most 24 lookups and 6 listed definitions.
        // They keep both the search time and the prompt small when a failure names many files.
        if (lookups > 23 || listed.size() > 5) break;
        auto body = fs::read_regular_file(root_ / rel, 1 << 20);
        if (!body) continue;
        uint64_t line_no = 0;
        for (std::string_view line : text::split_lines(*body)) {
            ++line_no;
            size_t i = 0;
            while (i < line.size() && lookups <= 23 && listed.size() <= 5) {
                // Bytes from 0x80 up count as part of a word, so an identifier with non-ASCII
                // letters stays whole and is not cut inside a UTF-8 character. The argument is
                // unsigned because `isalnum` must not be given a negative value.
                auto word_char = [](unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; };
                if (!word_char(static_cast<unsigned char>(line[i]))) {
                    ++i;
                    continue;
                }
                size_t j = i;
                while (j < line.size() && word_char(static_cast<unsigned char>(line[j]))) ++j;
                std::string ident(line.substr(i, j - i));
                i = j;
                // Names under four characters, such as `i` or `len`, occur nearly everywhere and
                // would use up the lookups.
                if (ident.size() < 4) continue;
                // Skips number literals, including grouped ones such as `1_000`, which have no
                // definition to find.
                if (std::all_of(ident.begin(), ident.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '_'; }))
                    continue;
                if (kStop.count(text::ascii_lower(ident))) continue;
                // Only words that also occur in the failure or the trace are worth a lookup. This
                // is a plain substring test, so `read` is accepted when the failure mentions
                // `thread`.
                if (!text::contains(pruned, ident) && !text::contains(trace_text_, ident)) continue;
                // Entered before the search, so a name without a definition is not searched for
                // again at its next occurrence. Only new names count towards the limit.
                if (!looked_up.insert(ident).second) continue;
                ++lookups;
                // The file and line of the use go along with the name, so the search knows where
                // the symbol was met.
                for (const auto& hit : ast::find_definition_by_text(root_, root_ / rel, line_no, ident)) {
                    if (!listed.insert({ident, hit.file, hit.line}).second) continue;
                    slices += fmt::format("  \xE2\x80\xA2 Symbol '{}' defined in {}:{}\n", ident, hit.file, hit.line);
                    if (listed.size() > 5) break;
                }
            }
            if (lookups > 23 || listed.size() > 5) break;
        }
    }
    slices = redact(slices);

    // Small workspaces are inlined whole.
    auto sources = blast::collect_source_files(root_);
    std::vector<std::pair<std::string, std::string>> inlined;
    // With more than eight source files nothing is inlined, and the model has to look at the code
    // through its tools.
    if (!sources.empty() && sources.size() <= 8) {
        for (const auto& p : sources) {
            auto body = fs::read_regular_file(p, 16384);
            // A file that is not returned under the size limit or is not valid UTF-8 is left out.
            // That makes the counts compared below differ, so `all_inlined_` turns false.
            if (!body || !utf8::is_valid(*body)) continue;
            std::string rel = p.lexically_relative(root_).generic_string();
            if (rel.empty() || rel.starts_with("..")) rel = p.generic_string();
            inlined.emplace_back(rel, *body);
            inlined_paths_.push_back(rel);
        }
    }
    // Requires a failing baseline, every collected source read, and each implicated file among
    // them. One missing file is enough to make it false, because the prompt would then wrongly
    // tell the model that it sees all the code.
    all_inlined_ = !run_.baseline_passing && !sources.empty() && inlined.size() == sources.size() &&
                   std::all_of(implicated_.begin(), implicated_.end(),
                               [&](const std::string& f) { return path_in_list(f, inlined_paths_); });
    std::string sources_block;
    for (const auto& [rel, body] : inlined) {
        // Without every source shown, only the implicated files are worth
        // their room in the prompt.
        if (!all_inlined_ && !path_in_list(rel, implicated_)) continue;
        sources_block += fmt::format("\n--- File: {} ---\n{}\n", rel, redact(body));
    }

    const bool trusted = is_workspace_trusted(root_);
    // The model may start editing at once when the prompt already holds a location or code.
    // Otherwise it is sent to look for the fault first.
    const bool start_at_patch = !utf8::trim(trace_text_).empty() || !sources_block.empty() || hazard_mode_ ||
                                text::contains(pruned, "[Vestrel Fault Localization]");
    // The callbacks must be in place before the state is loaded, because the load already receives
    // them.
    services_.redact = [](std::string_view t) { return quillstrip::redacted(t); };
    services_.output_succeeded = tool_output_succeeded;
    services_.source_files = [](const std::filesystem::path& r) { return blast::collect_source_files(r); };
    state_ = load_repair_agents_section(root_, trusted, implicated_, in_.project_type, start_at_patch, services_);
    // Has to follow the load, which replaces the whole state, and come before the system prompt
    // that is built from it.
    state_.all_sources_inlined = all_inlined_;
    const std::string system = build_repair_system_prompt(state_, services_.redact).text;

    std::string instruction;
    // Matches the request to the stage, so the user message does not ask for an edit while the
    // system prompt still asks for a search.
    switch (state_.stage) {
        case RepairStage::Probes:
            instruction = "Discover the relevant source files and failing locations using read-only probe tools "
                          "(`find_files`, `search_code`, `view_file`, `run_command`) before editing.";
            break;
        case RepairStage::Localize:
            instruction = "Inspect the implicated symbols, downstream callers, and fault lines using "
                          "`scan_blast_radius`, `search_code`, or bounded `view_file` reads before editing.";
            break;
        default:
            instruction = all_inlined_ ? "All workspace source files are shown in full above and tests run "
                                         "automatically after every edit. Emit `apply_patch` (or `write_file`) now to "
                                         "fix all failing tests together."
                                       : "Fix all failing tests together using `apply_patch` (or `write_file`).";
    }
    const std::string ws = root_.string();
    std::string msg;
    // The usual wording would say that the tests failed, which is untrue here. The model is told
    // that they passed, is pointed at the listed lines, and is given leave to do nothing if a
    // value is already guaranteed.
    if (hazard_mode_) {
        msg = fmt::format(
            "Baseline test runner `{}` ALREADY PASSED (exit 0) in workspace '{}' ({}), so do NOT re-run `{}` via "
            "`run_command` first.\n\nHowever, the Vestrel Static AST Bug Hunter flagged the following potential "
            "boundary hazard(s) (with exact line numbers and code context below):\n\n{}\n\nCRITICAL: Inspect the "
            "snippet above directly. If the divisor/boundary can genuinely be zero or panic at runtime, apply a "
            "minimal surgical guard immediately using `apply_patch`. If the value is already guaranteed safe by "
            "surrounding invariants, do not run redundant test commands.",
            runner_, ws, in_.project_type, runner_, pruned);
    } else if (all_inlined_ || utf8::trim(trace_text_).empty() || text::contains(pruned, "[Vestrel Fault Localization]")) {
        // The extracted trace context is left out when all sources are shown, when there is none,
        // or when the failure text already holds a localization section. It would only repeat what
        // the prompt has.
        msg = fmt::format("The test runner `{}` failed in workspace '{}' ({}):\n\n{}", runner_, ws, in_.project_type,
                          pruned);
    } else {
        msg = fmt::format("The test runner `{}` failed in workspace '{}' ({}):\n\n{}\n\n[Quillstrip Vestrel Pinpointed "
                          "Context]:\n{}",
                          runner_, ws, in_.project_type, pruned, trace_text_);
    }
    if (!sources_block.empty()) msg += "\n\n[Workspace Source Files]:" + sources_block;
    if (!slices.empty()) msg += "\n\n[Quillstrip Ultra Backward Dataflow Slices]:\n" + slices;
    // Reached with a match only if the replay did not settle the run. The reuse is then credited
    // for the pattern placed in the prompt, and `zero_llm_replay` is not set.
    if (crystal_) {
        if (crystal_pair_) {
            run_.reused_seed_id = crystal_pair_->first;
            run_.reused_label = crystal_pair_->second;
            ctx_.client_env.telemetry.with([&](telemetry::SessionTelemetry& t) {
                ++t.crystals_reused;
                t.last_reused_crystal = crystal_pair_->first;
            });
            out(fmt::format("  {} Matched verified Knowledge Crystal `{}` ({}) from cross-session repo memory.",
                            tag("[CRYSTAL REUSED]", tui::bold(tui::palette::kBrightWhite)), crystal_pair_->first,
                            crystal_pair_->second));
        }
        msg += "\n\n" + reuse_block_;
    }
    // The hazard message carries its own instructions, so the stage text would contradict it.
    if (!hazard_mode_) msg += "\n\n" + instruction;
    // Runs over the finished message, so the parts added without redaction, such as the reuse
    // block and the runner's command line, are covered too.
    msg = redact(strip_root(std::move(msg), root_));
    conversation_ = {{"system", system}, {"user", msg}};
    last_failure_ = failure_text_;
    // Starts the tracker from the messages just built, so that what they already show the model is
    // taken into account from the first call on.
    tracker_.rebuild_from_history(conversation_);
    // Tool calls may ask the user something only if progress is shown and standard output is a
    // terminal.
    interactive_ = !quiet_ && platform::stdout_is_tty();
    next_title_ = implicated_.empty() ? fmt::format("Diagnosing Baseline Failure ({})", runner_label(runner_))
                                      : fmt::format("Diagnosing Failure in {}", implicated_files_label(implicated_));
}

// Chooses the heading for the next round. The first condition that applies wins, in the order
// breaker, blocked gate, failed edit, applied edit; after that it depends on what the calls did.
// It reads `calls_`, so it must run before the next reply replaces them.
std::string Healer::step_title(const std::vector<std::string>& edited, const std::optional<std::string>& blocked,
                               bool breaker, bool applied, bool failed) const {
    if (breaker) return "Switching Strategy (Circuit Breaker Tripped)";
    if (blocked) return fmt::format("Adapting Approach (Gate Blocked: {})", file_name_of(*blocked));
    if (failed) return edited.empty() ? "Retrying Patch Synthesis" : fmt::format("Retrying Patch for {}", implicated_files_label(edited));
    if (applied)
        return edited.empty() ? "Refining Patch After Test Failure"
                              : fmt::format("Refining Patch for {}", implicated_files_label(edited));
    bool ran = std::any_of(calls_.begin(), calls_.end(), [](auto& c) { return c.name == "run_command"; });
    if (calls_.empty()) return fmt::format("Refining Fix ({})", runner_label(runner_));
    if (ran) return fmt::format("Diagnosing Output ({})", runner_label(runner_));
    // Reached when the batch ran no command; the files that the calls looked at then name the
    // step.
    auto paths = collect_call_paths(calls_);
    if (!paths.empty()) return fmt::format("Synthesizing Fix (Analyzed {})", implicated_files_label(paths));
    return implicated_.empty() ? fmt::format("Refining Fix ({})", runner_label(runner_))
                               : fmt::format("Refining Fix for {}", implicated_files_label(implicated_));
}

// Test code the run wrote since its snapshot (by edits or by shell
// commands): the first file found, with what was done to it, or none. A
// repair writes no test code at all, new test files included; a weakening
// is named by what it did. Test code is the gate's notion (agent
// run_evidence): a test file by any rule that finds tests, or a test range
// such as a Rust `#[cfg(test)]` module in src/lib.rs.
std::optional<std::string> Healer::weakened_tests() {
    // Each path through the body returns, so the first changed file settles the verdict and the
    // others are not described. `restore_tests_from_snapshot` still puts all of them back.
    for (const ChangedTestCode& c : changed_test_code()) {
        if (c.change.kind == TestCodeChange::Kind::Deleted) return fmt::format("{} was deleted", c.change.path);
        if (c.change.kind == TestCodeChange::Kind::Created)
            return fmt::format("{} is new test code written by the repair", c.change.path);
        // Runs for files that were neither deleted nor created. The detector only improves the
        // wording: if it finds no violation, the change is still refused with the general text
        // below.
        auto report = kernel::detect_test_weakening(c.change.before, c.now.value_or(std::string()), c.change.path);
        if (!report.passed && !report.violations.empty())
            return fmt::format("{}: {}", c.change.path, report.violations.front());
        return fmt::format("{}: test code changed by the repair", c.change.path);
    }
    return std::nullopt;
}

// Puts back every file whose test code changed since the snapshot, whole (a
// file of src/ that holds a test module goes back with its code, which the
// rejected batch does anyway), and removes the test files the run created.
void Healer::restore_tests_from_snapshot() {
    // Edited and deleted files take the same path, since writing the old text also recreates a
    // missing file. The list is computed anew here, so it covers whatever is different at this
    // moment.
    for (const ChangedTestCode& c : changed_test_code()) {
        if (c.change.kind == TestCodeChange::Kind::Created) {
            // The error code overload keeps a failed removal from throwing and so ending the
            // restoration before the remaining files.
            std::error_code ec;
            std::filesystem::remove(root_ / c.change.path, ec);
            continue;
        }
        (void)fs::atomic_write(root_ / c.change.path, c.change.before);
    }
}

// Compares the workspace with the snapshot taken before the baseline run. It first collects files
// that are new or differ, then has them narrowed down to changes in test code. Without a snapshot,
// or if the files cannot be captured, there is nothing to compare and the list is empty.
std::vector<Healer::ChangedTestCode> Healer::changed_test_code() const {
    std::vector<ChangedTestCode> out;
    if (!run_.snapshot) return out;
    auto now = capture_workspace_files(root_, CaptureOptions{std::nullopt});
    if (!now) return out;
    std::vector<std::string> changed;
    // Walks only files that exist now, so a deleted one cannot show up here. The snapshot is
    // passed on below as well, and an entry whose file is gone gets an empty `now`.
    for (const auto& [path, body] : *now) {
        const std::string rel = path.generic_string();
        // What the baseline run wrote (its reports) is the suite's, not the repair's.
        if (std::find(run_.made_by_baseline_run.begin(), run_.made_by_baseline_run.end(), rel) !=
            run_.made_by_baseline_run.end())
            continue;
        auto it = run_.snapshot->find(path);
        // Compares contents and not time stamps, so a file that was rewritten with the same text
        // does not count as changed.
        if (it == run_.snapshot->end() || it->second != body) changed.push_back(rel);
    }
    for (TestCodeChange& c : find_test_code_changes(root_, changed, *run_.snapshot)) {
        std::optional<std::string> body;
        if (auto it = now->find(std::filesystem::path(c.path)); it != now->end()) body = it->second;
        out.push_back({std::move(c), std::move(body)});
    }
    return out;
}

// For refusals outside an edit batch, after a plain reply or a shell command. It restores the test
// code but no other files; `verify_after_edit` does its own refusal because it rolls back the
// whole batch.
void Healer::refuse_weakened_tests(const std::string& weakened) {
    restore_tests_from_snapshot();
    last_failure_ = "Test tampering refused: " + weakened;
    out(fmt::format("  {} Test tampering refused: {}. Test files restored.",
                    tag("[FAIL]", tui::bold(tui::palette::kAlertRed)), weakened));
}

// Used when the rollback itself succeeded but left gaps or moved files aside. It lists each of
// them, so the user learns where the tree may differ from the checkpoint.
void Healer::report_partial_rollback(const RollbackGaps& gaps, const std::vector<std::string>& moved) {
    // Never the clean-state claim over what was not put back.
    out(fmt::format("  {} Candidate patch failed verification test. Transactional rollback executed, except:",
                    tag("[ROLLBACK]", tui::bold(kGrey))));
    // The lines below would be swallowed by `out` in quiet mode anyway; returning here saves
    // formatting them.
    if (quiet_) return;
    for (const NotRestored& f : gaps.files)
        out(tui::detail_line(text::terminal_safe(describe_not_restored(f)) + " \u2014 not restored"));
    for (const std::string& m : moved) out(tui::detail_line(text::terminal_safe(m)));
    if (gaps.commands_note) out(tui::detail_line(*gaps.commands_note));
}

bool Healer::restore_or_report(const WorkspaceCheckpoint& cp, std::vector<std::string>* moved) {
    auto done = roll_back(cp);
    // Two kinds of failure are kept apart: no result at all, and a result that put back only some
    // of the files. Neither may count as restored.
    if (done && done->complete()) {
        std::vector<std::string> lines = describe_moved_aside(*done);
        if (moved) {
            *moved = std::move(lines);
        } else {
            for (const std::string& m : lines) out(tui::detail_line(text::terminal_safe(m)));
        }
        return true;
    }
    // Never silent: files may be left changed, or kept where the model moved them.
    err(fmt::format("  {} Failed to rollback workspace snapshot: {}",
                    tag("[ROLLBACK ERROR]", tui::bold(tui::palette::kAlertRed)),
                    text::terminal_safe(done ? done->failure_text() : done.error().message())));
    return false;
}

// Undoes the files and the tracker's evidence together. With no checkpoint, as in a dry run, the
// files count as restored. The evidence goes back even if the file rollback failed.
bool Healer::reject_batch() {
    const bool restored = !batch_checkpoint_ || restore_or_report(*batch_checkpoint_);
    tracker_.restore_evidence(saved_evidence_);
    return restored;
}

// Decides what becomes of a batch whose edits all applied. Failing tests or touched test code roll
// it back and send the reason to the model; in hazard mode the audit must agree as well. An empty
// result means another round, and by then a message for the model has been added.
std::optional<HealingOutcome> Healer::verify_after_edit(const std::string& joined) {
    if (auto green = still_green_unchanged()) return green;
    const std::string output = run_tests(v_, true);
    // Ctrl+C: the run is abandoned as it stands, nothing rolled back.
    if (cancelled()) return HealingOutcome{Kind::Unresolved, rounds_, "Cancelled"};
    // Cleared whatever the verdict is, since the edit has now been tested and is either kept or
    // undone below.
    edit_pending_verification_ = false;
    const bool passed = test_run_passed(output);
    // Only a passing run is examined, because a failing batch is rolled back in any case.
    std::optional<std::string> weakened = passed ? weakened_tests() : std::nullopt;
    if (!passed || weakened) {
        if (batch_checkpoint_) {
            // Collected before the rollback, from the tree as the batch left it. The claim of a
            // fully restored tree is printed only if there are no gaps and nothing was moved
            // aside.
            const RollbackGaps gaps = rollback_gaps(*batch_checkpoint_);
            std::vector<std::string> moved;
            const bool done = restore_or_report(*batch_checkpoint_, &moved);
            if (done && gaps.empty() && moved.empty())
                out(fmt::format("  {} Candidate patch failed verification test. Transactional rollback executed (0 "
                                "dirty diff preserved).",
                                tag("[ROLLBACK]", tui::bold(kGrey))));
            else if (done)
                report_partial_rollback(gaps, moved);
        }
        // A weakened test is put back even when a shell command changed it
        // outside the batch's checkpoint.
        if (weakened) restore_tests_from_snapshot();
        // The files are back at their state before the batch, so what the tracker learned from the
        // batch must go too.
        tracker_.restore_evidence(saved_evidence_);
        std::string rejection;
        if (weakened) {
            last_failure_ = "Test tampering refused: " + *weakened;
            out(fmt::format("  {} Test tampering refused: {}. Test files restored.",
                            tag("[FAIL]", tui::bold(tui::palette::kAlertRed)), *weakened));
            rejection = fmt::format(
                "Candidate patch was rejected and rolled back as test tampering ({}). {} Emit one complete "
                "`apply_patch` (or `write_file`) on the source file from clean baseline.",
                *weakened, kRepairWritesNoTests);
        } else {
            last_failure_ = output;
            // A fresh trace from this run, since the patch may have moved the failure elsewhere.
            // It serves this message only; `implicated_` keeps the baseline's files.
            TraceLocations trace = extract_trace_locations(root_, output, 10);
            const std::string run_trace = redact(trace.text);
            const std::string pruned = redact(prune_failure_text(output));
            if (!quiet_) {
                out("  " + tui::paint("[FAIL] Tests still failing after patch. Clean baseline restored. Feeding compiler "
                                      "diagnostics back to agent...",
                                      tui::bold(tui::palette::kAlertRed)));
                if (!trace.files.empty())
                    out(fmt::format("  {} Vestrel pinpointed failure in: {}", tag("\xE2\x86\xB3", tui::bold(kGrey)),
                                    text::join(trace.files, ", ")));
            }
            // A time-out needs its own hint, because the output of a hanging suite often ends
            // without any failed assertion to learn from.
            const std::string note =
                text::contains(text::ascii_lower(output), "timed out")
                    ? "\n[DEADLOCK / INFINITE LOOP DETECTED]: Candidate patch caused the test suite to hang and time "
                      "out; eliminate lock re-entry deadlocks or non-terminating loops."
                    : "";
            // The message may refer back to the sources shown at the start only if they were all
            // shown and the new trace stays within them. A trace that names no file passes this
            // test as well.
            const bool on_inlined = all_inlined_ && std::all_of(trace.files.begin(), trace.files.end(), [&](auto& f) {
                                        return path_in_list(f, inlined_paths_);
                                    });
            constexpr std::string_view kTail =
                "\nEmit one complete `apply_patch` (or `write_file`) resolving ALL failing tests simultaneously from "
                "clean baseline.";
            if (on_inlined)
                rejection = fmt::format("Candidate patch failed verification test and was cleanly rolled back (0 dirty "
                                        "diff preserved; disk matches [Workspace Source Files] above):\n{}{}{}",
                                        pruned, note, kTail);
            else if (!utf8::trim(run_trace).empty() && !text::contains(pruned, "[Vestrel Fault Localization]"))
                rejection = fmt::format("Candidate patch failed verification test and was cleanly rolled back (0 dirty "
                                        "diff preserved):\n{}{}\n\n[Quillstrip Vestrel Pinpointed Context]:\n{}{}",
                                        pruned, note, run_trace, kTail);
            else
                rejection = fmt::format("Candidate patch failed verification test and was cleanly rolled back (0 dirty "
                                        "diff preserved):\n{}{}{}",
                                        pruned, note, kTail);
            // Looks at the raw output and not at the shortened text, so the cue does not depend on
            // what pruning kept.
            set_timeout_cue(state_, output, trace.files);
        }
        // Covers the whole rejection in one go, whichever of the texts above was chosen; the test
        // output has put absolute paths and possibly secrets into it.
        rejection = redact(strip_root(std::move(rejection), root_));
        conversation_.push_back({"user", fmt::format("{}\n\n[Verification Test Result]:\n{}", joined,
                                                     quote_control_lines(rejection))});
        read_only_batches_ = 0;
        // Forces the next heading to be printed even if its wording matches the last one, so each
        // retry is visible.
        last_title_.clear();
        next_title_ = step_title({}, std::nullopt, false, true, false);
        out("");
        return std::nullopt;
    }
    // Green tests are only half the goal here. If the new audit finds nothing at all, there is no
    // report and control falls through to the plain success below.
    if (hazard_mode_) {
        auto report = static_hazard_report(root_);
        if (report) {
            const uint64_t now = report->total, before = hazard_before_;
            // The patch passed the tests but made the audit worse, for instance from 3 hazards to
            // 5, so the batch is undone although the suite is green.
            if (now > before) {
                const bool restored = reject_batch();
                last_failure_ = report->text;
                out(fmt::format("  {} Patch introduced new static AST hazards ({} > {}).{}",
                                tag("[ROLLBACK]", tui::bold(kGrey)), now, before,
                                restored ? " Clean snapshot restored." : ""));
                conversation_.push_back({"user", fmt::format("{}\n\n[Verification Gate: Test suites passed, but patch "
                                                             "increased static AST hazards ({} > {}). Restored clean "
                                                             "snapshot \xE2\x80\x94 fix the original AST hazards]:\n{}",
                                                             joined, now, before, report->text)});
                enter_verify_stage(state_);
                read_only_batches_ = 0;
                last_title_.clear();
                return std::nullopt;
            }
            // An unchanged count always goes on to another round. A lower one goes on only while
            // rounds are left: from 5 to 2 in round 2 of 3 continues, but the same drop in round 3
            // of 3 is accepted as the result.
            if (now == before || !limit_ || rounds_ < *limit_) {
                last_failure_ = report->text;
                // The edit is kept on disk although it removed no hazard, since it broke nothing.
                // The model is told what remains.
                if (now == before) {
                    out(fmt::format("  {} Test suites passed, but {} static AST hazard(s) remain unhealed. Continuing "
                                    "remediation...",
                                    tag("\xE2\x96\xB2", tui::bold(tui::palette::kAlertRed)), now));
                    conversation_.push_back({"user", fmt::format("{}\n\n[Verification Gate: Test suites passed, but {} "
                                                                 "static AST hazard(s) remain unhealed]:\n{}",
                                                                 joined, now, report->text)});
                } else {
                    out(fmt::format("  {} Hardened partial static AST hazards ({} -> {} remaining). Continuing...",
                                    tag("\xE2\x97\x86", tui::bold(kGrey)), before, now));
                    conversation_.push_back({"user", fmt::format("{}\n\n[Verification Gate: Test suites passed and "
                                                                 "static hazards dropped ({} -> {}), {} remain]:\n{}",
                                                                 joined, before, now, now, report->text)});
                    // Later edits are measured against the lower count. After a drop from 5 to 2,
                    // a patch that brings it back to 3 is rolled back as an increase.
                    hazard_before_ = now;
                }
                enter_verify_stage(state_);
                read_only_batches_ = 0;
                last_title_.clear();
                return std::nullopt;
            }
            std::string changed = changed_files_text();
            conversation_.push_back({"user", joined + std::string(kAnalyze)});
            out(fmt::format("\n  {} Fix Verified! Hardened AST hazards ({} -> {}).",
                            tag("\xE2\x9C\x94", tui::bold(tui::palette::kBrightText)), before, now));
            print_verified_changes(changed);
            return verified(changed);
        }
    }
    std::string changed = changed_files_text();
    conversation_.push_back({"user", joined + std::string(kAnalyze)});
    out(fmt::format("\n  {} Fix Verified! All tests passed in round {}.",
                    tag("\xE2\x9C\x94", tui::bold(tui::palette::kBrightText)), rounds_));
    print_verified_changes(changed);
    return verified(changed);
}

// Called when the model answers without a tool call while the baseline was green or an edit is
// still unverified: the reply may mean that it considers the work done. The tests decide, and a
// failing run leads to a message that asks for an edit.
std::optional<HealingOutcome> Healer::test_after_reply(const std::string& reply) {
    if (auto green = still_green_unchanged()) return green;
    // Uses the user's full time-out and not the shorter one derived from the baseline, as this run
    // may end the loop.
    const std::string output = run_tests(in_.timeout_secs, true);
    edit_pending_verification_ = false;
    const bool passed = test_run_passed(output);
    // No edit to the code can fix a missing script, so more rounds would be wasted or would tempt
    // the model to alter the manifest.
    if (!passed && reports_missing_test_script(output)) {
        if (!quiet_)
            out(fmt::format("  {} Verification runner '{}' has no configured 'test' script. Stopping loop without "
                            "altering manifests.",
                            tag("[INFO]", tui::bold(kGrey)), runner_));
        else if (!s_.json)
            err(fmt::format("  {} Verification runner '{}' has no configured 'test' script. Stopping loop.",
                            tag("[FAIL]", tui::bold(tui::palette::kAlertRed)), runner_));
        return HealingOutcome{Kind::Unresolved, rounds_, output};
    }
    if (!passed) {
        last_failure_ = output;
        const std::string pruned = redact(prune_failure_text(output));
        if (!quiet_) {
            if (!utf8::trim(reply).empty())
                out(fmt::format("  {} Model response: {}", tag("[AGENT]", tui::fg(kGrey)),
                                text::terminal_safe(utf8::trim(reply))));
            out("  " + tui::paint("[FAIL] Tests still failing. Prompting agent to synthesize patch with `apply_patch`...",
                                  tui::bold(tui::palette::kAlertRed)));
        }
        next_title_ = step_title({}, std::nullopt, false, false, false);
        conversation_.push_back(
            {"user", fmt::format("Tests are still failing (exit code non-zero):\n{}\n\nNo code modification tool was "
                                 "executed. Please output a tool call using `apply_patch` (or `write_file`) to apply "
                                 "your fix to the target file so `{}` can pass.",
                                 pruned, runner_)});
        set_malformed_tool_call_cue(state_, reply, run_.baseline_passing, false);
        return std::nullopt;
    }
    if (auto weakened = weakened_tests()) {
        refuse_weakened_tests(*weakened);
        conversation_.push_back({"user", fmt::format("The tests pass only through test tampering ({}); the test "
                                                     "files were restored. {} Fix the code under test with "
                                                     "`apply_patch`.",
                                                     *weakened, kRepairWritesNoTests)});
        return std::nullopt;
    }
    // With rounds left, remaining hazards lead to another prompt. If the audit is clean, the inner
    // condition fails and control reaches the success below.
    if (hazard_mode_ && (!limit_ || rounds_ < *limit_)) {
        if (auto report = static_hazard_report(root_)) {
            last_failure_ = report->text;
            out(fmt::format("  {} Test suites pass, but {} static AST hazard(s) still remain. Prompting agent to harden "
                            "with `apply_patch`...",
                            tag("\xE2\x96\xB2", tui::bold(tui::palette::kAlertRed)), report->total));
            next_title_ = step_title({}, std::nullopt, false, false, false);
            conversation_.push_back({"user", fmt::format("Test suites pass, but {} static AST hazard(s) remain unhealed "
                                                         "and no code modification tool was executed.\n{}\n\nPlease "
                                                         "output a tool call using `apply_patch` (or `write_file`) to "
                                                         "harden these defects.",
                                                         report->total, report->text)});
            enter_verify_stage(state_);
            return std::nullopt;
        }
    }
    std::string changed = changed_files_text();
    out(fmt::format("\n  {} Fix Verified! All tests passed in round {}.",
                    tag("\xE2\x9C\x94", tui::bold(tui::palette::kBrightText)), rounds_));
    print_verified_changes(changed);
    return verified(changed);
}

// Spares a test run in hazard mode when the files match the green baseline exactly. The outcome is
// AlreadyPassing and not Verified, because nothing was changed.
std::optional<HealingOutcome> Healer::still_green_unchanged() {
    if (!hazard_mode_ || !run_.baseline_passing || !green_files_) return std::nullopt;
    auto now = capture_workspace_files(root_, CaptureOptions{std::nullopt});
    // If the files cannot be captured, equality is unknown and the normal test run decides.
    if (!now || *now != *green_files_) return std::nullopt;
    out("  " + tui::paint("\xE2\x9C\x94 Suite already green (0 regressions)", tui::bold(tui::palette::kBrightText)));
    return HealingOutcome{Kind::AlreadyPassing, rounds_, {}};
}

// Runs the detected test command without showing a step, to confirm what the model's commands
// suggested. The model may have run just one test or another command, so its own result is never
// taken as proof.
std::optional<HealingOutcome> Healer::own_test_run() {
    const std::string output = run_tests(v_, false);
    if (!test_run_passed(output)) return std::nullopt;
    if (auto weakened = weakened_tests()) {
        // Green only because a test was loosened (by the model's own shell
        // command, say): put the tests back, say so, and let the feedback
        // message go on.
        refuse_weakened_tests(*weakened);
        return std::nullopt;
    }
    std::string changed = changed_files_text();
    out(fmt::format("\n  {} Vestrel verified test suites passing ({}) \xE2\x80\x94 stopping autonomous loop.",
                    tag("\xE2\x9C\x94", tui::bold(tui::palette::kBrightText)), runner_));
    return verified(changed);
}

// Without a round limit, a model that makes no progress (answers in prose,
// repeats a call the circuit breaker stops, makes calls that fail, or keeps
// looking without ever editing) would be re-prompted at once and forever:
// such rounds are spaced out by a growing pause and, after a few in a row,
// end the run. An explicit limit already bounds the run and keeps its pace.
std::optional<HealingOutcome> Healer::after_idle_round() {
    ++idle_rounds_;
    // The counter goes up before this check, but with an explicit limit there is neither a pause
    // nor an early end.
    if (limit_) return std::nullopt;
    if (idle_rounds_ >= kMaxIdleRounds) {
        const std::string why = fmt::format(
            "The model made no progress in {} rounds in a row (no edit applied, no test newly passing); stopping.",
            idle_rounds_);
        if (!s_.json) err(fmt::format("  {} {}", tag("[FAIL]", tui::bold(tui::palette::kAlertRed)), why));
        last_failure_ = why;
        return HealingOutcome{Kind::Unresolved, rounds_, why};
    }
    // The shift gives 250, 500, 1000 and 2000 ms after idle rounds 1 to 4; the fifth has already
    // returned above. The shift starts at zero because the counter is at least 1 here.
    const auto pause = std::min(kIdlePauseMax, kIdlePauseFirst * (1u << (idle_rounds_ - 1)));
    streaming::pause_for(ctx_.client_env, pause);
    return std::nullopt;
}

// Hands the results of a batch back to the model and sets the cue and heading for the next round.
// It runs no tests and decides nothing about ending the run.
void Healer::feedback(const std::string& joined, const std::vector<std::string>& outputs, bool edit_applied,
                      bool edit_failed, const std::vector<std::string>& edited,
                      const std::optional<std::string>& blocked) {
    conversation_.push_back({"user", joined + std::string(kAnalyze)});
    // Runs before the counter is reset below, so the cue still sees how many batches went by
    // without an edit.
    derive_recovery_cue(state_, calls_, outputs, edit_failed, read_only_batches_, services_);
    if (edit_applied) {
        read_only_batches_ = 0;
        last_title_.clear();
    }
    next_title_ = step_title(edited, blocked, false, edit_applied, edit_failed);
    out("");
}

// One exchange with the model: shrink the history, rebuild the system prompt, send, parse, run the
// calls, then judge the batch. Batches with edits go to verification or are rolled back; those
// without only add to the conversation. An empty result asks `run()` for another round.
std::optional<HealingOutcome> Healer::round() {
    uint64_t window = ctx_.client_env.telemetry.snapshot().context_window;
    // No window has been recorded in the telemetry yet, so it is worked out from the settings.
    // Compaction needs a real size to work with.
    if (window == 0) window = active_context_window(s_);
    streaming::compact_for_context_window(conversation_, compaction_message_limit(window), window);
    // Cues set after the previous round live in `state_` and reach the model only through this
    // rebuild.
    const std::string system = build_repair_system_prompt(state_, services_.redact).text;
    if (!conversation_.empty() && conversation_[0].role == "system") conversation_[0].content = system;
    // Counted before the request, so a round that fails to connect or brings no usable call still
    // uses up the limit.
    ++rounds_;
    ctx_.client_env.telemetry.with([](telemetry::SessionTelemetry& t) { ++t.healing_rounds; });
    if (!quiet_ && next_title_ != last_title_) {
        out("");
        out(tui::card_heading_line(tui::card_width(), "HEALING STEP \xC2\xB7 " + next_title_));
        last_title_ = next_title_;
    }
    // Set only when the last message opens with tool output, which marks the request as the
    // continuation of a tool step. The first round never qualifies, and neither does a nudge or a
    // rejected reply that starts with other text.
    std::optional<std::string> step_class;
    if (rounds_ > 1 && !conversation_.empty() && conversation_.back().role == "user" &&
        utf8::trim_start(conversation_.back().content).starts_with("[System Runtime Output:"))
        step_class = std::string(streaming::kStepToolContinuation);

    const std::string& backend = s_.backend;
    // An unknown name ends the run before a request is made. A backend added elsewhere has to be
    // listed here too, or the loop will refuse it.
    if (backend != "cloudflare" && backend != "aws" && backend != "ollama" && backend != "openai" &&
        backend != "gemini" && backend != "deepseek" && backend != "openrouter") {
        if (!s_.json)
            err(fmt::format("  {} Unsupported inference backend '{}'", tag("[FAIL]", tui::bold(tui::palette::kAlertRed)),
                            backend));
        return HealingOutcome{Kind::Unresolved, rounds_, fmt::format("Unsupported inference backend '{}'", backend)};
    }
    // The loop shows its own lines: the streamed reply is not echoed.
    ModelRequest request{step_class, conversation_, quiet_};
    // Display is deferred only when there is a display at all; in quiet mode both settings
    // suppress the reply.
    request.display_deferred = !quiet_;
    request.no_language_cue = true;
    auto reply = dispatch_model_request(request, ctx_);
    // A request that comes back as an error ends the run at once; the loop itself does not repeat
    // it. What follows only picks the wording, where the default text serves the cloudflare and
    // aws backends.
    if (!reply) {
        std::string_view label = "Backend connection failed", outcome = "Backend connection error";
        if (backend == "ollama") label = "Ollama connection failed", outcome = "Ollama connection error";
        if (backend != "ollama" && backend != "cloudflare" && backend != "aws")
            label = "OpenAI backend connection failed", outcome = "OpenAI connection error";
        if (!s_.json)
            err(fmt::format("  {} {}: {}", tag("[FAIL]", tui::bold(tui::palette::kAlertRed)), label,
                            text::terminal_safe(reply.error().report())));
        return HealingOutcome{Kind::Unresolved, rounds_, fmt::format("{}: {}", outcome, reply.error().report())};
    }
    calls_ = parse_tool_calls(*reply);
    // Without a call there are two cases: if there is something to verify, the tests decide;
    // otherwise the model is asked again for a call in the right form.
    if (calls_.empty()) {
        conversation_.push_back({"assistant", *reply});
        if (run_.baseline_passing || edit_pending_verification_) return test_after_reply(*reply);
        // Prose that led to nothing is cut to 240 bytes in the history, at a character boundary,
        // so it does not fill the window. `test_after_reply` was handed the full text before this
        // point.
        if (reply->size() > 240)
            conversation_.back().content = reply->substr(0, utf8::floor_boundary(*reply, 240)) + "...";
        if (!quiet_)
            out("  " + tui::paint("[FAIL] No valid tool call parsed. Prompting agent for clean `apply_patch` JSON...",
                                  tui::bold(tui::palette::kAlertRed)));
        next_title_ = step_title({}, std::nullopt, false, false, false);
        std::string nudge;
        // The nudge names tools that fit the stage, so a model that has not found the fault yet is
        // not pushed into a blind edit.
        switch (state_.stage) {
            case RepairStage::Probes:
                nudge = "No valid tool call was detected. Emit ONLY a valid JSON `<tool_call>` using `find_files`, "
                        "`search_code`, `view_file`, or `run_command` to locate the failing code.";
                break;
            case RepairStage::Localize:
                nudge = "No valid tool call was detected. Emit ONLY a valid JSON `<tool_call>` using "
                        "`scan_blast_radius`, `search_code`, or `view_file` to inspect the implicated fault and callers.";
                break;
            default:
                nudge = "No valid tool call was detected and no files were modified. Emit ONLY a valid JSON "
                        "<tool_call>{\"name\":\"apply_patch\",\"arguments\":{\"path\":\"...\",\"original\":\"...\","
                        "\"replacement\":\"...\"}}</tool_call> to fix the failing test.";
        }
        conversation_.push_back({"user", nudge});
        set_malformed_tool_call_cue(state_, *reply, run_.baseline_passing, edit_pending_verification_);
        return std::nullopt;
    }

    // The history gets the stored form of the reply, which may be shorter than the original; the
    // tokens this saves are added to the telemetry.
    StoredToolReply stored = record_tool_reply(*reply, calls_);
    if (stored.tokens_saved > 0)
        ctx_.client_env.telemetry.with([&](telemetry::SessionTelemetry& t) { t.pruned_tokens += stored.tokens_saved; });
    conversation_.push_back({"assistant", stored.text});
    out("");
    const bool has_edit = std::any_of(calls_.begin(), calls_.end(), is_edit_call);
    if (has_edit) {
        // A note means that the edit would touch code whose callers the model has not examined.
        // The whole batch is dropped before any of its calls run, and the caller list goes into
        // the conversation in its place.
        if (auto note = tracker_.build_source_frame_cue(calls_, root_.string())) {
            for (auto& [symbol, callers] : tracker_.blast_cache()) run_.blast_notes[symbol] = std::move(callers);
            out(fmt::format("  {} Blast Guard: intercepted un-audited HIGH/CRITICAL mutation \xE2\x80\x94 injected "
                            "caller impact list.",
                            tag("\xE2\x96\xB2", tui::fg(tui::palette::kAlertRed))));
            append_user_note(conversation_, *note);
            set_blast_guard_cue(state_, *note, calls_);
            next_title_ = step_title({}, std::nullopt, false, false, false);
            return std::nullopt;
        }
    }
    // Saved before the first call of the batch, so that `reject_batch` can take the tracker back
    // to this point.
    saved_evidence_ = tracker_.save_evidence();
    // The scope goes first because it keeps the checkpoint open to tool writes; the checkpoint it
    // refers to may be dropped only after that.
    batch_scope_.reset();
    batch_checkpoint_.reset();
    // Only edits outside a dry run need something to return to. For other batches the checkpoint
    // stays empty, and `reject_batch` then has no files to restore.
    if (has_edit && !s_.dry_run) {
        auto cp = checkpoint_for_tools(root_);
        if (cp) batch_checkpoint_ = std::move(*cp);
        if (ctx_.checkpoints) batch_scope_.emplace(ctx_.checkpoints->open(batch_checkpoint_));
    }
    bool edit_applied = false, edit_failed = false;
    std::optional<std::string> tripped, blocked;
    std::vector<std::string> edited, outputs, blocks;
    // An unreadable mode falls back to Supervised where the tool options are built below, not to
    // Auto.
    auto mode = parse_autonomy_mode(s_.mode);
    for (const auto& call : calls_) {
        // Asked before each call, so the repeated call itself does not run. Calls earlier in the
        // batch already have, which is why the trip is handled by a rollback after the loop.
        if (auto trip_note = tracker_.check_call_circuit_breaker(call)) {
            const std::string& trip = *trip_note;
            out(fmt::format("  {} Circuit Breaker tripped for `{}`: {}",
                            tag("[CIRCUIT BREAKER]", tui::bold(tui::palette::kBrightWhite)), call.name, trip));
            inject_circuit_breaker_notice(conversation_, trip);
            tripped = call.name;
            break;
        }
        // Recorded before the outcome is known, so headings can also name a file whose patch
        // failed.
        if (is_edit_call(call))
            if (auto p = target_path(call)) edited.push_back(*p);
        // Commands get the verification time-out but no less than 30 seconds, and never more than
        // the user's limit. With a limit of 120, a value of 15 gives 30 and one of 44 stays 44.
        // Other tools get the full limit.
        const uint64_t timeout =
            call.name == "run_command" ? std::min(in_.timeout_secs, std::max<uint64_t>(v_, 30)) : in_.timeout_secs;
        const ToolRunOptions o =
            tool_run_options(s_, root_.string(), timeout, mode ? *mode : AutonomyMode::Supervised, interactive_);
        std::string output = run_tool_step(call, step_view(), [&] { return ctx_.run_tool(call, o); });
        // A cancelled batch is left as it stands: no rollback and no further call.
        if (cancelled()) return HealingOutcome{Kind::Unresolved, rounds_, "Cancelled"};
        const bool ok = tool_output_succeeded(call.name, output);
        tracker_.record_tool_result(call.name, call.arguments, ok, output);
        // A refusal is recognised by how the output begins. The path, else the command, else the
        // tool name is kept for the heading; if several calls are refused, the last one is shown.
        if (output.starts_with("Security Gate:") || output.starts_with("Security Block:")) {
            std::string b = string_arg(call, "path");
            if (b.empty()) b = string_arg(call, "command");
            blocked = b.empty() ? call.name : b;
        }
        if (is_edit_call(call)) {
            // Success is read from the tool's own phrases, so these must stay in step with the
            // texts of the edit tools. Output with neither phrase counts as a failed edit.
            if (text::contains(output, "patch applied successfully") || text::contains(output, "file written successfully")) {
                edit_applied = true;
                edit_pending_verification_ = true;
                // Added after the tracker has recorded the plain output, but before the result is
                // stored for the model, which thus learns about the callers of what it just
                // changed.
                if (auto p = target_path(call)) output += tracker_.downstream_callers_notice(*p);
            } else {
                edit_failed = true;
            }
        }
        // Pushed once per call, so positions in `outputs` match those in `calls_`. The search for
        // the model's own test run below depends on that.
        outputs.push_back(output);
        blocks.push_back(format_tool_result_block(call.name, output));
    }
    if (tripped) {
        // Edits made by earlier calls of the same batch were never tested, so they are undone as
        // well.
        reject_batch();
        set_circuit_breaker_cue(state_, tripped);
        next_title_ = step_title({}, std::nullopt, true, false, false);
        return std::nullopt;
    }
    std::string joined = text::join(blocks, "\n\n");
    // Only a batch whose edits all applied is tested. Progress is noted before the verdict, so a
    // patch that fails its tests still resets the idle count.
    if (edit_applied && !edit_failed) {
        progress_ = true;
        return verify_after_edit(joined);
    }
    // At least one edit failed. The batch is taken back whole: if the first of two patches applied
    // and the second did not, the first goes too, since half a fix would blur the next test
    // result.
    if (has_edit) {
        read_only_batches_ = 0;
        last_title_.clear();
        reject_batch();
        edit_pending_verification_ = false;
        feedback(joined, outputs, edit_applied, edit_failed, edited, blocked);
        return std::nullopt;
    }
    // A shell command can change a test outside any edit batch (`sed -i` on
    // a test module, say): it is put back at once, whether or not the
    // command went on to run the tests, and the model is told.
    const bool ran_command =
        std::any_of(calls_.begin(), calls_.end(), [](const ParsedToolCall& c) { return c.name == "run_command"; });
    if (ran_command)
        if (auto weakened = weakened_tests()) {
            refuse_weakened_tests(*weakened);
            joined += fmt::format("\n\nTest tampering refused: {}. The test files were restored. {}", *weakened,
                                  kRepairWritesNoTests);
        }
    ++read_only_batches_;
    // Tests passed from the start here, so a model that only reads has presumably found nothing to
    // guard. After two such batches in a row the run ends as already passing.
    if (hazard_mode_) {
        if (read_only_batches_ >= 2) {
            out(fmt::format("  {} Vestrel verified test suites are passing and static AST inspection converged (0 "
                            "mutations required).",
                            tag("\xE2\x9C\x94", tui::bold(tui::palette::kBrightText))));
            out(fmt::format("    {} Reason: baseline `{}` already exited 0 and {} read-only AST inspection turns found "
                            "no actionable runtime defect.",
                            tag("\xE2\x86\xB3", tui::bold(kGrey)), runner_, read_only_batches_));
            return HealingOutcome{Kind::AlreadyPassing, rounds_, {}};
        }
    } else {
        // The model ran the tests when its first test-like command's own
        // run passed, judged as every test run is (not by a status alone).
        bool model_ran_tests = false;
        for (size_t i = 0; i < calls_.size(); ++i) {
            if (calls_[i].name != "run_command") continue;
            std::string cmd = string_arg(calls_[i], "command");
            // Only the first command is considered, as the loop stops after it. It counts as a
            // test run if it contains the runner's command line or the word `test`.
            if (text::contains(cmd, runner_) || text::contains(cmd, "test"))
                model_ran_tests = i < outputs.size() && test_run_passed(outputs[i]);
            break;
        }
        // The loop runs the tests itself when the model's run looked green, or after four batches
        // without an edit in case a command has already fixed the problem. If that does not settle
        // it, the normal feedback follows.
        if (model_ran_tests || read_only_batches_ >= 4)
            if (auto done = own_test_run()) return done;
    }
    feedback(joined, outputs, false, false, edited, blocked);
    return std::nullopt;
}

// Reports a run that used up its round limit and, if asked to, returns the workspace to the
// snapshot. It does not choose the outcome, which `run()` builds afterwards.
void Healer::exhaust() {
    if (!s_.json) {
        err("");
        err(tui::paint(fmt::format("[!] Autonomous loop completed {} iterations without resolving all failing tests.",
                                   rounds_),
                       tui::bold(tui::palette::kAlertRed)));
        err("");
        // Only a quiet run needs this line, since the others have shown each failure as it
        // happened. One line is enough to tell what went wrong last.
        if (quiet_ && !utf8::trim(last_failure_).empty()) {
            const std::string pruned = prune_failure_text(last_failure_);
            auto lines = text::split_lines(pruned);
            std::string first = lines.empty() ? std::string() : std::string(utf8::trim(lines.front()));
            err(fmt::format("  {} Last failure: {}", tag("[FAIL]", tui::bold(tui::palette::kAlertRed)),
                            text::terminal_safe(first)));
        }
    }
    if (s_.auto_rollback && run_.snapshot) {
        // Only what the loop changed goes back, from the run's own snapshot:
        // the user's uncommitted work elsewhere in the tree is left alone.
        WorkspaceCheckpoint cp;
        std::error_code ec;
        // The checkpoint's root is made canonical like the roots used for traces; if that fails,
        // the path as given is used.
        cp.root = std::filesystem::canonical(root_, ec);
        if (ec) cp.root = root_;
        cp.files = *run_.snapshot;
        for (const auto& [p, _] : cp.files) cp.seen.insert(p);
        std::vector<std::string> moved;
        // The moved files are collected here and not shown by the callee, because that would print
        // them through `out` while the rest of this report goes to standard error.
        if (restore_or_report(cp, &moved) && !quiet_) {
            if (moved.empty()) {
                err("  " + tui::paint("[SECURITY] Auto-rollback: Unsuccessful patches reverted. Zero dirty diff preserved.",
                                      tui::bold(kGrey)));
            } else {
                err("  " + tui::paint("[SECURITY] Auto-rollback: Unsuccessful patches reverted, except:", tui::bold(kGrey)));
                for (const std::string& m : moved) err(tui::detail_line(text::terminal_safe(m)));
            }
        }
    }
}

// Sets up the run and leads it through its stages. Snapshot, baseline, choice of mode, replay,
// mutation and prompt building must happen in this order, since each step reads members filled by
// an earlier one. Every exit before the loop reports 0 rounds.
HealingOutcome Healer::run() {
    // Both 0 and 25 leave the limit empty, which makes the run continuous; any other number is
    // taken as given. A value of 24 or 26 is therefore a real limit, while 25 is not.
    if (in_.round_limit != 0 && in_.round_limit != 25) limit_ = in_.round_limit;
    auto runner = doctor::detect_test_command(root_, in_.project_type, s_.test_cmd);
    if (!runner) {
        if (!s_.json) {
            err(fmt::format("  {} Cannot start autonomous TDD healing loop: no test runner detected in workspace.",
                            tag("[FAIL]", tui::bold(tui::palette::kAlertRed))));
            err(fmt::format("  {} Specify a test command via `.brenwick.toml` (`[autonomy] test_command = \"...\"`) or "
                            "run `/fix --test-cmd \"<cmd>\"`.",
                            tag("[TIP]", tui::bold(kGrey))));
        }
        return {Kind::Unresolved, 0, "No test runner detected in workspace"};
    }
    runner_ = *runner;
    run_.test_cmd = runner_;
    // Counted before anything runs, so the caller has a figure to compare the end state with.
    run_.vulnerable_before = bug_hunter::audit_repository(root_, true).total_vulnerable;
    // Taken before the baseline run. Files that the suite creates can thus be told apart from the
    // user's, and the refusal of test changes and the automatic rollback both use it as their
    // reference.
    auto snapshot = capture_workspace_files(root_, CaptureOptions{std::nullopt});
    if (snapshot)
        run_.snapshot = std::move(*snapshot);
    else
        run_.snapshot.reset();
    if (!quiet_) {
        const size_t w = tui::card_width();
        out("");
        out(tui::card_title_line(w, "AUTONOMOUS HEALING LOOP"));
        for (auto& l : tui::card_field_lines(w, "Project Type:", in_.project_type)) out(l);
        for (auto& l : tui::card_field_lines(w, "Test Runner:", runner_)) out(l);
        for (auto& l : tui::card_field_lines(
                 w, "Healing Mode:", limit_ ? fmt::format("Up to {} round(s)", *limit_) : "Continuous until resolved"))
            out(l);
        out(tui::card_rule_line(w));
        out("");
    }
    // The baseline gets the whole time-out: a slow but green suite must
    // never look broken.
    const auto started = Clock::now();
    const std::string baseline = run_tests(in_.timeout_secs, true);
    // Whole seconds, rounded down: a baseline of 2.9 s counts as 2. The 15-second floor in
    // `verification_timeout` makes up for this with short suites.
    const uint64_t secs =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count());
    v_ = verification_timeout(in_.timeout_secs, secs);
    if (!baseline_shows_test_result(baseline)) {
        // Every later verdict would rest on the same silence: stop before
        // anything is changed.
        run_.baseline_unreadable = true;
        const std::string message = fmt::format(
            "The test command printed no test result; fix cannot verify a repair with it ({})", runner_);
        if (!s_.json) {
            err(fmt::format("  {} {}", tag("[FAIL]", tui::bold(tui::palette::kAlertRed)), message));
            // What the run's output lacked, and what would pass.
            err(fmt::format("    {} {}; the runner's own passing summary from every unit it starts would pass",
                            tag("\xE2\x86\xB3", tui::bold(kGrey)), runner_report::judge_run_evidence(baseline).reason));
        }
        return {Kind::Unresolved, 0, message};
    }
    run_.baseline_passing = test_run_passed(baseline);
    failure_text_ = baseline;
    // The files as the baseline left them (a suite may write its own
    // reports, logs or caches): what it created is not the repair's, and a
    // hardening round is judged against them.
    std::optional<FileMap> after_baseline;
    if (run_.snapshot)
        if (auto files = capture_workspace_files(root_, CaptureOptions{std::nullopt})) {
            // Collects only paths that did not exist before the run. `changed_test_code` leaves
            // them out, so that a report written by the suite is not taken for test code added by
            // a repair.
            for (const auto& [path, body] : *files)
                if (!run_.snapshot->count(path)) run_.made_by_baseline_run.push_back(path.generic_string());
            after_baseline = std::move(*files);
        }
    // Green tests alone do not end the run: the audit decides between stopping here and the
    // hardening mode.
    if (run_.baseline_passing) {
        auto report = static_hazard_report(root_);
        if (!report) {
            out("  " + tui::paint("\xE2\x9C\x94 Baseline check: All test suites passing & 0 static AST hazards detected.",
                                  tui::bold(tui::palette::kBrightText)));
            return {Kind::AlreadyPassing, 0, {}};
        }
        out("  " + tui::paint("\xE2\x9C\x94 Baseline test suites passing.", tui::bold(tui::palette::kBrightText)));
        out(fmt::format("  {} Vestrel Bug Hunter detected {} static AST hazard(s) not covered by unit tests \xE2\x80\x94 "
                        "engaging autonomous hardening loop...",
                        tag("\xE2\x96\xB2", tui::bold(tui::palette::kAlertRed)), report->total));
        hazard_mode_ = true;
        green_files_ = std::move(after_baseline);
        hazard_before_ = report->total;
        hazard_files_ = report->files;
        // From here on the hazard report takes the place of the failure output, so the stored-fix
        // search, the trace extraction and the prompt all work on hazards.
        failure_text_ = report->text;
    }
    // Checked after the mode is chosen and before any repair, as the remedy is a setting and not a
    // code change.
    if (reports_missing_test_script(failure_text_)) {
        if (!quiet_) {
            out(fmt::format("  {} Runner '{}' exited because no 'test' script is configured here (not a code defect).",
                            tag("[INFO]", tui::bold(kGrey)), runner_));
            out(fmt::format("  {} Specify a test command with `--test-cmd \"<cmd>\"` or add a \"test\" script in "
                            "`package.json`.",
                            tag("[TIP]", tui::bold(kGrey))));
        } else if (!s_.json) {
            err(fmt::format("  {} Runner '{}' exited because no 'test' script is configured here. Specify `--test-cmd "
                            "\"<cmd>\"`.",
                            tag("[FAIL]", tui::bold(tui::palette::kAlertRed)), runner_));
        }
        return {Kind::Unresolved, 0, fmt::format("No 'test' script configured for '{}'", runner_)};
    }
    run_.error_text = failure_text_;
    if (!run_.baseline_passing)
        out("  " + tui::paint("[FAIL] Tests failing. Engaging closed-loop remediation...",
                              tui::bold(tui::palette::kAlertRed)));

    // The cheap attempts come first: a stored fix costs one test run, the mutation pass a limited
    // time, and only then are model requests made.
    if (auto done = crystal_replay()) return *done;
    // A mutation needs a failure to locate and to turn green, so it is skipped when the tests
    // already passed.
    if (!s_.no_symbolic && !run_.baseline_passing)
        if (auto done = mutation_pass()) return *done;
    build_context();
    // Asked this late on purpose of order: replay and mutation work without a provider and may
    // already have ended the run. Any one of the three sources of credentials is enough to
    // continue.
    if (!load_access_token() && !has_usable_credentials(s_) && !backend_credentials_available(s_)) {
        constexpr std::string_view kNoProvider =
            "No inference provider configured. Run 'brenwick setup', set OPENAI_API_KEY, or pass '--backend ollama'.";
        if (!s_.json) err(fmt::format("  {} {}", tag("[FAIL]", tui::bold(tui::palette::kAlertRed)), kNoProvider));
        return {Kind::Unresolved, 0, std::string(kNoProvider)};
    }
    while (!limit_ || rounds_ < *limit_) {
        if (cancelled()) return {Kind::Unresolved, rounds_, "Cancelled"};
        // Cleared for each round; only a batch whose edits all applied sets it again.
        progress_ = false;
        if (auto done = round()) return *done;
        // An idle round is not necessarily a bad one, since reading files counts as idle too. What
        // matters is that such rounds do not follow one another without end.
        if (progress_)
            idle_rounds_ = 0;
        else if (auto stop = after_idle_round())
            return *stop;
    }
    // Reached only with an explicit limit, because a continuous run leaves the loop through one of
    // the returns above.
    exhaust();
    return {Kind::Unresolved, rounds_, last_failure_};
}

}  // namespace

// The entry point for callers. A fresh `Healer` is made per call, so nothing carries over between
// runs except what the caller keeps in `run`, which should come from `begin_remediation_run`.
HealingOutcome run_healing_loop(const HealingInputs& in, const AgentContext& ctx, RemediationRun& run, bool quiet) {
    Healer healer(in, ctx, run, quiet);
    return healer.run();
}

}  // namespace brenwick::agent
