#include "tools/command_run.hpp"

#include "platform/signals.hpp"
#include "tools/line_tail.hpp"

namespace brenwick::tools {

Result<CommandRun> run_bounded(platform::SpawnOptions spawn, const CommandRunOptions& options) {
    BW_ASSIGN_OR_RETURN(platform::Child child, platform::spawn(spawn));
    LineTail out(options.keep_lines, options.max_line_bytes);
    LineTail err(options.keep_lines, options.max_line_bytes);
    bool any = false;

    // Ctrl+C ends the run as surely as the caller's own token.
    platform::LinkedStopSource stop(options.stop, platform::CtrlC::token());
    platform::PumpOptions pump;
    pump.deadline = options.deadline;
    pump.stop = stop.token();
    pump.on_stdout = [&](std::string_view bytes) {
        any = any || !bytes.empty();
        out.feed(bytes);
    };
    pump.on_stderr = [&](std::string_view bytes) {
        any = any || !bytes.empty();
        err.feed(bytes);
    };
    platform::PumpResult result = platform::pump(child, std::move(pump));
    out.finish();
    err.finish();

    CommandRun run;
    run.status = result.status;
    run.timed_out = result.timed_out;
    run.cancelled = result.cancelled;
    run.any_output = any;
    // Join the two tails and keep the last keep_lines of the whole.
    std::deque<const std::string*> joined;
    for (const auto& l : out.lines()) joined.push_back(&l);
    for (const auto& l : err.lines()) joined.push_back(&l);
    std::uint64_t dropped = out.dropped_lines() + err.dropped_lines();
    while (joined.size() > options.keep_lines) {
        joined.pop_front();
        ++dropped;
    }
    run.dropped_lines = dropped;
    for (std::size_t i = 0; i < joined.size(); ++i) {
        if (i) run.output.push_back('\n');
        run.output += *joined[i];
    }
    return run;
}

}  // namespace brenwick::tools
