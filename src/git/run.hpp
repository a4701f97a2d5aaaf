#pragma once
// The one way the program runs git. A repository's own configuration and
// attributes can name programs for git to run (a file-system monitor, hooks,
// clean/smudge filters and filter processes, external diff drivers, text
// conversion, a pager, credential helpers); a workspace is outside input, so
// every run says which of them may run:
//
//   Inspect - read-only and analysis runs (doctor, audit, review, guard,
//             blast, hunt, banners, the status line, /diff, change
//             summaries): none of them runs.
//   Change  - runs that change the repository at the user's request
//             (commit, push, branches, /pr, /undo restores): in a trusted
//             workspace hooks, filters and credential helpers keep working;
//             in an untrusted one they are off as for Inspect.
//
// The file-system monitor, pager, external diff, text conversion and inline
// submodule diffs are off in every run. The switches travel as command-line
// scope configuration (GIT_CONFIG_COUNT/KEY/VALUE), which outranks every
// configuration file and reaches the git processes a run starts itself
// (submodules included); passing key and value apart keeps a driver name
// holding '=' from breaking the setting. Filters are named by the repository,
// so a hardened run first lists the filter drivers configured there
// (`git config`, which runs nothing) and switches each one off. What
// configuration cannot switch off is stopped otherwise: text conversion and a
// remote's pack programs by the command's own flags; git's look into a
// submodule's work tree (a git run under that submodule's own configuration)
// by --ignore-submodules on status, diff, log and show, and by leaving every
// submodule out of a hardened `add` by pathspec; the password prompt program
// and git:// proxy command by blank values. A hardened `push` goes only to a
// configured remote every push URL of which (`git remote get-url --push`,
// so insteadOf, pushInsteadOf and pushurl apply), read as git reads it and
// its host looked up as the connection finds it (git/remote_url.hpp),
// reaches another machine: a path, file:// or a host that is this machine
// would have the receiving git run here under that repository's own hooks,
// out of reach of these settings, and ext:: runs a command; anything else,
// and a host whose look-up gives no answer within the run's deadline, is
// refused (ErrorKind::Refused) before git starts.
//
// Repository: every run uses the folder's own repository (git/repository.hpp)
// as its git dir (GIT_DIR) and the folder holding the `.git` that git finds
// as its work tree (GIT_WORK_TREE), so git searches no further and output
// only ever shows that folder's own repository and files; a `.git` leading
// anywhere else, or a repository whose `core.worktree` names another
// folder, is refused (ErrorKind::Refused) before git starts, with a message
// naming the `.git` entry. A folder that is itself a bare repository is not
// used. A GIT_DIR or GIT_WORK_TREE in the user's environment is left alone.
//
// Ownership: each call starts its own child and reaps it before returning
// (`git_spawn_options` hands the options to a caller that keeps a child
// alive, e.g. `cat-file --batch`). Deadlines and cancellation: `GitRun`
// carries both; the child's process group is killed when either ends the
// wait. No shell is involved; arguments are passed as argv elements.
// Thread-safety: no shared state; safe from any thread.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "util/error.hpp"

namespace brenwick::git {

enum class GitMode { Inspect, Change };

// Largest output kept per stream by default (a file's committed text included).
inline constexpr std::size_t kGitOutputCap = 32u << 20;

struct GitRun {
    GitMode mode = GitMode::Inspect;
    // Change runs only: whether the workspace is trusted.
    bool trusted = false;
    platform::Deadline deadline = std::nullopt;
    std::stop_token stop = {};
    std::size_t max_bytes = kGitOutputCap;
    // Standard input; the null device when absent.
    std::optional<std::string> input = std::nullopt;
};

// The spawn options of one git run in `dir`: argv ("git" and `args`, with
// --no-ext-diff/--no-textconv added to the commands that would use them),
// the hardening environment, standard input on the null device and output
// inherited (callers choose pipes). Fails when the folder's repository is
// refused. The push and add rules above are `run_git`'s: a caller that keeps
// a child alive runs neither.
Result<platform::SpawnOptions> git_spawn_options(const std::filesystem::path& dir, std::vector<std::string> args,
                                                 GitMode mode, bool trusted = false);

// Runs git in `dir` to completion, output captured. Fails when git cannot be
// started, when the folder's repository is refused, and for a hardened push
// or add that the rules above refuse.
Result<platform::CaptureResult> run_git(const std::filesystem::path& dir, std::vector<std::string> args,
                                        const GitRun& run = {});

// Standard output (decoded with replacement) when git ran, exited with
// status 0 and nothing was cut; none otherwise.
std::optional<std::string> git_stdout(const std::filesystem::path& dir, std::vector<std::string> args,
                                      const GitRun& run = {});

// The first line of git's standard error, trimmed, or "git exited with status N".
std::string git_failure_text(const platform::CaptureResult& result);

}  // namespace brenwick::git
