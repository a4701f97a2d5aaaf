#pragma once
// The agent loops' one link to the grounding evidence of a turn or a repair
// run: the tracker, its guards and its notices. Every call goes through here
// so the loops read the same whatever the grounding module's own shapes are;
// the bodies forward to that module.
//
// Ownership: one GroundingState per turn or repair run, owned by the loop;
// not shared between threads.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tool_contract/tool_outcome.hpp"
#include "telemetry/chat_message.hpp"
#include "tool_contract/parsed_call.hpp"
#include "util/json.hpp"

namespace brenwick::agent {

class GroundingState {
public:
    GroundingState();
    ~GroundingState();

    void rebuild_from_history(const std::vector<ChatMessage>& messages);
    void record_inspected_file(std::string_view path, std::string_view text, bool complete);
    void record_tool_result(std::string_view tool, const json::Json& args, bool ok, std::string_view output);
    void record_pinpointed_frames(std::string_view failing_output);
    uint64_t repeat_count_of_call(std::string_view tool, const json::Json& args) const;
    // Symbol -> caller files the blast guard recorded (the receipt's callers).
    std::map<std::string, std::vector<std::string>> blast_cache() const;
    // Files created or edited through the tools, in no particular order.
    std::vector<std::string> touched_files() const;
    // The notice an edit's result gets while callers named by the blast
    // guard are still unchanged; "" when there are none.
    std::string downstream_callers_notice(std::string_view edited_path) const;
    void reset_consecutive_identical_calls();

    bool mentions_unverified_paths(std::string_view prompt) const;
    bool question_needs_repo_evidence(std::string_view prompt) const;
    std::optional<std::string> detect_ungrounded_claims(std::string_view prompt, std::string_view reply,
                                                        std::span<const ParsedToolCall> calls,
                                                        bool privilege_blocked, bool tools_locked) const;
    std::string unverified_claims_notice(std::string_view prompt, std::string_view enforcement) const;

    // The guards, in the order the turn runs them; each a note or nothing.
    std::optional<std::string> check_edit_failure_breaker(std::span<const ParsedToolCall> calls);
    std::optional<std::string> check_edit_inspection_gate(std::span<const ParsedToolCall> calls,
                                                          std::string_view workspace);
    std::optional<std::string> build_source_frame_cue(std::span<const ParsedToolCall> calls,
                                                      std::string_view workspace);
    std::optional<std::string> check_batch_circuit_breaker(std::span<const ParsedToolCall> calls);
    // One call about to run: the trip text ("[CIRCUIT BREAKER ACTIVATED]...") or nothing.
    std::optional<std::string> check_call_circuit_breaker(const ParsedToolCall& call);

    // The files changed in the turn, copied before a batch and put back
    // after the batch is rolled back. The rest of the evidence stays: what
    // the batch's calls showed, and the failures the breakers count, so a
    // failing edit retried after its rollback is still caught.
    struct Evidence;
    std::shared_ptr<const Evidence> save_evidence() const;
    void restore_evidence(const std::shared_ptr<const Evidence>& saved);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Drops a trailing assistant message; then appends "\n\n" and the note to a
// last user message (unless it already holds the note), or pushes the note
// as a new user message.
void append_user_note(std::vector<ChatMessage>& messages, std::string_view note);
// As append_user_note, unless the last user message already holds
// "[CIRCUIT BREAKER ACTIVATED]".
void inject_circuit_breaker_notice(std::vector<ChatMessage>& messages, std::string_view trip);

// Whether a tool's outcome text counts as success: the one rule in
// tool_contract, which every part of the program shares.
using brenwick::tool_output_succeeded;

}  // namespace brenwick::agent
