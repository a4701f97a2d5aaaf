/*
 * Shrinks a conversation in place by two independent passes over its messages and adds the savings
 * to the shared telemetry counters. The first pass pairs an assistant message holding tool calls
 * with the user message that follows, judges each call by its own slice of the output, and swaps
 * wholly failed pairs for one summary built from short labels and reasons. The second deletes
 * instruction lines inside tool results and leaves the messages themselves in place. Token figures
 * are estimates, taken before and after the text changes.
 */
#include "agent/history_pruning.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "agent/grounding_link.hpp"
#include "tool_parser/parser.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::agent {
namespace {

bool is_tool_result(std::string_view c) {
    return text::contains(c, "[System Runtime Output") || text::contains(c, "exit_code:") || c.starts_with("Error:") ||
           c.starts_with("Security Block");
}

// Counts a last line without a newline, so "a\nb" and "a\nb\n" both give 2; empty text counts as
// 1.
uint64_t line_count(std::string_view s) {
    if (s.empty()) return 1;
    uint64_t n = std::count(s.begin(), s.end(), '\n');
    return s.back() == '\n' ? n : n + 1;
}

std::string call_label(const ParsedToolCall& call) {
    if (call.name == "run_command") {
        std::string cmd;
        if (call.arguments.is_object() && call.arguments.contains("command") && call.arguments["command"].is_string())
            cmd = call.arguments["command"].get<std::string>();
        // Joining on single spaces puts a multi-line command on one line, which keeps the summary
        // to one line.
        return "[run_command] " + truncate_chars(text::join(text::split_whitespace(cmd), " "), 64);
    }
    if (call.arguments.is_object() && call.arguments.contains("path") && call.arguments["path"].is_string()) {
        std::string path = call.arguments["path"].get<std::string>();
        if (!path.empty()) return fmt::format("[{}] {}", call.name, truncate_chars(path, 48));
    }
    return fmt::format("[{}]", call.name);
}

// Scans for the first telling line. An exit code is held back until the next such line:
// "exit_code: 1" then "2 failed" gives "exit_code: 1 (2 failed)", while a following line that
// starts with "error" is returned alone.
std::string failure_reason(std::string_view output) {
    std::string exit_line;
    for (std::string_view raw : text::split_lines(output)) {
        std::string_view l = utf8::trim(raw);
        if (l.empty() || l.starts_with("[Instruction:") || l.starts_with("[System Runtime Output")) continue;
        if (l.starts_with("exit_code:")) {
            exit_line = truncate_chars(l, 32);
            continue;
        }
        if (l.starts_with("Security Block") || l.starts_with("Error:") || l.starts_with("error") ||
            l.starts_with("Scope Error:"))
            return truncate_chars(l, 64);
        if (!exit_line.empty()) return fmt::format("{} ({})", exit_line, truncate_chars(l, 44));
        return truncate_chars(l, 64);
    }
    return exit_line.empty() ? std::string("execution failed") : exit_line;
}

// Drops the header up to its closing "]:" and newline; text without one is returned whole.
std::string_view piece_output(std::string_view piece) {
    size_t h = piece.find("]:\n");
    return h == std::string_view::npos ? piece : piece.substr(h + 3);
}

}  // namespace

// Once the text is too long, `limit` must be at least 3, since the dots count towards it: a limit
// of 64 keeps at most 61 characters plus "...".
std::string truncate_chars(std::string_view s, size_t limit) {
    if (utf8::char_count(s) <= limit) return std::string(s);
    return std::string(utf8::trim_end(utf8::take_chars(s, limit - 3))) + "...";
}

