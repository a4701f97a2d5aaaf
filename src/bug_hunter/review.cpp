/*
 * Reviews the changes of a Git branch before a pull request and condenses them into one risk level
 * with a recommendation. `run_branch_review` picks a base, diffs the merge base against the
 * working tree, and feeds the parsed diff through checks for secrets, symbol coupling, weakened
 * tests and new hazards; the collected counts then go to `decide_review_risk`. The raced variant
 * runs the same review on another thread so that an interrupt returns at once. The remaining
 * functions render a finished report as JSON, a card or a chat note and change nothing in it.
 */
#include "bug_hunter/review.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "blast_scanner/collect.hpp"
#include "blast_scanner/coupling.hpp"
#include "git/run.hpp"
#include "bug_hunter/hazard_audit.hpp"
#include "kernel/suite_weakening.hpp"
#include "platform/signals.hpp"
#include "security/path_policy.hpp"
#include "tui/box_helper.hpp"
#include "tui/output_lock.hpp"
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

// Limits the stored report, and with it the JSON; the card shows fewer still.
constexpr std::size_t kMaxBlastFindings = 10;
// For display only. The git commands keep using the full merge base.
constexpr std::size_t kMergeBaseChars = 12;
// Insertions and deletions together: 90 added and 60 removed lines reach it.
constexpr std::uint64_t kLargeChangeLines = 150;
// 16 MiB. Larger files are left out of the test-weakening and hazard checks.
constexpr std::size_t kMaxReviewedFileBytes = 16u << 20;
// Written without the dot and in lower case, because the extension is cut and lower-cased before
// the lookup.
constexpr std::array<std::string_view, 12> kHazardExtensions{"rs", "py", "pyw", "ts", "tsx", "mts",
                                                             "cts", "js", "jsx", "mjs", "cjs", "go"};
// Tried in this order, so a local branch wins over its remote counterpart.
constexpr std::array<std::string_view, 4> kBaseCandidates{"main", "master", "origin/main", "origin/master"};

constexpr std::string_view kModerate =
    "Moderate impact: review coupled callers and confirm test coverage before opening PR.";

// Nullopt means git failed, while an empty string means it succeeded and printed nothing. Callers
// such as the detached HEAD test and the clean tree test depend on the second case.
std::optional<std::string> git_text(const stdfs::path& dir, std::vector<std::string> args, std::stop_token stop) {
    auto out = git::git_stdout(dir, std::move(args), {.stop = stop});
    if (!out) return std::nullopt;
    std::string trimmed(utf8::trim(*out));
    return trimmed;
}

bool ref_exists(const stdfs::path& root, const std::string& ref, std::stop_token stop) {
    // The `^{commit}` suffix makes git resolve a tag to its commit and refuse names of other
    // objects, so a blob or tree hash does not pass as a base.
    return git::git_stdout(root, {"rev-parse", "--verify", "--quiet", ref + "^{commit}"}, {.stop = stop}).has_value();
}

std::string merge_base_or(const stdfs::path& root, const std::string& ref, std::stop_token stop) {
    auto mb = git_text(root, {"merge-base", ref, "HEAD"}, stop);
    // Histories without a common ancestor give no merge base; the ref itself then serves as the
    // point of comparison.
    return mb && !mb->empty() ? *mb : ref;
}

// Counts the commits reachable from HEAD but not from `from`. Nullopt stands for "unknown", which
// callers must keep apart from zero.
std::optional<std::uint64_t> count_ahead(const stdfs::path& root, const std::string& from, std::stop_token stop) {
    auto out = git_text(root, {"rev-list", "--count", from + "..HEAD"}, stop);
    if (!out) return std::nullopt;
    std::string_view digits = *out;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // Anything besides plain digits, an empty output included, counts as unknown instead of being
    // read in part.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return text::parse_u64(digits);
}

