/*
 * Audits a file or a directory tree for hazards and turns the verdicts into a terminal card, JSON
 * or a Markdown report, plus a short note handed back to the caller. `run_hunt_audit` clears the
 * shared cancel flag, checks what the path is and passes control to the file or the repository
 * routine. The repository routine audits on a worker thread while the calling thread polls for an
 * interrupt, then sorts, counts, prints and exports the result. One category table drives the
 * keyword matching, the card rows and the report rows, so reordering it changes all three.
 */
#include "bug_hunter/hunt.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "quillstrip/redact.hpp"
#include "tui/box_helper.hpp"
#include "tui/console_lines.hpp"
#include "tui/output_lock.hpp"
#include "tui/spinner.hpp"
#include "tui/style.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::bug_hunter {

namespace stdfs = std::filesystem;
using tui::paint;
namespace palette = tui::palette;

namespace {

// Ties a category to its two labels and its matching words. Each enumerator needs a row in the
// table below: the counts are indexed by enumerator but printed by walking the rows, so a category
// without a row would be counted and never shown.
struct CategoryRow {
    HazardCategory category;
    std::string_view card_label;
    std::string_view report_label;
    // Compared with a lower-cased reason, so an entry containing a capital letter would never
    // match.
    std::array<std::string_view, 4> keywords;  // empty entries unused
    // True prints the row even at a count of zero; false leaves it out until the category has a
    // finding.
    bool always_shown;
};

// Fixed order: the order of the card rows, the report rows and the keyword
// tests (first group that matches wins).
constexpr std::array<CategoryRow, kHazardCategoryCount> kCategories{{
    {HazardCategory::ResourceLeaks, "• Resource Leaks (File Descriptors)",
     "Resource Leak Hazards (Unclosed Descriptors)", {"resource leak", "unclosed", "file descriptor", ""}, true},
    {HazardCategory::Arithmetic, "• Arithmetic & Division (ZeroDivisionError)",
     "Arithmetic & Division Hazards (ZeroDivisionError)", {"zerodivision", "division", "modulo", "arithmetic"}, true},
    {HazardCategory::Panics, "• Unhandled Panics (.unwrap / .expect)", "Unhandled Rust Panic Hazards (.unwrap/.expect)",
     {"panic", "unwrap", "expect", ""}, true},
    {HazardCategory::Boundary, "• Boundary & Out-of-Bounds (IndexError)", "Boundary Out-of-Bounds Hazards (IndexError)",
     {"indexerror", "out-of-bounds", "boundary", ""}, true},
    {HazardCategory::Concurrency, "• Concurrency & Blocking Hazards", "Concurrency & Blocking Hazards",
     {"concurrency", "blocking_sleep", "", ""}, false},
    {HazardCategory::Other, "• Other Boundary Invariant Hazards", "Other Boundary Hazards", {"", "", "", ""}, false},
}};

// Limit for the repository card as a whole, not per file. The Markdown report has no such limit.
constexpr std::size_t kTopFindings = 5;
// Cuts the test text on the file card only; the Markdown report prints it in full.
constexpr std::size_t kCounterexampleLines = 6;

tui::Style dim() { return tui::dimmed(); }
tui::Style strong() { return tui::bold(palette::kBrightWhite); }
tui::Style plain() { return tui::fg(palette::kWhite); }
tui::Style plain_bold() { return tui::bold(palette::kWhite); }
tui::Style alert() { return tui::bold(palette::kAlertRed); }
tui::Style soft() { return tui::fg(palette::kSoftText); }

// One decimal, so 3 of 8 gives "37.5". `whole` must not be zero; the callers replace or bypass a
// zero total before they get here.
std::string percent(std::uint64_t part, std::uint64_t whole) {
    return fmt::format("{:.1f}", static_cast<double>(part) / static_cast<double>(whole) * 100.0);
}

// The remainder of `path` below `root`, component by component.
std::optional<stdfs::path> remainder_under(const stdfs::path& root, const stdfs::path& path) {
    // Purely lexical: nothing is looked up on disk, so `src` and `./src` do not match here, and
    // `hunt_display_path` retries with canonical paths.
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        // A root written as `/a/b/` ends in an empty component. Stopping here leaves `p` on the
        // first component below the root, so `/a/b/c/d` still yields `c/d`; comparing the empty
        // component with `c` would reject the path.
        if (r->empty() && std::next(r) == root.end()) break;  // trailing separator
        // Whole components are compared, so `/a/bc` does not count as lying below `/a/b`. A path
        // shorter than the root is rejected as well.
        if (p == path.end() || *r != *p) return std::nullopt;
    }
    // Stays empty when both paths name the same place, which is a match and differs from the
    // nullopt above.
    stdfs::path rest;
    for (; p != path.end(); ++p) rest /= *p;
    return rest;
}

