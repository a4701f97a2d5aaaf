// The read loop every chat client shares: which silence it allows before and
// after the first piece of a reply. The body is scripted with virtual time,
// so the real windows (a minute and more) are checked without waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "streaming/client_env.hpp"
#include "streaming/stream_read_state.hpp"

namespace brenwick::streaming {
namespace {

using namespace std::chrono_literals;
using Kind = StreamStep::Kind;

// Each piece arrives after its silence; a shorter wait times out first.
struct ScriptedBody {
    // A silence equal to the wait still delivers the bytes; only a longer one times out.
    struct Piece {
        std::chrono::milliseconds silence;
        std::string bytes;
    };
    explicit ScriptedBody(std::vector<Piece> p) : pieces(std::move(p)) {}

    std::vector<Piece> pieces;
    size_t at = 0;
    // Records each wait the loop asks for, including the one answered by the end of the body. Two
    // delivered pieces and a normal end therefore leave three entries.
    std::vector<std::chrono::milliseconds> waits;

    StreamStep operator()(std::chrono::milliseconds wait) {
        waits.push_back(wait);
        if (at == pieces.size()) return StreamStep{Kind::Ended, {}, {}};
        // A timed-out piece is not consumed: the position moves only when a chunk is returned.
        if (pieces[at].silence > wait) return StreamStep{Kind::TimedOut, {}, {}};
        return StreamStep{Kind::Chunk, pieces[at++].bytes, {}};
    }
};

// Any line counts as activity; "stop" fails, "end" ends the reply.
struct LineSink {
    bool activity = false;
    bool ended = false;
    StreamLineSplitter splitter;
    std::vector<std::string> lines;

    // The suffix makes visible which line was handed over at the end of the body without a line
    // feed. A returned string is a failure, and no value means the read goes on.
    std::optional<std::string> handle_line(std::string_view line, bool final) {
        lines.push_back(std::string(line) + (final ? " (final)" : ""));
        activity = true;
        if (line == "stop") return "stopped";
        if (line == "end") ended = true;
        return std::nullopt;
    }
};

// Takes the windows from the default environment instead of repeating them, so a changed default
// shows up in these tests.
StreamTimeouts product_timeouts() {
    static const ModelTransport transport;
    return default_client_env(transport, telemetry::SharedTelemetry(), true).timeouts;
}

TEST(ReadLoop, ProductWindowsAre45SecondsForHeadersThen60BeforeAnd45AfterTheFirstPiece) {
    const StreamTimeouts t = product_timeouts();
    EXPECT_EQ(t.header_wait, 45s);
    EXPECT_EQ(t.idle_before_activity, 60s);
    EXPECT_EQ(t.idle_after_activity, 45s);
}

TEST(ReadLoop, SilenceAllowedBeforeAndAfterTheFirstPiece) {
    struct Case {
        const char* name;
        std::vector<ScriptedBody::Piece> pieces;
        std::vector<std::chrono::milliseconds> waits;
        std::vector<std::string> lines;
        bool stalled;
    };
    // In the first case the loop waits 60 s and gets "a" after 59 s, then waits 45 s and gets "b"
    // after 44 s, then waits 45 s again and meets the end. In the second, 46 s of silence exceeds
    // the 45 s window, so "b" is never handled.
    const Case cases[] = {
        {"first piece just inside the first window, then a 44 s gap",
         {{59s, "a\n"}, {44s, "b\n"}}, {60s, 45s, 45s}, {"a", "b"}, false},
        {"after the first piece the shorter window applies", {{59s, "a\n"}, {46s, "b\n"}}, {60s, 45s}, {"a"}, true},
        {"nothing within the first window", {{61s, "a\n"}}, {60s}, {}, true},
        {"held-back last line handled at the end", {{1s, "a\nb"}}, {60s, 45s}, {"a", "b (final)"}, false},
    };
    for (const auto& c : cases) {
        ScriptedBody body(c.pieces);
        LineSink sink;
        // std::ref passes the body itself; a copy would keep the recorded waits and leave
        // body.waits empty.
        const BodyRead<std::string> r = read_stream_body<std::string>(sink, product_timeouts(), std::ref(body));
        EXPECT_EQ(body.waits, c.waits) << c.name;
        EXPECT_EQ(sink.lines, c.lines) << c.name;
        EXPECT_EQ(r.stall.has_value(), c.stalled) << c.name;
        if (r.stall) {
            EXPECT_EQ(r.stall->kind, Kind::TimedOut) << c.name;
        }
        EXPECT_FALSE(r.failure) << c.name;
    }
}

TEST(ReadLoop, HandlerEndsOrFailsTheReadWithoutWaitingForMore) {
    {
        // "later" is already in the received chunk, but "end" stops the handling at once. The
        // single recorded wait shows that no second chunk was asked for.
        ScriptedBody body({{1s, "a\nend\nlater\n"}, {1s, "never read\n"}});
        LineSink sink;
        const auto r = read_stream_body<std::string>(sink, product_timeouts(), std::ref(body));
        EXPECT_TRUE(r.complete());
        EXPECT_EQ(sink.lines, (std::vector<std::string>{"a", "end"}));
        EXPECT_EQ(body.waits.size(), 1u);
    }
    {
        // A failure also drops the rest of its chunk, and the handler's string comes back
        // unchanged.
        ScriptedBody body({{1s, "stop\nlater\n"}});
        LineSink sink;
        const auto r = read_stream_body<std::string>(sink, product_timeouts(), std::ref(body));
        ASSERT_TRUE(r.failure);
        EXPECT_EQ(*r.failure, "stopped");
        EXPECT_EQ(sink.lines, (std::vector<std::string>{"stop"}));
    }
}

}  // namespace
}  // namespace brenwick::streaming
