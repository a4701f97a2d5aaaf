/*
 * Shrinks chat histories and prepares the messages that go out to a model. Compaction edits the
 * caller's vector in place, swapping a middle run of messages for one system note, while the
 * outgoing and gateway functions leave their input alone and return redacted copies. Long texts
 * lose their middle, with both cuts moved to UTF-8 character boundaries. The remaining functions
 * classify a conversation by its user messages or count its lines.
 */
#include "streaming/compaction.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "quillstrip/redact.hpp"
#include "streaming/digest.hpp"
#include "streaming/prompt_shaping.hpp"
#include "telemetry/session_telemetry.hpp"
#include "tool_contract/markers.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::streaming {
namespace {

using telemetry::estimate_messages_tokens;

std::string redact(std::string_view text) { return quillstrip::redacted(text); }

// The smallest character boundary >= idx.
size_t ceil_boundary(std::string_view s, size_t idx) {
    while (idx < s.size() && (static_cast<unsigned char>(s[idx]) & 0xC0) == 0x80) ++idx;
    // Covers an idx that was already past the end on entry, which the loop leaves untouched.
    return std::min(idx, s.size());
}

ChatMessage compaction_note(size_t removed, uint64_t freed, std::string_view how, std::span<const ChatMessage> dropped) {
    std::string text = fmt::format("{} {} intermediate turns compacted (~{} tokens freed) {}]", markers::kContextCompaction,
                                   removed, freed, how);
    const std::string digest = build_compaction_digest(dropped);
    if (!digest.empty()) text += "\nCompacted Context Digest:\n" + digest;
    return ChatMessage{"system", std::move(text)};
}

// Drops [first, last) and puts the note at `first`.
void replace_range(std::vector<ChatMessage>& conv, size_t first, size_t last, std::string_view how) {
    // This span looks into conv's own storage, so the estimate and the note must be finished
    // before the erase below shifts the messages.
    const std::span<const ChatMessage> dropped(conv.data() + first, last - first);
    const uint64_t freed = estimate_messages_tokens(dropped);
    ChatMessage note = compaction_note(last - first, freed, how, dropped);
    conv.erase(conv.begin() + static_cast<std::ptrdiff_t>(first), conv.begin() + static_cast<std::ptrdiff_t>(last));
    conv.insert(conv.begin() + static_cast<std::ptrdiff_t>(first), std::move(note));
}

uint64_t content_bytes(std::span<const ChatMessage> messages) {
    uint64_t n = 0;
    for (const auto& m : messages) n += m.content.size();
    return n;
}

// The 0x80 test keeps bytes of multi-byte UTF-8 characters out whatever the locale says, so
// trimming with this cannot cut a character apart.
bool is_ascii_punct_or_space(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x80 && (std::ispunct(u) || std::isspace(u));
}

}  // namespace

// Keeps the first two messages and the last `keep`, with one note in between. Above `limit`
// messages it compacts even when the tokens fit the budget; at or below it, only when they do not.
// Six messages or fewer are left alone. With 30 messages, limit 24 and tokens within budget, keep
// is 8, so indexes 2 to 21 give way to the note and 11 messages remain.
void compact_conversation(std::vector<ChatMessage>& conv, size_t limit, uint64_t budget) {
    const size_t n = conv.size();
    if (n == 0) return;
    const uint64_t estimate = estimate_messages_tokens(conv);
    size_t keep = 0;
    if (n > limit) {
        if (n <= 6) return;
        keep = estimate <= budget && limit >= 24 ? 8 : 4;
    } else {
        if (n <= 6 || estimate <= budget) return;
        keep = 4;
    }
    keep = std::min(keep, n - 3);
    if (keep + 2 >= n) return;
    replace_range(conv, 2, n - keep, "to preserve context bounds");
}

