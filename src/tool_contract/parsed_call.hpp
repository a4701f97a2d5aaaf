#pragma once
// One tool call recognised in a model reply: the record the parser produces
// and the dispatcher, the agent loops and the repair engine consume.
#include <cstddef>
#include <string>

#include "util/json.hpp"

namespace brenwick {

// The parser never returns more calls than this for one reply.
inline constexpr size_t kMaxToolCallsPerReply = 4;

struct ParsedToolCall {
    // Canonical tool name, lower case; an unknown name stays as the model
    // wrote it, lower-cased.
    std::string name;
    // Normally an object of argument name to value (keys in byte order); a
    // non-object value given by the model passes through unchanged.
    json::Json arguments;
    // Set only on a write_file built from an edit block whose SEARCH part was
    // empty: the model meant "create", so the dispatcher must refuse the call
    // when the target already has content (see tool_contract/edit_guard.hpp).
    bool create_only = false;

    bool operator==(const ParsedToolCall&) const = default;
};

}  // namespace brenwick