std::string normalised(std::string_view path) {
    std::string out(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// A path that cannot be resolved, for example because it does not exist, is used as given instead
// of failing the review.
stdfs::path canonical_or(const stdfs::path& p) {
    std::error_code ec;
    auto c = stdfs::canonical(p, ec);
    return security::simplify_verbatim_path(ec ? p : c);
}

// Compares whole components, so `/w/app2` is not under `/w/app`. It looks at the text alone, which
// is why the caller first brings both paths into canonical form.
bool lies_under(const stdfs::path& root, const stdfs::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (r->empty()) continue;
        if (p == path.end() || *r != *p) return false;
    }
    return true;
}

bool has_hazard_extension(std::string_view path) {
    // Only the last component counts: a dot in a folder name, as in `lib.rs/Makefile`, must not
    // supply the extension. The path needs '/' separators, so it has to be normalised first.
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string ext = text::ascii_lower(name.substr(dot + 1));
    return std::find(kHazardExtensions.begin(), kHazardExtensions.end(), ext) != kHazardExtensions.end();
}

// Returns pointers into `files`, so that vector must outlive the result and must not grow
// meanwhile. Files without hunks, such as pure renames, have no changed lines to trace and drop
// out.
std::vector<const guard::DiffFile*> non_test_changed_files(const std::vector<guard::DiffFile>& files) {
    std::vector<const guard::DiffFile*> out;
    for (const auto& f : files) {
        if (f.status != 'D' && !f.path.empty() && !guard::is_test_path(f.path) && !f.hunks.empty()) out.push_back(&f);
    }
    return out;
}

struct BaseChoice {
    // The name shown to the user, while `merge_base` below is the revision that the diffs and the
    // old file contents are taken from.
    std::string base;
    std::string merge_base;
};

// Tries, in order, the ref asked for, the remote of a main branch with unpushed commits, the usual
// branch names, and HEAD itself. An explicit ref that cannot be found is an error and never falls
// through to a guess.
Result<BaseChoice> choose_base(const stdfs::path& root, const std::optional<std::string>& ref,
                               const std::string& branch, std::stop_token stop) {
    if (ref) {
        // A leading '-' would reach git as an option, not a revision.
        if (ref->starts_with('-') || !ref_exists(root, *ref, stop)) {
            return fail(fmt::format(
                "Base branch/ref `{}` not found in repository. Check `git branch -a` or pass a valid ref.", *ref));
        }
        return BaseChoice{*ref, merge_base_or(root, *ref, stop)};
    }
    // On a main branch the candidate list would pick that same branch, and its committed work
    // would not show up. A clean tree that is, say, three commits ahead of its origin is therefore
    // compared with the origin.
    if (branch == "main" || branch == "master") {
        auto dirty = git_text(root, {"diff", "HEAD", "--name-only", "--no-ext-diff"}, stop);
        // Uncommitted edits to tracked files skip this step; the candidates then compare the
        // branch with itself, which leaves just those edits in the diff. A failed git call counts
        // as clean.
        if (!(dirty && !dirty->empty())) {
            const std::string origin = "origin/" + branch;
            if (ref_exists(root, origin, stop)) {
                auto ahead = count_ahead(root, origin, stop);
                // An unknown count is treated like zero, so the origin is chosen only when there
                // is provably something ahead of it.
                if (ahead && *ahead > 0) return BaseChoice{origin, merge_base_or(root, origin, stop)};
            }
        }
    }
    for (auto candidate : kBaseCandidates) {
        std::string c(candidate);
        if (ref_exists(root, c, stop)) return BaseChoice{c, merge_base_or(root, c, stop)};
    }
    // Reached when none of the usual branches exists. Comparing HEAD with the working tree leaves
    // only uncommitted changes to review.
    if (guard::git_has_head_commit(root)) {
        auto head = git_text(root, {"rev-parse", "HEAD"}, stop);
        // The hash is preferred, with the word HEAD as a stand-by that git resolves to the same
        // commit.
        return BaseChoice{"HEAD", head && !head->empty() ? *head : "HEAD"};
    }
    return fail(
        "Repository has no commits yet; create an initial commit or run `brenwick guard` for staged diff checks.");
}

tui::Style risk_style(ReviewRisk risk) {
    switch (risk) {
        case ReviewRisk::Low: return tui::bold(palette::kBrightWhite);
        case ReviewRisk::Medium: return tui::bold(tui::Rgb{250, 204, 21});
        // High and Critical share this style; the label tells them apart.
        default: return tui::bold(palette::kAlertRed);
    }
}

}  // namespace