size_t collapse_failed_attempts(std::vector<ChatMessage>& conv, size_t start, size_t end,
                                const telemetry::SharedTelemetry& telemetry) {
    end = std::min(end, conv.size());
    // `index` is the assistant message; its tool result is at `index + 1`.
    struct Record {
        size_t index;
        std::vector<std::string> entries;
    };
    std::vector<Record> records;
    size_t i = start;
    while (i + 1 < end) {
        // A mismatch advances by one message, not two, so a pair starting at the next message is
        // still found.
        if (conv[i].role != "assistant" || conv[i + 1].role != "user" || !is_tool_result(conv[i + 1].content)) {
            ++i;
            continue;
        }
        auto calls = parse_tool_calls(conv[i].content);
        if (calls.empty()) {
            ++i;
            continue;
        }
        const std::string& content = conv[i + 1].content;
        std::vector<std::string_view> pieces;
        if (text::contains(content, "[System Runtime Output")) {
            constexpr std::string_view kSep = "\n\n[System Runtime Output";
            size_t pos = 0;
            while (true) {
                size_t next = content.find(kSep, pos);
                if (next == std::string::npos) {
                    pieces.push_back(std::string_view(content).substr(pos));
                    break;
                }
                pieces.push_back(std::string_view(content).substr(pos, next - pos));
                // Skips just the two newlines, so the next piece keeps its header for
                // `piece_output` to remove.
                pos = next + 2;
            }
        } else {
            pieces.push_back(content);
        }
        bool partly_ok = false;
        std::vector<std::string> entries;
        for (size_t j = 0; j < calls.size(); ++j) {
            // With fewer pieces than calls, the surplus calls are judged by the first piece.
            std::string_view piece = j < pieces.size() ? pieces[j] : (pieces.empty() ? std::string_view() : pieces[0]);
            std::string_view out = piece_output(piece);
            if (tool_output_succeeded(calls[j].name, out))
                partly_ok = true;
            else
                entries.push_back(call_label(calls[j]) + " -> " + failure_reason(out));
        }
        // One successful call keeps the whole exchange, because collapsing it would lose that
        // call's output.
        if (!entries.empty() && !partly_ok) records.push_back({i, std::move(entries)});
        i += 2;
    }
    if (records.empty()) return 0;
    std::vector<bool> marked(conv.size(), false);
    uint64_t pruned_tokens = 0, pruned_lines = 0;
    std::vector<std::string> entries;
    for (const auto& r : records) {
        for (size_t k : {r.index, r.index + 1}) {
            marked[k] = true;
            pruned_tokens += telemetry::estimate_text_tokens(conv[k].content);
            pruned_lines += line_count(conv[k].content);
        }
        // Repeated failures are listed once but still counted: three identical ones read
        // "Collapsed 3" with a single entry.
        for (const auto& e : r.entries)
            if (std::find(entries.begin(), entries.end(), e) == entries.end()) entries.push_back(e);
    }
    const std::string summary = fmt::format("[Vestrel Ephemeral Pruning: Collapsed {} failed attempt(s). Do NOT retry: {}]",
                                            records.size(), text::join(entries, " | "));
    // The summary takes one line itself, so messages of 10 and 30 lines save 39.
    const uint64_t lines_saved = std::max<uint64_t>(pruned_lines > 0 ? pruned_lines - 1 : 0, 1);
    const uint64_t summary_tokens = telemetry::estimate_text_tokens(summary);
    // Both counts are unsigned; a summary larger than what it replaces must yield 0, not wrap
    // round.
    const uint64_t tokens_saved = pruned_tokens > summary_tokens ? pruned_tokens - summary_tokens : 0;
    std::vector<ChatMessage> kept;
    kept.reserve(conv.size());
    bool placed = false;
    size_t insert_at = 0;
    for (size_t k = 0; k < conv.size(); ++k) {
        if (marked[k]) {
            if (!placed && k == records.front().index) {
                // The summary goes where the first collapsed exchange stood. A user message just
                // before it takes the text, which avoids two user messages in a row there;
                // otherwise the position is noted for an insert after the loop.
                if (!kept.empty() && kept.back().role == "user") {
                    if (!text::contains(kept.back().content, summary)) kept.back().content += "\n" + summary;
                    placed = true;
                } else {
                    insert_at = kept.size();
                }
            }
            continue;
        }
        kept.push_back(std::move(conv[k]));
    }
    // Nothing before the first record is dropped, so `insert_at` is the same position in `kept` as
    // in the old conversation.
    if (!placed) kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(std::min(insert_at, kept.size())), {"user", summary});
    conv = std::move(kept);
    telemetry.with([&](telemetry::SessionTelemetry& t) {
        t.pruned_lines += lines_saved;
        t.pruned_tokens += tokens_saved;
    });
    return records.size();
}

void strip_stale_instructions(std::vector<ChatMessage>& conv, const telemetry::SharedTelemetry& telemetry) {
    uint64_t lines_total = 0, tokens_total = 0;
    for (auto& m : conv) {
        if (m.role != "user" || !text::contains(m.content, "[System Runtime Output:")) continue;
        std::vector<std::string> kept;
        uint64_t dropped = 0;
        for (std::string_view l : text::split_lines(m.content)) {
            if (utf8::trim_start(l).starts_with("[Instruction:")) {
                ++dropped;
                continue;
            }
            // Copies the line, since the views point into `m.content`, which is replaced below.
            kept.emplace_back(l);
        }
        if (dropped == 0) continue;
        std::string updated(utf8::trim_end(text::join(kept, "\n")));
        const uint64_t before = telemetry::estimate_text_tokens(m.content);
        const uint64_t after = telemetry::estimate_text_tokens(updated);
        // Leaves the message untouched unless the estimate falls, which also keeps `before -
        // after` from wrapping.
        if (after >= before) continue;
        m.content = std::move(updated);
        lines_total += dropped;
        tokens_total += before - after;
    }
    if (tokens_total == 0) return;
    telemetry.with([&](telemetry::SessionTelemetry& t) {
        t.pruned_lines += lines_total;
        t.pruned_tokens += tokens_total;
    });
}

}  // namespace brenwick::agent
