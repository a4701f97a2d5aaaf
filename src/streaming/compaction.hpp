#pragma once
// Keeping a conversation within what a back end accepts. Compaction shortens
// the stored conversation: its middle is replaced by one "system" note with a
// digest of what was dropped. Outgoing shaping builds the copy one request
// sends: the system prompt reshaped for the back end, older tool output
// shortened, every message redacted; the gateway additionally gets at most 48
// messages, each clipped to its size limit.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telemetry/chat_message.hpp"

namespace brenwick::streaming {

void compact_conversation(std::vector<ChatMessage>& conversation, size_t message_limit, uint64_t token_budget);

// Budget max(6000, 3 * max(window, 4096) / 4).
void compact_for_context_window(std::vector<ChatMessage>& conversation, size_t message_limit,
                                uint64_t context_window);

struct CompactionReport {
    uint64_t tokens_before = 0;
    uint64_t tokens_after = 0;
    size_t messages_removed = 0;
};
// `/compact`: the first two and last four stay, or (when that removed
// nothing) the first and last two of a conversation over 3,000 tokens.
CompactionReport compact_history_now(std::vector<ChatMessage>& conversation);

struct OutgoingMessages {
    std::vector<ChatMessage> messages;
    uint64_t bytes_saved = 0;
};
OutgoingMessages prepare_outgoing_messages(std::span<const ChatMessage> messages, bool gateway, bool native_tools);

// Whether the latest user message is about the program itself.
bool mentions_cli(std::span<const ChatMessage> messages);

std::string compact_prior_turn_output(std::string_view text);

std::vector<ChatMessage> gateway_message_window(std::span<const ChatMessage> messages);
ChatMessage redact_and_clip_message(const ChatMessage& message);
std::vector<ChatMessage> redact_and_clip_messages(std::span<const ChatMessage> messages);

bool is_small_talk_turn(std::optional<std::string_view> step_class, std::span<const ChatMessage> messages);

// Text lines of the message contents (a last line without a line feed counts).
uint64_t count_content_lines(std::span<const ChatMessage> messages);

}  // namespace brenwick::streaming