std::string spinner_message(const std::string& target) {
    return fmt::format("Auditing AST symbols & boundary invariants in `{}`...", target);
}

std::string finding_location(const audit::SymbolAuditFinding& f, const std::string& file) {
    return f.line_number == 0 ? file : fmt::format("{}:{}", file, f.line_number);
}

// ---- file hunt ---------------------------------------------------------------

std::optional<std::string> file_hunt(const std::string& target, bool json) {
    // Empty in JSON mode, so no animation runs beside the document.
    std::optional<tui::Spinner> spinner;
    if (!json) spinner = tui::start_spinner(spinner_message(target));
    auto audited = audit_file(target);
    // Ended before the result is looked at, so neither the error text nor the card is written
    // while the spinner is still running.
    if (spinner) spinner->finish_and_clear();
    if (!audited) {
        tui::print_fail(fmt::format("Audit error: {}", audited.error().message()));
        return std::nullopt;
    }
    const FileAuditReport& r = *audited;
    if (json) {
        tui::write_stdout_line(json::dump_pretty(audit::to_json(r)));
        // The JSON is the whole output of this mode; without a note the caller has nothing to add
        // to the conversation.
        return std::nullopt;
    }
    tui::write_stdout_line("");
    const std::size_t w = tui::card_width();
    tui::print_card_title(w, "BUG HUNTER · FILE AST AUDIT");
    tui::print_card_field(w, paint("Target File:", dim()), paint(r.file_path, strong()));
    tui::print_card_field(w, paint("Language:", dim()), paint(r.language, plain()));
    tui::print_card_field(w, paint("Symbols Probed:", dim()),
                          paint(fmt::format("{} total · {} hardened · {} vulnerable", r.total_targets,
                                            r.hardened_targets, r.vulnerable_targets),
                                strong()));
    tui::print_card_heading(w, "SYMBOL FINDINGS");
    for (const auto& f : r.findings) {
        // A hardened symbol gets a single line; location, preview, boundaries and fixes apply to
        // vulnerable ones only.
        if (!f.report.outcome.vulnerable) {
            tui::print_card_paragraph(w, paint("✔", strong()) + " " + paint(f.function_name, plain_bold()) +
                                             " — Hardened");
            continue;
        }
        tui::print_card_paragraph(w, paint("▲", alert()) + " " + paint(f.function_name, strong()) + " (" +
                                         paint(finding_location(f, r.file_path), dim()) + ") — " +
                                         paint(f.report.outcome.reason, plain()));
        // Reads the file from disk again, so the line shown is its content now. A finding without
        // a line, or one on a blank line, simply gets no preview.
        if (auto preview = source_line_preview(r.file_path, f.line_number)) {
            tui::print_card_paragraph(w, paint(fmt::format("   │ L{}: {}", f.line_number, *preview), dim()));
        }
        if (!f.report.flagged_boundaries.empty()) {
            tui::print_card_paragraph(w, "   " + paint("↳", dim()) + " Boundaries: " +
                                             paint(text::join(f.report.flagged_boundaries, ", "), dim()));
        }
        for (const auto& fix : f.report.recommendations) {
            tui::print_card_paragraph(w, "   " + paint("↳", dim()) + " Fix: " + paint(fix, soft()));
        }
        if (f.counterexample_test) {
            auto lines = text::split_lines(*f.counterexample_test);
            // Only ever shrinks the list: a test of 20 lines shows its first 6, one of 4 lines
            // stays whole.
            if (lines.size() > kCounterexampleLines) lines.resize(kCounterexampleLines);
            for (auto line : lines) tui::print_card_paragraph(w, paint(fmt::format("   │ {}", line), dim()));
        }
    }
    tui::print_card_rule(w);
    tui::write_stdout_line("");
    return fmt::format("{}\nFile: {} ({}) | Targets: {} | Hardened: {} | Vulnerable: {}", kHuntEventTag,
                       r.file_path, r.language, r.total_targets, r.hardened_targets, r.vulnerable_targets);
}

