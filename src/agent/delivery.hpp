#pragma once
// Handing a repaired workspace over for review: the delivery verification
// (find the changed files, run the test command once, seal a record with
// mode "pr") and the delivery itself (branch, commit, push, pull request
// through the GitHub REST API, then `gh`, then a compare-page link).
//
// Promises:
// - Only what the change touched is staged: the files that differ from the
//   pre-fix snapshot (or, without one, the verification's changed files),
//   never sensitive files, never caches or build output; never `git add -A`.
//   Files git ignores and does not track (a library's lock file) are left
//   out of the commit and named.
// - What is staged passes the guard's own secret scan before the commit: a
//   credential in it (whoever wrote it) stops the delivery, named as the
//   guard names it with the secret masked; the index is put back as it was
//   and the change stays on disk. In an untrusted workspace, where the
//   repository's hooks do not run, the commit notice says so.
// - A repository git refuses here is found before anything is staged (and,
//   through `delivery_refusal`, before a repair changes anything).
// - Every git step's exit status is checked; a failed checkout stops the
//   delivery before anything is committed, a failed commit or push is
//   reported as a failure.
// - A verification whose tests fail (or that had no real test command) is
//   never reported as verified: the commit subject and pull-request title
//   say so and the report carries the failure.
// - REST paths percent-encode each piece; the token goes to the API host
//   only (redirects are never followed).
// - The verification's test run never installs packages on its own.
//
// Ownership: everything is borrowed for the call. Cancellation: `stop`
// reaches every child process and the HTTP request. Not thread-safe per
// workspace (git state); the session telemetry is locked only briefly.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_context.hpp"
#include "agent/receipt.hpp"
#include "cli/cli.hpp"
#include "patch_engine/checkpoint.hpp"
#include "telemetry/session_telemetry.hpp"

