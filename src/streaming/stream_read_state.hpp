#pragma once
// What every chat stream keeps while it reads one reply: the request, the
// environment, the pieces that split, filter and echo the text, and the
// small flags of the read loop, plus the read loop itself. Each client's
// stream adds its wire format (how one line is handled) and its failure
// texts.
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "streaming/display_filter.hpp"
#include "streaming/line_splitter.hpp"
#include "streaming/stream_common.hpp"
#include "streaming/tool_calls.hpp"
#include "telemetry/stream_footer.hpp"
#include "util/utf8.hpp"

namespace brenwick::streaming {

// The silence a body may keep before its next piece: the first window until
// anything arrived, the shorter second one after.
inline std::chrono::milliseconds body_wait(const StreamTimeouts& t, bool activity) {
    return activity ? t.idle_after_activity : t.idle_before_activity;
}

// How reading a body ended: complete, stopped by the line handler's failure,
// or stalled (the time-out or read error that stopped the body).
template <typename Failure>
struct BodyRead {
    std::optional<Failure> failure;
    std::optional<StreamStep> stall;
    bool complete() const { return !failure && !stall; }
};

// The read loop of every client. `s` provides `activity`, `ended`,
// `splitter` and `handle_line(line, final)` returning an optional Failure;
// `next(wait)` gives the next piece of the body. Lines are handled as they
// complete until the body ends or the handler sets `ended`; the held-back
// last line is handled with final = true once the body ended normally.
template <typename Failure, typename State, typename Next>
BodyRead<Failure> read_stream_body(State& s, const StreamTimeouts& timeouts, Next&& next) {
    while (!s.ended) {
        StreamStep step = next(body_wait(timeouts, s.activity));
        if (step.kind == StreamStep::Kind::Ended) break;
        if (step.kind != StreamStep::Kind::Chunk) return {std::nullopt, std::move(step)};
        for (const auto& line : s.splitter.push(step.bytes)) {
            if (auto f = s.handle_line(line, false)) return {std::move(f), std::nullopt};
            if (s.ended) break;
        }
    }
    for (const auto& line : s.splitter.finish())
        if (auto f = s.handle_line(line, true)) return {std::move(f), std::nullopt};
    return {};
}

template <typename Request>
struct StreamReadState {
    StreamReadState(const Request& r, const ClientEnv& e, SpinnerSlot& s, std::span<const ChatMessage> o)
        : req(r), env(e), spinner(s), outgoing(o) {}

    const Request& req;
    const ClientEnv& env;
    SpinnerSlot& spinner;
    std::span<const ChatMessage> outgoing;

    StreamLineSplitter splitter;
    StreamDisplayFilter filter;
    StreamedToolCalls calls;
    LiveEcho echo;
    std::string raw;
    bool activity = false;
    bool waiting = true;
    bool suppressed = stream_display_suppressed();
    std::optional<telemetry::ReportedUsage> stream_usage;
    Clock::time_point started = Clock::now();
    bool ended = false;

    bool echoing() const { return !env.quiet && !suppressed; }

    // The spinner stops once something of the reply is shown.
    void stop_waiting() {
        if (!waiting) return;
        waiting = false;
        spinner.clear();
    }

    // Tool-call pieces of a chunk; while the reply is awaited the spinner
    // names the tool being prepared. True when the chunk carried any.
    bool take_tool_calls(const json::Json& chunk, bool final) {
        if (!merge_tool_call_deltas(calls, chunk)) return false;
        activity = true;
        spinner.mark_received();
        if (!final && waiting && spinner)
            if (auto name = first_tool_call_name(calls))
                spinner.set(fmt::format("Preparing tool call: {}...", canonical_tool_name(*name)));
        return true;
    }

    // While the reply is awaited, the spinner tells how far it got, at most
    // once every `gap`.
    template <typename MakeLine>
    void show_progress(std::chrono::milliseconds gap, MakeLine&& make_line) {
        if (!waiting || !spinner || !spinner.status_due(gap)) return;
        spinner.set(make_line());
        spinner.last_status = Clock::now();
    }

    template <typename Failure, typename Self>
    static BodyRead<Failure> read_body(Self& self, ResponseStream& response) {
        return read_stream_body<Failure>(self, self.env.timeouts,
                                         [&](std::chrono::milliseconds wait) { return response.next(wait); });
    }

    // Text of a reply delta: kept whole, shown through the filter. True when
    // something became visible (and was queued for the echo).
    bool show_delta(std::string_view delta) {
        activity = true;
        spinner.mark_received();
        raw += delta;
        const std::string visible = filter.filter(delta);
        if (visible.empty() || suppressed) return false;
        stop_waiting();
        if (!env.quiet) echo.add(visible);
        return true;
    }

    // After a complete reply: what the filter still held, then the footer
    // when anything was shown. False when standard output failed.
    bool finish_echo(uint64_t prompt_tokens, uint64_t completion_tokens) {
        if (!echoing()) return true;
        const std::string tail = filter.flush();
        if (!tail.empty()) {
            if (!env.console.out(tail)) return false;
            echo.printed += tail;
        }
        if (!utf8::trim(echo.printed).empty()) {
            (void)echo.end_line(env);
            telemetry::print_stream_footer(prompt_tokens, completion_tokens, seconds_since(started), env.telemetry,
                                           env.console.out);
        }
        return true;
    }
};

}  // namespace brenwick::streaming
