/*
 * Sends a conversation as one streamed chat completion and turns the event stream into the reply
 * text. The send loop owns the spinner and the shaped messages and builds a new request body for
 * each attempt. Once a 2xx status arrives it hands both to a stream object, whose result is final,
 * so text already printed is not followed by a second try. That object feeds body lines through
 * one handler, which collects raw text, tool calls and usage in the inherited read state. After
 * the last line it joins these into the reply, records usage and closes the echo.
 */
#include "streaming/openai_client.hpp"

#include <cmath>

#include <fmt/format.h>

#include "streaming/compaction.hpp"
#include "streaming/display_filter.hpp"
#include "streaming/http_support.hpp"
#include "streaming/line_splitter.hpp"
#include "streaming/markup_strip.hpp"
#include "streaming/reply_fields.hpp"
#include "streaming/request_tools.hpp"
#include "streaming/stream_read_state.hpp"
#include "streaming/tool_calls.hpp"
#include "streaming/usage_headers.hpp"
#include "telemetry/context_window.hpp"
#include "tui/style.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::streaming {
namespace {

using Kind = StreamStep::Kind;

// Returns text to append to an error message, so each part starts with its own line break; other
// statuses give an empty string. The model test comes first, so a 401 whose body contains
// model_not_found gets the model hint and not the key hint.
std::string failure_hint(int status, std::string_view body, std::string_view model,
                         std::string_view withheld_key_variable) {
    const std::string hint = tui::paint("[HINT]", tui::bold(tui::palette::kBrightWhite));
    const std::string tip = tui::paint("[TIP]", tui::fg(tui::palette::kMutedText));
    if (status == 404 || body.find("model_not_found") != std::string_view::npos)
        return fmt::format(
            "\n  {} Model `{}` was not found or lacks permissions.\n  {} Switch model with `/model <model_name>` or set "
            "provider environment variable.\n  {} Or run `/login` to authenticate via Cloudflare edge gateway.",
            hint, model, tip, tip);
    if (status == 401 || status == 403) {
        std::string out = fmt::format("\n  {} Authentication/permission failed with backend (HTTP {}).", hint,
                                      status_with_reason(status));
        // The key was withheld on purpose (it is OpenAI's): that is the
        // cause, so it comes before the tips, and how to give this service a
        // key of its own; "verify your API key" first would send the user
        // to check a key that was never sent.
        if (!withheld_key_variable.empty())
            out += fmt::format(
                "\n  {} The key in {} was not sent because this address is not OpenAI's; give this service its key "
                "with --openai-key or `brenwick setup`.",
                hint, withheld_key_variable);
        out += fmt::format("\n  {} Verify your API key or IP address.\n  {} Or run `/login` to authenticate via "
                           "Cloudflare edge gateway.",
                           tip, tip);
        return out;
    }
    return {};
}

struct OpenAiStream : StreamReadState<OpenAiChatRequest> {
    using StreamReadState::StreamReadState;

    // The lambda reads the raw text and the clock when it is called, so the token estimate and the
    // seconds are those of the moment of drawing.
    void thinking_text() {
        show_progress(std::chrono::milliseconds(250), [&] {
            return thinking_progress_line(raw_token_estimate(raw), seconds_since(started), spinner.tip_offset());
        });
    }

    // One line of the body; an error ends the call.
    std::optional<Error> handle_line(std::string_view line, bool final) {
        // With `final` set, a line still adds its text, usage and tool calls, but it does not set
        // `ended`, is not checked for an error object and draws nothing.
        const auto payload = sse_payload(line);
        if (!payload) return std::nullopt;
        if (*payload == "[DONE]") {
            if (!final) ended = true;
            return std::nullopt;
        }
        auto parsed = json::parse(*payload);
        // A payload that does not parse is skipped, so one bad line does not end the reply.
        if (!parsed) return std::nullopt;
        const json::Json& chunk = *parsed;
        if (!final) {
            if (auto message = extract_error_message(chunk)) {
                spinner.clear();
                return Error(fmt::format("Upstream stream reported error: {}", *message));
            }
        }
        // A later chunk with usage replaces an earlier one; a chunk without usage leaves the
        // stored value alone.
        if (auto usage = extract_token_usage(chunk)) stream_usage = usage;
        if (take_tool_calls(chunk, final) && final) stop_waiting();
        if (!final && waiting && is_thinking_status(chunk)) {
            spinner.mark_received();
            thinking_text();
        }
        const std::string delta = extract_reply_text(chunk);
        // Chunks that carry only a status, usage or tool calls have no reply text and stop here.
        if (delta.empty()) return std::nullopt;
        // When show_delta reports nothing to show for this delta, the progress line is refreshed
        // instead, so the user still sees movement.
        if (show_delta(delta)) {
            if (!env.quiet && !final) (void)echo.print_if_due(env, false);
        } else if (!final) {
            thinking_text();
        }
        return std::nullopt;
    }