void compact_for_context_window(std::vector<ChatMessage>& conv, size_t limit, uint64_t window) {
    // Three quarters of the window, but at least 6000: a window of 32000 gives 24000, while one of
    // 4096 would give 3072 and is raised to 6000.
    const uint64_t budget = std::max<uint64_t>(6000, 3 * std::max<uint64_t>(window, 4096) / 4);
    compact_conversation(conv, limit, budget);
}

CompactionReport compact_history_now(std::vector<ChatMessage>& conv) {
    CompactionReport r;
    r.tokens_before = estimate_messages_tokens(conv);
    const size_t n_before = conv.size();
    // A budget of 0 puts any non-zero estimate over budget, and a limit of 6 sends every longer
    // conversation through compaction: 10 messages become 2 + note + 4 = 7.
    compact_conversation(conv, 6, 0);
    const size_t n = conv.size();
    // Reaches short histories the call above leaves alone. With 6 messages over 3000 tokens,
    // indexes 1 to 3 are replaced, leaving the first message, the note and the last two.
    if (n == n_before && n >= 4 && r.tokens_before > 3000) replace_range(conv, 1, n - 2, "via /compact");
    r.tokens_after = estimate_messages_tokens(conv);
    // A net figure, since the inserted note counts as a message: going from 10 to 7 reports 3,
    // though 4 were dropped.
    r.messages_removed = n_before > conv.size() ? n_before - conv.size() : 0;
    return r;
}

bool mentions_cli(std::span<const ChatMessage> messages) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->role != "user") continue;
        const std::string lower = text::ascii_lower(it->content);
        for (auto w : {"brenwick", "/setup", "/usage", "/quota", "/model", "/doctor", "/hunt", "/blast", "/apr",
                       "/fix", "/mcp", "/compact", "/trust", "/help", "quota", "kuota", "slash command", "--"})
            if (lower.find(w) != std::string::npos) return true;
        // The newest user message alone decides; older ones are not searched.
        return false;
    }
    return false;
}

OutgoingMessages prepare_outgoing_messages(std::span<const ChatMessage> messages, bool gateway, bool native_tools) {
    const bool cli = mentions_cli(messages);
    const size_t n = messages.size();
    // The last four messages escape shortening. With 10 messages, older is 6: a leading system
    // prompt is shaped, 1 to 5 may be shortened and 6 to 9 are only redacted.
    const size_t older = n >= 4 ? n - 4 : 0;
    OutgoingMessages out;
    out.messages.reserve(n);
    for (size_t j = 0; j < n; ++j) {
        const ChatMessage& m = messages[j];
        std::string content;
        if (j == 0 && m.role == "system") {
            content = redact(shape_system_prompt_for_request(m.content, cli, gateway, native_tools));
        } else if (j < older) {
            // Redacted before the cut as well, so the cut cannot split a
            // secret into pieces the redactor no longer recognises.
            content = redact(compact_prior_turn_output(redact(m.content)));
        } else {
            content = redact(m.content);
        }
        out.messages.push_back(ChatMessage{m.role, std::move(content)});
    }
    const uint64_t in = content_bytes(messages);
    const uint64_t now = content_bytes(out.messages);
    // Redaction and shaping can lengthen a text, so growth is reported as 0 instead of wrapping
    // round.
    out.bytes_saved = in > now ? in - now : 0;
    return out;
}

std::string compact_prior_turn_output(std::string_view text) {
    if (text.size() < 361) return std::string(text);
    const bool marked = text.find(markers::kToolResultOpen) != std::string_view::npos ||
                        text.find(markers::kCandidatePatchFailed) != std::string_view::npos ||
                        text.find(markers::kVerificationTestResult) != std::string_view::npos;
    // Text without one of these tool markers stays whole, however long it is.
    if (!marked) return std::string(text);
    const size_t head_end = utf8::floor_boundary(text, 200);
    // The head cut moves back and the tail cut forward, so a character straddling either cut is
    // dropped whole and counted in k. For 1000 ASCII bytes the cuts are at 200 and 880, and k is
    // 680.
    const size_t tail_start = ceil_boundary(text, text.size() - 120);
    const size_t k = tail_start > head_end ? tail_start - head_end : 0;
    return std::string(text.substr(0, head_end)) + fmt::format("\n[...Vestrel compacted {} prior-turn bytes...]\n", k) +
           std::string(text.substr(tail_start));
}

