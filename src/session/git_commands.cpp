#include <fmt/format.h>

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
    Status rolled = rollback_to_checkpoint(entry.checkpoint);
    if (!rolled) {
        // The entry stays, so the user can try again once the cause is fixed.
        tui::print_fail(fmt::format("Error rolling back snapshot: {}", text::terminal_safe(rolled.error().message())));
        return UndoOutcome::Failed;
    }
    std::string label = entry.label;
    state.undo_stack.pop_back();
    tui::print_check(fmt::format("Reverted turn checkpoint: `{}` ({} file(s) restored)",
                                 tui::paint(text::terminal_safe(label), tui::fg(pal::kBrightWhite)), changed.size()));
    for (std::size_t i = 0; i < changed.size() && i < 15; ++i) {
        tui::print_detail_line(tui::paint(text::terminal_safe(changed[i]), tui::fg(pal::kWhite)));
    }
    return UndoOutcome::Reverted;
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

int handle_undo(SessionState& state) { return undo_last_turn(state) == UndoOutcome::Failed ? 1 : 0; }

int handle_diff(SessionState& state) {
    auto stat = run_git_or_report(state.workspace, {"diff", "--stat"}, "git diff");
    if (!stat) return 1;
    auto full = run_git(state.workspace, {"diff", "--no-color"});
    std::size_t width = tui::card_width();
    tui::write_stdout("\n");
    tui::print_card_title(width, "DIFF: Workspace Changes");
    if (!state.undo_stack.empty()) {
        auto changed = changed_files_since_checkpoint(state.undo_stack.back().checkpoint);
        tui::print_card_heading(width, "SINCE LAST TURN");
        if (changed && !changed->empty()) {
            for (const std::string& c : *changed) tui::print_card_paragraph(width, text::terminal_safe(c));
        } else {
            tui::print_card_paragraph(width, tui::paint("No changes since the last turn checkpoint.", tui::dimmed()));
        }
    }
    tui::print_card_heading(width, "GIT");
    std::string_view summary = utf8::trim(stat->out);
    if (summary.empty()) {
        tui::print_card_paragraph(width, tui::paint("No uncommitted changes.", tui::dimmed()));
    } else if (full && full->exit_code == 0) {
        std::string_view rest = full->out;
        while (!rest.empty()) {
            size_t nl = rest.find('\n');
            std::string line = text::terminal_safe(rest.substr(0, nl));
            if (line.starts_with('+') && !line.starts_with("+++")) {
                line = tui::paint(line, tui::fg(pal::kAdditionGreen));
            } else if (line.starts_with('-') && !line.starts_with("---")) {
                line = tui::paint(line, tui::fg(pal::kAlertRed));
            }
            tui::write_stdout_line(line);
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
        tui::print_card_paragraph(width, tui::paint(text::terminal_safe(summary), tui::dimmed()));
    }
    tui::print_card_rule(width);
    return 0;
}

}  // namespace detail

}  // namespace brenwick::session
