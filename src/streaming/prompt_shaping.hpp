#pragma once
// Request-time shaping of the chat system prompt: the gateway gets shorter
// instruction blocks, other services a lean identity text, the long tool
// list gives way to one line of names when the tools travel as native
// definitions, and the ground-truth block shrinks to its host line unless the
// user asks about the program itself. Repair prompts pass unchanged. Only
// the sent copy is changed.
#include <string>
#include <string_view>

namespace brenwick::streaming {

std::string shape_system_prompt_for_request(std::string_view text, bool mentions_cli, bool gateway,
                                            bool native_tools);

// Removes from `heading` up to (not including) the first `terminator` after
// it, joining what stays with one blank line.
std::string remove_prompt_section(std::string_view text, std::string_view heading, std::string_view terminator);

}  // namespace brenwick::streaming
