/*
 * Shapes the text that passes between the program and the model. On the way in, tool output is
 * redacted, then lines that imitate control tags are quoted, then a header is put on top. On the
 * way back, a reply that held calls is stored as those calls in one canonical form, with a short
 * excerpt of its reasoning, to spend fewer tokens. The other functions tell whether a reply still
 * holds call markup, clean a reply for reading, and condense or judge the output of a run. No
 * state is kept between calls.
 */
#include "agent/reply_text.hpp"

#include <array>

#include "agent/history_pruning.hpp"
#include "quillstrip/redact.hpp"
#include "streaming/display_filter.hpp"
#include "streaming/markup_strip.hpp"
#include "telemetry/session_telemetry.hpp"
#include "tool_contract/runner_report.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::agent {
namespace {

// The program's own control tags; a tool output line that starts with one
// is quoted so the model never reads it as coming from the program.
constexpr std::array<std::string_view, 6> kControlTagStarts = {
    "[system runtime output", "[instruction:",          "[developer context]:",
    "[vestrel",               "[active session directives]:", "[active compute lane:",
};

// Compared with lower-cased text, so a marker added here must be lower case. One literal is split
// before "dsml" because the d is a hex digit and would otherwise be read as part of the escape
// before it.
constexpr std::array<std::string_view, 6> kToolCallMarkers = {
    "<tool_call", "<function_call", "[tool_call]", "[tool_use]", "<\xEF\xBD\x9C" "dsml\xEF\xBD\x9C", "<|dsml|",
};

// Only leading whitespace is removed, so a tag in the middle of a line does not count.
bool is_control_line(std::string_view line) {
    std::string tested = text::ascii_lower(utf8::trim_start(line));
    for (auto tag : kControlTagStarts)
        if (tested.starts_with(tag)) return true;
    return false;
}

// The reply text between an opening and closing tag (found in any letter
// case), whitespace runs folded; empty when either is missing.
std::string reasoning_between(std::string_view reply, std::string_view lowered, std::string_view open,
                              std::string_view close) {
    // Positions found in the lowered copy are used on the original text. This needs both to have
    // the same length byte for byte, which ASCII lower-casing keeps.
    size_t start = lowered.find(open);
    if (start == std::string_view::npos) return {};
    start += open.size();
    size_t end = lowered.find(close, start);
    if (end == std::string_view::npos) return {};
    std::string folded;
    // A gap is written just before the next visible character, so whitespace at either end
    // vanishes: "  a \n b " becomes "a b".
    bool gap = false;
    for (char c : reply.substr(start, end - start)) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            gap = true;
            continue;
        }
        if (gap && !folded.empty()) folded.push_back(' ');
        gap = false;
        folded.push_back(c);
    }
    return folded;
}



}  // namespace

// Each line is taken with its line feed, so apart from the added prefixes the text comes out byte
// for byte, whether or not it ends in a line feed.
std::string quote_control_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        std::string_view line = text.substr(pos, end - pos);
        if (is_control_line(line)) out += kQuotePrefix;
        out += line;
        pos = end;
    }
    return out;
}

// Redaction runs before quoting, so the lines are judged in the form the model will read.
std::string format_tool_result_block(std::string_view tool_name, std::string_view output) {
    std::string out = "[System Runtime Output: Tool '";
    out += tool_name;
    out += "' executed]:\n";
    out += quote_control_lines(quillstrip::redacted(output));
    return out;
}

std::vector<std::string> render_tool_call_blocks(std::span<const ParsedToolCall> calls) {
    std::vector<std::string> blocks;
    blocks.reserve(calls.size());
    for (const auto& call : calls) {
        json::Json object = json::Json::object();
        object["arguments"] = call.arguments;
        object["name"] = call.name;
        blocks.push_back("<tool_call>\n" + json::dump(object) + "\n</tool_call>");
    }
    return blocks;
}

// Besides the known tags, a bare JSON call counts: "name" together with "arguments" or
// "parameters", in quotes, anywhere in the reply. This is a hint and not a parse, so JSON quoted
// for another purpose can match too.
bool has_tool_call_syntax(std::string_view reply) {
    std::string lowered = text::ascii_lower(reply);
    for (auto marker : kToolCallMarkers)
        if (text::contains(lowered, marker)) return true;
    return text::contains(lowered, "\"name\"") &&
           (text::contains(lowered, "\"arguments\"") || text::contains(lowered, "\"parameters\""));
}

