#pragma once
// The one place where a loop's model request chooses its back end, by the
// exact back-end name of the settings: the hosted gateway ("cloudflare", and
// "aws" through its configured endpoint), a local Ollama server, or an
// OpenAI-compatible service. The reply-language cue is added to the copy
// that is sent; streaming, display and usage accounting happen in the
// clients. A key is sent only to the endpoint it belongs to.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_context.hpp"
#include "telemetry/chat_message.hpp"
#include "util/error.hpp"

namespace brenwick::agent {

struct ModelRequest {
    std::optional<std::string> step_class;  // gateway only
    std::span<const ChatMessage> messages;
    bool quiet = false;
    // The turn prints the final answer itself: the streamed text is not
    // echoed while it arrives.
    bool display_deferred = false;
    // The repair loop sends its conversation as it is.
    bool no_language_cue = false;
};

// The reply text (native tool calls rendered into it) or the client's error.
Result<std::string> dispatch_model_request(const ModelRequest& request, const AgentContext& ctx);

struct ProviderEndpoint {
    std::string base_url;
    std::optional<std::string> api_key;
    // The variable whose key was not sent because the address is not its
    // provider's (empty: none withheld).
    std::string withheld_key_variable{};
};
ProviderEndpoint resolve_openai_compatible_endpoint(const Cli& settings);

// Model requests one prompt may use: max_iterations (at least 1); for the
// hosted gateway capped by the route's effort (low 9, high 25, else 17).
uint64_t tool_turn_budget(const Cli& settings);

// The conversation copy carrying the reply-language line, or none when the
// last real user message gives no language to insist on.
std::optional<std::vector<ChatMessage>> add_language_context(std::span<const ChatMessage> messages);

}  // namespace brenwick::agent
