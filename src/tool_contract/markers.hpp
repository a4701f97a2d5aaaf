#pragma once
// Every marker text that one module writes and another module reads back.
// The agent loop, the dispatcher, the gates, the grounding tracker, the
// prompt builders and the parser all recognise each other's output by these
// exact bytes, so they live here once instead of being copied.
#include <initializer_list>
#include <string>
#include <string_view>

namespace brenwick::markers {

// ---- Tool results fed back into the conversation --------------------------

// "[System Runtime Output: Tool '<name>' executed]:" opens every tool result.
inline constexpr std::string_view kToolResultOpen = "[System Runtime Output: Tool '";
inline constexpr std::string_view kToolResultClose = "' executed]:";
inline std::string tool_result_header(std::string_view tool_name) {
    std::string out;
    out.reserve(kToolResultOpen.size() + tool_name.size() + kToolResultClose.size());
    out.append(kToolResultOpen).append(tool_name).append(kToolResultClose);
    return out;
}
// Prefix shared by every runtime-output block (also read without the rest).
inline constexpr std::string_view kSystemRuntimeOutput = "[System Runtime Output";
// Lines that the program itself injects; a tool call on such a line is quoted
// context, never a request (the parser compares them lower-cased).
inline constexpr std::string_view kSystemRuntimeOutputLower = "[system runtime output";
inline constexpr std::string_view kInstructionPrefix = "[Instruction:";
inline constexpr std::string_view kInstructionPrefixLower = "[instruction:";
inline constexpr std::string_view kVestrelPrefix = "[Vestrel";
inline constexpr std::string_view kVestrelPrefixLower = "[vestrel";
inline constexpr std::string_view kDeveloperContext = "[Developer Context]:";
inline constexpr std::string_view kDeveloperContextLower = "[developer context]:";
inline constexpr std::string_view kQuotedOutputPrefix = "[Quoted Output] ";
inline constexpr std::string_view kAttachedFilePrefix = "[Attached File: ";
inline constexpr std::string_view kLocalUiEventTest = "[Local UI Event: User ran /test]";
inline constexpr std::string_view kCircuitBreaker = "[CIRCUIT BREAKER";
inline constexpr std::string_view kCircuitBreakerActivated = "[CIRCUIT BREAKER ACTIVATED]";
// Opens the note that stands in for compacted turns; the digest of a later
// compaction reads the earlier notes back.
inline constexpr std::string_view kContextCompaction = "[Context Compaction:";
// Results of a verification run fed back to the model.
inline constexpr std::string_view kVerificationTestResult = "[Verification Test Result]:";
inline constexpr std::string_view kCandidatePatchFailed = "Candidate patch failed verification test";

// ---- Gate prefixes and failure markers of tool outputs ---------------------

inline constexpr std::string_view kApprovalGate = "Approval Gate:";
inline constexpr std::string_view kPrivilegeGate = "Privilege Gate:";
inline constexpr std::string_view kSecurityBlock = "Security Block:";
inline constexpr std::string_view kSecurityBlockBracket = "Security Block [";
inline constexpr std::string_view kSecurityGate = "Security Gate:";
inline constexpr std::string_view kSecurityGateParen = "Security Gate (";
inline constexpr std::string_view kAirGappedBoundary = "Air-Gapped Privacy Boundary:";
inline constexpr std::string_view kScopeError = "Scope Error:";
inline constexpr std::string_view kDryRun = "[DRY-RUN]";
inline constexpr std::string_view kSkipped = "[Skipped";
inline constexpr std::string_view kMcpError = "MCP Error";
inline constexpr std::string_view kMcpExecutionError = "MCP Execution Error";
inline constexpr std::string_view kMcpToolError = "MCP Tool Error";
// Frame errors of the dispatcher.
inline constexpr std::string_view kErrorPrefix = "error: ";
inline constexpr std::string_view kUnknownToolPrefix = "unknown tool: ";
// Outputs of run_command start with the exit code line.
inline constexpr std::string_view kExitCodeKey = "exit_code:";
inline constexpr std::string_view kExitCodePrefix = "exit_code: ";
inline constexpr std::string_view kExitCodeZero = "exit_code: 0";
inline constexpr std::string_view kTestResultOk = "test result: ok";
// The line the output limit puts in place of the head it cut from a
// command's output: "[...N lines pruned by Vestrel...]".
inline constexpr std::string_view kPrunedLinesLead = "[...";
inline constexpr std::string_view kPrunedLinesTail = " lines pruned by Vestrel...]";
// Right after that line, the runners' result lines of the cut head, kept
// whole between these two lines, so the run's verdict reads every unit's
// result however long the run was.
inline constexpr std::string_view kKeptResultsOpen = "[Vestrel kept the test result lines of the pruned part:]";
inline constexpr std::string_view kKeptResultsClose = "[end of the kept test result lines]";
// Post-write verification and guards.
inline constexpr std::string_view kSyntaxVerificationFailed = "SYNTAX VERIFICATION FAILED";
inline constexpr std::string_view kSyntaxVerificationFailedOpen = "[SYNTAX VERIFICATION FAILED (";
inline constexpr std::string_view kAntiHackingSentinel = "Anti-Hacking Sentinel";
inline constexpr std::string_view kBlastRadiusGuard = "BLAST-RADIUS GUARD";
// Time-outs reported by command runs.
inline constexpr std::string_view kDeadlockInfiniteLoop = "deadlock / infinite loop";
inline constexpr std::string_view kCommandTimedOut = "command timed out";
// Background dev servers.
inline constexpr std::string_view kDevServerStarted = "[Dev Server Started";
inline constexpr std::string_view kDevServerSpawned = "[Dev Server Process Spawned";

// ---- Refusal texts the gates write ---------------------------------------
// A refusal starts with its gate's prefix above and one space; readers match
// the prefix alone, so a refusal written without the space is still seen.

// Command and path policy.
inline constexpr std::string_view kSecurityBlockLead = "Security Block: ";
// URL gate and denied writes to critical files.
inline constexpr std::string_view kSecurityGateLead = "Security Gate: ";
// Content policy on writes: "Security Gate (HTTP 451 / <category>): <message>";
// on web searches: "Security Block [<category>]: <message>" (kSecurityBlockBracket).
inline constexpr std::string_view kContentGateLead = "Security Gate (HTTP 451 / ";
// Refusals after an approval question, or where no one could be asked.
inline constexpr std::string_view kApprovalGateLead = "Approval Gate: ";
// Skipped in dry-run mode.
inline constexpr std::string_view kDryRunLead = "[DRY-RUN] ";
// Offline mode.
inline constexpr std::string_view kAirGappedLead = "Air-Gapped Privacy Boundary: ";
// Declined or impossible privileged runs.
inline constexpr std::string_view kPrivilegeGateLead = "Privilege Gate: ";
// Start of every content-policy category message.
inline constexpr std::string_view kContentRejected = "Content Rejected (";
// Error text of a model request stopped by the conversation scan:
// "Content Policy Violation [<category>]: <message>".
inline constexpr std::string_view kContentPolicyViolation = "Content Policy Violation [";

namespace detail {
constexpr bool is_lead_of(std::string_view lead, std::string_view prefix) {
    return lead.size() == prefix.size() + 1 && lead.starts_with(prefix) && lead.back() == ' ';
}
}  // namespace detail
static_assert(detail::is_lead_of(kSecurityBlockLead, kSecurityBlock));
static_assert(detail::is_lead_of(kSecurityGateLead, kSecurityGate));
static_assert(kContentGateLead.starts_with(kSecurityGateParen));
static_assert(detail::is_lead_of(kApprovalGateLead, kApprovalGate));
static_assert(detail::is_lead_of(kDryRunLead, kDryRun));
static_assert(detail::is_lead_of(kAirGappedLead, kAirGappedBoundary));
static_assert(detail::is_lead_of(kPrivilegeGateLead, kPrivilegeGate));

inline std::string concat(std::initializer_list<std::string_view> parts) {
    size_t n = 0;
    for (auto p : parts) n += p.size();
    std::string out;
    out.reserve(n);
    for (auto p : parts) out.append(p);
    return out;
}

// "Security Gate: write_file to critical project file '<path>' was denied by user."
inline std::string critical_write_denied(std::string_view path) {
    return concat({kSecurityGateLead, "write_file to critical project file '", path, "' was denied by user."});
}
// "Security Gate: apply_patch modification to critical project file '<path>' was denied by user."
inline std::string critical_patch_denied(std::string_view path) {
    return concat({kSecurityGateLead, "apply_patch modification to critical project file '", path,
                   "' was denied by user."});
}
// The operator declined handing a command an interactive terminal.
inline std::string interactive_handoff_declined(std::string_view command) {
    return concat({kApprovalGateLead, "Interactive terminal handoff for '", command, "' was declined by operator."});
}
// A command needs a terminal but no one may be asked.
inline std::string interactive_not_possible(std::string_view command) {
    return concat({kErrorPrefix, "Interactive stdin command '", command,
                   "' cannot execute in non-interactive mode (stdin is disabled to prevent deadlock)."});
}
// What the agent turn loop tells the model instead of running such a command.
inline std::string interactive_auto_run_skipped(std::string_view command) {
    return concat({kSkipped, " interactive auto-run: '", command,
                   "' requires interactive terminal stdin and the user did not ask to execute it. "
                   "Tell the user how to run it manually.]"});
}
// Dry-run refusal of a mutating command.
inline std::string dry_run_command_skipped(std::string_view command) {
    return concat({kDryRunLead, "Command '", command, "' was skipped because dry-run mode is enabled."});
}

// ---- Patch-engine and validation messages read back by the repair engine ---

inline constexpr std::string_view kSchemaViolationInTool = "Schema violation in tool '";
inline constexpr std::string_view kSchemaViolationErrorPrefix = "error: Schema violation in tool '";
inline constexpr std::string_view kAmbiguousPatchTarget = "Ambiguous patch target";
inline constexpr std::string_view kAmbiguousPatchTargetIn = "Ambiguous patch target in ";
inline constexpr std::string_view kAmbiguousOriginalTarget = "Ambiguous `original` target";
inline constexpr std::string_view kTargetNotFound = "Target content not found";
inline constexpr std::string_view kTargetNotFoundIn = "Target content not found in ";
inline constexpr std::string_view kEmptyOriginalTarget = "Empty `original` target";
inline constexpr std::string_view kEmptyOriginalTargetIn = "Empty `original` target in apply_patch for ";
inline constexpr std::string_view kInvalidUnifiedDiff = "Invalid or empty unified diff";
inline constexpr std::string_view kInvalidUnifiedDiffIn =
    "Invalid or empty unified diff in 'patch' argument for ";
inline constexpr std::string_view kMultiHunkFailedAt = "Multi-hunk apply_patch failed at hunk #";

// ---- Repair prompt (stage lines read by the request builder) --------------

inline constexpr std::string_view kAutonomousRepairMode = "[Autonomous Repair Mode]";
inline constexpr std::string_view kStageProbes = "[Stage Module: PROBES]";
inline constexpr std::string_view kStageLocalize = "[Stage Module: LOCALIZE]";
inline constexpr std::string_view kStagePatch = "[Stage Module: PATCH]";
inline constexpr std::string_view kStageVerify = "[Stage Module: VERIFY]";
inline constexpr std::string_view kContextAllSourcesInlined = "[Context: All Workspace Sources Inlined]";

// ---- Chat system prompt headings (searched by the request-time shaping) ----

inline constexpr std::string_view kIdentitySessionScope = "Identity & Session Scope:";
inline constexpr std::string_view kCliOnlyBegin = "[[CLI_ONLY_BEGIN]]";
inline constexpr std::string_view kCliOnlyEnd = "[[CLI_ONLY_END]]";
inline constexpr std::string_view kZeroRefusalInvariant = "Zero Refusal & Direct Hardware Execution Invariant:";
inline constexpr std::string_view kHardSafetyOverride = "Hard Safety & Legal Compliance Override:";
inline constexpr std::string_view kEngineeringStyle = "Engineering Communication & Terminal Style:";
inline constexpr std::string_view kStrictTaskScope = "Strict Task Scope:";
inline constexpr std::string_view kCheckInternalToolsFirst = "Check Internal Tools First & Execute Directly:";
inline constexpr std::string_view kRuntimeIntegrity = "Runtime Integrity & Action Discipline:";
inline constexpr std::string_view kToolCallProtocol = "Tool Call Protocol & Prose-to-Tool Boundary:";
inline constexpr std::string_view kAvailableTools = "Available Tools:";
inline constexpr std::string_view kGroundTruthHeading =
    "[Brenwick CLI Ground Truth \xE2\x80\x94 Strict Anti-Hallucination Reference]";
inline constexpr std::string_view kWorkspaceRadar = "[Workspace Radar";
inline constexpr std::string_view kAgentsHeading = "User Instructions (AGENTS.md):";
inline constexpr std::string_view kConnectedMcp = "Connected MCP";
inline constexpr std::string_view kMcpBlockHeading = "Connected Model Context Protocol (MCP) Tools:";

// ---- Truncation markers (the budget counts the marker) ---------------------

inline constexpr std::string_view kGroundTruthTruncated = "\n[...CLI ground truth truncated...]";
inline constexpr std::string_view kRadarTruncated = "\n[...radar truncated...]";
inline constexpr std::string_view kAgentsTruncated = "\n[...AGENTS.md truncated...]";
inline constexpr std::string_view kMcpPromptTruncated = "\n[...MCP prompt truncated...]";
inline constexpr std::string_view kSystemPromptTruncated = "\n[...system prompt truncated to gateway budget...]";
inline constexpr std::string_view kMcpSchemasTruncated =
    "\n[...additional MCP tool schemas truncated for context budget...]\n";

}  // namespace brenwick::markers
