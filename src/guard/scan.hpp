#pragma once
// The `guard` command: the scan of the staged change (or, with `all`, of the
// working tree against HEAD), its report as a card or JSON, the `/guard`
// prompt handler and the pre-commit hook installer.
//
// The scan is synchronous and blocking (it waits for git and reads files);
// callers that must stay responsive run it on a worker thread. It shares no
// state and may run on any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "guard/guard.hpp"
#include "util/error.hpp"

namespace brenwick::guard {

struct GuardOptions {
    bool all = false;        // working tree and index against HEAD
    bool strict = false;     // every finding blocks
    bool warn_only = false;  // no finding blocks (wins over strict)
    bool json = false;       // read by callers only
};

struct GuardReport {
    std::string workspace;  // exactly as the caller passed it
    std::string scope;
    std::uint64_t files_scanned = 0;
    std::uint64_t insertions = 0;
    std::uint64_t deletions = 0;
    bool tests_updated = false;
    std::uint64_t blocking_count = 0;
    std::uint64_t warning_count = 0;
    bool passed = true;
    std::uint64_t duration_ms = 0;
    std::vector<GuardFinding> findings;
};

nlohmann::ordered_json to_json(const GuardReport& r);
// Pretty JSON with a two-space indent, no trailing line feed.
std::string report_json_text(const GuardReport& r);

// Fails only when there is no repository around the workspace or `git diff`
// cannot start or fails.
Result<GuardReport> run_guard_scan(const std::filesystem::path& workspace, const GuardOptions& options);

// Modified or renamed non-test files with hunks and a real code change: the
// files whose edited symbols are checked for blast radius.
std::vector<const DiffFile*> blast_check_candidates(const std::vector<DiffFile>& files);

// The redacted, trimmed line cut to 90 characters.
std::string guard_snippet(std::string_view line);
// More than 90 characters: the first 87 and "...".
std::string truncate_snippet(std::string_view text);

// ---- Test code and panic hazards ---------------------------------------------

bool is_comment_or_blank_line(std::string_view line);
std::vector<std::uint64_t> meaningful_added_lines(const std::vector<AddedLine>& added);
using kernel::mentions_cfg_test;

// ---- Secrets ------------------------------------------------------------------

std::optional<std::string> string_literal_value(std::string_view value);
bool has_code_extension(std::string_view path);

// ---- The card -----------------------------------------------------------------

// The card's lines (styled when colour is on), without line feeds.
std::vector<std::string> guard_report_card_lines(const GuardReport& r, std::size_t width);
void print_guard_report(const GuardReport& r);
// The one-line conversation note recorded after `/guard`.
std::string guard_ui_event_note(const GuardReport& r);
inline constexpr std::string_view kGuardEventPrefix = "[Local UI Event: User ran /guard]";

// `/guard` words: "--all", "--strict", "--warn-only" anywhere, as whole words.
GuardOptions parse_guard_prompt_words(std::string_view command_line);

// The interactive `/guard` handler: runs the scan on a worker, prints the card
// or the "[FAIL]" line, and gives the note to record (none after a failure).
// The caller records it in the conversation.
std::optional<std::string> run_guard_slash_command(const std::filesystem::path& workspace,
                                                   std::string_view command_line);

// `/guard` as a one-shot prompt or a piped line: the scan runs on the calling
// thread; pretty JSON with `json`, else the card; a failure is the "[FAIL]"
// line. The verdict never becomes an exit status and nothing is recorded.
void run_guard_prompt_direct(const std::filesystem::path& workspace, std::string_view command_line, bool json);

// ---- The hook installer ---------------------------------------------------------

struct HookInstallResult {
    std::string hook_path;
    // "created", "inserted_before_exec", "appended", "already_installed", or
    // `kHookCannotPrecede` (nothing written).
    std::string status;
    // With `kHookCannotPrecede`: the one line that tells the user where the
    // guard goes by hand (it begins with `kHookCannotPrecedeAdvice`); empty
    // otherwise. Not part of the JSON form.
    std::string advice;
};
// Every path of the hook that lets the commit through may end before an
// appended block could run (`true && exit 0` then `exit 1`, an if/else that
// exits in each branch, a top-level `return`): the user places the guard by
// hand, before the first command that can end the hook, as `advice` names it.
inline constexpr std::string_view kHookCannotPrecede = "cannot_precede";
inline constexpr std::string_view kHookCannotPrecedeAdvice = "Pre-commit hook ends in a way the guard cannot precede";
nlohmann::ordered_json to_json(const HookInstallResult& r);

// `executable` is the program the hook runs (an absolute path; the hook calls
// it by that path, so the commit works without it on PATH).
Result<HookInstallResult> install_guard_hook(const std::filesystem::path& workspace,
                                             const std::filesystem::path& executable);

}  // namespace brenwick::guard