// "\x1b[31mred" comes out as "red": the scan runs from the bracket to the first letter and drops
// both ends with what lies between. A sequence with no letter drops the rest of the text.
std::string clean_reply_text(std::string_view reply) {
    std::string stripped = streaming::strip_model_markup(reply);
    std::string out;
    out.reserve(stripped.size());
    for (size_t i = 0; i < stripped.size(); ++i) {
        if (stripped[i] == '\x1b' && i + 1 < stripped.size() && stripped[i + 1] == '[') {
            size_t j = i + 2;
            while (j < stripped.size() && !((stripped[j] >= 'A' && stripped[j] <= 'Z') ||
                                            (stripped[j] >= 'a' && stripped[j] <= 'z')))
                ++j;
            i = j;  // the letter (or the end) is consumed with the sequence
            continue;
        }
        out.push_back(stripped[i]);
    }
    return std::string(utf8::trim(out));
}

std::string filter_display_text(std::string_view reply) { return streaming::render_answer_for_display(reply); }

// Without calls the reply is stored unchanged and nothing counts as saved.
StoredToolReply record_tool_reply(std::string_view reply, std::span<const ParsedToolCall> calls) {
    if (calls.empty()) return {std::string(reply), 0};
    std::string rendered;
    for (const auto& block : render_tool_call_blocks(calls)) {
        if (!rendered.empty()) rendered += "\n";
        rendered += block;
    }
    const std::string lowered = text::ascii_lower(reply);
    std::string reasoning = reasoning_between(reply, lowered, "<thought>", "</thought>");
    // The second tag pair is tried when the first is missing, unclosed or blank.
    if (reasoning.empty()) reasoning = reasoning_between(reply, lowered, "<think>", "</think>");

    std::string compacted;
    if (!reasoning.empty()) {
        compacted = "<thought>\n" + truncate_chars(reasoning, 180) + "\n</thought>\n" + rendered;
    } else {
        // No reasoning was found, so the lines are searched for prose outside tag blocks.
        // `awaited` holds the closing tag of an open block; lines up to and including the one with
        // that tag are skipped.
        std::string_view awaited;
        bool prose = false;
        for (std::string_view raw : text::split_lines(reply)) {
            std::string line = text::ascii_lower(utf8::trim(raw));
            if (!awaited.empty()) {
                if (text::contains(line, awaited)) awaited = {};
                continue;
            }
            bool opened = false;
            for (auto [open, close] : {std::pair<std::string_view, std::string_view>{"<thought>", "</thought>"},
                                       {"<think>", "</think>"},
                                       {"<tool_call>", "</tool_call>"}}) {
                if (text::contains(line, open)) {
                    // A block closed on its own line must not set `awaited`, or the lines after it
                    // would be skipped as well.
                    if (!text::contains(line, close)) awaited = close;
                    opened = true;
                    break;
                }
            }
            if (opened || line.empty() || line == "[executing tool calls...]") continue;
            prose = true;
            break;
        }
        // The short marker stands in for the prose that is dropped. The scan above ignores that
        // marker, so a reply holding nothing else beside its calls does not count as prose.
        compacted = prose ? "[Executing tool calls...]\n" + rendered : rendered;
    }
    const uint64_t before = telemetry::estimate_text_tokens(reply);
    const uint64_t after = telemetry::estimate_text_tokens(compacted);
    // The compacted text can be longer than a very short reply; the unsigned difference is then 0
    // instead of wrapping.
    return {std::move(compacted), before > after ? before - after : 0};
}

// Takes the first four lines that are not blank or bookkeeping, in order: "exit_code: 1", "error
// A", "error B" give "error A | error B".
std::string summarize_failure_output(std::string_view output) {
    std::string joined;
    int taken = 0;
    for (std::string_view raw : text::split_lines(output)) {
        std::string_view line = utf8::trim(raw);
        if (line.empty() || line.starts_with("[Instruction:") || line.starts_with("exit_code:") ||
            line.starts_with("Current lines on disk:"))
            continue;
        if (taken++ > 0) joined += " | ";
        joined += line;
        if (taken == 4) break;
    }
    return taken == 0 ? std::string("Eksekusi gagal tanpa detail tambahan.") : joined;
}

bool test_run_passed(std::string_view output) { return runner_report::judge_run_evidence(output).passed(); }

}  // namespace brenwick::agent
