/*
 * Turns a guard report into a terminal card and a short plain-text note, and runs the scan behind
 * the slash command. The command's words become options, the scan runs on a worker, and its result
 * is either printed as a card and returned as a note or reported as a failure. Building the card
 * lines is kept apart from printing them, so the lines can be had without any output.
 */
#include <fmt/format.h>

#include <array>
#include <future>
#include <thread>

#include "guard/scan.hpp"
#include "tui/box_helper.hpp"
#include "tui/console_lines.hpp"
#include "tui/output_lock.hpp"
#include "tui/style.hpp"
#include "util/text.hpp"

namespace brenwick::guard {

namespace {

constexpr std::size_t kMaxShownFindings = 15;
constexpr tui::Rgb kWarnYellow{250, 204, 21};

// Indexed by the numeric value of a finding's category, and the tags below by its severity. Order
// and length must follow those enums, or a finding gets the wrong label or reads past the end.
constexpr std::array<std::string_view, 5> kCategoryLabels = {"Sensitive File", "Secret Leak", "Panic Hazard",
                                                             "Untested High-Blast", "Test Tampering"};
constexpr std::array<std::string_view, 3> kSeverityTags = {"[WARN]", "[HIGH]", "[CRIT]"};

std::string dim(std::string_view s) { return tui::paint(s, tui::dimmed()); }
std::string white(std::string_view s) { return tui::paint(s, tui::fg(tui::palette::kWhite)); }
std::string bright(std::string_view s) { return tui::paint(s, tui::bold(tui::palette::kBrightWhite)); }

// The pass flag is tested first, so a blocked report with warnings still reads as blocked; the
// warning count only chooses between the two passing titles.
std::string banner(const GuardReport& r) {
    if (!r.passed) return "GUARD · COMMIT BLOCKED";
    return r.warning_count == 0 ? "GUARD · PRE-COMMIT GATE PASSED" : "GUARD · PASSED WITH WARNINGS";
}

// Takes the new lines by value so that their strings can be moved into the card instead of copied.
void append(std::vector<std::string>& out, std::vector<std::string> more) {
    for (auto& l : more) out.push_back(std::move(l));
}

void finding_lines(std::vector<std::string>& out, std::size_t width, const GuardFinding& f) {
    auto sev = static_cast<std::size_t>(f.severity);
    tui::Style tag_style = f.severity == GuardSeverity::Warn ? tui::bold(kWarnYellow) : tui::bold(tui::palette::kAlertRed);
    std::string location = f.line ? fmt::format("{}:{}", f.file, *f.line) : f.file;
    append(out, tui::card_paragraph_lines(
                    width, fmt::format("{} {} ({})", tui::paint(kSeverityTags[sev], tag_style), bright(location),
                                       dim(kCategoryLabels[static_cast<std::size_t>(f.category)]))));
    append(out, tui::card_paragraph_lines(width, "   " + white(f.message)));
    if (f.snippet) append(out, tui::card_paragraph_lines(width, "   │ " + dim(*f.snippet)));
    append(out, tui::card_paragraph_lines(
                    width, "   " + dim("↳") + " " + tui::paint(f.suggestion, tui::fg(tui::palette::kSoftText))));
}

}  // namespace

std::vector<std::string> guard_report_card_lines(const GuardReport& r, std::size_t width) {
    std::vector<std::string> out;
    out.emplace_back();
    out.push_back(tui::card_title_line(width, banner(r)));
    append(out, tui::card_field_lines(width, dim("Scope:"), white(r.scope)));
    append(out, tui::card_field_lines(width, dim("Diff:"),
                                      white(fmt::format("{} file(s) · +{} / -{} · tests updated: {}", r.files_scanned,
                                                        r.insertions, r.deletions, r.tests_updated ? "yes" : "no"))));
    append(out, tui::card_field_lines(width, dim("Latency:"), dim(fmt::format("{}ms (0-LLM local AST)", r.duration_ms))));
    if (!r.findings.empty()) {
        append(out, tui::card_field_lines(width, dim("Verdict:"),
                                          tui::paint(fmt::format("{} blocking · {} warning(s)", r.blocking_count,
                                                                 r.warning_count),
                                                     tui::bold(tui::palette::kAlertRed))));
        out.push_back(tui::card_heading_line(width, "FINDINGS"));
        // Dividers go before each finding except the first, so none follows the last one shown.
        for (std::size_t i = 0; i < r.findings.size() && i < kMaxShownFindings; ++i) {
            if (i > 0) out.push_back(tui::card_divider_line(width));
            finding_lines(out, width, r.findings[i]);
        }
        // With 18 findings, 15 are printed and this line reports +3 more; with exactly 15 it is
        // left out.
        if (r.findings.size() > kMaxShownFindings) {
            append(out, tui::card_paragraph_lines(
                            width, dim(fmt::format("   ... +{} more finding(s) (use --json for full list)",
                                                   r.findings.size() - kMaxShownFindings))));
        }
    } else {
        out.push_back(tui::card_divider_line(width));
        // Without findings, the file count tells a scanned diff from one that had nothing to
        // inspect.
        append(out, tui::card_paragraph_lines(
                        width, r.files_scanned != 0
                                   ? bright("✔ Clean diff: 0 secrets, 0 new .unwrap() panics, 0 untested high-blast edits.")
                                   : dim("✔ No staged changes to inspect. Stage files with `git add` or run `brenwick "
                                         "guard --all`.")));
    }
    out.push_back(tui::card_rule_line(width));
    out.emplace_back();
    return out;
}

// Joins the lines into one text first, so the whole card goes out in a single write call.
void print_guard_report(const GuardReport& r) {
    std::string text;
    for (const auto& line : guard_report_card_lines(r, tui::card_width())) {
        text += line;
        text += '\n';
    }
    tui::write_stdout(text);
}

// Carries only the totals, not the findings themselves, after the event prefix on its own first
// line.
std::string guard_ui_event_note(const GuardReport& r) {
    return fmt::format("{}\nScope: {} | Files: {} (+{}/-{}) | Passed: {} | Blocking: {} | Warnings: {} | Latency: {}ms",
                       kGuardEventPrefix, r.scope, r.files_scanned, r.insertions, r.deletions,
                       r.passed ? "true" : "false", r.blocking_count, r.warning_count, r.duration_ms);
}

// Words must match a flag exactly and others are ignored, so the command name may stay in the
// text. Flags combine in any order: "--strict --all" sets both.
GuardOptions parse_guard_prompt_words(std::string_view command_line) {
    GuardOptions o;
    for (const auto& word : text::split_whitespace(command_line)) {
        if (word == "--all") o.all = true;
        if (word == "--strict") o.strict = true;
        if (word == "--warn-only") o.warn_only = true;
    }
    return o;
}

// Returns the note whenever the scan finishes, even if it blocks the commit; an empty result means
// the scan itself failed and the reason was already printed.
std::optional<std::string> run_guard_slash_command(const std::filesystem::path& workspace,
                                                   std::string_view command_line) {
    GuardOptions options = parse_guard_prompt_words(command_line);
    // The scan blocks on git; a worker keeps the session's thread free, and a
    // fault inside the worker is reported instead of ending the session.
    auto job = std::async(std::launch::async, [workspace, options] { return run_guard_scan(workspace, options); });
    // Only a starting value, needed because the result is assigned inside the try block: get()
    // either replaces it or throws, and the handler then returns.
    Result<GuardReport> done = fail("no result");
    try {
        done = job.get();
    } catch (const std::exception& e) {
        tui::print_fail(fmt::format("Guard worker error: {}", e.what()));
        return std::nullopt;
    }
    // An error the scan returns as a value arrives here, while one it throws is rethrown by get()
    // and handled above.
    if (!done) {
        tui::print_fail(done.error().report());
        return std::nullopt;
    }
    print_guard_report(*done);
    return guard_ui_event_note(*done);
}

}  // namespace brenwick::guard
