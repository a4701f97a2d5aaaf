/*
 * Looks for uncommitted changes that weaken tests by comparing the working-tree text of each
 * changed file with its text in HEAD, and shows the outcome as terminal cards. The collecting step
 * finds the repository root, asks git for the changed paths, then hands each old and new text pair
 * to the weakening detector. The printing step wraps it with a spinner and turns its result or
 * error into a card. A failed listing or a stop ends the collection with an error, while a file
 * that cannot be read becomes a finding and the remaining files are still checked.
 */
#include "bug_hunter/sentinel.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "git/run.hpp"
#include "kernel/suite_weakening.hpp"
#include "tui/box_helper.hpp"
#include "tui/console_lines.hpp"
#include "tui/output_lock.hpp"
#include "tui/spinner.hpp"
#include "tui/style.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"

namespace brenwick::bug_hunter {

namespace stdfs = std::filesystem;
using tui::paint;
namespace palette = tui::palette;

namespace {

// Largest working-tree file compared; a bigger one is reported unreadable.
constexpr std::size_t kMaxAuditedFileBytes = 16u << 20;

// Empty pieces are dropped and a last piece without a terminator is kept, so "a\0b\0" and "a\0b"
// both give a and b.
std::vector<std::string> split_nul(std::string_view text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\0', pos);
        if (end == std::string_view::npos) end = text.size();
        if (end > pos) out.emplace_back(text.substr(pos, end - pos));
        // Without a further NUL, end is the text size, so pos moves one past it and the loop ends.
        pos = end + 1;
    }
    return out;
}

// The current text of a changed file: none when it was deleted, an error
// text when it exists but cannot be read as UTF-8.
struct CurrentText {
    // At most one of the two fields is set. Both empty means deleted, so callers must look at
    // `unreadable` before they take a missing text as a deletion.
    std::optional<std::string> text;
    std::optional<std::string> unreadable;
};

CurrentText read_current(const stdfs::path& file) {
    auto content = fs::read_regular_file(file, kMaxAuditedFileBytes);
    if (!content) {
        if (content.error().is(ErrorKind::NotFound)) return {};
        return {std::nullopt, content.error().message()};
    }
    if (!utf8::is_valid(*content)) return {std::nullopt, "not valid UTF-8 text"};
    return {std::move(*content), std::nullopt};
}

}  // namespace

// `dir` may be a subdirectory of the repository. The paths in the result are relative to the
// repository root, not to `dir`.
std::variant<SentinelResult, SentinelError> collect_sentinel_findings(const stdfs::path& dir, std::stop_token stop) {
    auto fail = [](std::string text) { return SentinelError{std::move(text)}; };
    // Git lists changed names from the top level, so joining them to a subdirectory would miss:
    // from repo/src, the name src/a.cpp would become repo/src/src/a.cpp.
    auto top = git::run_git(dir, {"rev-parse", "--show-toplevel"}, {.stop = stop});
    if (!top) return fail(top.error().message());
    if (top->cancelled) return fail("cancelled");
    if (!top->status.success()) return fail(git::git_failure_text(*top));
    // The trim removes the newline git prints after the path, which would otherwise become part of
    // the directory name.
    const stdfs::path root{std::string(utf8::trim(top->stdout_text))};

    // Staged and unstaged changes alike: a stripped assertion that was only
    // `git add`ed is as uncommitted as one left in the working tree. Against
    // HEAD when there is one; before the first commit, the index's files
    // and the working tree's changes to them.
    auto head = git::run_git(root, {"rev-parse", "--verify", "-q", "HEAD"}, {.stop = stop});
    // A nonzero exit is not an error here: it means there is no commit yet and selects the pair of
    // listings below.
    if (!head) return fail(head.error().message());
    if (head->cancelled) return fail("cancelled");
    std::vector<std::vector<std::string>> listings;
    if (head->status.success())
        listings.push_back({"diff", "HEAD", "--name-only", "-z"});
    else
        listings = {{"diff", "--cached", "--name-only", "-z"}, {"diff", "--name-only", "-z"}};

    SentinelResult result;
    for (const auto& args : listings) {
        auto listed = git::run_git(root, args, {.stop = stop});
        if (!listed) return fail(listed.error().message());
        if (listed->cancelled) return fail("cancelled");
        // A truncated listing counts as a failure, because the paths cut off would go unchecked
        // without a word.
        if (!listed->status.success() || listed->truncated) return fail(git::git_failure_text(*listed));
        // Before the first commit a file that was staged and then edited again is in both
        // listings; the search keeps it from being audited twice.
        for (std::string& path : split_nul(listed->stdout_text))
            if (std::find(result.changed_paths.begin(), result.changed_paths.end(), path) == result.changed_paths.end())
                result.changed_paths.push_back(std::move(path));
    }
    for (const auto& path : result.changed_paths) {
        if (stop.stop_requested()) return fail("cancelled");
        CurrentText current = read_current(root / path);
        if (current.unreadable) {
            result.findings.push_back({path, fmt::format("Could not read changed file to audit it: {}",
                                                         *current.unreadable)});
            continue;
        }
        if (!current.text) continue;  // deleted: nothing left to weaken
        // Stays empty when HEAD has no such file, as for a newly added one, so the detector then
        // compares against empty text.
        std::string committed;
        auto shown = git::run_git(root, {"show", "HEAD:" + path}, {.stop = stop});
        if (shown && shown->cancelled) return fail("cancelled");
        if (shown && shown->status.success()) {
            // Comparing against a cut-off old text would give a verdict on only part of it, so the
            // file is reported instead.
            if (shown->truncated) {
                result.findings.push_back({path, "Could not read changed file to audit it: committed text too large"});
                continue;
            }
            committed = utf8::lossy(shown->stdout_text);
        }
        auto report = kernel::detect_test_weakening(committed, *current.text, path);
        if (report.passed) continue;
        // Each violation becomes its own finding, so one file can appear several times and the
        // count on the card is of issues, not files.
        for (auto& v : report.violations) result.findings.push_back({path, std::move(v)});
    }
    return result;
}

