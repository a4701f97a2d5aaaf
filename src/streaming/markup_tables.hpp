#pragma once
// The fixed tag, marker and token lists shared by the live display filter and
// the whole-text markup stripping, so both hide exactly the same things.
#include <array>
#include <string_view>

namespace brenwick::streaming::markup {

// Openers of hidden blocks; the first 13 do not begin with backticks.
inline constexpr std::array<std::string_view, 15> kBlockOpeners = {
    "<think>", "<thought>", "<reasoning>", "<tool_call>", "<tool>", "<tools>", "<call>", "<function_call>",
    "<function_calls>", "<execute>", "<action>", "[tool_call]", "[tool_use]", "```tool_call", "```tool"};
inline constexpr size_t kTagOpenerCount = 13;

// Any closer ends a block opened by any opener.
inline constexpr std::array<std::string_view, 14> kBlockClosers = {
    "</think>", "</thought>", "</reasoning>", "</tool_call>", "</tool>", "</tools>", "</call>",
    "</function_call>", "</function_calls>", "</execute>", "</action>", "[/tool_call]", "[/tool_use]", "```"};

// "｜" is U+FF5C FULLWIDTH VERTICAL LINE.
inline constexpr std::array<std::string_view, 4> kDsmlPrefixes = {
    "<\xEF\xBD\x9C" "dsml\xEF\xBD\x9C", "</\xEF\xBD\x9C" "dsml\xEF\xBD\x9C", "<|dsml|", "</|dsml|"};
inline constexpr std::array<std::string_view, 2> kDsmlClosers = {
    "</\xEF\xBD\x9C" "dsml\xEF\xBD\x9C" "function_calls>", "</|dsml|function_calls>"};
inline constexpr std::array<std::string_view, 2> kDsmlFunctionCallsOpen = {
    "<\xEF\xBD\x9C" "dsml\xEF\xBD\x9C" "function_calls", "<|dsml|function_calls"};

inline constexpr std::array<std::string_view, 4> kTemplateTokens = {"<|tool_response|>", "<|im_start|>",
                                                                    "<|im_end|>", "<|endoftext|>"};

// Starts of lines that echo an instruction block of the program.
inline constexpr std::array<std::string_view, 9> kMarkerHeads = {
    "[system runtime output", "[instruction:", "[vestrel", "[developer context]:", "[privilege gate",
    "[security protocol", "[executing tool calls", "[active session directives]:", "[active compute lane:"};

inline constexpr std::string_view kJsonFence = "```json";

}  // namespace brenwick::streaming::markup