std::string_view review_risk_text(ReviewRisk risk) {
    switch (risk) {
        case ReviewRisk::Low: return "LOW";
        case ReviewRisk::Medium: return "MEDIUM";
        case ReviewRisk::High: return "HIGH";
        case ReviewRisk::Critical: return "CRITICAL";
    }
    return "LOW";
}

// The first rule that applies wins, so the rules must stay ordered from most to least severe. A
// leaked secret decides the verdict even when weakened tests or new hazards are present, and only
// its advice is returned.
RiskVerdict decide_review_risk(const RiskInputs& in) {
    if (in.secrets > 0) {
        return {ReviewRisk::Critical,
                "DO NOT OPEN PR: remove leaked secret/sensitive file and rotate exposed credentials first."};
    }
    if (in.violations > 0) {
        return {ReviewRisk::Critical, "DO NOT OPEN PR: restore weakened/skipped test invariants flagged by Sentinel."};
    }
    // Updated tests soften the top blast rank: rank 4 without them is Critical, with them it falls
    // through to the next rule and becomes High.
    if (in.top_blast_rank >= 4 && !in.tests_updated) {
        return {ReviewRisk::Critical,
                "HIGH MERGE RISK: CRITICAL-blast symbols changed without test updates — add tests before PR."};
    }
    if (in.top_blast_rank >= 3 || in.net_new > 0) {
        // Both causes give High, but when both apply the advice names the hazards and not the
        // callers.
        return {ReviewRisk::High, in.net_new > 0
                                      ? "Fix net-new AST panic/boundary hazard(s) before requesting review."
                                      : "Verify all external callers (`brenwick blast <sym>`) and run full test "
                                        "suite before PR."};
    }
    if (in.top_blast_rank == 2) return {ReviewRisk::Medium, std::string(kModerate)};
    // Reached only at blast rank 0 or 1. A change of 150 lines without test updates is Medium, one
    // of 149 stays Low, and a change made of test files alone does not count.
    if (!in.tests_updated && in.changed_lines >= kLargeChangeLines && in.non_test_files > 0) {
        return {ReviewRisk::Medium, std::string(kModerate)};
    }
    // Has the same level as the last case but its own text, since an empty diff says nothing about
    // being ready.
    if (in.files_changed == 0) {
        return {ReviewRisk::Low,
                "No diff against base branch (pass an explicit ref like `brenwick review HEAD~1` to review commits)."};
    }
    return {ReviewRisk::Low, "Ready for PR: low coupling, 0 net-new AST hazards, 0 secret leaks, 0 tampering issues."};
}

// Holds one entry per symbol name, so a symbol touched through several changed files appears once
// in the report.
void keep_strongest_blast_entry(BlastMap& map, const blast::SymbolBlastEntry& entry) {
    auto [it, inserted] = map.try_emplace(entry.symbol_name, entry);
    if (inserted) return;
    if (entry.risk_rank > it->second.risk_rank || entry.affected_files_count > it->second.affected_files_count) {
        it->second = entry;
    }
}

