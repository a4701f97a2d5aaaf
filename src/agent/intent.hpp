#pragma once
// Cheap English and Indonesian text cues about a request: is it a question,
// does it ask to act, to edit, to run something, to carry out integration
// work; and about replies: a go-ahead, a plan. Pure; never fail; one phrase
// table per cue.
#include <span>
#include <string_view>
#include <vector>

#include "telemetry/chat_message.hpp"

namespace brenwick::agent {

// Letters, digits, '_' and '-' runs (bytes of multi-byte characters count as
// letters).
std::vector<std::string_view> split_cue_words(std::string_view text);

bool has_execution_intent(std::string_view text);
// `reply` already trimmed and ASCII lower-cased.
bool is_go_ahead_reply(std::string_view reply);
bool reads_as_plan_or_proposal(std::string_view text);

bool is_question_request(std::string_view request);
bool is_action_request(std::string_view request);
bool has_edit_intent(std::string_view request, std::span<const ChatMessage> conversation);
bool wants_integration_work(std::string_view request, std::span<const ChatMessage> conversation);
bool forbids_edits(std::string_view request);

}  // namespace brenwick::agent
