/*
 * Sends a conversation to the inference gateway as a streaming chat request and returns the whole
 * reply text, echoing it to the terminal while it arrives. stream_gateway_chat builds one JSON
 * body and makes up to two attempts; in each, Acquisition turns the request into a successful
 * response and GatewayStream reads that response to its end. Route, body, spinner and continuation
 * token live outside the attempts, so a route switch made in the first also holds for the second.
 * A StreamFailure says whether reconnecting is still allowed, which depends on how much of the
 * reply had arrived. Session telemetry is updated on both outcomes: limits and reset times on an
 * exhausted quota, token usage on a finished reply.
 */
#include "streaming/gateway_client.hpp"

#include <variant>

#include <fmt/format.h>

#include "security/conversation_scan.hpp"
#include "streaming/compaction.hpp"
#include "streaming/display_filter.hpp"
#include "streaming/http_support.hpp"
#include "streaming/line_splitter.hpp"
#include "streaming/markup_strip.hpp"
#include "streaming/reply_fields.hpp"
#include "streaming/request_tools.hpp"
#include "streaming/routes.hpp"
#include "streaming/stream_common.hpp"
#include "streaming/stream_read_state.hpp"
#include "streaming/tool_calls.hpp"
#include "streaming/usage_headers.hpp"
#include "telemetry/context_window.hpp"
#include "telemetry/gauges.hpp"
#include "telemetry/quota_card.hpp"
#include "telemetry/quota_panel.hpp"
#include "tool_contract/markers.hpp"
#include "tui/box_helper.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::streaming {
namespace {

using Kind = StreamStep::Kind;

// Absent and whitespace-only values give the same nullopt, so callers can leave out a header
// instead of sending a blank one.
std::optional<std::string> trimmed_nonblank(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    const std::string_view t = utf8::trim(*s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// A failed read becomes an empty string, so an error report is still built when the body can't be
// fetched; it then just ends without body text.
std::string body_text(ResponseStream& r, const ClientEnv& env) {
    return r.read_text(env.timeouts.idle_before_activity).value_or("");
}

// The error text with each of its causes after ": ".
std::string error_chain(const Error& e) {
    std::string s = e.message();
    for (const auto& c : e.causes()) s += ": " + c;
    return s;
}

// A non-object, a missing key, a value that isn't a string and an empty string all give nullopt.
// With trim set, "  " also counts as empty; without it, the blanks are returned as they are.
std::optional<std::string> json_string(const json::Json& obj, const char* key, bool trim) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    std::string v = it->get<std::string>();
    if (trim) v = std::string(utf8::trim(v));
    if (v.empty()) return std::nullopt;
    return v;
}

// The pointer refers into obj, so it is valid only while obj lives and is not modified.
const json::Json* json_object(const json::Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it != obj.end() && it->is_object() ? &*it : nullptr;
}

// ---------------------------------------------------------------- acquisition

struct Acquisition {
    const std::string& url;
    // Shared with the caller and changed in place by a route switch, as is route; the two must
    // stay in step because the body carries the model name that is actually sent.
    json::Json& body;
    std::string& route;
    const GatewayChatRequest& req;
    // Goes to the primary gateway through post(); the failover request does not carry it.
    const std::optional<std::string>& continuation;
    const std::optional<std::string>& credential;
    SpinnerSlot& spinner;
    const ClientEnv& env;

    using Outcome = Result<std::unique_ptr<ResponseStream>>;

    // Reads body afresh on each call, so a call after the route switch sends the new model name.
    Outcome post() {
        return post_gateway_chat(url, body, req.step_class, continuation, credential, env);
    }

    // Clears the spinner before the error travels up, so that the caller's message does not share
    // a line with it.
    Outcome failure(Error error) {
        spinner.clear();
        return fail(std::move(error));
    }
    Outcome failure(std::string message) { return failure(Error(std::move(message))); }

    // Makes a single request to the backup endpoint and returns its response to be streamed like a
    // primary one. Requires req.backup_url to be set, as it is dereferenced without a test; run()
    // checks it first. label names the primary route, so a double failure reports both sides.
    Outcome failover(std::string_view label) {
        if (!env.quiet) {
            if (spinner)
                spinner.set("Primary gateway unavailable. Engaging redundant AWS failover endpoint...");
            else
                env.console.out("  [FAILOVER] Gateway degraded. Failing over to redundant AWS backend...\n");
        }
        ChatHttpRequest backup;
        backup.url = backup_chat_url(*req.backup_url);
        backup.headers = {{"Content-Type", "application/json"}};
        if (req.gateway_key)
            if (auto key = trimmed_nonblank(req.gateway_key)) backup.headers.emplace_back("Authorization", "Bearer " + *key);
        // Sends the same body as the primary received, including the model name, but without the
        // step class and continuation headers that post_gateway_chat adds.
        SendOutcome sent = env.transport->send_chat_request(backup, body, env.timeouts.header_wait, env.stop);
        if (sent.kind != SendOutcome::Kind::Response)
            return failure(fmt::format("Both {} and AWS Backup failed. AWS connection error: {}", label,
                                       error_chain(sent.error)));
        const int status = sent.response->status();
        // Any other status ends the turn here: the backup gets no second try and no quota handling
        // of its own.
        if (status >= 200 && status <= 299) return std::move(sent.response);
        const std::string text = body_text(*sent.response, env);
        return failure(fmt::format("Both {} and AWS Backup failed. AWS status {}: {}", label,
                                   status_with_reason(status), text));
    }

    // Turns a status that is neither retried nor treated as a quota into an error. The body
    // arrives as text because a caller may already have consumed it from the response.
    Outcome other_status(ResponseStream& r, std::string_view label, const std::string& text) {
        spinner.clear();
        const int status = r.status();
        // HTTP 451 is handled as a content policy block. If the body isn't JSON or lacks the
        // fields, the category falls back to CONTENT_POLICY and the message to the raw body, so
        // the block is still reported.
        if (status == 451) {
            const auto parsed = json::parse(text);
            const json::Json j = parsed ? *parsed : json::Json::object();
            const std::string category = json_string(j, "category", false).value_or("CONTENT_POLICY");
            const std::string message = json_string(j, "message", false).value_or(text);
            if (!env.quiet) {
                security::print_content_policy_block(category, message,
                                                     [&](const auto& lines) { print_card_lines(env, lines); });
            }
            // Returned in quiet mode too; quiet suppresses just the printed card.
            return fail(fmt::format("{}{}]: {}", markers::kContentPolicyViolation, category, message));
        }
        return fail(fmt::format("{} error ({}): {}", label, status_with_reason(status), text));
    }

    // Merges what the headers and the JSON body say about the quota, stores it in the telemetry,
    // then shows the panel or the card. It always returns a failure, since the turn can't go on,
    // but the wording depends on what the user chose.
    Outcome quota_exhausted(const http::Headers& headers, const json::Json& j, std::optional<std::string> reason,
                            std::optional<std::string> message) {
        spinner.clear();
        const GatewayQuotaHeaders h = parse_gateway_quota_headers(headers);
        const uint64_t now = telemetry::unix_now();
        const json::Json* q5 = json_object(j, "quota_5h");
        const json::Json* qw = json_object(j, "quota_weekly");
        const std::optional<uint64_t> resets_in = non_negative_field(j, "resets_in_seconds");
        // The first argument wins when both are present; the calls below pass the header value
        // first, so headers take precedence over the JSON body.
        auto pick = [](std::optional<uint64_t> a, std::optional<uint64_t> b) { return a ? a : b; };
        auto from = [&](const json::Json* o, const char* k) { return o ? non_negative_field(*o, k) : std::nullopt; };

        // Each reset time has a fallback, so the card always has a time to show. With no reset_at
        // and resets_in_seconds of 600, the session and daily resets are now + 600; without that
        // field the session falls back to 18,000 s (5 hours) and the daily one to the next UTC
        // midnight. The weekly fallback is 604,800 s (7 days) and ignores resets_in_seconds.
        uint64_t session_reset = 0, weekly_reset = 0, daily_reset = 0;
        if (auto v = pick(h.session_reset_at, from(q5, "reset_at")))
            session_reset = normalise_reset_time(*v);
        else
            session_reset = now + (resets_in ? *resets_in : 18'000);
        if (auto v = pick(h.weekly_reset_at, from(qw, "reset_at")))
            weekly_reset = normalise_reset_time(*v);
        else
            weekly_reset = now + 604'800;
        if (h.daily_reset_at)
            daily_reset = normalise_reset_time(*h.daily_reset_at);
        else if (resets_in)
            daily_reset = now + *resets_in;
        else
            daily_reset = telemetry::next_utc_midnight_at(now);

        // Returns a copy of the updated telemetry, so the panel and the card below work on one
        // consistent snapshot after the callback has ended.
        const telemetry::SessionTelemetry copy = env.telemetry.with([&](telemetry::SessionTelemetry& t) {
            // A limit of 0 is ignored and the earlier limit stays, while a remaining count of 0
            // further down is accepted as real.
            if (h.daily_limit && *h.daily_limit != 0) t.daily_request_limit = *h.daily_limit;
            const auto session_limit = h.session_limit ? std::optional<uint64_t>(*h.session_limit) : from(q5, "limit");
            if (session_limit && *session_limit != 0) t.session_request_limit = static_cast<uint32_t>(*session_limit);
            const auto weekly_limit = h.weekly_limit ? std::optional<uint64_t>(*h.weekly_limit) : from(qw, "limit");
            if (weekly_limit && *weekly_limit != 0) t.weekly_request_limit = static_cast<uint32_t>(*weekly_limit);
            // A reported remaining count wins over the reason; the reason sets the count to zero
            // only when neither headers nor body gave a number. With neither, the earlier count is
            // kept.
            if (auto v = h.session_remaining ? std::optional<uint64_t>(*h.session_remaining) : from(q5, "remaining"))
                t.session_requests_remaining = static_cast<uint32_t>(*v);
            else if (reason == "session_limit_reached")
                t.session_requests_remaining = 0;
            if (auto v = h.weekly_remaining ? std::optional<uint64_t>(*h.weekly_remaining) : from(qw, "remaining"))
                t.weekly_requests_remaining = static_cast<uint32_t>(*v);
            else if (reason == "weekly_limit_reached")
                t.weekly_requests_remaining = 0;
            t.daily_requests_remaining = 0;
            t.session_reset_at = session_reset;
            t.weekly_reset_at = weekly_reset;
            t.daily_reset_at = daily_reset;
            // Both stay set until a later reply completes, when GatewayStream::run resets them.
            t.quota_kind = reason;
            t.quota_message = message;
            return t;
        });

        // The panel needs both permission and a handler. If it returns no choice, control falls
        // through to the printed card, so the user sees the quota state either way.
        if (env.panel_allowed && env.panel_allowed() && env.quota_panel) {
            auto choice = env.quota_panel(copy);
            if (choice) {
                switch (*choice) {
                    case telemetry::QuotaAction::SwitchToOllama:
                        env.console.err_line("Backend switch requested. Restart or run with `--backend ollama`.");
                        return fail("Quota exhausted. Switched backend preference to Ollama local inference.");
                    case telemetry::QuotaAction::Refresh:
                        return fail("Quota status refreshed. Please retry your turn.");
                    case telemetry::QuotaAction::Exit:
                        return fail("Quota exhausted. Exited session.");
                }
            }
        }
        env.console.err_line("");
        print_card_lines(env, telemetry::quota_card_lines(copy, tui::card_width()));
        env.console.err_line("");
        return fail(fmt::format("Usage quota exhausted. 5-hour window refills in {}. Weekly pool resets in {}.",
                                telemetry::format_time_until(copy.session_reset_at),
                                telemetry::format_time_until(copy.weekly_reset_at)));
    }

    // Sends the request and maps the result: a 2xx response is returned, a refused tier route is
    // switched once, a connection failure, 429 or 5xx goes to the backup when there is one, and a
    // burst limit is waited out. What remains becomes an error.
    Outcome run() {
        Outcome current = post();
        // A stopped request goes no further: no route switch, retry or failover.
        if (!current && current.error().is(ErrorKind::Cancelled)) return failure(std::move(current.error()));

        // The route switch, once, before the response loop.
        if (is_upper_tier_route(route) && current && (*current)->status() == 403) {
            // Reading the body uses up this response, so the branches that go on must post again
            // rather than pass it to the loop.
            const std::string text = body_text(**current, env);
            if (is_refused_route_reply(403, text)) {
                // Changes the caller's route as well as the body, so labels, the context window
                // and a later reconnect all use the core route.
                route = std::string(kCoreRoute);
                body["model"] = route;
                // GatewayStream::run fills in a tier only when it is blank, so this value is not
                // overwritten by what it infers from the reply's headers.
                env.telemetry.with([](telemetry::SessionTelemetry& t) { t.account_tier = "core"; });
                if (!env.quiet) spinner.set("Tier route unavailable (403). Switching route to brenwick-core...");
                current = post();
            } else if (!req.backup_url) {
                return failure(fmt::format("Cloudflare Worker error ({}): {}", status_with_reason(403), text));
            } else {
                // With a backup configured, an unrecognised 403 gets one fresh request, whose
                // result the loop then judges by its own status.
                current = post();
            }
        }

        // At most three responses are examined, with waits after the first two. Only a burst limit
        // without a backup leads to another pass; each other case returns.
        for (int pass = 0; pass < 3; ++pass) {
            if (current && (*current)->status() >= 200 && (*current)->status() <= 299) return current;
            const std::string label(gateway_route_label(route));
            // Status 0 stands for no response at all, which keeps the tests below from touching an
            // empty result.
            const int status = current ? (*current)->status() : 0;
            // A backup takes priority over waiting: a 429 fails over at once, without the burst
            // retry or the quota card.
            if (req.backup_url && (!current || status == 429 || (status >= 500 && status <= 599)))
                return failover(label);
            if (!current) {
                spinner.clear();
                return fail(std::move(current.error())
                                .context(fmt::format("Failed to connect to {} (no AWS backup endpoint active)", label)));
            }
            ResponseStream& r = **current;
            if (req.backup_url) return other_status(r, label, body_text(r, env));

            const std::optional<uint64_t> retry_after = parse_retry_after(r.headers());
            const std::string text = body_text(r, env);
            if (status != 429) return other_status(r, label, text);

            const auto parsed = json::parse(text);
            const json::Json j = parsed && parsed->is_object() ? *parsed : json::Json::object();
            const std::optional<std::string> reason = json_string(j, "reason", true);
            const std::optional<std::string> message = json_string(j, "message", true);
            // An explicit reason rules out a burst. Without one, the word "burst" in the body or a
            // Retry-After of at most 15 seconds marks a short limit worth waiting for; a
            // Retry-After of 3600 with no such word is treated as an exhausted quota.
            const bool burst = !reason && (text::ascii_lower(text).find("burst") != std::string::npos ||
                                           (retry_after && *retry_after <= 15));
            if (burst && pass < 2) {
                // The wait is held between 1 and 15 seconds: no Retry-After gives 2, a value of 0
                // gives 1, and 60 on a body that mentions "burst" gives 15.
                uint64_t delay = std::min<uint64_t>(retry_after.value_or(2), 15);
                if (delay == 0) delay = 1;
                if (!env.quiet) spinner.set(fmt::format("{} burst ceiling (429). Retrying in {}s...", label, delay));
                pause_for(env, std::chrono::seconds(delay));
                // Checked after the pause, so a stop during the wait does not send another
                // request.
                if (env.stop.stop_requested()) return failure(Error(ErrorKind::Cancelled, "Request cancelled"));
                // Replaces the response that r refers to, so r must not be used after this; the
                // next pass binds it again.
                current = post();
                continue;
            }
            return quota_exhausted(r.headers(), j, burst ? std::optional<std::string>("burst_limit_reached") : reason,
                                   message);
        }
        return failure("Request to inference gateway failed without response");
    }
};

// ---------------------------------------------------------------- reading

struct StreamFailure {
    // True when stream_gateway_chat may start the request over. It still does so only after the
    // first attempt.
    bool retryable = false;
    Error error;
};

// Reads one response and holds the state gathered from it: raw text, tool calls, usage and
// continuation token. A new object is made for each attempt, so nothing from a broken stream leaks
// into the next.
struct GatewayStream : StreamReadState<GatewayChatRequest> {
    GatewayStream(const GatewayChatRequest& r, const ClientEnv& e, SpinnerSlot& s, const std::string& rt,
                  std::span<const ChatMessage> o)
        : StreamReadState(r, e, s, o), route(rt) {}

    const std::string& route;
    // Starts from the response headers and is replaced by a token found in a chunk; it is stored
    // only once the reply is complete.
    std::optional<std::string> token;

    // The test for a reconnect that repeats nothing. Reasoning counts as something received
    // through activity, while a tool call fragment without a name does not.
    bool nothing_received() const { return !activity && raw.empty() && has_no_named_tool_call(calls); }

    // Before a fatal failure: what was shown ends on its own line.
    void settle_output() {
        if (!env.quiet) {
            (void)echo.print_pending(env);
            (void)echo.end_line(env);
        }
        spinner.clear();
    }

    // Handles one line of the event stream. nullopt means carry on, also for lines without a
    // payload and for payloads that don't parse; a value ends the read. With final set, nothing is
    // drawn here, and run() prints what is pending afterwards.
    std::optional<StreamFailure> handle_line(std::string_view line, bool final) {
        const auto payload = sse_payload(line);
        if (!payload) return std::nullopt;
        if (*payload == "[DONE]") {
            if (!final) ended = true;
            return std::nullopt;
        }
        auto parsed = json::parse(*payload);
        if (!parsed) return std::nullopt;
        const json::Json& chunk = *parsed;
        if (auto message = extract_error_message(chunk)) {
            // An error before any content may be retried; once content has arrived, a retry could
            // show the user the same text twice.
            if (nothing_received())
                return StreamFailure{true, Error(fmt::format("Upstream gateway stream error: {}", *message))};
            if (final) {
                spinner.clear();
                return StreamFailure{false, Error(fmt::format("Upstream gateway stream interrupted: {}", *message))};
            }
            settle_output();
            return StreamFailure{false, Error(fmt::format("Upstream gateway stream interrupted mid-stream: {}", *message))};
        }
        // A later usage report replaces an earlier one, so the last one in the stream counts.
        if (auto usage = extract_token_usage(chunk)) stream_usage = usage;
        if (auto t = json_string(chunk, "brenwick_continuation_token", true)) token = t;
        if (is_reasoning_delta(chunk)) activity = true;
        // Comes before the empty-text return, because a chunk may carry a tool call and no text.
        take_tool_calls(chunk, final);
        const std::string delta = extract_reply_text(chunk);
        if (delta.empty()) return std::nullopt;
        if (show_delta(delta)) {
            if (!env.quiet && !final) (void)echo.print_if_due(env, false);
        } else if (!final) {
            show_progress(std::chrono::milliseconds(150), [&] {
                return stream_progress_line(raw, raw_token_estimate(raw), seconds_since(started), spinner.tip_offset());
            });
        }
        return std::nullopt;
    }

    // A body that went quiet or broke: before anything arrived the stream
    // may be reconnected, after partial output it may not.
    StreamFailure stall_failure(StreamStep step) {
        if (step.kind == Kind::ReadError) {
            // A stop request can surface as a read error, so it is tested first; otherwise a
            // cancelled turn could be reported as retryable and reconnected.
            if (env.stop.stop_requested()) {
                spinner.clear();
                return StreamFailure{false, Error(ErrorKind::Cancelled, "Request cancelled")};
            }
            if (nothing_received())
                return StreamFailure{true, std::move(step.error).context("Stream read error before receiving first token")};
            settle_output();
            return StreamFailure{false, std::move(step.error).context("Stream read error mid-stream after partial output")};
        }
        if (nothing_received())
            return StreamFailure{true, Error("Stream timed out waiting for upstream response (60s inactivity)")};
        // Flushes pending text before the test on echo.printed, so the decision takes that text
        // into account. If still nothing was printed and no tool call has a name, for instance
        // after reasoning alone, a reconnect is allowed.
        settle_output();
        if (echo.printed.empty() && has_no_named_tool_call(calls))
            return StreamFailure{true, Error("Stream stalled before emitting visible output (45s inactivity)")};
        return StreamFailure{false, Error("Stream timed out mid-response after 45 s inactivity (incomplete output)")};
    }

    // The reply text, or a failure.
    std::variant<std::string, StreamFailure> run(ResponseStream& response) {
        token = continuation_token_from_headers(response.headers());
        const GatewayQuotaHeaders quota = parse_gateway_quota_headers(response.headers());
        std::optional<std::string> gateway_model;
        // The value is lower-cased because the tier checks below search it for lower-case names.
        if (auto m = first_header(response.headers(), "x-brenwick-model"); m && is_visible_ascii(*m))
            gateway_model = text::ascii_lower(*m);
        const ModelUsageHeaders header_usage = parse_model_usage_headers(response.headers());
        const uint64_t window =
            header_usage.context_window.value_or(telemetry::context_window_for_model("cloudflare", route));
        spinner.last_status = started;

        BodyRead<StreamFailure> body = read_body<StreamFailure>(*this, response);
        if (body.failure) return std::move(*body.failure);
        if (body.stall) return stall_failure(std::move(*body.stall));

        // Markup is stripped from the raw text first and the collected tool calls are appended
        // after it, so the stripping can't remove them. A reply of tool calls alone is therefore
        // not empty.
        std::string reply = append_tool_call_blocks(strip_model_markup(raw), calls);
        if (utf8::trim(reply).empty())
            return StreamFailure{true, Error(fmt::format("{} returned an empty response (0 tokens received). Please retry.",
                                                         gateway_route_label(route)))};
        env.telemetry.with([&](telemetry::SessionTelemetry& t) {
            t.quota_kind.reset();
            t.quota_message.reset();
            // A tier that is already known is kept; the guesses below only fill a blank one.
            if (!utf8::trim(t.account_tier).empty()) return;
            if (quota.session_limit) {
                // A session limit of 200 or more gives the first tier and 50 to 199 the second;
                // below 50 the tier stays blank. The model name is consulted only when there was
                // no limit header, so a limit of 20 leaves the tier blank whatever the model.
                if (*quota.session_limit > 199)
                    t.account_tier = "maralith";
                else if (*quota.session_limit >= 50)
                    t.account_tier = "vantor";
            } else if (gateway_model) {
                const std::string& m = *gateway_model;
                if (m.find("maralith") != std::string::npos || m.find("ostra") != std::string::npos)
                    t.account_tier = "maralith";
                else if (m.find("vantor") != std::string::npos || m.find("narrel") != std::string::npos ||
                         m.find("lumbra-33b") != std::string::npos)
                    t.account_tier = "vantor";
            }
        });
        if (echoing()) (void)echo.print_pending(env);
        spinner.clear();
        // Reached only with a non-empty reply, so a failed attempt does not replace the stored
        // token. Without a token, nullopt is passed on.
        store_continuation_token(token ? std::optional<std::string_view>(*token) : std::nullopt);
        // Usage reported inside the stream is preferred to the usage from the headers, which were
        // sent before the reply was generated.
        const auto usage = stream_usage ? stream_usage : header_usage.usage;
        const telemetry::TokenCounts counts =
            telemetry::record_gateway_request_usage(env.telemetry, outgoing, reply, quota, usage, window);
        // Comes after the usage is recorded because it needs the counts. A failed write is not
        // retryable, as part of the reply may already be on the terminal.
        if (!finish_echo(counts.prompt, counts.completion))
            return StreamFailure{false, Error("Failed to write the reply to standard output")};
        return reply;
    }
};

}  // namespace

// Accepts a full endpoint or a base: "host/" becomes "host/v1/chat/completions", while a base that
// already ends in the endpoint path is returned unchanged.
std::string gateway_chat_url(std::string_view base) {
    if (base.ends_with("/chat/completions") || base.ends_with("/chat/completions/")) return std::string(base);
    return trim_trailing_slashes(base) + "/v1/chat/completions";
}

// Unlike the gateway form this adds no "/v1", so a backup base must already include any version
// part it needs.
std::string backup_chat_url(std::string_view backup) {
    if (backup.ends_with("/chat/completions")) return std::string(backup);
    return trim_trailing_slashes(backup) + "/chat/completions";
}

// Makes up to three attempts to get a response. Any HTTP status counts as a response and is
// returned, so 429 and 5xx are the caller's concern; a fatal send error returns at once, and other
// send errors are retried.
Result<std::unique_ptr<ResponseStream>> post_gateway_chat(const std::string& url, const json::Json& body,
                                                          const std::optional<std::string>& step_class,
                                                          const std::optional<std::string>& continuation_token,
                                                          const std::optional<std::string>& credential,
                                                          const ClientEnv& env) {
    std::optional<Error> last;
    for (int attempt = 0; attempt < 3; ++attempt) {
        ChatHttpRequest r;
        r.url = url;
        r.headers = {{"Content-Type", "application/json"}, {"X-Brenwick-Client", std::string(kClientHeader)}};
        if (auto s = trimmed_nonblank(step_class)) r.headers.emplace_back("X-Brenwick-Step-Class", *s);
        if (auto t = trimmed_nonblank(continuation_token)) r.headers.emplace_back("X-Brenwick-Continuation-Token", *t);
        if (credential) {
            const std::string token = access_token_from_credential(*credential);
            // A credential that yields no token leaves the header out rather than sending an empty
            // Bearer value.
            if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
        }
        SendOutcome sent = env.transport->send_chat_request(r, body, env.timeouts.header_wait, env.stop);
        if (sent.kind == SendOutcome::Kind::Response) return std::move(sent.response);
        if (sent.kind == SendOutcome::Kind::Fatal) return fail(std::move(sent.error));
        last = std::move(sent.error);
        if (env.stop.stop_requested()) break;
        // Waits 150 ms after the first failure and 300 ms after the second; after the third there
        // is no wait, as nothing follows.
        if (attempt < 2) pause_for(env, std::chrono::milliseconds(150 * (attempt + 1)));
    }
    if (last) return fail(std::move(*last));
    // Every attempt leaves an outcome, so only a loop that never ran gets here.
    return fail(ErrorKind::Cancelled, "Request to inference gateway failed without response");
}

Result<std::string> stream_gateway_chat(const GatewayChatRequest& req, const ClientEnv& env) {
    // Comes first so that a refused conversation is neither sent nor given a spinner.
    if (auto refusal = content_policy_refusal(env, req.conversation)) return fail(std::move(*refusal));

    std::string route(utf8::trim(req.model));
    if (route.empty()) route = std::string(kCoreRoute);
    const std::vector<ChatMessage> window = gateway_message_window(req.conversation);
    // A small-talk turn goes out without tools: this flag also alters how the messages are
    // prepared and skips attach_request_tools.
    const bool lightweight = is_small_talk_turn(req.step_class, window);
    const OutgoingMessages outgoing = prepare_outgoing_messages(window, true, !lightweight);

    json::Json body = json::Json::object();
    body["model"] = route;
    body["messages"] = messages_json(outgoing.messages);
    body["stream"] = true;
    body["max_tokens"] = route_max_tokens(route);
    body["temperature"] = 0.2;
    // Adds the tools to body in place, so it must run before the request is sent.
    const uint64_t tool_savings = lightweight ? 0 : attach_request_tools(body, window, true);
    record_shaping_savings(env, req.conversation, outgoing.messages, outgoing.bytes_saved, tool_savings);

    SpinnerSlot spinner = start_spinner_for(env, route, req.step_class, req.conversation);
    const std::string url = gateway_chat_url(req.base_url);

    std::optional<std::string> credential;
    if (req.gateway_key)
        credential = req.gateway_key;
    else
        credential = fresh_access_token(env.credentials);
    // Taken once, outside the loop, so a reconnect sends the same token as the first attempt.
    const std::optional<std::string> continuation = take_continuation_token(req.step_class);

    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt == 1) {
            if (!env.quiet)
                spinner.set(fmt::format("Stream interrupted before first token. Reconnecting to {} gateway...", route));
            pause_for(env, std::chrono::milliseconds(200));
        }
        if (env.stop.stop_requested()) {
            spinner.clear();
            return fail(ErrorKind::Cancelled, "Request cancelled");
        }
        Acquisition acquisition{url, body, route, req, continuation, credential, spinner, env};
        auto response = acquisition.run();
        if (!response) return fail(std::move(response.error()));
        // Keeps a reference to route and a view of outgoing.messages, so both must outlive the
        // stream.
        GatewayStream stream(req, env, spinner, route, outgoing.messages);
        auto outcome = stream.run(**response);
        if (auto* reply = std::get_if<std::string>(&outcome)) return std::move(*reply);
        StreamFailure& failure = std::get<StreamFailure>(outcome);
        // The second attempt is the last, so even a retryable error is returned from it.
        if (!failure.retryable || attempt == 1) {
            spinner.clear();
            return fail(std::move(failure.error));
        }
    }
    spinner.clear();
    return fail("Request to inference gateway failed without response");
}

}  // namespace brenwick::streaming
