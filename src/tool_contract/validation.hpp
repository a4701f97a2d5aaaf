#pragma once
// Checks one tool call against its table entry before the tool runs, and
// settles the call's effective kind (a git "status" only reads; a VM run with
// file access executes). A failure is one message written for the model; the
// dispatcher turns it into the tool result.
#include <expected>
#include <string>
#include <string_view>

#include "tool_contract/tool_spec.hpp"
#include "util/json.hpp"

namespace brenwick {

struct ValidatedToolCall {
    ToolKind kind = ToolKind::Read;  // effective kind of this call
    const ToolSpec* spec = nullptr;  // the table entry (static, never null on success)
};

// Name and arguments as the parser produced them (canonical names and keys).
// On failure the message names the tool as given and the first offending
// property only.
std::expected<ValidatedToolCall, std::string> validate_tool_call(std::string_view name,
                                                                 const json::Json& arguments);

// "status", "logs" or "kill", byte for byte.
bool is_valid_bg_action(std::string_view action);

// At least one element, each an object with string "original" and string
// "replacement" members (other members allowed).
bool is_valid_edits_array(const json::Json& elements);

}  // namespace brenwick
