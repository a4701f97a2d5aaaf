/*
 * Tries the accepted call forms in stages and stops at the first that yields a call, so a reply
 * mixing forms gives back the calls of one form only. Tag delimiters are looked up in a
 * lower-cased copy, while the contents are cut from the original at the same offsets, which keeps
 * the letter case of the arguments.
 */
#include "tool_parser/parser.hpp"

#include <string>

#include "tool_parser/edit_blocks.hpp"
#include "tool_parser/json_extract.hpp"
#include "tool_parser/suppression.hpp"

namespace brenwick {

// Order matters: "```tool" is a prefix of "```tool_call", so if it came first, the content of such
// a block would begin with "_call".
const std::array<std::pair<std::string_view, std::string_view>, 12>& tool_call_tag_forms() {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kForms{{
        {"<tool_call>", "</tool_call>"},
        {"<tool>", "</tool>"},
        {"<tools>", "</tools>"},
        {"<call>", "</call>"},
        {"<function_call>", "</function_call>"},
        {"<function_calls>", "</function_calls>"},
        {"<execute>", "</execute>"},
        {"<action>", "</action>"},
        {"[tool_call]", "[/tool_call]"},
        {"[tool_use]", "[/tool_use]"},
        {"```tool_call", "```"},
        {"```tool", "```"},
    }};
    return kForms;
}

namespace {

// A block whose opening lies in the first 80 bytes is never an example.
constexpr size_t kExampleFreeBytes = 80;

std::vector<ParsedToolCall> tag_row(std::string_view text, std::string_view lowered, std::string_view open,
                                    std::string_view close) {
    std::vector<ParsedToolCall> calls;
    ExampleScan examples;  // blocks come in text order
    size_t cursor = 0;
    while (true) {
        size_t at = lowered.find(open, cursor);
        if (at == std::string_view::npos) break;
        // Stopping at the cap keeps the remaining limit computed below at one or more.
        if (calls.size() >= kMaxToolCallsPerReply) return calls;
        size_t content_start = at + open.size();
        size_t close_at = lowered.find(close, content_start);
        // An opening without a close takes the rest of the text as its content, so a block cut off
        // at the end can still yield its call.
        size_t content_end = close_at == std::string_view::npos ? text.size() : close_at;
        size_t block_end = close_at == std::string_view::npos ? text.size() : close_at + close.size();
        if (!(at > kExampleFreeBytes && looks_like_example(text, at, &examples))) {
            auto found = extract_json_tool_calls(text.substr(content_start, content_end - content_start), false,
                                                 kMaxToolCallsPerReply - calls.size());
            for (auto& c : found) calls.push_back(std::move(c));
        }
        if (block_end <= cursor) break;
        // The search resumes behind the whole block, even one skipped as an example, so an opening
        // nested inside it is not tried by this row.
        cursor = block_end;
    }
    return calls;
}

}  // namespace

std::vector<ParsedToolCall> parse_tool_calls(std::string_view reply) {
    // Only ASCII letters are lowered, so offsets in the copy match the input.
    std::string lowered(reply);
    for (auto& ch : lowered)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);

    for (const auto& [open, close] : tool_call_tag_forms()) {
        if (lowered.find(open) == std::string::npos) continue;
        auto calls = tag_row(reply, lowered, open, close);
        // A row whose blocks were all examples or held no call falls through, and the later stages
        // read the whole reply again.
        if (!calls.empty()) return calls;
    }
    if (reply.find("<<<<<<< SEARCH") != std::string_view::npos &&
        reply.find(">>>>>>> REPLACE") != std::string_view::npos) {
        auto calls = parse_search_replace_blocks(reply);
        if (!calls.empty()) return calls;
    }
    return extract_json_tool_calls(reply, true, kMaxToolCallsPerReply);
}

}  // namespace brenwick
