#pragma once
// What the pre-commit guard shares with the other change reviews: the parsed
// unified diff, the test-path rule, the git queries, the test-update and
// secret scans, and the finding record with its JSON form.
//
// Everything here is synchronous, keeps no state between calls and may run on
// any thread. Git is always started with optional locks off, the filesystem
// monitor off and external diff/textconv drivers off, so a scan never runs
// code configured in the repository and never writes to the index; it
// inherits GIT_INDEX_FILE, which git sets for hooks under `commit -a`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "git/run.hpp"
#include "kernel/suite_code.hpp"
#include "util/error.hpp"

namespace brenwick::guard {

// ---- The parsed diff --------------------------------------------------------

struct AddedLine {
    std::uint64_t line = 0;  // 1-based line in the new file
    std::string text;        // without the leading "+" and the line ending
    bool operator==(const AddedLine&) const = default;
};

// New-file lines one hunk covers, inclusive; a hunk that adds nothing still
// covers one line.
struct HunkRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool operator==(const HunkRange&) const = default;
};

struct DiffFile {
    std::string path;                     // after the change ("a/" path for a deletion)
    std::optional<std::string> old_path;  // before the change; none for an added file
    char status = 'M';                    // 'M', 'A', 'D' or 'R'
    std::vector<AddedLine> added_lines;
    std::vector<HunkRange> hunks;
    std::uint64_t insertions = 0;
    std::uint64_t deletions = 0;
    bool binary = false;  // git shows no lines: "Binary files … differ"
};

// One record per "diff --git" section, in diff order. Never fails; unknown
// lines are skipped. Callers decode git's output lossily as UTF-8 first.
std::vector<DiffFile> parse_diff_files(std::string_view diff);

// A path as git prints it (maybe double-quoted with C escapes) made plain.
std::string unquote_git_path(std::string_view path);

// Whether the path names test code (test folders, test_*.py, *_test.go, ...):
// the one rule of the repair kernel, which every review shares.
using kernel::is_test_path;

// ---- Git queries --------------------------------------------------------------

// The top of the work tree holding `dir`, canonical when possible.
std::optional<std::filesystem::path> git_repository_root(const std::filesystem::path& dir);
// The object's content ("HEAD:src/a.rs", ":src/a.rs" for the staged blob).
std::optional<std::string> git_show_text(const std::filesystem::path& dir, std::string_view object_name);
bool is_inside_git_work_tree(const std::filesystem::path& dir);
// Why git may not run on the repository of `dir` here (a `.git` leading to
// another repository, a git dir kept apart that does not name the folder):
// the runner's "git refused ..." text. None when git may run, or there is no
// repository at all.
std::optional<Error> repository_refusal(const std::filesystem::path& dir);
bool git_has_head_commit(const std::filesystem::path& dir);

// ---- Findings -------------------------------------------------------------------

enum class GuardSeverity { Warn, High, Critical };  // rising order
enum class GuardCategory { SensitiveFile, SecretLeak, PanicHazard, UntestedHighBlast, TestTampering };

std::string_view severity_text(GuardSeverity s);  // "WARN", "HIGH", "CRITICAL"
std::string_view category_text(GuardCategory c);  // "sensitive_file", ...

struct GuardFinding {
    GuardSeverity severity = GuardSeverity::Warn;
    GuardCategory category = GuardCategory::SecretLeak;
    std::string file;  // repository-relative, forward slashes
    std::optional<std::uint64_t> line;
    std::string message;
    std::optional<std::string> snippet;  // never holds a recognised secret
    std::string suggestion;
    bool operator==(const GuardFinding&) const = default;
};

// Keys in declared order; an absent line or snippet is null.
nlohmann::ordered_json to_json(const GuardFinding& f);

// ---- Scans over the change ------------------------------------------------------

// Whether the change touches test code: a test path with a meaningful added
// line, or a meaningful added line inside a test function or module of the
// file's new text (the staged blob when `staged`, else the working tree).
bool diff_touches_tests(const std::filesystem::path& dir, const std::vector<DiffFile>& files, bool staged);
inline bool diff_updates_tests(const std::filesystem::path& dir, const std::vector<DiffFile>& files, bool staged) {
    return diff_touches_tests(dir, files, staged);
}

// Credentials in the added lines of one file: CRITICAL `secret_leak`
// findings, at most one per line, in line order. Snippets show the redacted
// line only. Lines are read as written and as the language reads them:
// adjacent string literals joined (also over lines), `\uXXXX`/`\xXX`
// escapes written out, base64 literals decoded one level, a look-up's
// literal fallback taken as a literal. In lock files only the tagged
// patterns count, and never on a checksum or integrity line. Never fails.
std::vector<GuardFinding> find_secret_findings(std::string_view path, const std::vector<AddedLine>& added_lines);

// `find_secret_findings` over the staged change of `paths` (the index against
// HEAD, or against nothing before the first commit): what committing those
// paths would record; a file git shows as binary is read as the printable
// runs its new content has that its old one lacks (findings without a line).
// Fails when `git diff` cannot run or fails.
Result<std::vector<GuardFinding>> staged_secret_findings(const std::filesystem::path& dir,
                                                         const std::vector<std::string>& paths);

// ---- What every commit the program makes runs between staging and committing --

// The one delivery scan: none when what is staged for `paths` (the whole index
// when `paths` is empty) holds no credential; otherwise why it must not be
// committed, each finding named with its secret masked. A scan that cannot run
// refuses too: nothing can then be said to be free of secrets.
std::optional<std::string> staged_secret_refusal(const std::filesystem::path& dir,
                                                 const std::vector<std::string>& paths);

// The same scan over the message a commit is made with: a pre-commit hook
// never sees it, so every commit the program makes reads it here. None when
// it holds no credential; otherwise why nothing was committed, each finding
// named by its line with the secret masked.
std::optional<std::string> message_secret_refusal(std::string_view message);

// The index entries of `paths` (pathspecs from `dir`) as they stand before a
// commit stages them, so that a refused commit puts the index back as it was:
// `git ls-files --stage -z --full-name`, the names as the index holds them.
struct SavedIndex {
    bool ok = false;  // false: the entries are not known and cannot be restored
    std::string entries;
};
SavedIndex save_index_entries(const std::filesystem::path& dir, const std::vector<std::string>& paths,
                              const git::GitRun& how);
// Drops what was staged since for `paths` and writes the saved entries back;
// the files on disk are not touched. `how` is used for both git runs.
Status restore_index_entries(const std::filesystem::path& dir, const std::vector<std::string>& paths,
                             const SavedIndex& saved, git::GitRun how);

}  // namespace brenwick::guard