Result<BranchReviewReport> run_branch_review(const std::string& workspace, const std::optional<std::string>& base_ref,
                                             std::stop_token stop) {
    // A steady clock, so that a change of the system time cannot distort the duration.
    const auto start = std::chrono::steady_clock::now();
    // Comes before the first git query of this function; a refusal is returned unchanged.
    if (auto refused = guard::repository_refusal(workspace)) return std::unexpected(std::move(*refused));
    if (!guard::is_inside_git_work_tree(workspace)) {
        return fail(fmt::format("Workspace `{}` is not a Git repository.", workspace));
    }
    const stdfs::path canonical_ws = canonical_or(workspace);
    // Diff paths are relative to the repository root, so git runs there even if the workspace is a
    // subfolder.
    const stdfs::path root = guard::git_repository_root(canonical_ws).value_or(canonical_ws);

    BranchReviewReport report;
    report.workspace = workspace;
    auto branch = git_text(root, {"branch", "--show-current"}, stop);
    // Git prints an empty line of output for a detached HEAD. The text used here matches no branch
    // name, so the main branch rule in `choose_base` does not apply.
    report.current_branch = branch && !branch->empty() ? *branch : "HEAD (detached)";

    std::optional<std::string> ref;
    if (base_ref) {
        std::string trimmed(utf8::trim(*base_ref));
        // A blank ref is treated as none given and leads to the automatic choice.
        if (!trimmed.empty()) ref = std::move(trimmed);
    }
    BW_ASSIGN_OR_RETURN(BaseChoice base, choose_base(root, ref, report.current_branch, stop));
    report.base_branch = base.base;
    report.merge_base = std::string(utf8::take_chars(base.merge_base, kMergeBaseChars));
    // A failed count shows as 0 and does not stop the review; it plays no part in the verdict.
    report.commits_ahead = count_ahead(root, base.merge_base, stop).value_or(0);

    // Zero-context hunks, no colour, unquoted paths, and no configured diff
    // driver or text filter: the bytes reviewed are the bytes committed.
    auto diff = git::run_git(root, {"diff", "--unified=0", "--no-color", base.merge_base}, {.stop = stop});
    if (!diff) return std::unexpected(Error(diff.error()).context("Failed to execute `git diff` against base branch"));
    // Tested before the exit status, so an interrupt is not reported as a failing git command.
    if (diff->cancelled) return std::unexpected(Error(ErrorKind::Cancelled, "Review cancelled"));
    // A truncated diff is refused outright: reviewing the part that arrived could miss a secret
    // and still end in a good verdict.
    if (!diff->status.success() || diff->truncated) {
        return fail(fmt::format("git diff against `{}` failed: {}", report.base_branch,
                                utf8::trim(utf8::lossy(diff->stderr_text))));
    }
    const std::vector<guard::DiffFile> files = guard::parse_diff_files(utf8::lossy(diff->stdout_text));

    // Joins the paths of two sources, the name listing and the parsed diff. Being a set, it keeps
    // a file found in both only once. A failed listing leaves the diff as the single source.
    std::set<std::string> changed_paths;
    if (auto listing = git::git_stdout(root, {"diff", "--name-status", base.merge_base}, {.stop = stop})) {
        for (auto& line : text::split(*listing, '\n')) {
            if (line.ends_with('\r')) line.pop_back();
            auto fields = text::split(line, '\t');
            // Lines without a path, such as the empty one after the last newline, are dropped, and
            // so are deletions, because a removed file can no longer expose anything.
            if (fields.size() < 2 || fields[0].starts_with('D')) continue;
            // A rename has three tab-separated fields, as in `R100`, `old.py`, `new.py`; the last
            // one is the path that exists now.
            const std::string& path = fields[0].starts_with('R') && fields.size() > 2 ? fields[2] : fields[1];
            changed_paths.insert(normalised(utf8::trim(path)));
        }
    }
    for (const auto& f : files) {
        if (f.status != 'D' && !f.path.empty()) changed_paths.insert(normalised(f.path));
    }
    for (const auto& f : files) {
        report.insertions += f.insertions;
        report.deletions += f.deletions;
    }
    // The set leaves out deletions while the parsed diff contains them. With two edited files and
    // one deleted file the set holds 2 and the diff 3, so 3 is reported.
    report.files_changed = std::max<std::uint64_t>(changed_paths.size(), files.size());
    report.tests_updated = guard::diff_updates_tests(root, files, false);

    // Judges by the path alone, whatever the file contains. The loop after it looks at the added
    // lines, so one file can yield findings from both.
    for (const auto& path : changed_paths) {
        if (!security::is_sensitive_path(path)) continue;
        report.secret_findings.push_back(guard::GuardFinding{
            guard::GuardSeverity::Critical, guard::GuardCategory::SensitiveFile, path, std::nullopt,
            "Sensitive credential / key / .env file present in branch diff", std::nullopt,
            fmt::format("Remove `{}` from branch history and add to `.gitignore`.", path)});
    }
    for (const auto& f : files) {
        if (f.status == 'D' || f.path.empty()) continue;
        for (auto& finding : guard::find_secret_findings(normalised(f.path), f.added_lines)) {
            report.secret_findings.push_back(std::move(finding));
        }
    }

    // Blast impact of the symbols the changed code lines touch.
    BlastMap blast_map;
    // One source list per scan root, collected on first use and then shared by all changed files
    // under that root, so the tree is not walked again for each file.
    std::optional<std::vector<stdfs::path>> ws_files, root_files;
    const auto non_test = non_test_changed_files(files);
    for (const auto* f : non_test) {
        // Only leaves the loop; the check near the end turns the interrupt into an error.
        if (stop.stop_requested()) break;
        const stdfs::path full = canonical_or(root / normalised(f->path));
        const bool in_ws = lies_under(canonical_ws, full);
        // Files inside the workspace are traced within it. Changed files elsewhere in the
        // repository are traced from the repository root, since a workspace scan would not include
        // them.
        const stdfs::path& scan_root = in_ws ? canonical_ws : root;
        auto& cache = in_ws ? ws_files : root_files;
        if (!cache) cache = blast::collect_source_files(scan_root, stop);
        std::vector<blast::LineRange> ranges;
        for (const auto& h : f->hunks) ranges.push_back({h.start, h.end});
        auto coupling = blast::scan_symbol_coupling_on_disk(scan_root, *cache, full, blast::ChangedLines::ranges(ranges),
                                                            2, stop);
        for (const auto& entry : coupling.entries) keep_strongest_blast_entry(blast_map, entry);
    }
    for (auto& [name, entry] : blast_map) report.blast_findings.push_back(entry);
    // Highest rank first, then the number of affected files, then the number of occurrences. The
    // truncation and `top_rank` below both rely on this order.
    std::stable_sort(report.blast_findings.begin(), report.blast_findings.end(), [](const auto& a, const auto& b) {
        if (a.risk_rank != b.risk_rank) return a.risk_rank > b.risk_rank;
        if (a.affected_files_count != b.affected_files_count) return a.affected_files_count > b.affected_files_count;
        return a.total_occurrences > b.total_occurrences;
    });
    if (report.blast_findings.size() > kMaxBlastFindings) report.blast_findings.resize(kMaxBlastFindings);
    // After the sort the first entry holds the highest rank; 0 means that no coupled symbol was
    // found.
    const std::uint8_t top_rank = report.blast_findings.empty() ? 0 : report.blast_findings.front().risk_rank;
    switch (top_rank) {
        case 2: report.max_blast_risk = "MEDIUM"; break;
        case 3: report.max_blast_risk = "HIGH"; break;
        case 4: report.max_blast_risk = "CRITICAL"; break;
        // Ranks 0 and 1 end here: "NONE" if nothing changed at all, otherwise "LOW".
        default: report.max_blast_risk = report.files_changed == 0 ? "NONE" : "LOW";
    }

    // Weakened tests and net-new hazards, file by file.
    for (const auto& f : files) {
        if (stop.stop_requested()) break;
        if (f.status == 'D' || f.path.empty()) continue;
        const std::string path = normalised(f.path);
        auto content = fs::read_regular_file(root / path, kMaxReviewedFileBytes);
        // Unreadable, oversized and non-UTF-8 files are passed over; secret checks on their paths
        // and added lines have already run.
        if (!content || !utf8::is_valid(*content)) continue;
        // A renamed file has to be looked up under its former name, because the new one does not
        // exist in the base commit.
        const std::string old_path = f.old_path ? normalised(*f.old_path) : path;
        // Empty when the base commit has no such file, as with a newly added one.
        std::string base_text =
            git::git_stdout(root, {"show", base.merge_base + ":" + old_path}, {.stop = stop}).value_or("");
        // A new file has no earlier version that it could weaken, so it is compared only if the
        // base does hold some text for it.
        if (f.status == 'M' || f.status == 'R' || !base_text.empty()) {
            auto weakening = kernel::detect_test_weakening(base_text, *content, path);
            for (auto& v : weakening.violations) report.sentinel_violations.push_back({path, std::move(v)});
        }
        // Must follow the weakening check, which needs the test files that are skipped here.
        if (guard::is_test_path(path) || !has_hazard_extension(path)) continue;
        std::set<std::uint64_t> added;
        for (const auto& a : f.added_lines) added.insert(a.line);
        auto audit = audit_source_text(root / path, *content);
        for (const auto& finding : audit.findings) {
            if (!finding.report.outcome.vulnerable) continue;
            const std::uint64_t line = finding.line_number;
            bool net_new = f.status == 'A' || added.contains(line) ||
                           std::any_of(f.hunks.begin(), f.hunks.end(),
                                       [line](const auto& h) { return line >= h.start && line <= h.end; });
            if (!net_new) {
                // Kept as a number only: these appear on the card and in the JSON but do not
                // influence the risk.
                ++report.preexisting_ast_hazards;
                continue;
            }
            report.net_new_ast_hazards.push_back(
                {path, line, finding.function_name, finding.report.outcome.reason,
                 finding.report.recommendations.empty() ? "Guard boundary or propagate error safely"
                                                        : finding.report.recommendations.front()});
        }
    }
    // The loops above merely break off on an interrupt. Without this check a half-filled report
    // would be scored, and the missing findings would look like a good result.
    if (stop.stop_requested()) return std::unexpected(Error(ErrorKind::Cancelled, "Review cancelled"));

    RiskInputs in;
    in.secrets = report.secret_findings.size();
    in.violations = report.sentinel_violations.size();
    in.net_new = report.net_new_ast_hazards.size();
    in.top_blast_rank = top_rank;
    in.tests_updated = report.tests_updated;
    in.changed_lines = report.insertions + report.deletions;
    in.files_changed = report.files_changed;
    in.non_test_files = non_test.size();
    auto verdict = decide_review_risk(in);
    report.overall_risk = verdict.risk;
    report.recommendation = std::move(verdict.recommendation);
    report.duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    return report;
}

