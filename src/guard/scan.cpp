/*
 * Scans a repository's pending changes and returns a report that says whether they pass. One git
 * diff, parsed into files, drives the scan: changed paths are tested for sensitive names, and
 * surviving files for secrets, panic hazards and weakened tests. Untested high-impact changes are
 * looked for only when the diff touches no tests. Each check appends to one findings vector, so
 * sorting and counting come last, once it is complete. Failing to find the repository or get the
 * diff ends the scan with an error, while an unavailable name list or file text only narrows it.
 */
#include "guard/scan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>

#include "guard/git_exec.hpp"
#include "kernel/suite_weakening.hpp"
#include "security/path_policy.hpp"
#include "util/utf8.hpp"

namespace brenwick::guard {

namespace {

constexpr std::string_view kScopeAll = "Working tree + staged (git diff HEAD)";
constexpr std::string_view kScopeStaged = "Staged diff (git diff --staged)";

// Falls back to the path as given when it cannot be resolved, for example because it does not
// exist; the error_code overload reports that without throwing.
std::filesystem::path canonical_or_same(const std::filesystem::path& p) {
    std::error_code ec;
    auto c = std::filesystem::canonical(p, ec);
    return security::simplify_verbatim_path(ec ? p : c);
}

// Paths the name-status list adds to the changed-file set (renames by their
// new name, deletions left out).
void add_name_status_paths(const std::string& output, std::set<std::string>& changed) {
    size_t pos = 0;
    while (pos < output.size()) {
        auto nl = output.find('\n', pos);
        std::string_view line(output.data() + pos, (nl == std::string::npos ? output.size() : nl) - pos);
        pos = nl == std::string::npos ? output.size() : nl + 1;
        std::vector<std::string_view> fields;
        size_t start = 0;
        for (;;) {
            auto tab = line.find('\t', start);
            fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
            if (tab == std::string_view::npos) break;
            start = tab + 1;
        }
        // A blank line yields a single empty field and is dropped here, so the path lookup below
        // has at least two fields.
        if (fields.size() < 2 || fields[0].starts_with('D')) continue;
        // `R100<tab>old.cpp<tab>new.cpp` splits into three fields and yields `new.cpp`;
        // `M<tab>a.cpp` yields `a.cpp`.
        std::string_view path = fields[0].starts_with('R') && fields.size() >= 3 ? fields[2] : fields[1];
        changed.insert(detail::forward_slashes(unquote_git_path(path)));
    }
}

void sort_findings(std::vector<GuardFinding>& findings) {
    std::stable_sort(findings.begin(), findings.end(), [](const GuardFinding& a, const GuardFinding& b) {
        if (a.severity != b.severity) return a.severity > b.severity;
        if (a.file != b.file) return a.file < b.file;
        // Within a file, findings about the file as a whole come before those tied to a line; full
        // ties keep the order in which the checks added them.
        if (a.line.has_value() != b.line.has_value()) return !a.line.has_value();
        return a.line.value_or(0) < b.line.value_or(0);
    });
}

// `warn_only` is tested first, so it wins over `strict`. With one Critical and two Warn findings,
// the default gives 1 blocking and 2 warnings, `strict` gives 3 and 0, and `warn_only` gives 0 and
// 3, which passes.
void tally(GuardReport& r, const GuardOptions& options) {
    if (options.warn_only) {
        r.blocking_count = 0;
    } else if (options.strict) {
        r.blocking_count = r.findings.size();
    } else {
        r.blocking_count = static_cast<std::uint64_t>(std::count_if(
            r.findings.begin(), r.findings.end(), [](const GuardFinding& f) { return f.severity != GuardSeverity::Warn; }));
    }
    r.warning_count = r.findings.size() - r.blocking_count;
    r.passed = r.blocking_count == 0;
}

}  // namespace

// The result points into `files`, so that vector must outlive it and not be resized meanwhile.
std::vector<const DiffFile*> blast_check_candidates(const std::vector<DiffFile>& files) {
    std::vector<const DiffFile*> out;
    for (const auto& f : files) {
        if ((f.status != 'M' && f.status != 'R') || f.path.empty() || is_test_path(f.path) || f.hunks.empty()) continue;
        // Any deletion qualifies a file; one that only adds lines needs at least one that
        // `meaningful_added_lines` keeps.
        if (f.deletions > 0 || !meaningful_added_lines(f.added_lines).empty()) out.push_back(&f);
    }
    return out;
}

Result<GuardReport> run_guard_scan(const std::filesystem::path& workspace, const GuardOptions& options) {
    const auto started = std::chrono::steady_clock::now();
    const std::filesystem::path work_dir = canonical_or_same(workspace);
    // Asked before the root lookup, so a refused repository is reported as refused and not as
    // missing.
    if (auto refused = repository_refusal(work_dir)) return std::unexpected(std::move(*refused));
    auto root_opt = git_repository_root(work_dir);
    if (!root_opt) {
        return fail(ErrorKind::NotFound,
                    fmt::format("Workspace `{}` is not a Git repository (run `git init` or pass `--workspace <repo>`).",
                                workspace.string()));
    }
    const std::filesystem::path root = *root_opt;
    const bool has_head = git_has_head_commit(root);
    // Before the first commit there is no HEAD to diff against, so even `all` falls back to the
    // staged diff.
    const bool against_head = options.all && has_head;
    const std::string base = against_head ? "HEAD" : "--staged";

    GuardReport report;
    report.workspace = workspace.string();
    report.scope = std::string(against_head ? kScopeAll : kScopeStaged);

    auto diff = detail::run_git(root, {"diff", base, "--unified=0", "--no-color"});
    if (!diff) return fail(std::move(diff.error()).context("Failed to execute `git diff`"));
    if (!diff->ok()) {
        return fail(ErrorKind::Other,
                    fmt::format("git diff failed: {}", std::string(utf8::trim(utf8::lossy(diff->err)))));
    }
    const std::vector<DiffFile> files = parse_diff_files(utf8::lossy(diff->out));

    // The set merges both sources under forward-slash paths, so a file named by both counts once.
    std::set<std::string> changed;
    auto names = detail::run_git(root, {"diff", base, "--name-status"});
    if (names && names->ok()) add_name_status_paths(utf8::lossy(names->out), changed);
    for (const auto& f : files)
        if (f.status != 'D' && !f.path.empty()) changed.insert(detail::forward_slashes(f.path));
    for (const auto& f : files) {
        report.insertions += f.insertions;
        report.deletions += f.deletions;
    }
    // Deleted files are missing from `changed` but present in `files`: two edits and one deletion
    // give 2 and 3, so 3 is reported.
    report.files_scanned = std::max<std::uint64_t>(changed.size(), files.size());

    detail::BlobReader reader(root);
    report.tests_updated = detail::diff_touches_tests(reader, root, files, !options.all);

    auto& findings = report.findings;
    // Works from paths alone, and since deletions are left out, removing a sensitive file raises
    // nothing.
    for (const auto& path : changed) {
        if (!security::is_sensitive_path(path)) continue;
        findings.push_back(GuardFinding{GuardSeverity::Critical, GuardCategory::SensitiveFile, path, std::nullopt,
                                        "Sensitive credential / key / .env file is staged for commit", std::nullopt,
                                        fmt::format("Unstage with `git reset HEAD {}` and add it to `.gitignore`.", path)});
    }

    for (const auto& f : files) {
        if (f.status == 'D' || f.path.empty()) continue;
        const std::string path = detail::forward_slashes(f.path);
        for (auto& s : detail::changed_file_secret_findings(root, f, options.all)) findings.push_back(std::move(s));
        for (auto& p : detail::find_new_panic_hazards(reader, root, path, f, options.all)) findings.push_back(std::move(p));
        if (!has_head || (f.status != 'M' && f.status != 'R')) continue;
        // HEAD knows a renamed file only by its old name, so the earlier text is read from there
        // when one is recorded.
        auto before = detail::show_text(reader, root, "HEAD:" + (f.old_path ? *f.old_path : path));
        if (!before) continue;
        auto after = detail::read_new_file_text(reader, root, path, options.all);
        if (!after) continue;
        auto weakening = kernel::detect_test_weakening(*before, *after, path);
        if (weakening.passed) continue;
        for (auto& message : weakening.violations) {
            // Added as Warn, so a weakened test blocks only under `strict`.
            findings.push_back(GuardFinding{GuardSeverity::Warn, GuardCategory::TestTampering, path, std::nullopt,
                                            std::move(message), std::nullopt,
                                            "Ensure test assertions and invariants are preserved rather than weakened or skipped."});
        }
    }

    if (!report.tests_updated) {
        for (auto& b : detail::untested_high_blast_findings(reader, work_dir, root, files, options.all))
            findings.push_back(std::move(b));
    }

    sort_findings(findings);
    tally(report, options);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // Clamped while still signed, since a negative count would turn into a huge unsigned one.
    report.duration_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count()));
    return report;
}

}  // namespace brenwick::guard
