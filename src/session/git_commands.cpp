#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "session/internal.hpp"
#include "tui/box_helper.hpp"
#include "tui/console_lines.hpp"
#include "tui/output_lock.hpp"
#include "tui/style.hpp"
#include "util/terminal_text.hpp"
#include "util/utf8.hpp"

namespace brenwick::session {

namespace pal = tui::palette;

UndoOutcome undo_last_turn(SessionState& state) {
    if (state.undo_stack.empty()) {
        // Never fall back to discarding the working tree: uncommitted work may
        // be the user's own, not the agent's.
        tui::print_info("Nothing to undo: no turn checkpoint in this session. Your working tree was left as it is.");
        return UndoOutcome::NothingToUndo;
    }
    const UndoEntry& entry = state.undo_stack.back();
    auto changed = changed_files_since_checkpoint(entry.checkpoint).value_or(std::vector<std::string>{});
    // Named before the rollback: it is what the rollback will leave as it is.
    const RollbackGaps gaps = rollback_gaps(entry.checkpoint);
    auto rolled = roll_back(entry.checkpoint);
    if (!rolled) {
        // The entry stays, so the user can try again once the cause is fixed.
        tui::print_fail(fmt::format("Error rolling back snapshot: {}", text::terminal_safe(rolled.error().message())));
        return UndoOutcome::Failed;
    }
    const std::string label = tui::paint(text::terminal_safe(entry.label), tui::fg(pal::kBrightWhite));
    // The checkpoint may hold the only copy of a file it could not write
    // back: it stays for another /undo once the cause is fixed.
    const bool complete = rolled->complete();
    // "Restored" only over files that were put back.
    std::set<std::string> left;
    for (const auto* list : {&rolled->not_restored, &rolled->kept})
        for (const NotRestored& f : *list) left.insert(utf8::lossy(f.path.string()));
    auto moved_away = [&](const std::string& path) {
        return std::any_of(rolled->moved_aside.begin(), rolled->moved_aside.end(), [&](const MovedAside& m) {
            return path.starts_with(utf8::lossy(m.from.string()) + "/");
        });
    };
    std::vector<std::string> restored;
    for (std::string& line : changed) {
        const std::string path = line.substr(std::min<std::size_t>(2, line.size()));
        if (!left.count(path) && !moved_away(path)) restored.push_back(std::move(line));
    }
    std::vector<std::string> not_restored = describe_rollback_failures(*rolled);
    for (const NotRestored& f : gaps.files) not_restored.push_back(describe_not_restored(f));
    // Commands ran where no copy of the workspace was taken: what they
    // changed stays, and a "reverted" line alone would claim otherwise.
    const std::optional<std::string> uncovered = uncovered_commands_notice(entry.checkpoint);
    if (!restored.empty() || (not_restored.empty() && !uncovered)) {
        tui::print_check(fmt::format("Reverted turn checkpoint: `{}` ({} file(s) restored)", label, restored.size()));
        for (std::size_t i = 0; i < restored.size() && i < 15; ++i) {
            tui::print_detail_line(tui::paint(text::terminal_safe(restored[i]), tui::fg(pal::kWhite)));
        }
    }
    for (const std::string& moved : describe_moved_aside(*rolled)) tui::print_info(text::terminal_safe(moved));
    if (!not_restored.empty()) {
        tui::print_fail(fmt::format("Not restored by turn checkpoint `{}`: {} file(s)", label, not_restored.size()));
        for (const std::string& line : not_restored)
            tui::print_detail_line(text::terminal_safe(line), tui::Stream::Stderr);
    }
    if (uncovered) tui::print_fail(fmt::format("Not restored by turn `{}`: {}", label, text::terminal_safe(*uncovered)));
    if (!complete) tui::print_info("The checkpoint is kept: once the cause is fixed, /undo tries again.");
    if (gaps.commands_note && !uncovered) tui::print_info(*gaps.commands_note);
    if (complete) state.undo_stack.pop_back();  // `entry` is gone from here on
    return not_restored.empty() && !uncovered ? UndoOutcome::Reverted : UndoOutcome::Partial;
}

namespace detail {

std::optional<GitOutput> run_git_or_report(const std::filesystem::path& cwd, std::vector<std::string> args,
                                           std::string_view what) {
    auto done = run_git(cwd, std::move(args));
    if (!done) {
        tui::print_fail(fmt::format("Cannot run {}: {}", what, text::terminal_safe(done.error().message())));
        return std::nullopt;
    }
    if (done->exit_code != 0) {
        tui::print_fail(fmt::format("{} failed: {}", what, text::terminal_safe(utf8::trim(done->err))));
        return std::nullopt;
    }
    return std::move(*done);
}

int handle_undo(SessionState& state) {
    const UndoOutcome outcome = undo_last_turn(state);
    const int status = outcome == UndoOutcome::Failed || outcome == UndoOutcome::Partial ? 1 : 0;
    state.undo_status = status;
    return status;
}

namespace {

std::string styled_diff_line(std::string_view raw) {
    const std::string line = text::terminal_safe(raw);
    if (raw.starts_with('+') && !raw.starts_with("+++")) return tui::paint(line, tui::fg(pal::kBrightWhite));
    if (raw.starts_with('-') && !raw.starts_with("---")) return tui::paint(line, tui::fg(pal::kMutedText));
    if (raw.starts_with("@@")) return tui::paint(line, tui::fg(pal::kDimText));
    return tui::paint(line, tui::dimmed());
}

}  // namespace

int handle_diff(SessionState& state) {
    // Only the newest turn counts: an older one's files may have been
    // restored since.
    std::optional<std::pair<std::string, std::vector<std::string>>> turn;
    if (!state.undo_stack.empty()) {
        auto changed = changed_files_since_checkpoint(state.undo_stack.back().checkpoint);
        if (changed && !changed->empty()) turn.emplace(state.undo_stack.back().label, std::move(*changed));
    }
    // Limited to the workspace: one nested inside a larger repository shows
    // its own changes, as the model's git_action diff does. A repository
    // whose work tree is another folder is refused by the git runner with a
    // line saying so, instead of listing every file as deleted.
    auto diff = run_git(state.workspace, {"diff", "--no-color", "--", "."});
    const std::size_t width = tui::card_width();
    tui::write_stdout("\n");
    tui::print_card_title(width, "DIFF: Workspace Changes");
    if (turn) {
        tui::print_card_heading(width, fmt::format("TURN CHECKPOINT (since {})", text::terminal_safe(turn->first)));
        for (const std::string& path : turn->second) {
            tui::print_card_paragraph(width, tui::paint(text::terminal_safe(path), tui::fg(pal::kWhite)));
        }
    }
    const tui::Style fail_style = tui::bold(pal::kAlertRed);
    int status = 0;
    if (!diff) {
        tui::print_card_paragraph(width, fmt::format("{} Failed to run git diff: {}", tui::paint("[FAIL]", fail_style),
                                                     text::terminal_safe(diff.error().message())));
        status = 1;
    } else if (diff->exit_code != 0) {
        // Outside a repository git says so on standard error only; showing a
        // clean tree there would report a failure as success. Its first line
        // says why; the rest is git's usage text.
        std::string_view why = utf8::trim(diff->err);
        why = utf8::trim(why.substr(0, why.find('\n')));
        const std::string reason = why.empty() ? fmt::format("git exited with status {}", diff->exit_code)
                                               : text::terminal_safe(why);
        tui::print_card_paragraph(width,
                                  fmt::format("{} Failed to run git diff: {}", tui::paint("[FAIL]", fail_style), reason));
        status = 1;
    } else if (utf8::trim(diff->out).empty()) {
        tui::print_card_paragraph(width, tui::paint("Clean git working tree (no uncommitted git diffs).", tui::dimmed()));
    } else {
        tui::print_card_heading(width, "GIT DIFF");
        std::string_view rest = diff->out;
        while (!rest.empty()) {
            const std::size_t nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            if (line.ends_with('\r')) line.remove_suffix(1);
            tui::print_card_paragraph(width, styled_diff_line(line));
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
    }
    tui::print_card_rule(width);
    tui::write_stdout("\n");
    return status;
}

}  // namespace detail

}  // namespace brenwick::session