    // Checks the type at each level before going deeper, because a chunk may have no choices or a
    // delta that is not an object. Only the status field counts here; reasoning text alone does
    // not.
    static bool is_thinking_status(const json::Json& chunk) {
        if (!chunk.is_object()) return false;
        auto c = chunk.find("choices");
        if (c == chunk.end() || !c->is_array() || c->empty() || !(*c)[0].is_object()) return false;
        auto d = (*c)[0].find("delta");
        if (d == (*c)[0].end() || !d->is_object()) return false;
        auto s = d->find("brenwick_status");
        return s != d->end() && s->is_string() && *s == "thinking";
    }

    Result<std::string> run(ResponseStream& response) {
        const auto rate = rate_limit_record(response.headers());
        const ModelUsageHeaders header_usage = parse_model_usage_headers(response.headers());
        // The window named by the response headers wins over the one looked up for the model name.
        const uint64_t window =
            header_usage.context_window.value_or(telemetry::context_window_for_model("openai", req.model));
        spinner.last_status = started;

        BodyRead<Error> body = read_body<Error>(*this, response);
        // The failure and stall cases must return before the code below, which treats the raw text
        // as a complete reply and records it.
        if (body.failure) return fail(std::move(*body.failure));
        if (body.stall) {
            spinner.clear();
            if (body.stall->kind == Kind::ReadError)
                return fail(std::move(body.stall->error).context("OpenAI stream read error"));
            // Without any activity nothing has been echoed that needs finishing, so this returns
            // directly. The seconds in both timeout messages are fixed text and do not follow
            // env.timeouts.
            if (!activity) return fail("OpenAI stream timed out waiting for response (60s inactivity)");
            // A reply cut off mid-stream (perhaps inside a tool call) is not
            // handed on as if it were complete.
            if (echoing()) {
                (void)echo.print_pending(env);
                (void)echo.end_line(env);
            }
            return fail("OpenAI stream timed out mid-response after 45s inactivity (incomplete output discarded)");
        }

        // Text still held back by the paced printing in handle_line is written now, before the
        // reply is assembled.
        if (echoing()) (void)echo.print_pending(env);
        spinner.clear();
        // Markup is stripped from the raw text first and the tool-call blocks are added
        // afterwards, so the stripping cannot touch them.
        std::string reply = append_tool_call_blocks(strip_model_markup(raw), calls);
        // Usage reported inside the stream is preferred; the header figures serve only when no
        // chunk carried any.
        const auto usage = stream_usage ? stream_usage : header_usage.usage;
        // Recording comes before the checks below, so a request whose reply is empty or cannot be
        // printed is counted too.
        const telemetry::TokenCounts counts =
            telemetry::record_request_usage(env.telemetry, outgoing, reply, rate, usage, window);
        if (!finish_echo(counts.prompt, counts.completion)) return fail("Failed to write the reply to standard output");
        // A reply made only of tool calls passes, because its blocks are already in the text.
        // Trimming is for this test only; the reply is returned untrimmed.
        if (utf8::trim(reply).empty())
            return fail("OpenAI-compatible backend returned an empty response (0 tokens received). Please retry.");
        return reply;
    }
};

}  // namespace

// "Please try again in 1.2s" gives 1.2, rounded up to 2, plus one: 3 seconds. A Retry-After value
// is returned as it is, without the extra second.
uint64_t openai_rate_limit_delay(const http::Headers& headers, std::string_view body) {
    if (auto seconds = parse_retry_after(headers)) return *seconds;
    constexpr std::string_view kMarker = "Please try again in ";
    if (const size_t at = body.find(kMarker); at != std::string_view::npos) {
        const std::string_view rest = body.substr(at + kMarker.size());
        const size_t s = rest.find('s');
        if (s != std::string_view::npos) {
            const std::string number(rest.substr(0, s));
            char* end = nullptr;
            const double v = std::strtod(number.c_str(), &end);
            // The whole text before the first "s" must be a number. "120ms" leaves "120m" and
            // "1m30s" leaves "1m30", where strtod stops early, so both fall back to 3 seconds. A
            // negative number counts as 0 and gives 1.
            if (!number.empty() && end == number.c_str() + number.size() && std::isfinite(v))
                return static_cast<uint64_t>(std::ceil(v < 0 ? 0 : v)) + 1;
        }
    }
    return 3;
}

