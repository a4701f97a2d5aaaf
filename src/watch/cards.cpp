/*
 * Draws the cards of watch mode on standard output and computes the line diff that one of them
 * shows. The three print functions share one pattern: take the card width once, print a blank
 * line, then pass a title, labelled fields and a closing rule to the shared printers, with colours
 * already applied by paint. The fix-ready card runs both texts of a fix through build_inline_diff
 * and gives each resulting line a colour by its kind. The functions keep no state between calls,
 * and the views made by splitting a text stay valid no longer than that text.
 */
#include "watch/cards.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "tui/box_helper.hpp"
#include "tui/style.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "watch/fix_search.hpp"

namespace brenwick::watch {
namespace {

using tui::paint;
constexpr tui::Rgb kFailRed{248, 113, 113};
constexpr tui::Rgb kAddGreen{74, 222, 128};
constexpr tui::Rgb kHeaderGrey{113, 113, 122};
// Caps on what the failure card shows. Lines past the 24th and saved paths past the fourth are
// dropped without a marker, so a save of six files lists four.
constexpr std::size_t kShownFailureLines = 24;
constexpr std::size_t kSavedPathsShown = 4;

// Decides the colour of a line and nothing else. The search is case-sensitive and matches inside
// words: "error[E0308]" and "0 errors" both count, while "TypeError" does not.
bool is_failure_text(std::string_view line) {
    static constexpr std::array<std::string_view, 4> kWords{"FAILED", "error", "panicked", "AssertionError"};
    return std::any_of(kWords.begin(), kWords.end(), [&](std::string_view w) { return line.find(w) != line.npos; });
}

std::string label(std::string_view text) { return paint(text, tui::dimmed()); }

}  // namespace

std::vector<std::string_view> split_text_lines(std::string_view text) {
    return text::split_lines(text);
}

// Finds a single changed region by trimming the equal lines at both ends, so two edits far apart
// give one hunk that also covers the unchanged lines between them. Old lines A B C D E against A B
// X D E give p = 2 and s = 2, the header "@@ -1,5 +1,5 @@", one removed and one added line, and
// two context lines on each side.
std::vector<DiffLine> build_inline_diff(std::string_view path, std::string_view old_text, std::string_view new_text) {
    const auto a = split_text_lines(old_text);
    const auto b = split_text_lines(new_text);
    // Compares lines, not bytes: texts that differ just in their line endings or in a final line
    // end give an empty diff.
    if (a == b) return {};
    const size_t n_old = a.size(), n_new = b.size();
    size_t p = 0;
    while (p < std::min(n_old, n_new) && a[p] == b[p]) ++p;
    // The suffix may use only lines the prefix has not taken. Without that bound, repeated lines
    // would be counted twice: for old "x x" and new "x x x" the prefix is 2, so the suffix must
    // stay 0 and the third x is the added line.
    size_t s = 0;
    while (s < std::min(n_old - p, n_new - p) && a[n_old - 1 - s] == b[n_new - 1 - s]) ++s;
    // Up to two context lines lead the hunk; the test keeps the unsigned subtraction from wrapping
    // when the change is in the first two lines.
    const size_t c = p >= 2 ? p - 2 : 0;
    const size_t old_end = n_old - s, new_end = n_new - s;
    // Both counts start at c and include up to two trailing context lines, cut at the end of the
    // text. They must agree with the lines pushed below.
    const size_t old_count = std::min(n_old, old_end + 2) - c;
    const size_t new_count = std::min(n_new, new_end + 2) - c;

    using K = DiffLine::Kind;
    std::vector<DiffLine> out{{fmt::format("--- a/{}", path), K::Header},
                              {fmt::format("+++ b/{}", path), K::Header},
                              {fmt::format("@@ -{},{} +{},{} @@", c + 1, old_count, c + 1, new_count), K::Header}};
    // Prefix lines have the same number in both texts, so either side could supply them. Removed
    // lines carry old numbers, added lines new ones.
    for (size_t i = c; i < p; ++i) out.push_back({fmt::format("{:>4}  {}", i + 1, a[i]), K::Context});
    for (size_t i = p; i < old_end; ++i) out.push_back({fmt::format("{:>4}- {}", i + 1, a[i]), K::Removed});
    for (size_t i = p; i < new_end; ++i) out.push_back({fmt::format("{:>4}+ {}", i + 1, b[i]), K::Added});
    // Trailing context is numbered by the new text. After an edit that adds or removes lines,
    // these numbers differ from the old ones.
    for (size_t i = new_end; i < std::min(n_new, new_end + 2); ++i) {
        out.push_back({fmt::format("{:>4}  {}", i + 1, b[i]), K::Context});
    }
    return out;
}

std::vector<std::string> slash_path_texts(const std::vector<std::filesystem::path>& paths, std::size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < std::min(n, paths.size()); ++i) {
        std::string t = utf8::lossy(paths[i].native());
        std::replace(t.begin(), t.end(), '\\', '/');
        out.push_back(std::move(t));
    }
    return out;
}

