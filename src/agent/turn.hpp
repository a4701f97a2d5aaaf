#pragma once
// One agent turn: the request is appended to the conversation, the model is
// asked, the tool calls it emits run behind the guard chain and the circuit
// breaker, their results go back, and the model is asked again until it
// answers in plain text, a guard stops the turn, or the tool-turn budget is
// used up. Along the way the turn keeps the grounding evidence current,
// reuses a stored verified fix when one matches, rolls unverified workspace
// changes back, and files the turn's outcome.
//
// Cancellation: the client environment's stop token ends a streaming
// request; the session route races the whole turn against Ctrl+C. Tool
// failures are data for the model, never errors of the turn: only a failed
// model request fails it (the conversation keeps what was appended).
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "agent/agent_context.hpp"
#include "telemetry/chat_message.hpp"
#include "util/error.hpp"

namespace brenwick::security {
class CommandReading;
}

namespace brenwick::agent {

// The interactive session's shared turn counter.
struct TurnCounter {
    std::mutex mu;
    uint64_t turns = 0;
};

struct AgentTurnArgs {
    std::string_view prompt;
    std::vector<ChatMessage>& conversation;
    TurnCounter* turn_counter = nullptr;  // none for one-shot runs
    // Whether tool execution may ask for approval at the console.
    bool approval = false;
};

Status run_agent_turn(const AgentTurnArgs& args, const AgentContext& ctx);

// Calls that may run while mutating tools are locked: read-only inspection.
bool is_lock_allowed_call(const ParsedToolCall& call);
// Every call only looks (web_search and fetch_web_page only under the Auto
// mode, where nothing is asked).
bool is_read_only_probe_batch(std::span<const ParsedToolCall> calls, std::string_view mode_text);
// Edits, writes, commits, and real (not merely inspecting) commands.
// `reading`: a run_command's line, already read for the other decisions.
bool is_verified_action_call(const ParsedToolCall& call, std::string_view output,
                             const security::CommandReading* reading = nullptr);

// How many messages the turn and healing loops let the conversation hold
// before compacting it, for a context window of that many tokens; the token
// budget comes with the window from the compaction itself.
size_t compaction_message_limit(uint64_t context_window);

}  // namespace brenwick::agent