namespace brenwick::agent {

// Where delivery runs its test command and writes its notices.
struct DeliveryEnv {
    ToolExecutor run_tool;  // unset: the tool dispatcher
    AgentConsole console;   // `out` for notices, `err` for failures
    std::stop_token stop;
};
DeliveryEnv delivery_env(const AgentContext& ctx);

// What delivery did, for the caller and the tests.
struct DeliveryReport {
    bool attempted = false;
    // The record shows a passing test run (never for a placeholder command).
    bool verified = false;
    bool branch_created = false;
    bool committed = false;
    bool pushed = false;
    std::optional<std::string> pull_request_url;  // REST or `gh`
    std::optional<std::string> compare_link;      // the last-resort link
    std::optional<std::string> failure;           // the first step that failed, with its reason
    std::vector<std::string> staged;
    // Changed files git ignores (and does not track): left out of the commit.
    std::vector<std::string> ignored;
    // Files absent before the repair's first test run that no write of the
    // repair made (a test report, a coverage profile): left out of the commit.
    std::vector<std::string> not_by_repair;
    // Files git lists as changed that the picture taken before the repair
    // never held (a `.env.example`, a file past its limits) and no write of
    // the repair made: whether the repair changed them is not known, so
    // they are left out of the commit and named.
    std::vector<std::string> not_compared;
    // The record delivery worked with (the verification's, or a copy of the
    // one handed in); none when `pr` was off.
    std::optional<RemediationTelemetry> record;
};

// Changed paths named by a change listing (`git status --short`, a diff
// stat): one per line, its last word, unquoted, "/"-separated; noise and
// "|" summary lines skipped. Sorted, unique.
std::vector<std::string> changed_files_from_summary(std::string_view change_summary);

// The uncommitted change as git lists it (`git status --porcelain` handed
// in as `change_summary`, plus `git diff --name-only HEAD`), for a delivery
// that holds no picture of the workspace from before the change: it costs
// what the change touches, whatever the size of the repository.
struct ListedChange {
    std::vector<std::string> files;        // to stage: noise, caches and credential files left out
    std::vector<std::string> credentials;  // changed credential files, never delivered
};
ListedChange change_to_deliver(const std::filesystem::path& root, std::string_view change_summary,
                               std::stop_token stop = {});

// The uncommitted change as git lists it at one moment: each listed file's
// SHA-256, none for a file that is gone (or too large to read). It costs
// what the change touches, so it stands in for the copy of the workspace a
// repair takes before it starts where that copy cannot be taken (past its
// limits): what changed since is then the repair's, and the user's own
// uncommitted edits, unchanged, are not. None when git cannot list.
using ChangePicture = std::map<std::string, std::optional<std::string>>;
std::optional<ChangePicture> take_change_picture(const std::filesystem::path& root, std::stop_token stop = {});
// The files git lists as changed now that `before` did not hold as they are
// (not listed then, or with other bytes); noise, caches and credential files
// left out. Sorted.
std::vector<std::string> changed_since_picture(const std::filesystem::path& root, const ChangePicture& before,
                                               std::stop_token stop = {});

// Caches, build output, logs and version-control internals: never delivered.
bool is_noise_change_path(std::string_view path);
// The lines of a path listing whose last word is not noise, joined by "\n".
std::string drop_ignored_path_lines(std::string_view listing);

// A test command that proves nothing (empty, "true", ":" ...).
bool is_placeholder_test_command(std::string_view command);

// Runs the test command once and returns the sealed record (mode "pr").
// `session` none works on a fresh telemetry and stores nothing; otherwise
// its last record is read as the before-state and replaced. Prints the
// receipt card unless `quiet` or `json`. Never fails.
RemediationTelemetry run_delivery_verification(const std::filesystem::path& root, std::string_view change_summary,
                                               std::string_view test_command,
                                               const telemetry::SharedTelemetry* session, bool quiet, bool json,
                                               const DeliveryEnv& env);

// Why the delivery `settings` ask for cannot run git in `root` (git refuses
// the repository there, or there is none), for callers that must know
// before they change anything; none when nothing is asked or git may run.
std::optional<std::string> delivery_refusal(const std::filesystem::path& root, const Cli& settings,
                                            std::stop_token stop = {});
// Prints "[FAIL] Delivery failed: <why>" on the console's error stream.
void print_delivery_failure(const AgentConsole& console, std::string_view why);

// Branch, commit and pull request as `settings` ask (`branch`, `commit`,
// `pr`, `dry_run`). With `pr` and no `record` the verification runs first.
// `snapshot` (the files before the fix's first test run) decides what is
// staged when given. `written_by_repair`, with a snapshot, lists the
// workspace-relative paths ("/"-separated) that the repair's own writes
// created or changed: a file absent from the snapshot and from that list was
// made by something else (the test run's `--junitxml` report, a coverage
// profile), and is left out of the commit and named. Without the list every
// file created since the snapshot is the repair's.
DeliveryReport deliver_pull_request(const std::filesystem::path& root, std::string_view change_summary,
                                    std::string_view test_command, uint64_t round,
                                    const RemediationTelemetry* record, const telemetry::SharedTelemetry* session,
                                    const Cli& settings, bool quiet, const DeliveryEnv& env,
                                    const FileMap* snapshot = nullptr,
                                    const std::vector<std::string>* written_by_repair = nullptr);

// After a plain agent turn (no repair loop) run with `--commit` or
// `--branch`: the change the turn made (its record in the session, when its
// receipt hash differs from `hash_before`) is committed when the turn
// verified it; otherwise one line says why nothing was committed (for a
// turn that changed no file only when `say_when_unchanged`: a session's
// questions are not commits). A pull request is not opened from a plain
// turn (`--fix --pr` and `/pr` verify the change themselves); one line says
// so.
void deliver_turn_change(const AgentContext& ctx, const std::optional<std::string>& hash_before,
                         bool say_when_unchanged = true);
// The receipt hash of the session's last record, if any.
std::optional<std::string> last_receipt_hash(const telemetry::SharedTelemetry& session);

struct GithubRepository {
    std::string owner;
    std::string name;
};
// Owner and repository of a github.com remote URL (https or ssh form).
std::optional<GithubRepository> github_repository(std::string_view remote_url);
// POST <api>/repos/<owner>/<repo>/pulls with GITHUB_TOKEN (the API base is
// GITHUB_API_URL when set); the pull request's page, or none.
std::optional<std::string> open_pull_request_rest(const GithubRepository& repo, std::string_view base,
                                                  std::string_view head, std::string_view title,
                                                  std::string_view body, std::stop_token stop);

// The files to stage: text differs from the snapshot, or created since
// (sensitive files and caches left out). The capture it compares with keeps
// to its budget; above it nothing is listed (a caller without a snapshot of
// its own lists the change from git: `change_to_deliver`).
std::vector<std::string> files_changed_since(const std::filesystem::path& root, const FileMap& snapshot);

}  // namespace brenwick::agent
