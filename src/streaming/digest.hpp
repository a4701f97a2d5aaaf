#pragma once
// The digest of the messages that a compaction drops: what the user asked,
// the last local UI event, actions that failed and must not be retried (with
// the reason), and the latest tool and assistant activity. Digests of earlier
// compactions among the dropped messages are harvested again.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "telemetry/chat_message.hpp"

namespace brenwick::streaming {

std::string build_compaction_digest(std::span<const ChatMessage> dropped);

// White-space runs become one space, ends trimmed; longer than `max` bytes
// gives the first max - 3 bytes (at a character boundary) and "...".
std::string collapse_and_clip(std::string_view text, size_t max);

}  // namespace brenwick::streaming
