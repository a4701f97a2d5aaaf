/*
 * Condenses dropped messages into a short list of bullet lines. One pass over the messages sorts
 * what it finds into separate lists by kind; afterwards the newest entries of each list are joined
 * under a byte budget. To name the action behind a failed result, the pass remembers the calls of
 * the latest assistant message that made any and pairs them with result sections by position, so
 * message order matters.
 */
#include "streaming/digest.hpp"

#include <algorithm>
#include <vector>

#include "tool_contract/markers.hpp"
#include "tool_parser/parser.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::streaming {
namespace {

// The views point into text, which must outlive them. Empty text gives one empty line, and "a"
// with a line feed gives "a" and an empty line, so front() on the result is valid for any input.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

// A repeated line keeps its first position, so it does not count as recent when only the newest
// entries are taken.
void push_unique(std::vector<std::string>& list, std::string line) {
    if (std::find(list.begin(), list.end(), line) == list.end()) list.push_back(std::move(line));
}

// A gate marker counts wherever it stands. An exit code counts only at the start of a line,
// leading blanks aside, and only when its trimmed value is not "0".
bool section_failed(std::string_view section) {
    for (auto gate : {markers::kSecurityBlock, markers::kPrivilegeGate, markers::kApprovalGate,
                      markers::kCircuitBreakerActivated})
        if (section.find(gate) != std::string_view::npos) return true;
    for (auto line : split_lines(section)) {
        const std::string_view l = utf8::trim_start(line);
        if (l.starts_with(markers::kExitCodeKey) && utf8::trim(l.substr(markers::kExitCodeKey.size())) != "0")
            return true;
    }
    return false;
}

// The first matching line wins, so an "Error: no such file" line above the exit code line becomes
// the reason.
std::string failure_reason(std::string_view section) {
    for (auto line : split_lines(section)) {
        const std::string_view t = utf8::trim(line);
        if (t.starts_with(markers::kSecurityBlock) || t.starts_with(markers::kPrivilegeGate) ||
            t.starts_with(markers::kApprovalGate) || t.starts_with(markers::kCircuitBreaker) ||
            t.starts_with(markers::kExitCodeKey) ||
            text::ascii_lower(t).starts_with("error"))
            return std::string(t);
    }
    return "failed";
}

std::string collapse_spaces(std::string_view s) { return text::join(text::split_whitespace(s), " "); }

// With more result sections than known calls, the surplus ones are labelled "[tool]" instead of
// reading past the vector.
std::string action_label(const std::vector<ParsedToolCall>& calls, size_t i) {
    if (i >= calls.size()) return "[tool]";
    const ParsedToolCall& call = calls[i];
    const json::Json& args = call.arguments;
    if (call.name == "run_command") {
        std::string command;
        if (args.is_object())
            if (auto c = args.find("command"); c != args.end() && c->is_string())
                command = collapse_spaces(c->get_ref<const std::string&>());
        return "[run_command] " + command;
    }
    if (args.is_object())
        if (auto p = args.find("path"); p != args.end() && p->is_string())
            return "[" + call.name + "] " + std::string(utf8::trim(p->get_ref<const std::string&>()));
    return "[" + call.name + "]";
}

template <typename T>
std::vector<T> last_n(const std::vector<T>& v, size_t n) {
    return std::vector<T>(v.size() > n ? v.end() - static_cast<std::ptrdiff_t>(n) : v.begin(), v.end());
}

}  // namespace

std::string collapse_and_clip(std::string_view text, size_t max) {
    std::string s = collapse_spaces(text);
    if (s.size() <= max) return s;
    // Stepping back to a character boundary keeps a multi-byte character whole. With max 110 the
    // cut is at byte 107 or slightly before, which leaves room for the dots.
    const size_t cut = utf8::floor_boundary(s, max >= 3 ? max - 3 : 0);
    s.resize(cut);
    s += "...";
    return s;
}

