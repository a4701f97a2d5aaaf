/*
 * Sends one chat to an Ollama server and returns the cleaned reply. stream_ollama_chat checks the
 * content policy, posts the messages and, if the server answers that tools are unsupported, posts
 * once more without them. An OllamaStream then deals with the body: handle_line takes one JSON
 * line at a time, gathering text, tool calls and usage in the inherited state, and run turns that
 * state into the final reply or an error.
 */
#include "streaming/ollama_client.hpp"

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
#include "telemetry/context_window.hpp"
#include "util/utf8.hpp"

namespace brenwick::streaming {
namespace {

using Kind = StreamStep::Kind;

struct OllamaStream : StreamReadState<OllamaChatRequest> {
    using StreamReadState::StreamReadState;

    std::optional<Error> handle_line(std::string_view line, bool final) {
        auto parsed = json::parse(line);
        // A line that is not JSON is skipped, so one bad line does not end the turn.
        if (!parsed) return std::nullopt;
        const json::Json& chunk = *parsed;
        if (auto usage = extract_token_usage(chunk)) stream_usage = usage;
        // take_tool_calls stands on the left so that it runs for each parsed line, not just the
        // final one.
        if (take_tool_calls(chunk, final) && final) stop_waiting();
        std::string content;
        // A missing or wrongly typed field leaves content empty, and the line then serves just for
        // its usage, calls and done flag.
        if (chunk.is_object())
            if (auto m = chunk.find("message"); m != chunk.end() && m->is_object())
                if (auto c = m->find("content"); c != m->end() && c->is_string()) content = c->get<std::string>();
        if (!content.empty()) {
            if (show_delta(content)) {
                if (!env.quiet && !echo.print_pending(env))
                    return Error("Failed to write the reply to standard output");
            } else if (!final) {
                show_progress(std::chrono::milliseconds(250), [&] {
                    return thinking_progress_line(raw_token_estimate(raw), seconds_since(started), spinner.tip_offset());
                });
            }
        }
        // Only a boolean true counts as the end mark.
        if (!final && chunk.is_object())
            if (auto d = chunk.find("done"); d != chunk.end() && d->is_boolean() && d->get<bool>()) ended = true;
        return std::nullopt;
    }

    Result<std::string> run(ResponseStream& response) {
        spinner.last_status = started;
        BodyRead<Error> body = read_body<Error>(*this, response);
        if (body.failure) return fail(std::move(*body.failure));
        spinner.clear();
        // A read error is reported with its own cause; for other stalls, activity decides between
        // no response at all and a reply that broke off.
        if (body.stall) {
            if (body.stall->kind == Kind::ReadError)
                return fail(std::move(body.stall->error).context("Ollama stream read error"));
            if (!activity) return fail("Ollama stream timed out waiting for response (60s inactivity)");
            // A reply cut off mid-stream is not handed on as if complete.
            if (echoing()) (void)echo.end_line(env);
            return fail("Ollama stream timed out mid-response after 45s inactivity (incomplete output discarded)");
        }

        // The server's own figure for the model is preferred; context_window_for_model stands in
        // when the query gives none.
        const uint64_t window =
            ask_ollama_context_window(env.transport->plain(), req.host, req.model, env.timeouts.model_detail)
                .value_or(telemetry::context_window_for_model("ollama", req.model));
        // Markup is stripped before the call blocks are added, so the stripping cannot alter them.
        std::string reply = append_tool_call_blocks(strip_model_markup(raw), calls);
        const telemetry::TokenCounts counts =
            telemetry::record_request_usage(env.telemetry, outgoing, reply, std::nullopt, stream_usage, window);
        // Usage is recorded first because the closing echo needs the counts, so a reply rejected
        // below as empty has been recorded as well.
        if (!finish_echo(counts.prompt, counts.completion)) return fail("Failed to write the reply to standard output");
        if (utf8::trim(reply).empty()) return fail(fmt::format("Ollama model '{}' returned an empty response.", req.model));
        return reply;
    }
};

}  // namespace

Result<std::string> stream_ollama_chat(const OllamaChatRequest& req, const ClientEnv& env) {
    if (auto refusal = content_policy_refusal(env, req.conversation)) return fail(std::move(*refusal));

    OutgoingMessages outgoing = prepare_outgoing_messages(req.conversation, false, true);
    json::Json body = json::Json::object();
    body["messages"] = messages_json(outgoing.messages);
    body["model"] = req.model;
    // num_predict is Ollama's limit on generated tokens, so a reply ends at 2048 of them.
    body["options"] = json::Json{{"num_predict", 2048}, {"temperature", 0.2}};
    body["stream"] = true;
    const uint64_t tool_savings = attach_request_tools(body, req.conversation, false);
    record_shaping_savings(env, req.conversation, outgoing.messages, outgoing.bytes_saved, tool_savings);
    SpinnerSlot spinner = start_spinner_for(env, req.model, std::nullopt, req.conversation);

    ChatHttpRequest http_req;
    http_req.url = trim_trailing_slashes(req.host) + "/api/chat";
    auto connect_error = [&](Error e) {
        spinner.clear();
        return fail(std::move(e).context(fmt::format("Failed to connect to Ollama at {} \xE2\x80\x94 is Ollama running?",
                                                     req.host)));
    };
    SendOutcome sent = env.transport->send_chat_request(http_req, body, env.timeouts.header_wait, env.stop);
    if (sent.kind != SendOutcome::Kind::Response) return connect_error(std::move(sent.error));
    int status = sent.response->status();
    if (status < 200 || status > 299) {
        // An unreadable error body becomes empty text, so the status is still reported.
        const std::string text = sent.response->read_text(env.timeouts.idle_before_activity).value_or("");
        if (!is_tools_unsupported_reply(status, text)) {
            spinner.clear();
            return fail(fmt::format("Ollama error ({}) at {}: {}", status_with_reason(status), req.host, text));
        }
        // The messages are rebuilt from the conversation with the last flag off, and outgoing is
        // replaced too because the stream later counts usage from it. Model and options stay in
        // body as they were.
        outgoing = prepare_outgoing_messages(req.conversation, false, false);
        body.erase("tools");
        body["messages"] = messages_json(outgoing.messages);
        sent = env.transport->send_chat_request(http_req, body, env.timeouts.header_wait, env.stop);
        if (sent.kind != SendOutcome::Kind::Response) return connect_error(std::move(sent.error));
        status = sent.response->status();
        // A second refusal is final, whatever its text says.
        if (status < 200 || status > 299) {
            const std::string again = sent.response->read_text(env.timeouts.idle_before_activity).value_or("");
            spinner.clear();
            return fail(fmt::format("Ollama error ({}) at {}: {}", status_with_reason(status), req.host, again));
        }
    }
    OllamaStream stream(req, env, spinner, outgoing.messages);
    return stream.run(*sent.response);
}

}  // namespace brenwick::streaming
