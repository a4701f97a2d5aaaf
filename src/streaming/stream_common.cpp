/*
 * Supplies the steps around a streamed chat request: policy check and spinner, splitting of event
 * lines, live echo, savings figures and the lookup of an Ollama model's context window. LiveEcho
 * holds text in pending until a write is due, while printed is a separate record that end_line
 * consults; print_pending does not add to it. The context lookup posts to the host, parses the
 * reply and leaves the choice of value to context_window_from_show_reply.
 */
#include "streaming/stream_common.hpp"

#include <algorithm>

#include "streaming/compaction.hpp"
#include "security/conversation_scan.hpp"
#include "streaming/reply_fields.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::streaming {

// Accepts both event-stream lines and bare JSON lines: "data: [DONE]" gives "[DONE]", and a line
// from { to } is returned whole. Blank lines and other fields such as "event:" give none. A bare
// JSON line must arrive without its line ending, or the closing brace test fails.
std::optional<std::string_view> sse_payload(std::string_view line) {
    if (line.size() >= 5 && line.starts_with("data:")) return utf8::trim(line.substr(5));
    if (line.starts_with('{') && line.ends_with('}')) return line;
    return std::nullopt;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Counts four bytes as one token, rounded down but never below 1: 10 bytes give 2, an empty text
// gives 1.
uint64_t raw_token_estimate(std::string_view raw) { return std::max<uint64_t>(1, raw.size() / 4); }

bool LiveEcho::print_if_due(const ClientEnv& env, bool force) {
    if (pending.empty()) return true;
    // Short pieces are gathered for up to 16 ms unless a newline arrives. No timer runs here, so
    // text still pending after the last piece stays unseen until a call with force or to
    // print_pending.
    const bool due = force || pending.find('\n') != std::string::npos ||
                     Clock::now() - last_print >= std::chrono::milliseconds(16);
    if (!due) return true;
    return print_pending(env);
}

bool LiveEcho::print_pending(const ClientEnv& env) {
    if (pending.empty()) return true;
    const bool ok = env.console.out(pending);
    // Cleared even when the write failed, so a later call does not send the same text twice; the
    // failure is passed on in the result.
    pending.clear();
    last_print = Clock::now();
    return ok;
}

bool LiveEcho::end_line(const ClientEnv& env) {
    // Nothing printed, or a line already ended, needs no newline. The one added below is recorded
    // in printed, so a second call writes nothing.
    if (printed.empty() || printed.back() == '\n') return true;
    printed += '\n';
    return env.console.out("\n");
}

SpinnerSlot start_spinner_for(const ClientEnv& env, std::string_view route, std::optional<std::string_view> step_class,
                              std::span<const ChatMessage> conversation) {
    SpinnerSlot slot;
    if (!env.quiet && env.spinner)
        slot.spinner = start_request_spinner(route, step_class, conversation, env.telemetry);
    return slot;
}

std::optional<Error> content_policy_refusal(const ClientEnv& env, std::span<const ChatMessage> conversation) {
    if (!env.content_policy) return std::nullopt;
    const auto hit = env.content_policy(conversation);
    if (!hit) return std::nullopt;
    // Quiet mode drops only the card; the refusal is still returned as an error.
    if (!env.quiet) {
        security::print_content_policy_block(hit->category, hit->message,
                                             [&env](const auto& lines) { print_card_lines(env, lines); });
    }
    return Error(security::content_request_error(*hit));
}

void record_shaping_savings(const ClientEnv& env, std::span<const ChatMessage> conversation,
                            std::span<const ChatMessage> outgoing, uint64_t saved, uint64_t tools) {
    // At four bytes per token, 3 bytes or fewer would add zero tokens, so nothing is recorded.
    if (saved + tools <= 3) return;
    const uint64_t before = count_content_lines(conversation);
    const uint64_t after = count_content_lines(outgoing);
    uint64_t lines = before > after ? before - after : 0;
    // Tool bytes have no lines of their own, so 80 of them count as one, with at least one line
    // from 4 bytes up. With 40 lines before, 30 after, saved 1000 and tools 200, this records 10 +
    // 2 = 12 lines and 1200 / 4 = 300 tokens.
    lines += std::max<uint64_t>(tools / 80, tools >= 4 ? 1 : 0);
    if (lines == 0) lines = 1;
    telemetry::add_savings(env.telemetry, lines, (saved + tools) / 4);
}

json::Json messages_json(std::span<const ChatMessage> messages) { return chat_messages_to_json(messages); }

std::optional<uint64_t> context_window_from_show_reply(const json::Json& reply) {
    if (!reply.is_object()) return std::nullopt;
    if (auto p = reply.find("parameters"); p != reply.end() && p->is_string()) {
        for (auto line : text::split(p->get_ref<const std::string&>(), '\n')) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const auto words = text::split_whitespace(line);
            if (words.size() < 2 || text::ascii_lower(words[0]) != "num_ctx") continue;
            // A value that doesn't parse or is below 1024 is passed over and the search continues,
            // so the first usable num_ctx line wins.
            if (auto n = text::parse_u64(words[1]); n && *n >= 1024) return static_cast<uint64_t>(*n);
        }
        // No usable num_ctx line: model_info decides.
    }
    if (auto info = reply.find("model_info"); info != reply.end() && info->is_object()) {
        for (auto it = info->begin(); it != info->end(); ++it) {  // keys in ascending order
            const std::string& key = it.key();
            // The suffix with its dot is 15 characters long, so a key like "llama.context_length"
            // matches and a bare "context_length" does not. Of several matches, the first in key
            // order with at least 1024 is returned.
            if (key.size() < 15 || !key.ends_with(".context_length")) continue;
            if (auto n = non_negative_int(it.value()); n && *n >= 1024) return *n;
        }
    }
    return std::nullopt;
}

std::string trim_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

std::optional<uint64_t> ask_ollama_context_window(const http::HttpClient& client, std::string_view host,
                                                  std::string_view model, std::chrono::milliseconds timeout) {
    json::Json body = json::Json::object();
    body["name"] = std::string(model);
    http::RequestOptions opts;
    opts.total_timeout = timeout;
    // Trailing slashes are removed first, since a host ending in one would otherwise yield
    // "//api/show".
    auto reply = client.request("POST", trim_trailing_slashes(host) + "/api/show",
                                {{"Content-Type", "application/json"}}, json::dump(body), {}, opts);
    // A failed request, a status outside 200 to 299 and a body that isn't JSON all give none, so
    // the caller can't tell them from a model that reports no window.
    if (!reply || reply->status < 200 || reply->status > 299) return std::nullopt;
    auto parsed = json::parse(reply->body);
    if (!parsed) return std::nullopt;
    return context_window_from_show_reply(*parsed);
}

}  // namespace brenwick::streaming
