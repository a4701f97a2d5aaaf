#pragma once
// Every marker text that one module writes and another module reads back.
// The agent loop, the dispatcher, the gates, the grounding tracker, the
// prompt builders and the parser all recognise each other's output by these
// exact bytes, so they live here once instead of being copied.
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
inline constexpr std::string_view kCircuitBreakerActivated = "[CIRCUIT BREAKER ACTIVATED]";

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
inline constexpr std::string_view kExitCodePrefix = "exit_code: ";
inline constexpr std::string_view kExitCodeZero = "exit_code: 0";
inline constexpr std::string_view kTestResultOk = "test result: ok";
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