// ---- repository hunt ---------------------------------------------------------

struct WorkerOutcome {
    // Stays empty when the worker threw. The caller tests this field rather than `failure`, since
    // an exception may carry an empty text.
    std::optional<RepositoryAuditReport> report;
    std::string failure;  // set when the worker threw
};

// Runs the audit on its own thread; the caller waits, watching `stop`. On a
// stop the cancel flag tells the worker to end before its next file.
WorkerOutcome run_audit_worker(const stdfs::path& root, std::optional<tui::Spinner> spinner, std::stop_token stop) {
    // Guards `done` and `outcome`, the two values that pass from the worker to the waiting thread.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    WorkerOutcome outcome;
    // Captures the locals of this function by reference, which is valid only because every way out
    // of the wait below leads to the join.
    std::thread worker([&] {
        WorkerOutcome local;
        // An exception that left a thread function would end the whole process, so each kind is
        // turned into a failure text here.
        try {
            AuditProgress progress;
            if (spinner) {
                // The callback owns its own copy of the spinner handle. Positions that show no
                // progress return an empty message and leave the current text standing.
                progress = [s = *spinner](std::size_t i, std::size_t n, const stdfs::path& file) mutable {
                    auto message = audit_progress_message(i, n, file);
                    if (!message.empty()) s.set_message(std::move(message));
                };
            }
            // The fixed `true` leaves test files out of a repository hunt.
            local.report = audit_repository(root, true, progress);
        } catch (const std::exception& e) {
            local.failure = e.what();
        } catch (...) {
            local.failure = "unknown failure";
        }
        // The result is built without the lock and published under it together with `done`, so the
        // waiting thread never sees `done` set beside a half-written outcome.
        std::lock_guard lock(mu);
        outcome = std::move(local);
        done = true;
        cv.notify_all();
    });
    {
        std::unique_lock lock(mu);
        // `done` is tested first: if the worker finished before the interrupt was noticed, the
        // cancel flag stays untouched and the full report is used.
        while (!done) {
            if (stop.stop_requested()) {
                request_audit_cancel();
                break;
            }
            // Nothing signals the condition variable when `stop` fires, so the wait times out
            // every 50 ms to look at the token again. Early or spurious wake-ups only repeat the
            // loop.
            cv.wait_for(lock, std::chrono::milliseconds(50));
        }
    }
    // Needed after a cancel too: the worker still uses the locals above. The call therefore
    // returns only once the audit has reached its next cancel check and ended.
    worker.join();
    return outcome;
}

