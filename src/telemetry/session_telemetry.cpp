/*
 * Keeps the numbers that the footer and the cards show: tokens spent and requests left per quota
 * window. A new record starts with reset times worked out from the local clock. After each reply
 * one of two recorders settles the token counts, then updates the shared record in a single locked
 * step, preferring figures the service reported and otherwise estimating tokens or counting one
 * request off. The gateway recorder also tracks the daily token budget and takes all three windows
 * from the headers, while the other recorder gets at most the daily window from them.
 */
#include "telemetry/session_telemetry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/utf8.hpp"

namespace brenwick::telemetry {
namespace {

constexpr uint64_t kDay = 86'400;
constexpr uint64_t kSessionWindow = 18'000;  // the five-hour request window
constexpr uint64_t kWeek = 7 * kDay;

// Tests against max - b before adding, so the check itself cannot overflow; a sum that would wrap
// gives the largest value instead.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    return a > max - b ? max : a + b;
}

// The counters are unsigned, so taking one from 0 would wrap to a huge allowance; 0 stays 0.
template <typename T>
void count_down(T& v) {
    if (v > 0) --v;
}

TokenCounts token_counts(std::span<const ChatMessage> messages, std::string_view reply,
                         const std::optional<ReportedUsage>& usage) {
    // Each side falls back on its own: a report of 120 prompt and 0 completion tokens keeps the
    // 120 and estimates the completion from the reply text.
    TokenCounts c;
    c.prompt = usage && usage->prompt_tokens != 0 ? usage->prompt_tokens : estimate_messages_tokens(messages);
    c.completion = usage && usage->completion_tokens != 0 ? usage->completion_tokens : estimate_text_tokens(reply);
    return c;
}

// Changes several fields of the record, so the caller must hold its lock, as both recorders do by
// calling it inside with().
void record_tokens(SessionTelemetry& t, TokenCounts c, std::optional<uint64_t> context_window) {
    t.last_prompt_tokens = c.prompt;
    t.last_completion_tokens = c.completion;
    t.total_prompt_tokens += c.prompt;
    t.total_completion_tokens += c.completion;
    t.last_request_tokens = c.prompt + c.completion;
    if (context_window && *context_window >= 1024) t.context_window = *context_window;
}

// One quota window of the gateway headers: limit, then remaining capped at
// that limit (or one request counted), then the reset time.
void apply_window(uint32_t& limit, uint32_t& remaining, uint64_t& reset_at, std::optional<uint32_t> h_limit,
                  std::optional<uint32_t> h_remaining, std::optional<uint64_t> h_reset) {
    // The limit has to be updated before the cap below uses it. With a stored limit of 20 and
    // headers saying limit 10, remaining 15, the limit becomes 10 and remaining is stored as 10.
    if (h_limit && *h_limit != 0) limit = *h_limit;
    if (h_remaining)
        remaining = std::min(limit, *h_remaining);
    else
        count_down(remaining);
    // A reset time of 0 counts as not reported and leaves the earlier one in place.
    if (h_reset && *h_reset != 0) reset_at = *h_reset;
}

}  // namespace

uint64_t unix_now() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return s < 0 ? 0 : static_cast<uint64_t>(s);
}

// Integer division drops the time of day. For 100,000 that gives 1 * 86,400 + 86,400 = 172,800; a
// time exactly on midnight yields the following midnight, never itself.
uint64_t next_utc_midnight_at(uint64_t now) { return (now / kDay) * kDay + kDay; }
uint64_t next_utc_midnight() { return next_utc_midnight_at(unix_now()); }
uint64_t session_window_reset_from_now() { return unix_now() + kSessionWindow; }
uint64_t weekly_reset_from_now() { return unix_now() + kWeek; }

// These reset times are only starting guesses, full windows counted from now; the recorders
// overwrite them when headers carry real ones.
SessionTelemetry new_session_telemetry() {
    SessionTelemetry t;
    t.started_at = std::chrono::steady_clock::now();
    t.daily_reset_at = next_utc_midnight();
    t.session_reset_at = session_window_reset_from_now();
    t.weekly_reset_at = weekly_reset_from_now();
    return t;
}

uint64_t estimate_text_tokens(std::string_view text) {
    const std::string_view t = utf8::trim(text);
    if (t.empty()) return 0;
    uint64_t chars = 0;
    uint64_t words = 0;
    bool in_word = false;
    // The loop has no step of its own: decode moves pos past each code point, so chars counts code
    // points and not bytes.
    for (size_t pos = 0; pos < t.size();) {
        const char32_t cp = utf8::decode(t, pos);
        ++chars;
        const bool ws = utf8::is_whitespace(cp);
        // A word is counted at its first character, so a run of several spaces does not add words.
        if (!ws && !in_word) ++words;
        in_word = !ws;
    }
    // Adding 3 before dividing rounds up. "a b c d" has 7 characters, giving 2, and 4 words,
    // giving 5.4 rounded up to 6, so the estimate is 6.
    const uint64_t by_chars = (chars + 3) / 4;
    const double w = std::ceil(static_cast<double>(words) * 1.35);
    uint64_t by_words = 0;
    // Converting a double beyond the integer's range is undefined behaviour, so such values are
    // clamped before the cast.
    if (w >= static_cast<double>(std::numeric_limits<uint64_t>::max()))
        by_words = std::numeric_limits<uint64_t>::max();
    else if (w > 0)
        by_words = static_cast<uint64_t>(w);
    return std::max<uint64_t>({by_chars, by_words, 1});
}