// The outer optional is empty only for an interrupt; failures of the review itself come back as an
// error inside the Result.
std::optional<Result<BranchReviewReport>> run_branch_review_raced(const std::string& workspace,
                                                                  const std::optional<std::string>& base_ref) {
    // Shared with the job, which may go on running after this function has returned. The arguments
    // are copied into the lambda for the same reason.
    auto stop = std::make_shared<std::stop_source>();
    auto job = std::async(std::launch::async, [workspace, base_ref, stop]() -> Result<BranchReviewReport> {
        try {
            return run_branch_review(workspace, base_ref, stop->get_token());
        } catch (const std::exception& e) {
            // An exception becomes an ordinary error here; otherwise `get` below would throw it at
            // the caller.
            return fail(fmt::format("Review worker error: {}", e.what()));
        }
    });
    std::stop_token interrupt = platform::CtrlC::token();
    // The interrupt token cannot wake the future, so the loop looks at it every 50 ms. A finished
    // job is noticed without waiting for the full interval.
    while (job.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (interrupt.stop_requested()) {
            // Asks the job to stop as well, so it ends at its next check instead of finishing the
            // review unseen.
            stop->request_stop();
            // A future from std::async blocks in its destructor; the wait moves
            // to a thread of its own so the caller returns at once.
            std::thread([j = std::move(job)]() mutable { j.wait(); }).detach();
            return std::nullopt;
        }
    }
    return job.get();
}