std::optional<std::string> repository_hunt(const std::string& target, bool json, std::stop_token stop) {
    std::optional<tui::Spinner> spinner;
    if (!json) spinner = tui::start_spinner(spinner_message(target));
    WorkerOutcome outcome = run_audit_worker(target, spinner, stop);
    // The worker has been joined by now, so no progress message can arrive after the spinner is
    // cleared.
    if (spinner) spinner->finish_and_clear();
    // Tested before the report, because a cancelled audit still returns a report, one that covers
    // only the files reached so far. Showing it would pass off part of the tree as the whole.
    if (audit_cancel_requested()) {
        // The worker has ended; a flag left set would make every later audit
        // (the repair loop's evidence) walk nothing until the next hunt.
        take_audit_cancel();
        return std::nullopt;
    }
    if (!outcome.report) {
        tui::print_fail(fmt::format("Repository hunt error: Bug hunter worker failed: {}", outcome.failure));
        return std::nullopt;
    }
    RepositoryAuditReport& r = *outcome.report;
    // Files come in the order the folder walk met them, which the file
    // system decides; the card, the report file and the document list them
    // by path, so equal findings always stand in the same order.
    std::stable_sort(r.file_reports.begin(), r.file_reports.end(),
                     [](const auto& a, const auto& b) { return a.file_path < b.file_path; });
    if (json) {
        tui::write_stdout_line(json::dump_pretty(to_json(r)));
        return std::nullopt;
    }
    tui::write_stdout_line("");
    const std::size_t w = tui::card_width();
    tui::print_card_title(w, "BUG HUNTER · REPOSITORY AST AUDIT");
    tui::print_card_field(w, paint("Workspace Root:", dim()), paint(r.root_path, strong()));
    tui::print_card_field(w, paint("Coverage:", dim()),
                          paint(fmt::format("{} files audited · {} symbols probed", r.files_scanned, r.total_targets),
                                plain()));
    tui::print_card_field(w, paint("Invariants:", dim()),
                          paint(fmt::format("{} hardened · {} vulnerable", r.total_hardened, r.total_vulnerable),
                                strong()));
    tui::print_card_field(w, paint("Scan Duration:", dim()),
                          paint(fmt::format("{}ms (0-LLM local AST)", r.duration_ms), dim()));
    // Ends right after "Vulnerabilities: " so that each exit below appends its own count: "0"
    // here, or the number and the report path at the end.
    const std::string summary =
        fmt::format("{}\nWorkspace: {} | Files Audited: {} | Symbols Probed: {} | Hardened: {} | Vulnerabilities: ",
                    kHuntEventTag, r.root_path, r.files_scanned, r.total_targets, r.total_hardened);
    if (r.total_vulnerable == 0) {
        tui::print_card_divider(w);
        tui::print_card_paragraph(w, paint("✔ All boundary invariants satisfied across all audited files.", strong()));
        tui::print_card_rule(w);
        tui::write_stdout_line("");
        // With nothing vulnerable the hunt stops here and writes no report file; one left by an
        // earlier hunt stays as it is.
        return summary + "0";
    }

    const HazardCategoryCounts counts = classify_hazard_categories(r);
    tui::print_card_heading(w, "DEFECT CATEGORIES");
    for (std::size_t i = 0; i < kCategories.size(); ++i) {
        const auto& row = kCategories[i];
        const std::uint64_t n = counts[row.category];
        // Skips only optional rows. The style below alternates by table position, not by printed
        // row, so a category keeps its look whether or not its neighbours appear.
        if (!row.always_shown && n == 0) continue;
        tui::print_card_field(w, paint(row.card_label, dim()),
                              paint(fmt::format("{} findings", n), i % 2 == 0 ? strong() : plain()));
    }
    // With 12 vulnerable targets the heading reads "5 of 12", with 3 it reads "3 of 3".
    tui::print_card_heading(w, fmt::format("TOP CRITICAL FINDINGS ({} of {})",
                                           std::min<std::uint64_t>(r.total_vulnerable, kTopFindings),
                                           r.total_vulnerable));
    std::size_t shown = 0;
    for (const auto& file : r.file_reports) {
        for (const auto& f : file.findings) {
            // Leaves the inner loop only. The files that follow stop at their first finding,
            // because `shown` no longer changes.
            if (shown == kTopFindings) break;
            if (!f.report.outcome.vulnerable) continue;
            ++shown;
            // The shortened path is for reading only; the preview below needs the original path to
            // open the file.
            std::string location = finding_location(f, hunt_display_path(target, file.file_path));
            tui::print_card_paragraph(w, paint(fmt::format("{}.", shown), dim()) + " " + paint(location, strong()) +
                                             " · " + paint(f.function_name, plain_bold()));
            if (auto preview = source_line_preview(file.file_path, f.line_number)) {
                tui::print_card_paragraph(w, paint("   │ " + *preview, dim()));
            }
            tui::print_card_paragraph(w, "   " + paint("↳", dim()) + " " + paint(f.report.outcome.reason, soft()));
        }
    }
    stdfs::path base = target;
    // Lies inside the audited tree under a fixed name, so each hunt that finds something writes to
    // the same place.
    const stdfs::path report_path = base / "reports" / "audit-report.md";
    tui::print_card_divider(w);
    // A failed export changes only this row; the findings are already on the card, and the card is
    // still closed properly.
    if (auto written = write_audit_markdown_report(r, counts, report_path)) {
        tui::print_card_field(w, paint("Audit Report:", dim()), paint(hunt_display_path(base, report_path), strong()));
    } else {
        tui::print_card_field(w, paint("Report Export:", dim()),
                              paint(fmt::format("Failed ({})", written.error().message()), tui::fg(palette::kAlertRed)));
    }
    tui::print_card_field(w, paint("Next:", dim()), paint("/fix or /apr to heal detected defects", dim()));
    tui::print_card_rule(w);
    tui::write_stdout_line("");
    return fmt::format("{}{} (report: {})", summary, r.total_vulnerable, utf8::lossy(report_path.string()));
}

}  // namespace