std::string build_compaction_digest(std::span<const ChatMessage> dropped) {
    std::vector<std::string> earlier_asks, user_asks, ui_events, never_retry, activity;
    std::vector<ParsedToolCall> current_calls;
    const std::string runtime = "\n\n" + std::string(markers::kSystemRuntimeOutput);

    for (const ChatMessage& m : dropped) {
        const std::string& c = m.content;
        // Asks, UI events and failures of an earlier digest are carried over as they stand; its
        // tool and assistant lines are not.
        if (c.starts_with(markers::kContextCompaction)) {
            for (auto line : split_lines(c)) {
                const std::string_view t = utf8::trim(line);
                if (t.starts_with("- User asked:"))
                    earlier_asks.emplace_back(t);
                else if (t.starts_with("- UI event:"))
                    ui_events.emplace_back(t);
                else if (t.starts_with("- NEVER retry:"))
                    push_unique(never_retry, std::string(t));
            }
            continue;
        }
        if (c.starts_with("[Local UI Event:")) {
            ui_events.push_back("- UI event: " + collapse_and_clip(c, 160));
            continue;
        }
        const bool tool_result = m.role == "user" && ((c.size() > 21 && c.starts_with("[System Runtime Output")) ||
                                                      (c.size() >= 16 && (c.starts_with("[Circuit Breaker") ||
                                                                          c.starts_with("[CIRCUIT BREAKER"))));
        if (tool_result) {
            std::vector<std::string_view> sections;
            size_t start = 0;
            // One message can hold several results. A later section starts after a blank line and
            // the runtime marker, so section 0 is paired with call 0 and section 1 with call 1.
            for (;;) {
                const size_t at = c.find(runtime, start);
                sections.push_back(std::string_view(c).substr(start, at == std::string::npos ? std::string::npos
                                                                                             : at - start));
                if (at == std::string::npos) break;
                start = at + runtime.size();
            }
            for (size_t i = 0; i < sections.size(); ++i) {
                if (!section_failed(sections[i])) continue;
                // Clipping comes before the duplicate check, so two failures that differ only past
                // the limit count as one.
                push_unique(never_retry, collapse_and_clip("- NEVER retry: " + action_label(current_calls, i) +
                                                               " -> " + failure_reason(sections[i]),
                                                           150));
            }
            const std::string first = collapse_and_clip(split_lines(c).front(), 110);
            if (!first.empty()) activity.push_back("- Tool: " + first);
            continue;
        }
        if (m.role == "user") {
            if (!(c.size() >= 20 && c.starts_with("[Developer context]:")))
                user_asks.push_back("- User asked: " + collapse_and_clip(c, 140));
            continue;
        }
        if (m.role == "assistant") {
            auto calls = parse_tool_calls(c);
            // An assistant message without calls leaves the remembered ones in place for results
            // that follow it.
            if (!calls.empty()) current_calls = std::move(calls);
            bool in_call = false;
            // Only the first prose line is kept. A call opened and closed on one line leaves
            // in_call false; one spread over several lines is skipped up to its closing tag.
            for (auto raw : split_lines(c)) {
                const std::string_view line = utf8::trim(raw);
                if (line.empty()) continue;
                if (in_call || line.find("<tool_call>") != std::string_view::npos) {
                    in_call = line.find("</tool_call>") == std::string_view::npos;
                    continue;
                }
                if ((line.size() >= 7 && line.starts_with("{\"name\"")) ||
                    (line.size() >= 3 && line.starts_with("```"))) {
                    in_call = false;
                    continue;
                }
                activity.push_back("- Assistant: " + collapse_and_clip(line, 110));
                break;
            }
        }
    }

    // This order is also the priority: activity lines come last and are the first to be lost when
    // space runs out.
    std::vector<std::string> lines;
    auto append_all = [&](const std::vector<std::string>& v) { lines.insert(lines.end(), v.begin(), v.end()); };
    append_all(last_n(earlier_asks, 2));
    append_all(last_n(user_asks, 4));
    append_all(last_n(ui_events, 1));
    append_all(last_n(never_retry, 6));
    append_all(last_n(activity, 4));

    std::string digest;
    // A line is taken whole or not at all, and the first that does not fit ends the digest. At
    // 1,700 bytes a line of 99 still fits, giving 1,800 with its line feed; a line of 100 does
    // not.
    for (const auto& line : lines) {
        // The separator is not counted against the budget.
        if (digest.size() + line.size() > 1799) break;
        if (!digest.empty()) digest += '\n';
        digest += line;
    }
    return digest;
}

}  // namespace brenwick::streaming
