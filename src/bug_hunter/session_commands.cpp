#include "bug_hunter/session_commands.hpp"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "bug_hunter/hunt.hpp"
#include "bug_hunter/review.hpp"
#include "bug_hunter/sentinel.hpp"
#include "bug_hunter/symbolic_apr.hpp"
#include "platform/process_registry.hpp"
#include "platform/signals.hpp"
#include "quillstrip/redact.hpp"
#include "tui/console_lines.hpp"
#include "tui/output_lock.hpp"
#include "tui/spinner.hpp"
#include "tui/term.hpp"
#include "util/utf8.hpp"

namespace brenwick::bug_hunter {

namespace {

void settle_after_interrupt() {
    platform::ProcessRegistry::instance().kill_all_tracked_processes();
    tui::stop_all_spinners();
    tui::restore_terminal();
}

std::string_view rest_after(std::string_view line, std::string_view word) {
    return utf8::trim(line.substr(std::min(line.size(), word.size())));
}

}  // namespace

std::optional<std::string> handle_hunt_command(std::string_view line, const SessionContext& ctx) {
    std::string_view word = line.starts_with("/hunt") ? "/hunt" : "hunt";
    std::string target(rest_after(line, word));
    if (target.empty()) target = ctx.workspace;
    auto outcome = platform::race_ctrl_c([&](std::stop_token stop) { return run_hunt_audit(target, false, stop); });
    if (!outcome) {
        // The hunt's worker has already been told to stop and has ended (see
        // run_hunt_audit), so the cancel flag is not set again here.
        settle_after_interrupt();
        tui::write_stdout("\r\x1b[2K");
        std::fflush(stdout);
        tui::print_interrupted("Bug hunt cancelled by user.");
        return std::nullopt;
    }
    return *outcome;
}

void handle_audit_command(const SessionContext& ctx) {
    auto outcome =
        platform::race_ctrl_c([&](std::stop_token stop) { run_sentinel_audit(ctx.workspace, false, stop); });
    if (!outcome) {
        settle_after_interrupt();
        tui::write_stdout_line("");
        tui::print_interrupted("Audit cancelled by user.");
    }
}

void handle_apr_command(std::string_view line, const SessionContext& ctx) {
    const bool dry_run = line.find("--dry-run") != std::string_view::npos || ctx.dry_run;
    if (!ctx.test_command) {
        tui::print_fail("Cannot run Symbolic APR: no test runner detected in workspace.");
        tui::print_tag_line("[TIP]", tui::bold(tui::palette::kMutedText),
                            "Specify a test command via `.brenwick.toml` (`[autonomy] test_command = \"...\"`) or run "
                            "`/fix --test-cmd \"<cmd>\"`.",
                            tui::Stream::Stderr);
        return;
    }
    if (dry_run) {
        tui::print_tag_line(tui::Tag::DryRun,
                            "Running in DRY-RUN mode: candidate mutations will be probed without committing changes.");
    }
    auto outcome = platform::race_ctrl_c([&](std::stop_token stop) {
        return run_symbolic_apr(ctx.workspace, *ctx.test_command, ctx.timeout_seconds, ctx.quiet, dry_run, stop);
    });
    if (!outcome || !*outcome) {
        settle_after_interrupt();
        tui::write_stdout_line("");
        tui::print_interrupted("Symbolic APR cancelled by user.");
    }
}

std::optional<std::string> handle_review_command(std::string_view line, const SessionContext& ctx) {
    std::string base(rest_after(line, "/review"));
    std::optional<std::string> base_ref;
    if (!base.empty()) base_ref = base;
    auto spinner = tui::start_spinner("Running offline pre-PR risk review (blast + AST + diff audit)...");
    auto outcome = run_branch_review_raced(ctx.workspace, base_ref);
    spinner.finish_and_clear();
    if (!outcome) {
        tui::restore_terminal();
        tui::write_stdout_line("");
        tui::print_interrupted("Review cancelled by user.");
        return std::nullopt;
    }
    auto& done = *outcome;
    if (!done) {
        tui::print_fail(done.error().message());
        return std::nullopt;
    }
    print_review_card(*done);
    return quillstrip::redacted(format_review_chat_note(*done));
}

}  // namespace brenwick::bug_hunter
