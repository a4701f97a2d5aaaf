#pragma once
// Conflict-marker edit blocks ("<<<<<<< SEARCH" / "=======" / ">>>>>>>
// REPLACE") preceded by a "File: path" line become apply_patch calls; a block
// with an empty SEARCH part becomes a create-only write_file.
#include <string_view>
#include <vector>

#include "tool_contract/parsed_call.hpp"

namespace brenwick {

// At most kMaxToolCallsPerReply calls, in text order.
std::vector<ParsedToolCall> parse_search_replace_blocks(std::string_view text);

}  // namespace brenwick