ChatMessage redact_and_clip_message(const ChatMessage& message) {
    std::string text = redact(message.content);
    if (text.size() > 24'000) {
        const size_t head_end = utf8::floor_boundary(text, 17'500);
        const size_t tail_start = ceil_boundary(text, text.size() - 5'800);
        // Cannot wrap: the text exceeds 24000 bytes, so the tail starts beyond 18200, past the
        // head's end at 17500 or just before.
        const size_t k = tail_start - head_end;
        text = text.substr(0, head_end) +
               fmt::format("\n\n[...Vestrel clipped {} middle bytes to respect gateway message ceiling...]\n\n", k) +
               text.substr(tail_start);
        // Joining head, notice and tail creates new neighbouring text, so the result is redacted
        // again.
        text = redact(text);
    }
    return ChatMessage{message.role, std::move(text)};
}

std::vector<ChatMessage> redact_and_clip_messages(std::span<const ChatMessage> messages) {
    std::vector<ChatMessage> out;
    out.reserve(messages.size());
    for (const auto& m : messages) out.push_back(redact_and_clip_message(m));
    return out;
}

// Returns at most 48 messages: the first, a note and the last 46. For 100 messages it keeps index
// 0 and 54 to 99, and the note reports 53 omitted. The 48, 47 and 46 below depend on each other
// and must change together.
std::vector<ChatMessage> gateway_message_window(std::span<const ChatMessage> messages) {
    const size_t n = messages.size();
    if (n <= 48) return redact_and_clip_messages(messages);
    std::vector<ChatMessage> out;
    out.reserve(48);
    out.push_back(redact_and_clip_message(messages[0]));
    out.push_back(ChatMessage{
        "system",
        fmt::format("{} {} older messages omitted to stay within gateway 50-message ceiling]",
                    markers::kContextCompaction, n - 47)});
    for (size_t i = n - 46; i < n; ++i) out.push_back(redact_and_clip_message(messages[i]));
    return out;
}

bool is_small_talk_turn(std::optional<std::string_view> step_class, std::span<const ChatMessage> messages) {
    if (step_class && *step_class == "lightweight_followup") return true;
    const ChatMessage* only = nullptr;
    for (const auto& m : messages) {
        if (m.role != "user") continue;
        // A second user message means a conversation under way, so greetings count only when there
        // is exactly one.
        if (only) return false;
        only = &m;
    }
    if (!only) return false;
    std::string_view t = utf8::trim(only->content);
    if (auto at = t.find("[Language Context:"); at != std::string_view::npos) t = t.substr(0, at);
    t = utf8::trim(t);
    while (!t.empty() && is_ascii_punct_or_space(t.front())) t.remove_prefix(1);
    while (!t.empty() && is_ascii_punct_or_space(t.back())) t.remove_suffix(1);
    t = utf8::trim(t);
    // The whole remaining text must equal an entry: "Thanks!!" matches once its punctuation is
    // stripped, "ok, do it" does not.
    const std::string w = text::ascii_lower(t);
    for (auto g : {"hi", "ok", "hai", "hey", "oke", "sip", "halo", "pagi", "sore", "siap", "hello", "siang", "malam",
                   "thanks", "makasih", "thank you", "terima kasih"})
        if (w == g) return true;
    return false;
}

uint64_t count_content_lines(std::span<const ChatMessage> messages) {
    uint64_t lines = 0;
    for (const auto& m : messages) {
        if (m.content.empty()) continue;
        lines += static_cast<uint64_t>(std::count(m.content.begin(), m.content.end(), '\n'));
        // Counts a last line that has no line feed, so "a\nb" and "a\nb\n" both give 2.
        if (m.content.back() != '\n') ++lines;
    }
    return lines;
}

}  // namespace brenwick::streaming