uint64_t estimate_messages_tokens(std::span<const ChatMessage> messages) {
    uint64_t sum = 0;
    for (const auto& m : messages) sum += estimate_text_tokens(m.content) + 4;
    return sum;
}

TokenCounts record_request_usage(const SharedTelemetry& telemetry, std::span<const ChatMessage> messages,
                                 std::string_view reply, const std::optional<RequestRateHeaders>& rate,
                                 const std::optional<ReportedUsage>& usage, std::optional<uint64_t> context_window) {
    // Counted before the lock is taken, because estimating walks through the text of all messages.
    const TokenCounts c = token_counts(messages, reply, usage);
    telemetry.with([&](SessionTelemetry& t) {
        record_tokens(t, c, context_window);
        if (!rate) {
            count_down(t.daily_requests_remaining);
        } else {
            if (rate->limit && *rate->limit != 0) t.daily_request_limit = *rate->limit;
            // Capped at the limit just stored above, so this order matters; without a reported
            // figure this request is counted off locally.
            if (rate->remaining)
                t.daily_requests_remaining = std::min(t.daily_request_limit, *rate->remaining);
            else
                count_down(t.daily_requests_remaining);
            if (rate->reset_at && *rate->reset_at != 0) t.daily_reset_at = *rate->reset_at;
        }
        // RequestRateHeaders has nothing for the 5-hour and weekly windows, so both are always
        // counted down here.
        count_down(t.session_requests_remaining);
        count_down(t.weekly_requests_remaining);
    });
    return c;
}

TokenCounts record_gateway_request_usage(const SharedTelemetry& telemetry, std::span<const ChatMessage> messages,
                                         std::string_view reply, const std::optional<GatewayQuotaHeaders>& quota,
                                         const std::optional<ReportedUsage>& usage,
                                         std::optional<uint64_t> context_window) {
    const TokenCounts c = token_counts(messages, reply, usage);
    telemetry.with([&](SessionTelemetry& t) {
        record_tokens(t, c, context_window);
        if (!quota) {
            count_down(t.daily_requests_remaining);
            count_down(t.session_requests_remaining);
            count_down(t.weekly_requests_remaining);
            return;
        }
        const GatewayQuotaHeaders& h = *quota;
        // Without a non-zero token limit the reported remaining count is not used, since spending
        // is derived as limit minus remaining.
        if (h.token_limit && *h.token_limit != 0) {
            t.daily_token_budget = *h.token_limit;
            if (h.token_remaining) {
                // The remaining count was taken before this reply, so only
                // its completion tokens are added on top.
                const uint64_t before =
                    *h.token_remaining > *h.token_limit ? 0 : *h.token_limit - *h.token_remaining;
                // With limit 1,000, remaining 900 and 50 completion tokens this gives 100 + 50 =
                // 150. If 200 is already recorded, 200 stays, so a lower report never moves the
                // figure back.
                t.daily_tokens_used = std::max(t.daily_tokens_used, saturating_add(before, c.completion));
            } else {
                t.daily_tokens_used = saturating_add(t.daily_tokens_used, saturating_add(c.prompt, c.completion));
            }
        } else if (t.daily_token_budget != 0) {
            // No limit came with this reply, but an earlier budget is known, so the whole request
            // is added locally to keep the figure moving.
            t.daily_tokens_used = saturating_add(t.daily_tokens_used, saturating_add(c.prompt, c.completion));
        }
        apply_window(t.daily_request_limit, t.daily_requests_remaining, t.daily_reset_at, h.daily_limit,
                     h.daily_remaining, h.daily_reset_at);
        apply_window(t.session_request_limit, t.session_requests_remaining, t.session_reset_at, h.session_limit,
                     h.session_remaining, h.session_reset_at);
        apply_window(t.weekly_request_limit, t.weekly_requests_remaining, t.weekly_reset_at, h.weekly_limit,
                     h.weekly_remaining, h.weekly_reset_at);
    });
    return c;
}

void add_savings(const SharedTelemetry& telemetry, uint64_t lines, uint64_t tokens) {
    telemetry.with([&](SessionTelemetry& t) {
        t.pruned_lines += lines;
        t.pruned_tokens += tokens;
    });
}

}  // namespace brenwick::telemetry
