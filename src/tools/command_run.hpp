#pragma once
// Runs one prepared command line (see command_prep.hpp) to completion with
// bounded output capture.
//
// Ownership: the child is owned here and never outlives the call. Deadline
// and cancellation: the run ends when the command exits, the deadline passes,
// the caller's token stops or Ctrl+C is pressed (the process-wide broker);
// in the last three cases the whole process tree is killed and reaped before
// the call returns. Memory: only the last `keep_lines` lines of each stream are
// held (each cut to `max_line_bytes`), so a command printing gigabytes keeps
// memory flat. Thread-safe: each call owns everything it touches.
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>

#include "platform/process.hpp"
#include "util/error.hpp"

namespace brenwick::tools {

struct CommandRunOptions {
    platform::Deadline deadline;
    std::stop_token stop;
    // Lines kept of the joined output: one more than the display limit, so the
    // caller can tell that lines were cut.
    std::size_t keep_lines = 121;
    std::size_t max_line_bytes = 65536;
};

struct CommandRun {
    platform::ExitStatus status;
    bool timed_out = false;
    bool cancelled = false;
    // The last kept lines of standard output followed by those of standard
    // error, joined by line feeds (no final line feed).
    std::string output;
    // Lines of the joined output that were not kept.
    std::uint64_t dropped_lines = 0;
    // Whether either stream wrote anything at all.
    bool any_output = false;

    int exit_code() const { return status.exit_code(); }
};

// Spawns `spawn` (its stdout and stderr must be pipes) and supervises it.
// Fails only when the child cannot be started.
Result<CommandRun> run_bounded(platform::SpawnOptions spawn, const CommandRunOptions& options);

}  // namespace brenwick::tools
