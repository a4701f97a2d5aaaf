#pragma once
// What every chat stream keeps while it reads one reply: the request, the
// environment, the pieces that split, filter and echo the text, and the
// small flags of the read loop. Each client's stream adds its own wire format.
#include <optional>
#include <span>
#include <string>

#include "streaming/display_filter.hpp"
#include "streaming/line_splitter.hpp"
#include "streaming/stream_common.hpp"
#include "streaming/tool_calls.hpp"

namespace brenwick::streaming {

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
};

}  // namespace brenwick::streaming
