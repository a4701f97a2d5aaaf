/*
 * Looks for a one-line source change that makes a failing test command pass. Locations named in
 * the failure output are collected, checked against the workspace and ranked; then each candidate
 * line is mutated, the command is run with the mutant in place, and the original text is written
 * back before the verdict is used. Trials go to an isolated worktree when one can be made,
 * otherwise to the workspace file through a TrialFile. The first passing trial ends the search and
 * is returned as text inside the outcome, next to the record of failed writes and of files touched
 * in place.
 */
#include "watch/fix_search.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>

#include "guard/guard.hpp"
#include "kernel/failure_frames.hpp"
#include "kernel/suite_code.hpp"
#include "kernel/trial_file.hpp"
#include "patch_engine/worktree.hpp"
#include "platform/process.hpp"
#include "kernel/line_mutations.hpp"
#include "kernel/repair_evidence.hpp"
#include "tools/command_run.hpp"
#include "security/path_policy.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "watch/cards.hpp"
#include "watch/mutations.hpp"

namespace brenwick::watch {
namespace stdfs = std::filesystem;
namespace {

// Source files bigger than this are not edited by a one-line trial.
constexpr std::size_t kMaxSourceBytes = 4 * 1024 * 1024;
// Bounds for a single trial run, not for the whole search: a requested 0 becomes 5 seconds and 120
// becomes 30.
constexpr std::uint64_t kMinTrialSecs = 5;
constexpr std::uint64_t kMaxTrialSecs = 30;

const RE2& python_frame_pattern() {
    static const RE2 re(R"re(File\s+"([^"]+\.[A-Za-z0-9]+)",\s+line\s+(\d+))re");
    return re;
}
// Matches the arrow form of compiler messages: "--> src/main.rs:14:9" gives "src/main.rs" and
// "14". The column is optional and not captured.
const RE2& compiler_arrow_pattern() {
    static const RE2 re(R"re(-->\s+([A-Za-z0-9_./\\-]+\.[A-Za-z0-9]+):(\d+)(?::\d+)?)re");
    return re;
}
// The loosest pattern, any path:line with a listed extension. It may find again what the arrow
// pattern found; CandidateList drops the repeat.
const RE2& path_line_pattern() {
    static const RE2 re(R"re(([A-Za-z0-9_./\\-]+\.(?:rs|py|ts|tsx|js|jsx|mjs|go)):(\d+))re");
    return re;
}

struct Match {
    std::string path;
    std::string line;
};

// FindAndConsume moves input past each match, which is what ends the loop. The pieces point into
// text, so they are copied into strings before they leave.
std::vector<Match> all_matches(const RE2& re, std::string_view text) {
    std::vector<Match> out;
    re2::StringPiece input(text.data(), text.size());
    re2::StringPiece path, line;
    while (RE2::FindAndConsume(&input, re, &path, &line)) out.push_back({std::string(path), std::string(line)});
    return out;
}

// Falls back to the path as given when it cannot be resolved, for example because it does not
// exist.
stdfs::path canonical_or(const stdfs::path& p) {
    std::error_code ec;
    stdfs::path c = stdfs::canonical(p, ec);
    return security::simplify_verbatim_path(ec ? p : c);
}

// Compares whole components, so /work/app is not a prefix of /work/app2. A path counts as within
// itself. Nothing is resolved here, so links and ".." must be dealt with before the call.
bool is_within(const stdfs::path& root, const stdfs::path& p) {
    auto r = root.begin(), q = p.begin();
    for (; r != root.end(); ++r, ++q) {
        if (q == p.end() || *r != *q) return false;
    }
    return true;
}

// The part of `p` below `root`, or none when `root` is not a prefix.
std::optional<stdfs::path> strip_root(const stdfs::path& root, const stdfs::path& p) {
    // An empty root has no components and would pass is_within for any path, so it is refused
    // first.
    if (root.empty() || !is_within(root, p)) return std::nullopt;
    return p.lexically_relative(root);
}

// Tries the resolved root, then the root as given, and falls back to the full path when neither is
// a prefix.
std::string relative_text(const stdfs::path& canonical_root, const stdfs::path& given_root, const stdfs::path& p) {
    auto rel = strip_root(canonical_root, p);
    if (!rel) rel = strip_root(given_root, p);
    std::string t = utf8::lossy((rel ? *rel : p).native());
    std::replace(t.begin(), t.end(), '\\', '/');
    return t;
}

// Ordered set of locations that passed the checks in add. The order of first insertion is kept,
// because it carries the rank of the evidence.
class CandidateList {
public:
    explicit CandidateList(stdfs::path canonical_root) : root_(std::move(canonical_root)) {}

    // Resolving comes before the containment check, so a link inside the workspace that points
    // outside it is refused. Paths that do not exist are dropped here too.
    void add(const stdfs::path& path, std::uint64_t line) {
        std::error_code ec;
        stdfs::path c = stdfs::canonical(path, ec);
        if (ec) return;
        c = security::simplify_verbatim_path(c);
        if (!is_within(root_, c) || security::is_sensitive_path(utf8::lossy(c.native()))) return;
        auto status = stdfs::symlink_status(c, ec);
        // Line numbers are 1-based. A 0 must not get through, because find_verified_fix subtracts
        // 1 from this unsigned value and it would wrap.
        if (ec || !stdfs::is_regular_file(status) || line < 1) return;
        // The set takes a copy of the path; the move on the next line must stay after it. The same
        // file with another line is a separate candidate.
        if (!seen_.emplace(c, line).second) return;
        list_.push_back({std::move(c), line});
    }
    std::vector<CandidateLocation>& list() { return list_; }

private:
    stdfs::path root_;
    std::set<std::pair<stdfs::path, std::uint64_t>> seen_;
    std::vector<CandidateLocation> list_;
};

// Relative paths are taken from the given root. A line number that does not parse drops the match.
void offer(CandidateList& list, const stdfs::path& given_root, const Match& m) {
    auto line = text::parse_u64(m.line);
    if (!line) return;
    stdfs::path p(m.path);
    list.add(p.is_absolute() ? p : given_root / p, *line);
}

// Whether the suite passes with a trial in place, judged by what the run
// showed (kernel/repair_evidence): a candidate whose run ran no test, or
// whose output shows a failure under a status of 0, is no fix; a status of
// 0 over output that proves neither way is one only after the same command
// failed.
bool run_trial(const stdfs::path& dir, const std::string& command, std::uint64_t limit_secs, bool baseline_failed,
               std::stop_token stop) {
    if (stop.stop_requested()) return false;
    platform::SpawnOptions options;
    options.argv = platform::shell_argv(command);
    options.cwd = dir;
    // With null input, a test that reads standard input sees its end instead of waiting for a
    // user.
    options.std_in = platform::Stdio::null();
    options.std_out = platform::Stdio::pipe();
    options.std_err = platform::Stdio::pipe();
    auto run = tools::run_captured(std::move(options), std::chrono::seconds(limit_secs), stop);
    // A run that could not start, ran out of time or was cancelled proves nothing, so it counts as
    // not passed.
    if (!run || run->timed_out || run->cancelled) return false;
    return kernel::repair_trial_passed(run->status.exit_code(), run->combined(), baseline_failed);
}

std::string file_extension(const stdfs::path& p) {
    std::string name = p.filename().native();
    size_t dot = name.rfind('.');
    // A leading dot is no extension, so ".env" gives none, while "Main.PY" gives "py" and
    // "a.tar.gz" gives "gz".
    if (dot == std::string::npos || dot == 0) return {};
    std::string ext = name.substr(dot + 1);
    return utf8::is_valid(ext) ? text::ascii_lower(ext) : std::string();
}

}  // namespace

// Replaces the line at a zero-based index and leaves its line ending untouched. For "a\r\nb\r\nc",
// index 1 and "X", start is 3, end moves back from 5 to 4, and the result is "a\r\nX\r\nc".
std::optional<std::string> replace_line_keeping_ending(std::string_view text, std::size_t index,
                                                       std::string_view new_line) {
    size_t start = 0;
    for (size_t i = 0; i < index; ++i) {
        size_t nl = text.find('\n', start);
        // A final line end starts no further line, the same rule as in split_text_lines, so both
        // functions agree on which indexes exist.
        if (nl == std::string_view::npos || nl + 1 >= text.size()) return std::nullopt;
        start = nl + 1;
    }
    if (start >= text.size()) return std::nullopt;
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
        end = text.size();
    } else if (end > start && text[end - 1] == '\r') {
        --end;
    }
    std::string out;
    out.reserve(text.size() + new_line.size());
    out.append(text.substr(0, start)).append(new_line).append(text.substr(end));
    return out;
}

// Gathers locations from the strongest evidence to the weakest, then ranks and cuts them. The
// result is empty when the output names no acceptable file of the workspace.
std::vector<CandidateLocation> collect_candidate_locations(const stdfs::path& given_root, std::string_view output,
                                                           const std::vector<stdfs::path>& changed_files) {
    const stdfs::path root = canonical_or(given_root);
    CandidateList list(root);
    auto frames = all_matches(python_frame_pattern(), output);
    // Python prints the innermost call last, so walking backwards offers the failing line before
    // its callers. Frames in installed packages or the standard library are passed over.
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
        if (text::contains(it->path, "site-packages") || text::contains(it->path, "dist-packages") ||
            text::contains(it->path, "/lib/python")) {
            continue;
        }
        offer(list, given_root, *it);
    }
    for (const Match& m : all_matches(compiler_arrow_pattern(), output)) offer(list, given_root, m);
    for (const Match& m : all_matches(path_line_pattern(), output)) {
        if (text::contains(m.path, "node_modules") || text::contains(m.path, "site-packages") ||
            text::contains(m.path, ".cargo/registry")) {
            continue;
        }
        offer(list, given_root, m);
    }
    if (auto frame = kernel::extract_failure_frames(given_root, output)) list.add(frame->path, frame->line);

