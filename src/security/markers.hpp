#pragma once
// Every prefix by which a gate's refusal is recognised, and the fixed refusal
// texts other modules return on a gate's behalf. Later code (tool-result
// success detection, recovery cues) matches refusals by these prefixes, so
// they live here once and are never copied.
#include <string>
#include <string_view>

#include "tool_contract/markers.hpp"

namespace brenwick::security {

// Command and path policy.
inline constexpr std::string_view kSecurityBlock = "Security Block: ";
// URL gate and denied writes to critical files.
inline constexpr std::string_view kSecurityGate = "Security Gate: ";
// Content policy on writes: "Security Gate (HTTP 451 / <category>): <message>".
inline constexpr std::string_view kContentGate = "Security Gate (HTTP 451 / ";
// Content policy on web searches: "Security Block [<category>]: <message>".
inline constexpr std::string_view kContentSearchBlock = "Security Block [";
// Refusals after an approval question, or where no one could be asked.
inline constexpr std::string_view kApprovalGate = "Approval Gate: ";
// Skipped in dry-run mode.
inline constexpr std::string_view kDryRun = "[DRY-RUN] ";
// Offline mode.
inline constexpr std::string_view kAirGapped = "Air-Gapped Privacy Boundary: ";
// Declined or impossible privileged runs.
inline constexpr std::string_view kPrivilegeGate = "Privilege Gate: ";
// Start of every content-policy category message.
inline constexpr std::string_view kContentRejected = "Content Rejected (";
// Error text of a model request stopped by the conversation scan.
inline constexpr std::string_view kContentPolicyViolation = "Content Policy Violation [";

inline std::string concat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out.append(p);
    return out;
}

// "Security Gate: write_file to critical project file '<path>' was denied by user."
inline std::string critical_write_denied(std::string_view path) {
    return concat({kSecurityGate, "write_file to critical project file '", path, "' was denied by user."});
}
// "Security Gate: apply_patch modification to critical project file '<path>' was denied by user."
inline std::string critical_patch_denied(std::string_view path) {
    return concat(
        {kSecurityGate, "apply_patch modification to critical project file '", path, "' was denied by user."});
}
// The operator declined handing a command an interactive terminal.
inline std::string interactive_handoff_declined(std::string_view command) {
    return concat({kApprovalGate, "Interactive terminal handoff for '", command, "' was declined by operator."});
}
// A command needs a terminal but no one may be asked.
inline std::string interactive_not_possible(std::string_view command) {
    return concat({"error: Interactive stdin command '", command,
                   "' cannot execute in non-interactive mode (stdin is disabled to prevent deadlock)."});
}
// What the agent turn loop tells the model instead of running such a command.
inline std::string interactive_auto_run_skipped(std::string_view command) {
    return concat({"[Skipped interactive auto-run: '", command,
                   "' requires interactive terminal stdin and the user did not ask to execute it. "
                   "Tell the user how to run it manually.]"});
}
// Dry-run refusal of a mutating command.
inline std::string dry_run_command_skipped(std::string_view command) {
    return concat({kDryRun, "Command '", command, "' was skipped because dry-run mode is enabled."});
}

// The texts produced here must keep matching the prefixes by which tool
// results are recognised; the compiler holds the two together.
static_assert(kSecurityBlock.starts_with(markers::kSecurityBlock));
static_assert(kSecurityGate.starts_with(markers::kSecurityGate));
static_assert(kContentGate.starts_with(markers::kSecurityGateParen));
static_assert(kContentSearchBlock.starts_with(markers::kSecurityBlockBracket));
static_assert(kApprovalGate.starts_with(markers::kApprovalGate));
static_assert(kPrivilegeGate.starts_with(markers::kPrivilegeGate));
static_assert(kDryRun.starts_with(markers::kDryRun));

}  // namespace brenwick::security
