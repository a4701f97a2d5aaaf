#pragma once
// The ungrounded-claim detector: holds what the model's final answer asserts
// about the workspace (paths that exist or are missing, empty directories,
// modules, code symbols, the internals of code files) against the turn's
// evidence and answers with one enforcement message, or none when the answer
// may stand. Reads the tracker (leaving the lookup indexes it builds in the
// tracker's index cache for the next call), never fails.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "grounding/tracker.hpp"
#include "tool_contract/parsed_call.hpp"

namespace brenwick::grounding {

// Texts of the turn loop around an enforcement retry.
inline constexpr std::string_view kInspectingPlaceholder = "[Inspecting workspace files before answering...]";
inline constexpr std::string_view kGroundingGuardBadge = "[GROUNDING GUARD]";
inline constexpr std::string_view kGroundingGuardEnforcing =
    "Vestrel Grounding Guard: enforcing workspace inspection before answering unverified repo/path claims.";
inline constexpr std::string_view kGroundingGuardBlocked =
    "Vestrel Grounding Guard: blocked unverified workspace response after reaching inspection retry limit.";
inline constexpr std::string_view kEnforcementPrefix = "[Vestrel Grounding Enforcement]: STOP.";

// `privilege_refused`: a tool output of the turn began with "Privilege
// Gate:"; `breaker_locked`: the breaker locked mutating and command tools.
std::optional<std::string> detect_ungrounded_claims(std::string_view prompt, std::string_view answer,
                                                    const std::vector<ParsedToolCall>& answer_tool_calls,
                                                    const ToolCallTracker& t, bool privilege_refused,
                                                    bool breaker_locked);

}  // namespace brenwick::grounding
