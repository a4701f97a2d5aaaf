#pragma once
// Runs one prepared command line (see command_prep.hpp) to completion and
// captures both output streams: the normal run of run_command and the extra
// runs of its recoveries.
//
// Ownership: the child is owned here and never outlives the call; while it
// runs it is the process-wide foreground process (ProcessRegistry), so the
// exit clean-up can reach it. Deadline and cancellation: the run ends when the
// command exits, the time-out passes, the caller's token stops or Ctrl+C is
// pressed (the process-wide broker); in the last three cases the whole process
// tree is killed and reaped before the call returns. Memory: each stream keeps
// at most its last kCapturedStreamTailBytes (cut at a line start), and the
// lines cut from the front are counted, so a command printing gigabytes keeps
// memory flat while line counts stay exact. Thread-safe: each call owns
// everything it touches.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>

#include "platform/process.hpp"
#include "util/error.hpp"

namespace brenwick::tools {

// Bytes of each stream's tail held once a stream grows past it.
inline constexpr std::size_t kCapturedStreamTailBytes = 8u << 20;

struct CapturedRun {
    platform::ExitStatus status;
    std::string out;  // standard output, lossy UTF-8
    std::string err;  // standard error, lossy UTF-8
    // Lines cut from the front of the two streams together.
    std::uint64_t dropped_lines = 0;
    bool timed_out = false;
    bool cancelled = false;

    // Standard output directly followed by standard error, no separator.
    std::string combined() const { return out + err; }
};

// Spawns `spawn` (its stdout and stderr must be pipes) and supervises it.
// Fails only when the child cannot be started.
Result<CapturedRun> run_captured(platform::SpawnOptions spawn, std::chrono::seconds timeout, std::stop_token stop);

}  // namespace brenwick::tools
