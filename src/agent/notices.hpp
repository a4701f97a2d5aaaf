#pragma once
// The detectors that notice when a model answered an action request with
// text instead of tool calls (an empty or broken reply, a shell snippet for
// the user, a pasted script, narrated plans, invented output or refusals),
// each giving a fixed notice for the model or nothing; and the circuit
// breaker's lock instruction. Pure except `note_breaker_trip`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/chat_message.hpp"
#include "tool_contract/parsed_call.hpp"

namespace brenwick::agent {

inline constexpr std::string_view kBreakerLockInstruction =
    "[Instruction: CRITICAL \xE2\x80\x94 Circuit Breaker triggered twice consecutively in this turn. Mutating and "
    "command tools (`write_file`, `apply_patch`, `run_command`) are now locked. Only read-only inspection "
    "(`view_file`, `search_code`, `find_files`, `list_files`, `scan_blast_radius`) is permitted if essential; "
    "otherwise immediately write a concise plain-text final summary of what succeeded, what failed, and any "
    "manual commands needed.]";

struct TurnFlags {
    bool gate_shown = false;         // a privilege gate was shown this turn
    bool tools_locked = false;
    bool tool_ran = false;           // a command ran this turn
    bool workspace_changed = false;  // files were edited this turn
};

// Empty reply, malformed call, unexecuted shell block.
std::optional<std::string> recovery_notice(std::string_view request, std::string_view reply, size_t call_count,
                                           const TurnFlags& flags);
// Pasted file, manual run, narration.
std::optional<std::string> action_enforcement_notice(std::string_view request,
                                                     std::span<const ChatMessage> conversation,
                                                     std::string_view reply, size_t call_count,
                                                     const TurnFlags& flags);
// Fabricated privilege refusal, fabricated tool output. The calls' command
// lines are read as their shell in `workspace` will run them.
std::optional<std::string> fabrication_notice(std::string_view reply, std::span<const ParsedToolCall> calls,
                                              bool gate_shown, bool elevated, bool tool_ran,
                                              const std::filesystem::path& workspace = {});

// One more trip; from the second it locks the tools and adds the lock
// instruction to the conversation.
void note_breaker_trip(uint32_t& trips, bool& tools_locked, std::vector<ChatMessage>& conversation);

}  // namespace brenwick::agent