Result<std::string> stream_openai_chat(const OpenAiChatRequest& req, const ClientEnv& env) {
    // Refused conversations return before a spinner starts or anything is sent.
    if (auto refusal = content_policy_refusal(env, req.conversation)) return fail(std::move(*refusal));

    unsigned attempts = 0;
    // Allows the resend without tools only once, which keeps the loop finite: the other ways to
    // repeat are bounded by `attempts`.
    bool tools_dropped = false;
    SpinnerSlot spinner = start_spinner_for(env, req.model, std::nullopt, req.conversation);
    // The last argument is true while tools go with the request and false for the resend without
    // them. The savings are recorded outside the loop, so retries do not count them again.
    OutgoingMessages outgoing = prepare_outgoing_messages(req.conversation, false, true);
    record_shaping_savings(env, req.conversation, outgoing.messages, outgoing.bytes_saved, 0);

    const std::string url = trim_trailing_slashes(req.base_url) + "/chat/completions";
    for (;;) {
        ++attempts;
        // Built anew on each pass, because a refusal of tools changes both the messages and the
        // tool fields.
        json::Json body = json::Json::object();
        body["max_tokens"] = 4096;
        body["messages"] = messages_json(outgoing.messages);
        body["model"] = req.model;
        body["stream"] = true;
        body["temperature"] = 0.2;
        if (!tools_dropped) {
            const uint64_t tool_savings = attach_request_tools(body, req.conversation, true);
            // Counted on the first attempt only. The bound of 3 makes the division by 4 give at
            // least 1; a saving of 800 is recorded as 10 and 200.
            if (attempts == 1 && tool_savings > 3)
                telemetry::add_savings(env.telemetry, std::max<uint64_t>(tool_savings / 80, 1), tool_savings / 4);
        }
        ChatHttpRequest http_req;
        http_req.url = url;
        http_req.headers = {{"Content-Type", "application/json"}, {"X-Brenwick-Client", std::string(kClientHeader)}};
        // A blank key sends no Authorization header at all, as for a local server that needs none.
        if (const std::string_view key = utf8::trim(req.api_key); !key.empty())
            http_req.headers.emplace_back("Authorization", "Bearer " + std::string(key));

        SendOutcome sent = env.transport->send_chat_request(http_req, body, env.timeouts.header_wait, env.stop);
        // Tested before the outcome, so a send broken off by the stop request is reported as
        // cancelled and not retried as a connection failure.
        if (env.stop.stop_requested()) {
            spinner.clear();
            return fail(ErrorKind::Cancelled, "Request cancelled");
        }
        if (sent.kind != SendOutcome::Kind::Response) {
            // Six failed sends in a row mean five pauses of 2 seconds before the error is
            // returned.
            if (attempts >= 6) {
                spinner.clear();
                return fail(std::move(sent.error).context("Failed to connect to OpenAI-compatible inference server"));
            }
            pause_for(env, std::chrono::seconds(2));
            continue;
        }
        ResponseStream& response = *sent.response;
        const int status = response.status();
        // On the sixth attempt a 429 falls through to the general error below, which shows its
        // body.
        if (status == 429 && attempts < 6) {
            const std::string text = response.read_text(env.timeouts.idle_before_activity).value_or("");
            const uint64_t delay = openai_rate_limit_delay(response.headers(), text);
            spinner.set(fmt::format("Rate limit reached (429). Throttling {}s before retry...", delay));
            // Waits at least 2 seconds, even when Retry-After says 0 or 1.
            pause_for(env, std::chrono::seconds(std::max<uint64_t>(delay, 2)));
            continue;
        }
        if (status >= 200 && status <= 299) {
            OpenAiStream stream(req, env, spinner, outgoing.messages);
            return stream.run(response);
        }
        const std::string text = response.read_text(env.timeouts.idle_before_activity).value_or("");
        // The messages are shaped again from the conversation, not from the earlier shaped copy,
        // and resent without a pause.
        if (!tools_dropped && is_tools_unsupported_reply(status, text)) {
            tools_dropped = true;
            outgoing = prepare_outgoing_messages(req.conversation, false, false);
            continue;
        }
        spinner.clear();
        return fail(fmt::format("Inference backend returned HTTP {}: {}{}", status_with_reason(status), text,
                                failure_hint(status, text, req.model, req.withheld_key_variable)));
    }
}

}  // namespace brenwick::streaming
