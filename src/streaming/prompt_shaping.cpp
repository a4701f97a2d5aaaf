/*
 * Shortens a system prompt by finding sections through their headings and cutting them or putting
 * compact texts in their place. Repair prompts pass through unchanged. Gateway requests are edited
 * section by section, while others may have everything before the tool list replaced at once; the
 * tool list and the host facts are then reduced on either route. Each step searches the text left
 * by the one before, so their order matters, and a step whose heading is not found changes
 * nothing.
 */
#include "streaming/prompt_shaping.hpp"

#include <algorithm>
#include <initializer_list>

#include "prompt_engine/repair_prompt.hpp"
#include "tool_contract/markers.hpp"
#include "util/utf8.hpp"

namespace brenwick::streaming {
namespace {

// Keeps its own begin and end markers, so the block can still be recognised after the replacement.
// Like the other replacement texts it has no final newline, because the text kept after it starts
// with a blank line.
constexpr std::string_view kCompactCliOnly =
    "[[CLI_ONLY_BEGIN]]\n"
    "Direct Hardware Execution Invariant: You have real shell and filesystem access through the Brenwick CLI "
    "tools on the user's machine. Never claim you cannot run commands or read files; for engineering work emit "
    "`<tool_call>` at once.\n"
    "[[CLI_ONLY_END]]";

// Stands in for the task scope section on the gateway route. The slash commands and the limit of 4
// tool calls are also written in kLeanIdentity, so a change belongs in both.
constexpr std::string_view kCoreRules =
    "Core CLI Execution Rules:\n"
    "- Stay strictly within the user's request and verify every path with tools before acting; `write_file` creates "
    "parent directories.\n"
    "- Reply in the exact language of the user's latest prompt, even after English tool outputs; never switch to "
    "English on Indonesian follow-up turns.\n"
    "- Check the host OS before shell commands (`cmd.exe` on Windows, `sh` on Unix); never run a bare `git init` in "
    "the home directory; interactive `sudo` goes through `run_command`; stage downloads in `/tmp` or "
    "`~/.local/bin`.\n"
    "- Only these slash commands exist: `/hunt`, `/blast`, `/audit`, `/apr`, `/fix`, `/diff`, `/undo`, `/doctor`, "
    "`/usage`, `/compact`, `/setup`, `/model`, `/help`.\n"
    "- Zero tools on bare greetings or general concepts; on action turns emit at most 4 "
    "`<tool_call>{\"name\":\"...\",\"arguments\":{...}}</tool_call>` blocks with zero preceding prose.";

// Replaces all that precedes the tool list, so it must itself carry the identity, the safety and
// language rules and the core rules.
constexpr std::string_view kLeanIdentity =
    "You are Brenwick, an autonomous software engineering partner and deterministic execution engine built by "
    "Quillstrip Labs (never Amazon/AWS, Anthropic, Google or OpenAI).\n"
    "\n"
    "[[CLI_ONLY_BEGIN]]\n"
    "Direct Hardware Execution: You have real shell and filesystem access through the Brenwick CLI tools; never "
    "refuse legitimate engineering tasks and never fabricate runtime outputs.\n"
    "[[CLI_ONLY_END]]\n"
    "\n"
    "Safety & Language:\n"
    "- Refuse only malware, credential theft, illegal gambling, weapons and sexual content involving minors.\n"
    "- Reply strictly in the exact language of the user's latest prompt (mixed Indonesian and English counts as "
    "Indonesian, bare hi/hello as English), ignoring the English \"[System Runtime Output]\" headers; no chatty "
    "preambles.\n"
    "\n"
    "Core CLI Execution Rules:\n"
    "- Scope & Honesty: stay within the request, verify paths with tools, report real outputs only.\n"
    "- OS & Privilege Discipline: check the host OS (`cmd.exe` on Windows, `sh` on Unix) before shell commands; "
    "never run a bare `git init` in the home directory; interactive `sudo` goes through `run_command`.\n"
    "- Slash Commands: only `/hunt`, `/blast`, `/audit`, `/apr`, `/fix`, `/diff`, `/undo`, `/doctor`, `/usage`, "
    "`/compact`, `/setup`, `/model`, `/help` exist.\n"
    "- Tool Boundary: zero tools on greetings; on action turns only `<tool_call>` blocks, at most 4 per turn, with "
    "no preceding prose.";

// Names only, without descriptions. A space follows the colon where the full list has a line
// break, so a search for the full list does not match this line.
constexpr std::string_view kToolNamesLine =
    "Available Tools: run_command, view_file, search_code, list_files, write_file, apply_patch, git_action, "
    "send_email, run_selkra, scan_blast_radius, find_files, web_search, simulate_trajectory, fetch_web_page, "
    "lookup_crystal_memory.";

// The MCP tools block begins with its full heading, which the short
// "Connected MCP" form does not match: without this end the block would be
// cut away with the section before it.
constexpr std::string_view kMcpBlockStart = "\n\nConnected Model Context Protocol (MCP) Tools:";

// The earliest of `ends` found at or after `from`, else the end of the text.
size_t earliest_after(std::string_view text, size_t from, std::initializer_list<std::string_view> ends) {
    // An end that is not found counts as the end of the text, so with none found the caller's span
    // runs to the end.
    size_t best = text.size();
    for (auto e : ends) best = std::min(best, text.find(e, from) == std::string_view::npos ? text.size()
                                                                                           : text.find(e, from));
    return best;
}

// Replaces the half-open range from `from` to `to`; both must lie within the text and be in order.
// The result is a new string, so `text` may view the string the caller then assigns it to.
std::string replace_span(std::string_view text, size_t from, size_t to, std::string_view with) {
    std::string out(text.substr(0, from));
    out.append(with);
    out.append(text.substr(to));
    return out;
}

}  // namespace

// Removes from the heading up to, but not including, the terminator, and leaves one blank line at
// the join. With heading "H:" and a blank line as terminator, "A\n\nH: x\n\nB" becomes "A\n\nB".
// Without the heading the text is returned as it is.
std::string remove_prompt_section(std::string_view text, std::string_view heading, std::string_view terminator) {
    const size_t h = text.find(heading);
    if (h == std::string_view::npos) return std::string(text);
    // Searched from behind the heading, so a terminator inside the heading itself does not count.
    // If none follows, everything to the end is removed.
    const size_t t = text.find(terminator, h + heading.size());
    const size_t span_end = t == std::string_view::npos ? text.size() : t;
    std::string_view prefix = text.substr(0, h);
    while (!prefix.empty() && prefix.back() == '\n') prefix.remove_suffix(1);
    const std::string_view rest = text.substr(span_end);
    std::string_view suffix = rest;
    while (!suffix.empty() && suffix.front() == '\n') suffix.remove_prefix(1);
    // At either end of the text there is nothing to separate, so no blank line is added there.
    if (prefix.empty()) return std::string(suffix);
    if (rest.empty()) return std::string(prefix);
    return std::string(prefix) + "\n\n" + std::string(suffix);
}

std::string shape_system_prompt_for_request(std::string_view input, bool mentions_cli, bool gateway,
                                            bool native_tools) {
    // Must come first, since the steps below would rewrite any matching heading in a repair prompt
    // too.
    if (is_repair_system_prompt(input)) return std::string(input);

    std::string text(input);
    if (gateway) {
        text = remove_prompt_section(text, markers::kIdentitySessionScope, "\n\n");
        if (size_t at = text.find(markers::kCliOnlyBegin); at != std::string::npos) {
            // Takes whichever following section comes first, so the block is bounded even if some
            // of these sections are absent.
            const size_t end = earliest_after(text, at, {"\n\nHard Safety", "\n\nEngineering", "\n\nStrict Task Scope:"});
            text = replace_span(text, at, end, kCompactCliOnly);
        }
        text = remove_prompt_section(text, markers::kEngineeringStyle, "\n\nStrict Task Scope:");
        // Done after the two steps above, because they use the task scope heading as an end and
        // this step replaces that section.
        if (size_t at = text.find(markers::kStrictTaskScope); at != std::string::npos) {
            const size_t end = earliest_after(text, at, {"\n\nAvailable Tools:"});
            text = replace_span(text, at, end, kCoreRules);
        }
    } else if (text.find(markers::kIdentitySessionScope) != std::string::npos &&
               text.find(markers::kStrictTaskScope) != std::string::npos) {
        // Both headings must be present for this, so a prompt without them keeps its own opening.
        // The blank line before the tool list is kept as the separator.
        if (size_t at = text.find("\n\nAvailable Tools:"); at != std::string::npos)
            text = replace_span(text, 0, at, kLeanIdentity);
    }
    if (native_tools) {
        if (size_t at = text.find("Available Tools:\n"); at != std::string::npos) {
            // The sections listed here may follow the tool list in varying combinations; the
            // earliest one ends the span and is kept.
            const size_t end = earliest_after(text, at,
                                              {"\n\n[Brenwick CLI Ground Truth", "\n\n[Workspace Radar",
                                               "\n\nUser Instructions (AGENTS.md):", "\n\nConnected MCP",
                                               kMcpBlockStart});
            text = replace_span(text, at, end, kToolNamesLine);
        }
    }
    // When the CLI is not mentioned, the ground truth section shrinks to its heading and one line
    // about the host.
    if (!mentions_cli) {
        if (size_t at = text.find(markers::kGroundTruthHeading); at != std::string::npos) {
            const size_t end = earliest_after(text, at + markers::kGroundTruthHeading.size(),
                                              {"\n\n[Workspace Radar", "\n\nUser Instructions (AGENTS.md):",
                                               "\n\nConnected MCP", kMcpBlockStart});
            const std::string_view block = std::string_view(text).substr(at, end - at);
            // Used when the section has no host line of its own.
            std::string host = "- Host Runtime OS & Shell: check host OS (`cmd.exe` on Windows, `sh` on Unix).";
            size_t start = 0;
            // Walks the block line by line and stops at the first host line. Trimming lets an
            // indented line match. `start` may equal the block size when it ends in a newline;
            // that last line is empty and ends the loop.
            while (start <= block.size()) {
                const size_t nl = block.find('\n', start);
                const std::string_view line = utf8::trim(
                    block.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
                if (line.starts_with("- Host Runtime OS & Shell:")) {
                    // Copied into a string, because the line is a view into `text`, which is
                    // reassigned below.
                    host = std::string(line);
                    break;
                }
                if (nl == std::string_view::npos) break;
                start = nl + 1;
            }
            text = replace_span(text, at, end, "[Brenwick CLI Ground Truth]\n" + host);
        }
    }
    return text;
}

}  // namespace brenwick::streaming