// Writes out every stored entry, whereas the card cuts its lists to three or four.
std::string serialize_review_report(const BranchReviewReport& r) {
    json::OrderedJson j;
    j["workspace"] = r.workspace;
    j["current_branch"] = r.current_branch;
    j["base_branch"] = r.base_branch;
    j["merge_base"] = r.merge_base;
    j["commits_ahead"] = r.commits_ahead;
    j["files_changed"] = r.files_changed;
    j["insertions"] = r.insertions;
    j["deletions"] = r.deletions;
    j["tests_updated"] = r.tests_updated;
    j["max_blast_risk"] = r.max_blast_risk;
    auto blast = json::OrderedJson::array();
    for (const auto& e : r.blast_findings) blast.push_back(blast::symbol_blast_entry_json(e));
    j["blast_findings"] = std::move(blast);
    auto hazards = json::OrderedJson::array();
    for (const auto& h : r.net_new_ast_hazards) {
        json::OrderedJson o;
        o["file"] = h.file;
        o["line"] = h.line;
        o["symbol"] = h.symbol;
        o["reason"] = h.reason;
        o["recommendation"] = h.recommendation;
        hazards.push_back(std::move(o));
    }
    j["net_new_ast_hazards"] = std::move(hazards);
    j["preexisting_ast_hazards"] = r.preexisting_ast_hazards;
    auto violations = json::OrderedJson::array();
    for (const auto& v : r.sentinel_violations) {
        json::OrderedJson o;
        o["file"] = v.file;
        o["detail"] = v.detail;
        violations.push_back(std::move(o));
    }
    j["sentinel_violations"] = std::move(violations);
    auto secrets = json::OrderedJson::array();
    for (const auto& f : r.secret_findings) secrets.push_back(guard::to_json(f));
    j["secret_findings"] = std::move(secrets);
    // Uses the same label as the card, so both outputs name the level alike.
    j["overall_risk"] = review_risk_text(r.overall_risk);
    j["recommendation"] = r.recommendation;
    j["duration_ms"] = r.duration_ms;
    return json::dump_pretty(j);
}

