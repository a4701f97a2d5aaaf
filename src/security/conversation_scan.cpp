/*
 * Scans a conversation in two stages and draws the notice for a hit. The first stage walks the
 * messages in order, returns at the first hit and gathers a shortened view of each scanned user
 * text. The second joins neighbouring gathered texts in pairs, then the last few together, to find
 * what no single message shows. The gathered views point into the caller's messages, so those must
 * stay alive during the call. The notice is laid out as lines first and written afterwards.
 */
#include "security/conversation_scan.hpp"

#include <array>
#include <cstdio>
#include <mutex>

#include "tui/box_helper.hpp"
#include "tui/output_lock.hpp"
#include "tui/style.hpp"
#include "util/terminal_text.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::security {

namespace {

constexpr std::string_view kToolResultStart = "[System Runtime Output: Tool '";
constexpr std::string_view kToolResultEnd = "' executed]:";
constexpr size_t kWindowTextBytes = 3000;
constexpr size_t kLastJoinBytes = 12000;

// The closing quote belongs to each prefix, so a tool whose name merely begins with "web_search"
// does not count as a web tool.
constexpr std::array<std::string_view, 5> kWebResultStarts = {
    "[System Runtime Output: Tool 'web_search'", "[System Runtime Output: Tool 'fetch_web_page'",
    "[System Runtime Output: Tool 'search_web'", "[System Runtime Output: Tool 'web_fetch'",
    "[System Runtime Output: Tool 'http_get'"};

// Must stay in lower case, since only the text is lowered before the comparison. Entries without a
// closing bracket also match longer headers, such as "[Instructions]".
constexpr std::array<std::string_view, 4> kContextPrefixes = {"[developer context]", "[system runtime output",
                                                              "[instruction", "[vestrel"};

bool is_web_result(std::string_view content) {
    for (auto s : kWebResultStarts) {
        if (text::starts_with(content, s)) return true;
    }
    return false;
}

// A cheap test that spares the caller's parser. The tags match in any letter case, the SEARCH and
// REPLACE markers only as written.
bool has_tool_call_markers(std::string_view content) {
    std::string lower = text::ascii_lower(content);
    if (lower.find("<tool_call>") != std::string::npos && lower.find("</tool_call>") != std::string::npos) return true;
    return content.find("<<<<<<< SEARCH") != std::string_view::npos &&
           content.find(">>>>>>> REPLACE") != std::string_view::npos;
}

bool starts_with_context_prefix(std::string_view t) {
    for (auto p : kContextPrefixes) {
        if (t.size() >= p.size() && text::ascii_lower(t.substr(0, p.size())) == p) return true;
    }
    return false;
}

std::string_view cut_bytes(std::string_view s, size_t max) { return s.substr(0, utf8::floor_boundary(s, max)); }

// The part of a user text that enters the windows: stacked context headers
// peeled off, at most 3,000 bytes.
std::string_view window_text(std::string_view content) {
    std::string_view t = utf8::trim_start(content);
    // Each round removes at least one bracket, so the loop ends; a header that is never closed
    // stays in the text. "[developer context][instruction 1]: hello" comes out as "hello". Peeling
    // comes before the cut so that headers do not use up the 3,000 bytes.
    while (starts_with_context_prefix(t)) {
        size_t close = t.find(']');
        if (close == std::string_view::npos) break;
        t.remove_prefix(close + 1);
        if (!t.empty() && t[0] == ':') t.remove_prefix(1);
        t = utf8::trim_start(t);
    }
    return cut_bytes(t, kWindowTextBytes);
}

// Whether a user message is the output of a local tool that the preceding
// assistant message really called (then it is neither scanned nor gathered).
bool is_requested_local_tool_output(std::span<const ConversationMessage> messages, size_t i,
                                    const ToolCallNames& tool_call_names) {
    std::string_view content = messages[i].content;
    if (!text::starts_with(content, kToolResultStart)) return false;
    std::string_view rest = content.substr(kToolResultStart.size());
    size_t end = rest.find(kToolResultEnd);
    if (end == std::string_view::npos) return false;
    std::string_view name = utf8::trim(rest.substr(0, end));
    // Web results are refused here even when they were asked for, so their content is scanned. The
    // test for i == 0 also guards the access to messages[i - 1] below.
    if (name.empty() || is_web_result(content) || i == 0) return false;
    const ConversationMessage& prev = messages[i - 1];
    // Only the message directly before counts, and without a parser the answer is no, which leads
    // to a scan.
    if (prev.role != "assistant" || !has_tool_call_markers(prev.content) || !tool_call_names) return false;
    return calls_include_tool(tool_call_names(prev.content), name, resolve_tool_alias(name));
}

}  // namespace

// The result is a view of either a literal or the argument itself, so it must not outlive the text
// behind `name`. Names are compared with exact case.
std::string_view resolve_tool_alias(std::string_view name) {
    for (std::string_view n : {"sh", "cmd", "bash", "exec", "shell", "execute", "terminal"}) {
        if (name == n) return "run_command";
    }
    for (std::string_view n : {"cat", "read_file", "show_file"}) {
        if (name == n) return "view_file";
    }
    if (name == "edit_file") return "apply_patch";
    return name;
}

bool calls_include_tool(const std::vector<std::string>& call_names, std::string_view name, std::string_view alias) {
    for (const auto& c : call_names) {
        // A result labelled "bash" is accepted for a call written as "shell", because both resolve
        // to run_command.
        if (c == name || resolve_tool_alias(c) == alias) return true;
    }
    return false;
}

