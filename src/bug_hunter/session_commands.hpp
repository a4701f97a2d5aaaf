#pragma once
// The interactive session's zero-model commands /hunt, /audit, /apr and
// /review: each takes the trimmed command line, runs its work raced against
// Ctrl+C, prints the outcome, and hands back the conversation note to record
// (for /hunt and /review), which the session loop stores in place of an
// earlier note with the same tag. The session loop's slash router calls these.
//
// An interrupt stops the work, kills tracked children, stops spinners,
// restores the terminal and prints the command's "[INTERRUPTED]" notice.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brenwick::bug_hunter {

struct SessionContext {
    std::string workspace;                  // the workspace display path
    std::optional<std::string> test_command;  // detected for the workspace; none when none was found
    std::uint64_t timeout_seconds = 120;
    bool quiet = false;
    bool dry_run = false;
};

// "/hunt" or "hunt" (the workspace) and "/hunt <target>" or "hunt <target>".
std::optional<std::string> handle_hunt_command(std::string_view line, const SessionContext& ctx);
// "/audit": the uncommitted diff of the workspace. Records nothing.
void handle_audit_command(const SessionContext& ctx);
// Any line beginning with "/apr"; "--dry-run" anywhere turns dry run on.
void handle_apr_command(std::string_view line, const SessionContext& ctx);
// "/review" or "/review <base ref>"; the note is already redacted.
std::optional<std::string> handle_review_command(std::string_view line, const SessionContext& ctx);

}  // namespace brenwick::bug_hunter
