#include "tools/command_run.hpp"

#include <algorithm>
#include <string_view>

#include "platform/process_registry.hpp"
#include "platform/signals.hpp"
#include "util/utf8.hpp"

namespace brenwick::tools {
namespace {

// The tail of one stream. Past the cap it drops down to half the cap at the
// next line start, so the cut is amortised over many reads and no line is
// kept half.
struct TailText {
    std::string data;
    std::uint64_t dropped_lines = 0;

    void feed(std::string_view bytes) {
        data.append(bytes);
        if (data.size() <= kCapturedStreamTailBytes) return;
        std::size_t excess = data.size() - kCapturedStreamTailBytes / 2;
        std::size_t nl = data.find('\n', excess);
        std::size_t cut = nl == std::string::npos ? excess : nl + 1;
        dropped_lines += static_cast<std::uint64_t>(std::count(data.begin(), data.begin() + cut, '\n'));
        data.erase(0, cut);
    }
};

}  // namespace

Result<CapturedRun> run_captured(platform::SpawnOptions spawn, std::chrono::seconds timeout, std::stop_token stop) {
    BW_ASSIGN_OR_RETURN(platform::Child child, platform::spawn(spawn));
    auto& registry = platform::ProcessRegistry::instance();
    platform::ForegroundProcessGuard guard = registry.register_foreground_process(child.process());
    // Ctrl+C ends the run as surely as the caller's own token.
    platform::LinkedStopSource both(stop, platform::CtrlC::token());
    TailText out, err;
    platform::PumpOptions pump;
    pump.deadline = platform::deadline_after(timeout);
    pump.stop = both.token();
    pump.on_stdout = [&](std::string_view b) { out.feed(b); };
    pump.on_stderr = [&](std::string_view b) { err.feed(b); };
    platform::PumpResult result = platform::pump(child, std::move(pump));
    CapturedRun c;
    c.status = result.status;
    c.timed_out = result.timed_out;
    c.cancelled = result.cancelled;
    // pump has killed the tree of a timed-out or cancelled run already.
    if (c.timed_out || c.cancelled)
        registry.release_foreground_process(std::move(guard));
    else
        registry.clear_foreground_process(std::move(guard));
    c.out = utf8::lossy(out.data);
    c.err = utf8::lossy(err.data);
    c.dropped_lines = out.dropped_lines + err.dropped_lines;
    return c;
}

}  // namespace brenwick::tools
