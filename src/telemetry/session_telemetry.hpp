#pragma once
// The process-wide record of what a session has spent and what the model
// service still allows: token counts, the context window, the daily, 5-hour
// and weekly request quotas, the daily token budget and activity counters.
// One record lives behind one lock (`SharedTelemetry`); recorders hold the
// lock only for their field updates and displays copy what they need.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "telemetry/chat_message.hpp"
#include "util/json.hpp"

namespace brenwick::telemetry {

struct SessionTelemetry {
    // The latest repair run's outcome record in its JSON form (the repair
    // loop owns the record; nothing here reads it).
    std::optional<json::OrderedJson> repair_run;
    std::string account_tier;                 // "core", "maralith", "vantor", ... or empty
    std::optional<std::string> quota_kind;    // reason of the last quota refusal
    std::optional<std::string> quota_message;
    std::chrono::steady_clock::time_point started_at{};
    uint64_t turns = 0;
    uint64_t tool_calls = 0;
    uint64_t patches_applied = 0;
    uint64_t files_created = 0;
    uint64_t pruned_lines = 0;
    uint64_t pruned_tokens = 0;
    uint64_t shell_commands = 0;
    uint64_t last_prompt_tokens = 0;
    uint64_t last_completion_tokens = 0;
    uint64_t total_prompt_tokens = 0;
    uint64_t total_completion_tokens = 0;
    uint64_t last_request_tokens = 0;
    uint64_t context_window = 32'768;
    uint64_t daily_reset_at = 0;
    uint64_t session_reset_at = 0;
    uint64_t weekly_reset_at = 0;
    uint64_t daily_tokens_used = 0;
    uint64_t daily_token_budget = 0;
    uint32_t daily_request_limit = 20;
    uint32_t daily_requests_remaining = 20;
    uint32_t session_request_limit = 20;
    uint32_t session_requests_remaining = 20;
    uint32_t weekly_request_limit = 120;
    uint32_t weekly_requests_remaining = 120;
    // Kept for the repair loop, which increments and copies them.
    uint64_t crystals_reused = 0;
    std::optional<std::string> last_reused_crystal;
    uint64_t crystals_saved = 0;
    std::optional<std::string> last_saved_crystal;
    uint64_t healing_rounds = 0;
};

// Current Unix time in whole seconds (0 before 1970).
uint64_t unix_now();
uint64_t next_utc_midnight();
uint64_t session_window_reset_from_now();
uint64_t weekly_reset_from_now();
// The same arithmetic on a given clock value.
uint64_t next_utc_midnight_at(uint64_t now);

SessionTelemetry new_session_telemetry();

// The shared, lock-protected record. Copies share the same record.
class SharedTelemetry {
public:
    SharedTelemetry() : SharedTelemetry(new_session_telemetry()) {}
    explicit SharedTelemetry(SessionTelemetry initial)
        : state_(std::make_shared<State>(std::move(initial))) {}

    // Runs `fn` on the record under the lock and returns its result.
    template <typename Fn>
    decltype(auto) with(Fn&& fn) const {
        std::lock_guard lock(state_->mu);
        return std::forward<Fn>(fn)(state_->record);
    }
    SessionTelemetry snapshot() const {
        std::lock_guard lock(state_->mu);
        return state_->record;
    }
    friend bool operator==(const SharedTelemetry& a, const SharedTelemetry& b) { return a.state_ == b.state_; }

private:
    struct State {
        explicit State(SessionTelemetry r) : record(std::move(r)) {}
        std::mutex mu;
        SessionTelemetry record;
    };
    std::shared_ptr<State> state_;
};

// Token estimates: max(ceil(chars / 4), ceil(words * 1.35)), at least 1; 0 for
// blank text. Messages add 4 each.
uint64_t estimate_text_tokens(std::string_view text);
uint64_t estimate_messages_tokens(std::span<const ChatMessage> messages);

// What a service reported for one request.
struct ReportedUsage {
    uint64_t prompt_tokens = 0;
    uint64_t completion_tokens = 0;
    friend bool operator==(const ReportedUsage&, const ReportedUsage&) = default;
};

// "x-ratelimit-limit", "-remaining", "-reset" of an OpenAI-compatible reply.
struct RequestRateHeaders {
    std::optional<uint32_t> limit;
    std::optional<uint32_t> remaining;
    std::optional<uint64_t> reset_at;
    friend bool operator==(const RequestRateHeaders&, const RequestRateHeaders&) = default;
};

// The gateway's eleven quota headers.
struct GatewayQuotaHeaders {
    std::optional<uint32_t> daily_limit;
    std::optional<uint32_t> daily_remaining;
    std::optional<uint64_t> daily_reset_at;
    std::optional<uint32_t> session_limit;
    std::optional<uint32_t> session_remaining;
    std::optional<uint64_t> session_reset_at;
    std::optional<uint32_t> weekly_limit;
    std::optional<uint32_t> weekly_remaining;
    std::optional<uint64_t> weekly_reset_at;
    std::optional<uint64_t> token_limit;
    std::optional<uint64_t> token_remaining;
    friend bool operator==(const GatewayQuotaHeaders&, const GatewayQuotaHeaders&) = default;
};

// The (prompt, completion) pair a recorder stored; the stream footer shows it.
struct TokenCounts {
    uint64_t prompt = 0;
    uint64_t completion = 0;
    friend bool operator==(const TokenCounts&, const TokenCounts&) = default;
};

// Per-reply updates of the Ollama / OpenAI-compatible clients and of the
// gateway client. A reported 0 is replaced by the estimate; a context window
// below 1,024 is ignored.
TokenCounts record_request_usage(const SharedTelemetry& telemetry, std::span<const ChatMessage> messages,
                                 std::string_view reply, const std::optional<RequestRateHeaders>& rate,
                                 const std::optional<ReportedUsage>& usage, std::optional<uint64_t> context_window);
TokenCounts record_gateway_request_usage(const SharedTelemetry& telemetry, std::span<const ChatMessage> messages,
                                         std::string_view reply, const std::optional<GatewayQuotaHeaders>& quota,
                                         const std::optional<ReportedUsage>& usage,
                                         std::optional<uint64_t> context_window);

// Adds savings of outgoing-message shaping to the pruning counters.
void add_savings(const SharedTelemetry& telemetry, uint64_t lines, uint64_t tokens);

}  // namespace brenwick::telemetry
