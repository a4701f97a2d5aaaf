#pragma once
// The tool-call parser: turns one assistant reply into the ordered list of
// tool calls it makes, in every accepted form (tag blocks in any letter case,
// bracket tags and fences, conflict-marker edit blocks, bare JSON in prose,
// broken JSON, the loose form). A pure function of the text: no state, no
// I/O, never fails; a reply without a recognisable call yields nothing.
#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "tool_contract/parsed_call.hpp"

namespace brenwick {

// At most kMaxToolCallsPerReply calls. Tag rows are tried in table order and
// the first row that yields a call wins; then edit blocks; then bare JSON.
std::vector<ParsedToolCall> parse_tool_calls(std::string_view reply);

// The twelve delimiter pairs of the tag stage, lower case, in order.
const std::array<std::pair<std::string_view, std::string_view>, 12>& tool_call_tag_forms();

}  // namespace brenwick
