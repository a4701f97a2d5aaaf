#pragma once
// One conversation message as sent to a model back end. The conversation is
// an ordered list of them, oldest first. The record lives here, below the
// back-end clients, because the usage telemetry counts its content too.
#include <string>

namespace brenwick {

struct ChatMessage {
    std::string role;     // "system", "user", "assistant" or "tool"
    std::string content;
    friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

}  // namespace brenwick
