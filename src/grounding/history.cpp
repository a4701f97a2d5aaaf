/*
 * Rebuilds the tracker's evidence by walking old messages in order and sorting them by role and
 * marker. Assistant messages supply the tool calls, and the runtime output that follows is matched
 * to them by position, so messages must arrive in their original sequence. Attachments become
 * inspected files with code facts, and compaction notes become failure counts and refusals keyed
 * the same way as live calls. A separate reader turns pinpoint cues into paths that the inspection
 * gate accepts for patches.
 */
#include "grounding/history.hpp"

#include "code_facts/paths.hpp"
#include "grounding/claims.hpp"
#include "grounding/intent.hpp"
#include "grounding/recording.hpp"
#include "tool_contract/markers.hpp"
#include "tool_parser/parser.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::grounding {
namespace {

constexpr std::string_view kFence = "```";
constexpr std::string_view kTruncatedOpen = "[...truncated ";
constexpr std::string_view kRuntimeSplit = "\n\n[System Runtime Output";
constexpr std::string_view kNeverRetry = "- NEVER retry:";
constexpr std::string_view kRunCommandTag = "[run_command]";
constexpr std::string_view kPinpointCue = "[Vestrel Action Cue]: Pinpointed source frame(s): ";

// Scans for header lines and consumes the fenced block after each one, so a line inside the block
// that looks like a header is taken as file content. A header without a block still marks the file
// inspected but records no code facts.
void replay_attachments(ToolCallTracker& t, std::string_view content) {
    const auto lines = text::split_lines(content);
    size_t i = 0;
    while (i < lines.size()) {
        std::string_view head = utf8::trim(lines[i]);
        ++i;
        if (!(head.size() > 16 && head.starts_with(markers::kAttachedFilePrefix) && head.ends_with(']'))) continue;
        std::string path(head.substr(markers::kAttachedFilePrefix.size(),
                                     head.size() - markers::kAttachedFilePrefix.size() - 1));
        // The opening fence may carry a language tag, but only a bare fence closes the block;
        // without one the body runs to the end of the message.
        if (i < lines.size() && utf8::trim(lines[i]).starts_with(kFence)) {
            ++i;
            std::vector<std::string> body;
            bool truncated = false;
            while (i < lines.size()) {
                std::string_view trimmed = utf8::trim(lines[i]);
                if (trimmed == kFence) {
                    ++i;
                    break;
                }
                // A truncation line anywhere in the body marks the facts as coming from an
                // incomplete file, so absence from them proves nothing.
                if (trimmed.size() >= 14 && trimmed.starts_with(kTruncatedOpen) && trimmed.ends_with("...]")) truncated = true;
                body.emplace_back(lines[i]);
                ++i;
            }
            mark_file_inspected(t, path);
            std::string p = code_facts::normalize_path_text(path);
            if (!p.empty()) record_code_facts(t, p, text::join(body, "\n"), !truncated);
        } else {
            // The looked-at line is examined again as a possible header.
            mark_file_inspected(t, path);
        }
    }
}

// Pairs the i-th output piece with the i-th pending call and ignores any surplus on either side.
// Without a success callback, every output counts as successful.
void replay_runtime_output(ToolCallTracker& t, std::string_view content, const std::vector<ParsedToolCall>& pending,
                           const OutputSucceeded& output_succeeded) {
    // Each piece after the first has lost its "[System Runtime Output" head
    // to the split; the output still starts after the first "]:\n".
    const std::vector<std::string_view> pieces = split_at(content, kRuntimeSplit);
    for (size_t i = 0; i < pieces.size() && i < pending.size(); ++i) {
        std::string_view piece = pieces[i];
        size_t k = piece.find("]:\n");
        std::string_view output = k == std::string_view::npos ? piece : piece.substr(k + 3);
        const ParsedToolCall& call = pending[i];
        const bool ok = output_succeeded ? output_succeeded(call.name, output) : true;
        record_tool_result(t, call.name, call.arguments, ok, output);
    }
}

// Reads lines such as "- NEVER retry: [run_command] make test -> reason". The text between tag and
// arrow is canonicalized, giving the key "run_command:make test". A reason that starts like a gate
// refusal also puts the key into blocked_calls.
void replay_compaction(ToolCallTracker& t, std::string_view content) {
    for (std::string_view raw : text::split_lines(content)) {
        std::string_view line = utf8::trim(raw);
        if (line.size() < kNeverRetry.size() || !line.starts_with(kNeverRetry)) continue;
        std::string_view rest = line.substr(kNeverRetry.size());
        size_t arrow = rest.find("->");
        if (arrow == std::string_view::npos) continue;
        std::string_view head = utf8::trim(rest.substr(0, arrow));
        std::string_view tail = utf8::trim(rest.substr(arrow + 2));
        if (!head.starts_with(kRunCommandTag)) continue;
        std::string canonical = canonical_command_intent(head.substr(kRunCommandTag.size()));
        if (canonical.empty()) continue;
        // Must stay identical to what tool_call_key builds for run_command, or restored failures
        // would not match new calls.
        std::string key = "run_command:" + canonical;
        ++t.call_failures[key];
        if (is_gate_refusal(tail)) t.blocked_calls.insert(std::move(key));
    }
}

}  // namespace

void rebuild_tracker_from_history(ToolCallTracker& t, const std::vector<ChatMessage>& messages,
                                  const OutputSucceeded& output_succeeded) {
    t.indexes.invalidate();
    std::vector<ParsedToolCall> pending;
    for (const ChatMessage& m : messages) {
        if (m.role == "assistant") {
            auto calls = parse_tool_calls(m.content);
            // An assistant message without tool calls keeps the earlier batch, so a later runtime
            // output can still be paired with it.
            if (!calls.empty()) pending = std::move(calls);
        } else if (m.role == "user" && text::contains(m.content, markers::kAttachedFilePrefix)) {
            replay_attachments(t, m.content);
        } else if (m.role == "user" && m.content.size() >= 22 && m.content.starts_with(markers::kSystemRuntimeOutput)) {
            replay_runtime_output(t, m.content, pending, output_succeeded);
        } else if (m.role == "system" && m.content.size() >= 20 && m.content.starts_with(markers::kContextCompaction)) {
            replay_compaction(t, m.content);
        }
    }
}

void record_pinpointed_frames(ToolCallTracker& t, std::string_view text) {
    t.indexes.invalidate();
    for (std::string_view line : text::split_lines(text)) {
        if (!line.starts_with(kPinpointCue)) continue;
        std::string_view rest = line.substr(kPinpointCue.size());
        // Cuts the trailing text before splitting on commas. "src/a.cpp, ./src/b.cpp. Fix it |
        // more" loses " | more", then ". Fix it", and yields src/a.cpp and src/b.cpp. Dots inside
        // names survive because no space follows them.
        if (size_t k = rest.find(" | "); k != std::string_view::npos) rest = rest.substr(0, k);
        if (size_t k = rest.find(". "); k != std::string_view::npos) rest = rest.substr(0, k);
        for (const std::string& piece : text::split(rest, ',')) {
            std::string_view p = piece;
            while (!p.empty() && p.back() == '.') p.remove_suffix(1);
            std::string key = normalize_call_path(p);
            if (!key.empty()) t.pinpointed_files.insert(std::move(key));
        }
    }
}

}  // namespace brenwick::grounding