    auto& candidates = list.list();
    // Ranking needs at least two entries; a single candidate is returned even if it is test code,
    // and the search itself then refuses it.
    if (candidates.size() >= 2) {
        std::vector<stdfs::path> changed;
        for (const auto& f : changed_files) changed.push_back(canonical_or(given_root / f));
        // Test code goes last (a test file, or a test module or function in
        // a source file), so it never crowds code out of the first five.
        // Each file is read and parsed once.
        std::map<stdfs::path, std::optional<std::vector<kernel::TestRange>>> ranges;
        // The cache entry is made before the read, so a file that cannot be read keeps an empty
        // value, counts as not being test code and is not tried again.
        auto is_test_code = [&](const CandidateLocation& c) {
            const std::string rel = relative_text(root, given_root, c.file);
            if (kernel::is_test_path(rel)) return true;
            auto [it, fresh] = ranges.try_emplace(c.file);
            if (fresh) {
                if (auto text = fs::read_regular_file(c.file, kMaxSourceBytes))
                    it->second = kernel::test_code_ranges(rel, *text);
            }
            return it->second && kernel::in_test_ranges(*it->second, c.line);
        };
        // The key is (test code, unchanged), and false sorts first: changed code, unchanged code,
        // changed tests, unchanged tests.
        std::vector<std::pair<std::pair<bool, bool>, CandidateLocation>> keyed;
        for (auto& c : candidates) {
            // With no list of changed files, this is false for all candidates and just the test
            // flag decides.
            bool unchanged = !changed.empty() && std::find(changed.begin(), changed.end(), c.file) == changed.end();
            keyed.push_back({{is_test_code(c), unchanged}, std::move(c)});
        }
        // The sort must be stable, so that candidates with equal keys keep the order of evidence
        // built above.
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (size_t i = 0; i < keyed.size(); ++i) candidates[i] = std::move(keyed[i].second);
    }
    // The cut has to follow the sort, or test code found early could push out better candidates.
    if (candidates.size() > kMaxCandidates) candidates.resize(kMaxCandidates);
    // candidates is a reference into the local list, so a plain return would copy the vector.
    return std::move(candidates);
}

namespace {

// Counts each failed write but keeps the text of the first one alone.
void note_unwritten(FixSearchOutcome& outcome, std::string why) {
    ++outcome.unwritten_trials;
    if (!outcome.first_write_error) outcome.first_write_error = std::move(why);
}

}  // namespace

// Returns an outcome without a fix when the command is blank, nothing can be located, a stop is
// requested or no trial passes. Counts and touched files gathered up to that point are still in
// it.
FixSearchOutcome find_verified_fix(const FixSearchRequest& request, std::stop_token stop) {
    FixSearchOutcome outcome;
    if (utf8::trim(request.test_command).empty() || stop.stop_requested()) return outcome;
    const auto candidates =
        collect_candidate_locations(request.workspace_root, request.failure_output, request.changed_files);
    if (candidates.empty()) return outcome;

    const stdfs::path workspace = canonical_or(request.workspace_root);
    const auto started = std::chrono::steady_clock::now();
    std::optional<IsolatedWorktree> worktree;
    // The worktree is used only if the workspace is itself the repository root. Trial paths are
    // built as trial_dir / rel with rel relative to the workspace, so a workspace in a subfolder
    // would map to the wrong place. If creation fails, trials run in place.
    if (auto top = guard::git_repository_root(workspace); top && *top == workspace) {
        if (auto created = create_isolated_worktree(workspace, stop)) worktree.emplace(std::move(*created));
    }
    // Declared after worktree, so it is destroyed before the worktree it refers to.
    std::optional<DependencyLinks> links;
    if (worktree) links.emplace(workspace, worktree->worktree_path());
    const stdfs::path trial_dir = worktree ? worktree->worktree_path() : workspace;
    const std::uint64_t limit = std::clamp(request.timeout_secs, kMinTrialSecs, kMaxTrialSecs);
    const std::string output_lower = text::ascii_lower(request.failure_output);
    // The test gate's wider notion of test files (helpers under a test
    // folder, what CTest's add_test runs) holds here too: a repair never
    // writes one.
    const kernel::SuiteFiles suite = kernel::suite_files_at(workspace);

    for (const CandidateLocation& candidate : candidates) {
        if (stop.stop_requested()) return outcome;
        // Resolved and checked again at the time of use, because files may have changed since the
        // candidates were collected.
        const stdfs::path file = canonical_or(candidate.file);
        if (!is_within(workspace, file) || security::is_sensitive_path(utf8::lossy(file.native()))) continue;
        const std::string rel = relative_text(workspace, request.workspace_root, file);
        auto read = fs::read_regular_file(file, kMaxSourceBytes);
        if (!read || !utf8::is_valid(*read)) continue;
        const std::string original = std::move(*read);
        // A failing test is evidence, not the thing to change: neither a test
        // file nor a test module or function inside a source file is mutated.
        if (kernel::is_test_code_line(rel, original, candidate.line) || suite.is_test_file(rel)) continue;
        const auto lines = split_text_lines(original);
        // The output may name a line the file no longer has. The views in lines point into
        // original, which lives until the end of this iteration.
        if (candidate.line - 1 >= lines.size()) continue;
        const size_t index = candidate.line - 1;
        const auto mutations = line_mutations(lines[index], file_extension(file), output_lower);
        if (mutations.empty()) continue;

        const stdfs::path trial_file = worktree ? trial_dir / rel : file;
        // In place, the user's file is journaled before each trial write.
        std::optional<kernel::TrialFile> in_place;
        if (!worktree) in_place.emplace(file, original);
        for (const TrialMutation& m : mutations) {
            if (stop.stop_requested()) return outcome;
            auto trial = replace_line_keeping_ending(original, index, m.line);
            // A mutant equal to the original would just repeat the failing run.
            if (!trial || *trial == original) continue;
            // When a write fails the command is not run, since it would judge the unmodified file.
            if (in_place) {
                if (auto written = in_place->write_mutant(*trial); !written) {
                    note_unwritten(outcome, written.error().message());
                    continue;
                }
                // Lists each workspace file once, however many mutants it received. Worktree
                // trials are not recorded, as they leave the user's files alone.
                if (std::find(outcome.touched_files.begin(), outcome.touched_files.end(), stdfs::path(rel)) ==
                    outcome.touched_files.end()) {
                    outcome.touched_files.emplace_back(rel);
                }
            } else if (auto written = fs::atomic_write(trial_file, *trial); !written) {
                note_unwritten(outcome, written.error().message());
                continue;
            }
            const bool passed = run_trial(trial_dir, request.test_command, limit, request.baseline_failed, stop);
            // Runs after passing and failing trials alike, and before any return below, so the
            // next mutant again starts from the original text and a fix is handed over as a
            // proposal.
            if (in_place)
                (void)in_place->restore();
            else
                (void)fs::atomic_write(trial_file, original);
            // A pass that arrives together with a stop request is discarded.
            if (passed && !stop.stop_requested()) {
                // Covers the worktree setup and all earlier trials, not just the passing run;
                // collecting the candidates is not included.
                auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - started);
                // Names the workspace file even when the trial ran in the worktree, with the full
                // old and new texts from which the card builds its diff.
                outcome.fix = WatchFix{file, rel, original, std::move(*trial), std::string(m.repair),
                                       static_cast<std::uint64_t>(elapsed.count())};
                return outcome;
            }
        }
    }
    return outcome;
}

}  // namespace brenwick::watch