// Row order settles reasons that fit several groups: "panic on division by zero" becomes
// Arithmetic, since that row stands before Panics.
HazardCategory classify_reason(std::string_view reason) {
    const std::string lowered = utf8::to_lower(reason);
    for (const auto& row : kCategories) {
        for (auto keyword : row.keywords) {
            // Unused slots must be skipped, because every text contains the empty string and the
            // first row with a free slot would otherwise take each reason. `Other` has no words at
            // all and is reached through the final return.
            if (!keyword.empty() && text::contains(lowered, keyword)) return row.category;
        }
    }
    return HazardCategory::Other;
}

// Adds up the findings themselves instead of using the stored totals; hardened ones are passed
// over.
HazardCategoryCounts classify_hazard_categories(const RepositoryAuditReport& report) {
    HazardCategoryCounts counts;
    for (const auto& file : report.file_reports) {
        for (const auto& f : file.findings) {
            if (f.report.outcome.vulnerable) ++counts[classify_reason(f.report.outcome.reason)];
        }
    }
    return counts;
}

std::string audit_markdown_report(const RepositoryAuditReport& r, const HazardCategoryCounts& counts) {
    // Without targets there is nothing to divide by, so the report states 100.0% hardened and 0.0%
    // vulnerable instead.
    const bool none = r.total_targets == 0;
    std::string out;
    auto line = [&out](std::string_view s) {
        out.append(s);
        out.push_back('\n');
    };
    line("# Brenwick Autonomous Bug Hunter — Audit Report");
    line("");
    line(fmt::format("- **Workspace Root:** `{}`", r.root_path));
    line(fmt::format("- **Files Audited:** {}", r.files_scanned));
    line(fmt::format("- **Symbols Probed:** {}", r.total_targets));
    line(fmt::format("- **Hardened Invariants:** {} ({}%)", r.total_hardened,
                     none ? "100.0" : percent(r.total_hardened, r.total_targets)));
    line(fmt::format("- **Vulnerabilities Detected:** {} ({}%)", r.total_vulnerable,
                     none ? "0.0" : percent(r.total_vulnerable, r.total_targets)));
    line(fmt::format("- **Scan Duration:** {} ms", r.duration_ms));
    line("");
    line("## Breakdown by Defect Category");
    line("");
    line("| Category | Count | Percentage |");
    line("| :--- | :--- | :--- |");
    // Raised to 1 when there are no vulnerable targets, so that the always-shown rows print 0.0%
    // rather than divide by zero.
    const std::uint64_t denominator = std::max<std::uint64_t>(r.total_vulnerable, 1);
    for (const auto& row : kCategories) {
        const std::uint64_t n = counts[row.category];
        if (!row.always_shown && n == 0) continue;
        line(fmt::format("| {} | {} | {}% |", row.report_label, n, percent(n, denominator)));
    }
    line("");
    line("## Detailed Vulnerabilities by File");
    line("");
    // Runs on across files: if the first file has findings 1 and 2, the next one starts at 3.
    std::size_t n = 0;
    for (const auto& file : r.file_reports) {
        // Keeps headings without any entries out of the report.
        if (file.vulnerable_targets == 0) continue;
        line(fmt::format("### `{}`", file.file_path));
        line("");
        for (const auto& f : file.findings) {
            if (!f.report.outcome.vulnerable) continue;
            line(fmt::format("#### {}. Symbol `{}`", ++n, f.function_name));
            line(fmt::format("- **Hazard:** {}", f.report.outcome.reason));
            if (f.counterexample_test) {
                line("");
                line("```");
                line(*f.counterexample_test);
                line("```");
                line("");
            }
        }
    }
    return out;
}