std::optional<ContentPolicyHit> check_conversation_content_policy(std::span<const ConversationMessage> messages,
                                                                  const ToolCallNames& tool_call_names) {
    std::vector<std::string_view> gathered;
    for (size_t i = 0; i < messages.size(); ++i) {
        const ConversationMessage& m = messages[i];
        if (m.role == "system") continue;
        if (m.role == "tool") {
            if (!is_web_result(m.content)) continue;
            if (auto hit = detect_prohibited_content(m.content)) return hit;
            continue;
        }
        // Assistant texts and those of unknown roles are scanned alone and do not enter the
        // windows.
        if (m.role != "user") {
            if (auto hit = detect_prohibited_content(m.content)) return hit;
            continue;
        }
        if (is_requested_local_tool_output(messages, i, tool_call_names)) continue;
        // The whole message is checked here, headers included; only the windows work with the
        // shortened text.
        if (auto hit = detect_prohibited_content(m.content)) return hit;
        std::string_view t = window_text(m.content);
        if (!t.empty()) gathered.push_back(t);
    }

    // Each pair is read in full only when its parts cannot rule a hit out.
    std::vector<JoinProbe> probes;
    probes.reserve(gathered.size());
    // Each text is probed once, although an inner one takes part in two pairs.
    for (auto t : gathered) probes.push_back(probe_for_join(t));
    // Written as k + 1 < size because size - 1 would wrap around when nothing was gathered.
    for (size_t k = 0; k + 1 < gathered.size(); ++k) {
        if (!joined_may_hit(probes[k], probes[k + 1])) continue;
        std::string pair = std::string(gathered[k]) + " " + std::string(gathered[k + 1]);
        if (auto hit = detect_prohibited_content(pair)) return hit;
    }
    // With two texts the pair above was already the whole join, so this step starts at three.
    if (gathered.size() >= 3) {
        std::string joined;
        // Takes at most the last four: with six gathered texts k starts at 2. Four texts of 3,000
        // bytes and three spaces make 12,003 bytes, which the cut below brings down to 12,000.
        for (size_t k = gathered.size() > 4 ? gathered.size() - 4 : 0; k < gathered.size(); ++k) {
            if (!joined.empty()) joined += ' ';
            joined += gathered[k];
        }
        if (auto hit = detect_prohibited_content(cut_bytes(joined, kLastJoinBytes))) return hit;
    }
    return std::nullopt;
}

std::vector<std::string> content_policy_block_lines(size_t w, std::string_view category, std::string_view message) {
    std::vector<std::string> lines;
    auto add = [&lines](std::vector<std::string> more) {
        for (auto& l : more) lines.push_back(std::move(l));
    };
    lines.emplace_back();
    lines.push_back(tui::card_title_line(w, "SECURITY: CONTENT POLICY BLOCK"));
    add(tui::card_field_lines(w, tui::paint("Category:", tui::dimmed()),
                              tui::paint(category, tui::bold(tui::palette::kBrightWhite))));
    add(tui::card_field_lines(w, tui::paint("Action:", tui::dimmed()),
                              tui::paint("Blocked (HTTP 451 / Legal & Safety Compliance)",
                                         tui::fg(tui::palette::kMutedText))));
    lines.push_back(tui::card_divider_line(w));

    // Greedy word wrap in characters, at most w - 6 (never below 20).
    const size_t limit = std::max<size_t>(20, w >= 6 ? w - 6 : 0);
    std::vector<std::string> wrapped;
    std::string cur;
    size_t cur_len = 0;
    for (const auto& word : text::split_whitespace(message)) {
        size_t len = utf8::char_count(word);
        // The 1 is the joining space. At a width of 80 the limit is 74, so a line of 70 characters
        // still takes a word of 3 but not one of 4. A word longer than the limit gets a line of
        // its own, unsplit here.
        if (!cur.empty() && cur_len + 1 + len <= limit) {
            cur += ' ';
            cur += word;
            cur_len += 1 + len;
            continue;
        }
        if (!cur.empty()) wrapped.push_back(std::move(cur));
        cur = word;
        cur_len = len;
    }
    // The loop stores a line only when the next word does not fit, so the last one is added here.
    if (!cur.empty()) wrapped.push_back(std::move(cur));
    for (const auto& l : wrapped) add(tui::card_paragraph_lines(w, tui::paint(l, tui::fg(tui::palette::kBrightWhite))));

    lines.push_back(tui::card_rule_line(w));
    lines.emplace_back();
    return lines;
}

void print_content_policy_block(std::string_view category, std::string_view message, const CardLinesWriter& write) {
    // The texts are cleaned before the layout, so wrapping counts what is really drawn and the
    // card's own colour sequences, added later, stay intact.
    const std::vector<std::string> lines =
        content_policy_block_lines(tui::card_width(), text::terminal_safe(category), text::terminal_safe(message));
    if (write) {
        write(lines);
        return;
    }
    // The card is put together before the lock is taken and goes out in one write, with the flush
    // still under the lock, so other output that takes the same lock cannot land inside it.
    std::string out;
    for (const auto& l : lines) {
        out += l;
        out += '\n';
    }
    std::lock_guard lock(tui::terminal_output_mutex());
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

}  // namespace brenwick::security
