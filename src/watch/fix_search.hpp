#pragma once
// The zero-model fix search of watch mode: from a failing run's output, find
// the source lines it points at, try single-line rewrites of each one at a
// time, rerun the real test command after every rewrite, and hand back the
// first rewrite under which the command passes: its runner's own summary,
// or its status of 0 where the failing run it started from failed.
//
// Promises:
// - The user's files never keep a trial edit. In a repository's top folder
//   with a commit the trials run in an isolated worktree (the workspace's
//   dependency folders linked in) and nothing in the workspace is written.
//   Otherwise the real file is edited in place (journaled first, see
//   kernel/trial_file) and its bytes are written back after every trial, and
//   once more when the candidate ends, on every path.
// - Test code is never edited (a test file, or a test module or function
//   that the file's own syntax marks, kernel/suite_code): a failing test is
//   repaired in code or not at all.
// - A fix's `new_text` differs from `old_text` in one line only; every other
//   line keeps its own ending, so a CRLF file stays CRLF.
// - A stop request ends the running trial (its whole process tree killed)
//   within moments, and the search returns without a fix.
// Blocking; one search at a time per workspace; prints nothing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace brenwick::watch {

struct CandidateLocation {
    std::filesystem::path file;  // canonical, inside the workspace, a regular file
    std::uint64_t line = 1;      // 1-based
    bool operator==(const CandidateLocation&) const = default;
};

inline constexpr std::size_t kMaxCandidates = 5;

// At most five locations from the output: Python frames innermost first,
// compiler arrows, path:line references, then the shared failure frame; code
// before test code, saved files before the rest. Reads the candidates' files.
std::vector<CandidateLocation> collect_candidate_locations(const std::filesystem::path& workspace_root,
                                                           std::string_view failure_output,
                                                           const std::vector<std::filesystem::path>& changed_files);

struct WatchFix {
    std::filesystem::path file;  // the real file in the workspace
    std::string relative_path;   // '/'-separated
    std::string old_text;
    std::string new_text;
    std::string repair;
    std::uint64_t elapsed_ms = 0;
};

struct FixSearchOutcome {
    std::optional<WatchFix> fix;
    // Real files that in-place trials wrote, each once, in order of first write.
    std::vector<std::filesystem::path> touched_files;
    // Trials that could not be written (their journal or the file itself),
    // and the first reason: a search that skipped trials did not try every
    // fix it found.
    std::size_t unwritten_trials = 0;
    std::optional<std::string> first_write_error;
};

struct FixSearchRequest {
    std::filesystem::path workspace_root;
    std::string failure_output;
    std::vector<std::filesystem::path> changed_files;
    std::string test_command;
    std::uint64_t timeout_secs = 120;
    // The failing run was a failure (a status that was not 0, or a failed
    // test shown): a trial's status of 0 from the same command is then a
    // pass where its output proves neither way (kernel/repair_evidence).
    bool baseline_failed = false;
};

FixSearchOutcome find_verified_fix(const FixSearchRequest& request, std::stop_token stop);

// Replaces the content of line `index` (0-based) keeping its line ending and
// every other byte; none when the text has no such line.
std::optional<std::string> replace_line_keeping_ending(std::string_view text, std::size_t index,
                                                       std::string_view new_line);

}  // namespace brenwick::watch