Status write_audit_markdown_report(const RepositoryAuditReport& report, const HazardCategoryCounts& counts,
                                   const stdfs::path& path) {
    // The result is dropped on purpose: if the folder is still missing, the write below fails and
    // its error reaches the caller.
    if (path.has_parent_path()) (void)fs::create_dirs(path.parent_path());
    // Audited sources may hold credentials in names or test texts; the file is
    // meant to be kept and shared, so it never carries them.
    return fs::atomic_write(path, quillstrip::redacted(audit_markdown_report(report, counts)));
}

std::string hunt_display_path(const stdfs::path& root, const stdfs::path& path) {
    std::string shown;
    if (auto rest = remainder_under(root, path)) {
        shown = rest->generic_string();
    } else {
        // Second try, for two spellings of one place such as a relative root and an absolute path,
        // or a symbolic link. Both paths must exist for it; otherwise the plain text prefix is
        // tried.
        std::error_code ec1, ec2;
        auto croot = stdfs::canonical(root, ec1);
        auto cpath = stdfs::canonical(path, ec2);
        std::optional<stdfs::path> canonical_rest;
        if (!ec1 && !ec2) canonical_rest = remainder_under(croot, cpath);
        if (canonical_rest) {
            shown = canonical_rest->generic_string();
        } else {
            std::string p = path.string();
            const std::string r = root.string();
            if (p.starts_with(r)) {
                p.erase(0, r.size());
                // Removes the separator left behind the root. With nothing but separators left,
                // the search yields npos and the whole text is erased.
                p.erase(0, p.find_first_not_of("/\\"));
                if (p.find_first_not_of("/\\") == std::string::npos) p.clear();
            }
            shown = std::move(p);
        }
    }
    std::replace(shown.begin(), shown.end(), '\\', '/');
    return utf8::lossy(shown);
}

std::optional<std::string> source_line_preview(const stdfs::path& file, std::uint64_t line) {
    // Lines count from 1, so 0 would make the index below wrap around.
    if (line == 0) return std::nullopt;
    auto content = fs::read_regular_file(file, kMaxAuditFileBytes);
    if (!content || !utf8::is_valid(*content)) return std::nullopt;
    auto lines = text::split_lines(*content);
    // The file may have become shorter since the audit.
    if (line > lines.size()) return std::nullopt;
    std::string_view trimmed = utf8::trim(lines[line - 1]);
    if (trimmed.empty()) return std::nullopt;
    // The gap between 85 and 89 keeps the result within 88 characters: 85 plus three dots. A text
    // of 86 to 88 characters is shown whole, since cutting it would save nothing.
    if (utf8::char_count(trimmed) >= 89) return std::string(utf8::take_chars(trimmed, 85)) + "...";
    return std::string(trimmed);
}

std::optional<std::string> run_hunt_audit(const std::string& target, bool json, std::stop_token stop) {
    // Has to come before any audit, file or folder, or a flag left over from an earlier interrupt
    // would end the repository walk at once.
    take_audit_cancel();
    std::error_code ec;
    auto st = stdfs::status(target, ec);
    // A status error, such as a folder that may not be entered, is reported in the same way as a
    // missing path.
    if (ec || !stdfs::exists(st)) {
        tui::print_fail(fmt::format("Path does not exist: {}", target));
        return std::nullopt;
    }
    if (stdfs::is_directory(st)) return repository_hunt(target, json, std::move(stop));
    // The file branch gets no stop token: it audits one file on the calling thread and runs to its
    // end.
    return file_hunt(target, json);
}

void run_hunt_command(const std::string& target, bool json, std::stop_token stop) {
    (void)run_hunt_audit(target, json, std::move(stop));
}

}  // namespace brenwick::bug_hunter
