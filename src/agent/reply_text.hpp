#pragma once
// The small text operations that keep the exchange with the model well
// formed: tool results as the model reads them (secrets redacted, lines that
// imitate the program's own control tags visibly quoted, so tool output can
// never pose as an instruction), executed calls written back in their
// canonical tag form, and the cleaned and displayed forms of a reply.
// All pure; none fails; safe on any thread.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tool_contract/parsed_call.hpp"

namespace brenwick::agent {

inline constexpr std::string_view kQuotePrefix = "[Quoted Output] ";
inline constexpr std::string_view kRuntimeOutputPrefix = "[System Runtime Output:";

// "[System Runtime Output: Tool '<name>' executed]:", a line feed, then the
// output redacted and with its marker lines quoted.
std::string format_tool_result_block(std::string_view tool_name, std::string_view output);

// The text with kQuotePrefix before every line that, with its leading
// whitespace removed and ASCII lower-cased, starts with a control tag.
std::string quote_control_lines(std::string_view text);

// "<tool_call>\n{"arguments":…,"name":…}\n</tool_call>" per call, in order.
std::vector<std::string> render_tool_call_blocks(std::span<const ParsedToolCall> calls);

// Whether a reply that gave no parsed call still holds tool-call markup.
bool has_tool_call_syntax(std::string_view reply);

// Markup stripped, CSI sequences removed, trimmed.
std::string clean_reply_text(std::string_view reply);

// The whole reply as the streaming display filter would have shown it.
std::string filter_display_text(std::string_view reply);

// The assistant text stored for a reply with calls: the calls in canonical
// form joined with line feeds, after at most a short excerpt of the reply's
// reasoning block; with the tokens saved against the full reply.
struct StoredToolReply {
    std::string text;
    uint64_t tokens_saved = 0;
};
StoredToolReply record_tool_reply(std::string_view reply, std::span<const ParsedToolCall> calls);

// The telling lines of a failed tool output joined with " | ", or the fixed
// "no details" text.
std::string summarize_failure_output(std::string_view output);

// Whether a test run passed: its status and what its output shows, read
// through the runners' table (a failed test or no test run is no pass).
bool test_run_passed(std::string_view output);

}  // namespace brenwick::agent
