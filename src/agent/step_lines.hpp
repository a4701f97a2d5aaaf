#pragma once
// The loops' one-line view of each tool call: a line when it starts (the
// tool and its main argument) and a line when it ends (success or failure
// and the first meaningful line of its output). Outside text is made safe
// for the terminal before it is styled.
#include <functional>
#include <string_view>

#include "tool_contract/parsed_call.hpp"

namespace brenwick::agent {

void begin_step_line(const ParsedToolCall& call, bool quiet, const std::function<void(std::string_view)>& out);
void finish_step_line(const ParsedToolCall& call, std::string_view output, bool ok, bool quiet,
                      const std::function<void(std::string_view)>& out);

}  // namespace brenwick::agent
