// The session commands that hand work to the agent module: the repair loop
// (/fix, /loop), conversation compaction (/compact) and pull-request delivery
// (/pr).
#include <fmt/format.h>

#include "agent/delivery.hpp"
#include "agent/fix_driver.hpp"
#include "agent/oneshot.hpp"
#include "agent/receipt.hpp"
#include "config/autonomy.hpp"
#include "patch_engine/checkpoint.hpp"
#include "platform/signals.hpp"
#include "session/fix_options.hpp"
#include "session/internal.hpp"
#include "session_store/session.hpp"
#include "streaming/compaction.hpp"
#include "tui/console_lines.hpp"
#include "tui/output_lock.hpp"
#include "tui/plain_output.hpp"
#include "tui/spinner.hpp"
#include "tui/style.hpp"
#include "tui/term.hpp"
#include "util/terminal_text.hpp"
#include "util/utf8.hpp"

namespace brenwick::session::detail {

namespace {

namespace pal = tui::palette;
using Kind = agent::HealingOutcome::Kind;

// The first line of a text, without the carriage return before its line feed.
std::string_view first_line(std::string_view text) {
    // Without a line feed, find gives npos and substr keeps the whole text. The result is a view
    // into the caller's text, so it must not outlive it.
    std::string_view line = text.substr(0, text.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// Unresolved is the one kind whose text is quoted, and only its first line, so a long test log
// stays out of the conversation: 3 rounds with "2 failed\r\n..." give "Unresolved after 3
// round(s): 2 failed".
std::string fix_outcome_line(const agent::HealingOutcome& outcome) {
    switch (outcome.kind) {
        case Kind::AlreadyPassing:
            return "Baseline tests already passing.";
        case Kind::Verified:
            return fmt::format("Resolved in {} round(s).", outcome.rounds);
        case Kind::Unresolved:
            break;
    }
    return fmt::format("Unresolved after {} round(s): {}", outcome.rounds, first_line(outcome.text));
}

// A change made by a command, not by a turn, is still undoable: the entry
// is pushed only when the workspace really changed.

std::uint64_t now_secs() { return telemetry::unix_now(); }

}  // namespace

// Runs the repair driver under a checkpoint and Ctrl+C, then stores the undo entry, the
// conversation event and the session record, in that order.
int handle_fix(SessionState& state, std::string_view line) {
    // The line's options hold for this run only.
    Cli run_settings = state.settings;
    // Must come before the settings are read below: the dry-run notice, the runtime and the
    // driver's limits all take their values from this copy.
    apply_fix_line_options(line, run_settings);
    if (run_settings.dry_run) {
        tui::print_tag_line("[DRY-RUN]", tui::bold(pal::kMutedText),
                            "Running in DRY-RUN mode: proposed patches will be previewed without modifying disk.",
                            tui::Stream::Stdout);
    }
    agent::AgentRuntime runtime(run_settings, state.workspace, state.trusted);
    runtime.telemetry = state.telemetry;
    const agent::HealingInputs in{state.project_label, run_settings.max_iterations, run_settings.timeout};
    // JSON output implies quiet for the driver; the result object is still written at the end.
    const bool quiet = run_settings.quiet || run_settings.json;
    std::optional<WorkspaceCheckpoint> checkpoint;
    // Taken before the driver can touch a file. If it fails, the run goes on with an empty
    // checkpoint and no undo entry is pushed.
    if (auto taken = checkpoint_for_tools(state.workspace)) checkpoint = std::move(*taken);
    // Started after the checkpoint, so the reported seconds leave out the time spent taking it.
    const auto started = std::chrono::steady_clock::now();
    auto raced = [&] {
        // The scope lives only inside this lambda, so it has ended before the checkpoint is moved
        // into the undo entry below.
        auto scope = runtime.checkpoints->open(checkpoint);
        return platform::race_ctrl_c([&](std::stop_token stop) {
            const agent::AgentContext ctx = runtime.context(stop);
            return agent::run_fix_driver(in, ctx, quiet);
        });
    }();
    // Whatever the run left in the workspace, even when interrupted, can be
    // taken back with /undo.
    if (checkpoint) push_undo_if_changed(state, line, std::move(*checkpoint));
    // An empty result means Ctrl+C won. There is no outcome then, so neither the event nor the
    // session record is written.
    if (!raced) {
        print_interrupt_notice("[INTERRUPTED] Autonomous remediation loop cancelled by user.", false);
        return 1;
    }
    const agent::HealingOutcome& outcome = *raced;
    if (run_settings.json) {
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        tui::write_stdout_line(agent::oneshot_fix_json(outcome, state.project_label, secs, state.telemetry));
    }
    const std::string outcome_line = fix_outcome_line(outcome);
    record_local_ui_event(state, "[Local UI Event: User ran /fix]",
                          fmt::format("[Local UI Event: User ran /fix]\n{}", outcome_line));
    if (!state.piped) {
        state.record.updated_at = now_secs();
        state.record.turns += 1;
        // Only the placeholder preview is replaced, so the first command names the session and
        // later runs leave it alone.
        if (state.record.preview == "New session") state.record.preview = std::string(utf8::take_chars(line, 80));
        state.record.tokens_saved = state.telemetry.snapshot().pruned_tokens;
        save_session_record(state);
    }
    // The condition covers both tests: a verified repair whose delivery failed still ends with 1,
    // while tests that already passed give 0.
    return outcome.kind == Kind::Unresolved || outcome.delivery_failed ? 1 : 0;
}

int handle_compact(SessionState& state, std::string_view args) {
    if (!args.empty()) {
        tui::print_info(fmt::format("Note: `/compact` takes no extra flags (ignoring `{}`).", text::terminal_safe(args)));
    }
    // Works on the live conversation, so the size printed below is the count after compaction.
    const streaming::CompactionReport report = streaming::compact_history_now(state.conversation);
    const uint64_t before = report.tokens_before;
    const uint64_t after = report.tokens_after;
    // The counts are unsigned, so growth must not be subtracted: 9000 to 2500 saves 6500, but 1000
    // to 1200 saves 0 instead of wrapping round.
    const uint64_t saved = before > after ? before - after : 0;
    // The context figure is replaced while the pruned total accumulates over the session. This
    // also happens when nothing was compacted.
    state.telemetry.with([&](telemetry::SessionTelemetry& t) {
        t.last_request_tokens = after;
        t.pruned_tokens += saved;
    });
    // Both conditions are needed: with no message removed but 5000 tokens cut to 4000, the history
    // did shrink and is reported as compacted.
    if (report.messages_removed == 0 && after >= before) {
        tui::print_info(fmt::format("Conversation history is already compact ({} messages, {} tokens).",
                                    state.conversation.size(), after));
        return 0;
    }
    tui::print_check(fmt::format("Compacted {} older turns: {} -> {} tokens (saved {} tokens).",
                                 report.messages_removed, before, after, saved));
    record_local_ui_event(state, "[Local UI Event: User ran /compact]",
                          fmt::format("[Local UI Event: User ran /compact]\nRemoved: {} turns | Context: {} -> {} tokens",
                                      report.messages_removed, before, after));
    return 0;
}

int handle_pr(SessionState& state) {
    // The change is what git lists: it costs what the change touches, in a
    // repository of any size.
    auto status = run_git_or_report(state.workspace, {"status", "--porcelain", "--untracked-files=all"}, "git status");
    if (!status) return 1;
    // The two references below point into this object, so it has to stay alive until the handler
    // returns.
    const agent::ListedChange change = agent::change_to_deliver(state.workspace, status->out);
    const std::vector<std::string>& files = change.files;
    // Credential files are never delivered; the list says which were left.
    const std::vector<std::string>& sensitive = change.credentials;
    // Comes before the empty check, so a user whose only changes are credential files sees why
    // nothing is delivered.
    if (!sensitive.empty())
        tui::write_stdout_line(fmt::format("  {} Left out of the commit as credential files ({}): {}",
                                           tui::paint("[PR]", tui::bold(pal::kBrightWhite)), sensitive.size(),
                                           text::terminal_safe(text::join(sensitive, ", "))));
    if (files.empty()) {
        tui::print_info("Nothing to deliver: git reports no change outside sensitive files and caches.");
        return 0;
    }
    tui::write_stdout_line(fmt::format("  {} Files to commit ({}):", tui::paint("[PR]", tui::bold(pal::kBrightWhite)),
                                       files.size()));
    for (const std::string& f : files) tui::print_detail_line(text::terminal_safe(f));

    Cli delivery_settings = state.settings;
    // Set on a copy, so delivery is not left switched on for the rest of the session.
    delivery_settings.pr = true;
    agent::AgentRuntime runtime(delivery_settings, state.workspace, state.trusted);
    runtime.telemetry = state.telemetry;
    const std::optional<std::string> test_cmd = test_command(state);
    // A missing test command is treated as an empty one. This only informs the user; delivery goes
    // ahead.
    if (agent::is_placeholder_test_command(test_cmd.value_or("")))
        tui::print_info("No test runner detected: nothing was verified before delivery.");
    // No record is handed over: delivery runs its own verification first, so
    // the commit subject and the pull request say whether the tests passed.
    auto raced = platform::race_ctrl_c([&](std::stop_token stop) {
        const agent::AgentContext ctx = runtime.context(stop);
        // Gets the same git status text the printed list was built from, not a fresh query.
        return agent::deliver_pull_request(ctx.workspace, status->out, test_cmd.value_or(""), 1, nullptr,
                                           &ctx.client_env.telemetry, delivery_settings, false,
                                           agent::delivery_env(ctx));
    });
    if (!raced) {
        print_interrupt_notice("[INTERRUPTED] Pull request delivery cancelled by user.", true);
        return 1;
    }
    // Two levels are checked: the race finished, as tested above, and the delivery itself reported
    // no failure.
    return raced->failure ? 1 : 0;
}

}  // namespace brenwick::session::detail
