#pragma once
// Assembly of natively streamed tool calls: back ends with function calling
// send each call as fragments keyed by an index (or, like Ollama, as whole
// calls). The fragments are folded per reply and appended to the reply text
// as "<tool_call>" blocks, so native calls reach the agent through the same
// parser as calls written in text.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace brenwick::streaming {

struct PartialToolCall {
    std::string name;
    std::string arguments;
};

// Ordered by call index.
using StreamedToolCalls = std::map<uint64_t, PartialToolCall>;

// Folds the chunk's tool_calls (choices[0].delta, choices[0].message and the
// top-level message) into `calls`; true when a name or argument fragment came.
bool merge_tool_call_deltas(StreamedToolCalls& calls, const json::Json& chunk);

bool has_no_named_tool_call(const StreamedToolCalls& calls);
std::optional<std::string> first_tool_call_name(const StreamedToolCalls& calls);

// The reply text followed by one "<tool_call>\n{...}\n</tool_call>" block per
// named call, in index order.
std::string append_tool_call_blocks(std::string reply, const StreamedToolCalls& calls);

}  // namespace brenwick::streaming