void print_review_card(const BranchReviewReport& r) {
    const std::size_t w = tui::card_width();
    const auto dim = tui::dimmed();
    const auto strong = tui::bold(palette::kBrightWhite);
    const auto red = tui::fg(palette::kAlertRed);
    const std::string_view risk = review_risk_text(r.overall_risk);
    tui::write_stdout_line("");
    tui::print_card_title(w, fmt::format("PRE-PR REVIEW · RISK: {}", risk));
    tui::print_card_field(w, paint("Compare:", dim),
                          fmt::format("{} -> {} ({} commit(s) · base {})", paint(r.current_branch, strong),
                                      paint(r.base_branch, tui::fg(palette::kWhite)), r.commits_ahead,
                                      paint(r.merge_base, dim)));
    tui::print_card_field(w, paint("Diff Scope:", dim),
                          paint(fmt::format("{} file(s) · +{} / -{} · tests updated: {}", r.files_changed,
                                            r.insertions, r.deletions, r.tests_updated ? "yes" : "no"),
                                tui::fg(palette::kWhite)));
    tui::print_card_field(w, paint("Risk / Speed:", dim),
                          fmt::format("{} · {}ms (0-LLM offline)", paint(risk, risk_style(r.overall_risk)),
                                      r.duration_ms));
    tui::print_card_heading(w, fmt::format("BLAST RADIUS (MAX: {})", r.max_blast_risk));
    // The entries arrive sorted, so these are the four strongest.
    for (std::size_t i = 0; i < r.blast_findings.size() && i < 4; ++i) {
        const auto& e = r.blast_findings[i];
        // Copies at most two caller names; the minimum keeps the end iterator within a list of one
        // or none.
        std::vector<std::string> first(e.caller_files.begin(),
                                       e.caller_files.begin() + std::min<std::size_t>(2, e.caller_files.size()));
        std::string callers = paint(text::join(first, ", "), dim);
        // With five callers the line shows two names and " +3".
        if (e.caller_files.size() >= 3) callers += paint(fmt::format(" +{}", e.caller_files.size() - 2), dim);
        tui::print_card_paragraph(w, fmt::format("• [{}] `{}` — {} files / {} refs ({})", paint(e.risk_level, strong),
                                                 paint(e.symbol_name, tui::bold(palette::kWhite)),
                                                 e.affected_files_count, e.total_occurrences, callers));
    }
    // Counts what the loop left out: seven stored symbols give "+3". Symbols dropped by the limit
    // of the report itself are not part of this number.
    if (r.blast_findings.size() >= 5) {
        tui::print_card_paragraph(
            w, paint(fmt::format("  ... +{} more coupled symbol(s)", r.blast_findings.size() - 4), dim));
    } else if (r.blast_findings.empty()) {
        tui::print_card_paragraph(w, paint("✔ No multi-file coupled symbols impacted in this diff.", dim));
    }
    tui::print_card_heading(w, fmt::format("AST BUG HUNT ({} NET-NEW · {} PRE-EXISTING)", r.net_new_ast_hazards.size(),
                                           r.preexisting_ast_hazards));
    // These stand in diff order, not by severity.
    for (std::size_t i = 0; i < r.net_new_ast_hazards.size() && i < 4; ++i) {
        const auto& h = r.net_new_ast_hazards[i];
        tui::print_card_paragraph(w, fmt::format("▲ {}:{} `{}` — {}", paint(h.file, strong), h.line,
                                                 paint(h.symbol, tui::fg(palette::kWhite)), paint(h.reason, red)));
    }
    if (r.net_new_ast_hazards.size() >= 5) {
        tui::print_card_paragraph(
            w, paint(fmt::format("  ... +{} more AST hazard(s)", r.net_new_ast_hazards.size() - 4), dim));
    } else if (r.net_new_ast_hazards.empty()) {
        tui::print_card_paragraph(w, paint("✔ 0 net-new panic/division/resource-leak hazards in modified lines.", dim));
    }
    tui::print_card_heading(
        w, fmt::format("DIFF & SECURITY AUDIT ({} ISSUE(S))", r.secret_findings.size() + r.sentinel_violations.size()));
    for (std::size_t i = 0; i < r.secret_findings.size() && i < 3; ++i) {
        const auto& f = r.secret_findings[i];
        // Findings about a sensitive path carry no line and are shown with the file name alone.
        std::string location = f.line ? fmt::format("{}:{}", f.file, *f.line) : f.file;
        tui::print_card_paragraph(w, fmt::format("[CRIT] {} — {}", paint(location, strong), paint(f.message, red)));
    }
    for (std::size_t i = 0; i < r.sentinel_violations.size() && i < 3; ++i) {
        const auto& v = r.sentinel_violations[i];
        tui::print_card_paragraph(w, fmt::format("[SENTINEL] {} — {}", paint(v.file, strong), paint(v.detail, red)));
    }
    // Requires both lists to be empty, because the message speaks for both checks.
    if (r.secret_findings.empty() && r.sentinel_violations.empty()) {
        tui::print_card_paragraph(w, paint("✔ 0 secret leaks, 0 sensitive files, 0 test-tampering violations.", dim));
    }
    tui::print_card_divider(w);
    tui::print_card_field(w, paint("Verdict:", dim), paint(r.recommendation, tui::fg(palette::kBrightWhite)));
    tui::print_card_rule(w);
    tui::write_stdout_line("");
}

// Gives totals, not the shortened lists of the card. The blast value is a label and the other
// findings are counts, so the note stays the same length however many there are.
std::string format_review_chat_note(const BranchReviewReport& r) {
    return fmt::format(
        "{}\nCompare: {} -> {} ({} commits, {} files, +{}/-{}) | Risk: {} | Blast: {} | Net-New AST Hazards: {} | "
        "Secrets: {} | Sentinel: {}",
        kReviewEventTag, r.current_branch, r.base_branch, r.commits_ahead, r.files_changed, r.insertions, r.deletions,
        review_risk_text(r.overall_risk), r.max_blast_risk, r.net_new_ast_hazards.size(), r.secret_findings.size(),
        r.sentinel_violations.size());
}

}  // namespace brenwick::bug_hunter
