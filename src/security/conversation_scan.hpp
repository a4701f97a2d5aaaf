#pragma once
// The content scan of a conversation about to be sent to a model: what the
// user typed, what web tools brought in and the model's own earlier replies
// are checked (system messages and the output of local tools the model really
// asked for are left out), and so are short windows of consecutive user texts,
// so that a phrase split over several messages is still found.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "security/content_policy.hpp"

namespace brenwick::security {

// One message as the scan sees it (roles "system", "user", "tool",
// "assistant", compared exactly).
struct ConversationMessage {
    std::string_view role;
    std::string_view content;
};

// The tool names of the calls written in an assistant text (the tool-call
// parser's job; passed in by the caller). Without one, no call is recognised
// and every tool result is scanned.
using ToolCallNames = std::function<std::vector<std::string>(std::string_view assistant_text)>;

std::optional<ContentPolicyHit> check_conversation_content_policy(std::span<const ConversationMessage> messages,
                                                                  const ToolCallNames& tool_call_names = {});

// Any list of records with `role` and `content` texts (ChatMessage).
template <typename Messages>
    requires requires(const Messages& m) {
        std::string_view(m.begin()->role);
        std::string_view(m.begin()->content);
    }
std::optional<ContentPolicyHit> check_conversation_content_policy(const Messages& messages,
                                                                  const ToolCallNames& tool_call_names = {}) {
    std::vector<ConversationMessage> views;
    views.reserve(std::size(messages));
    for (const auto& m : messages) views.push_back({std::string_view(m.role), std::string_view(m.content)});
    return check_conversation_content_policy(std::span<const ConversationMessage>(views), tool_call_names);
}

// sh, cmd, bash, exec, shell, execute, terminal -> run_command; cat,
// read_file, show_file -> view_file; edit_file -> apply_patch; else the name.
std::string_view resolve_tool_alias(std::string_view name);

// Whether a call has exactly `name`, or a name whose alias is `alias`.
bool calls_include_tool(const std::vector<std::string>& call_names, std::string_view name, std::string_view alias);

// The lines of the boxed block notice (without line feeds), for a card width.
std::vector<std::string> content_policy_block_lines(size_t width, std::string_view category,
                                                    std::string_view message);
// Where a caller's cards go: the lines of one card, without line feeds.
using CardLinesWriter = std::function<void(const std::vector<std::string>&)>;
// Draws the notice at the console's card width: through `write` when one is
// given, else on standard output under the terminal lock. The category and
// message may come from a server: escape sequences and control characters
// in them are neutralised before they are drawn.
void print_content_policy_block(std::string_view category, std::string_view message,
                                const CardLinesWriter& write = {});

}  // namespace brenwick::security