// Skipping the opening card also skips the spinner; the result cards and the failure message are
// printed either way.
void run_sentinel_audit(const std::string& dir, bool skip_opening_card, std::stop_token stop) {
    std::optional<tui::Spinner> spinner;
    if (!skip_opening_card) {
        tui::write_stdout_line("");
        const std::size_t w = tui::card_width();
        tui::print_card_title(w, "SENTINEL · ANTI-HACKING DIFF AUDIT");
        tui::print_card_field(w, paint("Workspace:", tui::dimmed()), paint(dir, tui::bold(palette::kBrightWhite)));
        tui::print_card_field(w, paint("Scope:", tui::dimmed()),
                              paint("Uncommitted git diff & AST integrity invariants", tui::dimmed()));
        tui::print_card_rule(w);
        tui::write_stdout_line("");
        spinner = tui::start_spinner("Auditing workspace git diff and AST invariants for test tampering...");
    }
    auto outcome = collect_sentinel_findings(dir, stop);
    // Cleared before anything else is printed and before the early return, so the spinner does not
    // run into the cards.
    if (spinner) spinner->finish_and_clear();
    // Tested before the outcome, so a "cancelled" error is not shown as a git failure. A stop that
    // arrives after the collection has finished drops its result too.
    if (stop.stop_requested()) return;
    if (auto* err = std::get_if<SentinelError>(&outcome)) {
        tui::print_fail(fmt::format("Failed to query git status: {}", err->text));
        return;
    }
    const auto& result = std::get<SentinelResult>(outcome);
    const std::size_t w = tui::card_width();
    if (result.changed_paths.empty()) {
        tui::print_card_title(w, "SENTINEL · AUDIT CLEAN");
        tui::print_card_field(w, paint("Status:", tui::dimmed()),
                              paint("No uncommitted diffs to audit", tui::fg(palette::kWhite)));
        tui::print_card_rule(w);
        tui::write_stdout_line("");
        return;
    }
    if (!result.findings.empty()) {
        tui::print_card_title(w, "SENTINEL · INVARIANT VIOLATIONS DETECTED");
        tui::print_card_field(w, paint("Violations:", tui::dimmed()),
                              paint(fmt::format("{} issue(s) across modified files", result.findings.size()),
                                    tui::bold(palette::kAlertRed)));
        tui::print_card_heading(w, "FINDINGS");
        for (const auto& f : result.findings) {
            tui::print_card_paragraph(w, paint("[FAIL]", tui::bold(palette::kAlertRed)) + " " +
                                             paint(f.file, tui::bold(palette::kBrightWhite)) + " · " +
                                             paint(f.message, tui::fg(palette::kWhite)));
        }
        tui::print_card_rule(w);
    } else {
        tui::print_card_title(w, "SENTINEL · AUDIT CLEAN");
        tui::print_card_field(
            w, paint("Verified Files:", tui::dimmed()),
            paint(fmt::format("{} modified files comply with invariant integrity rules", result.changed_paths.size()),
                  tui::bold(palette::kBrightWhite)));
        tui::print_card_rule(w);
    }
    tui::write_stdout_line("");
}

}  // namespace brenwick::bug_hunter