// Drops whole days and splits the rest: 90061 seconds leaves 3661, shown as "01:01:01". Negative
// input is treated as 0, since the remainder would otherwise be negative.
std::string utc_clock_text(std::int64_t secs) {
    if (secs < 0) secs = 0;
    const std::int64_t day = secs % 86400;
    return fmt::format("{:02}:{:02}:{:02}", day / 3600, (day % 3600) / 60, day % 60);
}

std::string utc_clock_text() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return utc_clock_text(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

void print_watch_banner(std::string_view workspace, std::string_view project, std::string_view test_command,
                        std::uint64_t poll_ms, std::uint64_t debounce_ms, std::string_view mode) {
    const size_t w = tui::card_width();
    fmt::print("\n");
    // Empties the stdio buffer before the card printers run, so the blank line comes first even if
    // they write by another route.
    std::fflush(stdout);
    tui::print_card_title(w, "WATCH \u00b7 AUTO-HEAL ON SAVE");
    tui::print_card_field(w, label("Workspace:"), paint(workspace, tui::bold(tui::palette::kBrightWhite)));
    tui::print_card_field(w, label("Project:"), paint(project, tui::fg(tui::palette::kWhite)));
    tui::print_card_field(w, label("Test Runner:"), paint(test_command, tui::fg(tui::palette::kBrightWhite)));
    tui::print_card_field(w, label("Mode:"),
                          paint(fmt::format("poll {}ms \u00b7 debounce {}ms \u00b7 {}", poll_ms, debounce_ms, mode),
                                tui::dimmed()));
    tui::print_card_rule(w);
    fmt::print("\n");
    std::fflush(stdout);
}

void print_failure_card(const std::vector<std::filesystem::path>& changed, std::string_view test_command,
                        int exit_code, std::uint64_t duration_ms, std::string_view pruned, std::string_view summary) {
    const size_t w = tui::card_width();
    fmt::print("\n");
    std::fflush(stdout);
    tui::print_card_title(w, fmt::format("WATCH \u00b7 FAILURE INTERCEPTED ({})", utc_clock_text()));
    // An empty list leaves the whole row out instead of printing a bare label.
    if (!changed.empty()) {
        std::string saved;
        for (const std::string& t : slash_path_texts(changed, kSavedPathsShown)) {
            saved += (saved.empty() ? "" : ", ") + t;
        }
        tui::print_card_field(w, label("Saved:"), paint(saved, tui::fg(tui::palette::kBrightWhite)));
    }
    tui::print_card_field(
        w, label("Runner:"),
        paint(fmt::format("{} (exit {} \u00b7 {}ms)", test_command, exit_code, duration_ms), tui::bold(kFailRed)));
    tui::print_card_field(w, label("Pruner:"), paint(summary, tui::dimmed()));
    tui::print_card_heading(w, "PRUNED FAILURE OUTPUT");
    auto lines = split_text_lines(pruned);
    // Each line is styled on its own, so the red of a failure line does not spread to its
    // neighbours.
    for (size_t i = 0; i < std::min(lines.size(), kShownFailureLines); ++i) {
        tui::print_card_paragraph(
            w, paint(lines[i], is_failure_text(lines[i]) ? tui::fg(kFailRed) : tui::fg(tui::palette::kWhite)));
    }
    tui::print_card_rule(w);
}

void print_fix_ready_card(const WatchFix& fix) {
    // The diff is empty when both texts have equal lines; the card then shows its heading with
    // nothing under it.
    const auto diff = build_inline_diff(fix.relative_path, fix.old_text, fix.new_text);
    const size_t w = tui::card_width();
    fmt::print("\n");
    std::fflush(stdout);
    tui::print_card_title(w, "WATCH \u00b7 HARDWARE-VERIFIED FIX READY");
    tui::print_card_field(w, label("File:"), paint(fix.relative_path, tui::bold(tui::palette::kBrightWhite)));
    tui::print_card_field(
        w, label("Repair:"),
        paint(fmt::format("{} \u00b7 verified in {}ms (0 tokens)", fix.repair, fix.elapsed_ms),
              tui::fg(tui::palette::kBrightWhite)));
    tui::print_card_heading(w, "INLINE DIFF");
    for (const DiffLine& line : diff) {
        tui::Style style = tui::dimmed();
        switch (line.kind) {
            case DiffLine::Kind::Header: style = tui::fg(kHeaderGrey); break;
            case DiffLine::Kind::Context: style = tui::dimmed(); break;
            case DiffLine::Kind::Removed: style = tui::fg(kFailRed); break;
            case DiffLine::Kind::Added: style = tui::bold(kAddGreen); break;
        }
        tui::print_card_paragraph(w, paint(line.text, style));
    }
    tui::print_card_rule(w);
}

}  // namespace brenwick::watch
