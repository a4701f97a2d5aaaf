#pragma once
// Reading key bytes from the terminal (or whatever standard input is): one
// wait-then-read step with a time-out and an early wake on cancellation.
// Callers decode the bytes themselves (answer lines, escape sequences).
//
// Ownership: the descriptor stays the caller's; nothing is closed or put in
// raw mode here.
// Deadlines: `timeout` bounds the wait for the first byte only; the read
// itself takes what is already there and never blocks.
// Cancellation: a stop request on `stop` ends the wait at once (an eventfd
// woken by a stop callback), also when it arrives before the call.
// Thread-safety: no shared state; any thread may call it. Two threads
// reading the same descriptor share its bytes between them.
#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/key_decoder.hpp"

namespace brenwick::platform {

struct KeyRead {
    enum class Kind {
        Bytes,       // `bytes` holds what was read (at least one byte)
        TimedOut,    // nothing arrived within the time-out
        Cancelled,   // the stop token was triggered
        Closed,      // end of input
        WaitFailed,  // waiting failed; `error` holds errno
        ReadFailed,  // reading failed; `error` holds errno
    };
    Kind kind = Kind::TimedOut;
    std::string bytes;
    int error = 0;
};

// Waits for input on `fd` for at most `timeout` (no value: without limit),
// then reads up to `max_bytes`. Interrupted waits and reads are retried.
KeyRead read_keys(int fd, std::optional<std::chrono::milliseconds> timeout, std::size_t max_bytes,
                  std::stop_token stop = {});

// Console events for the interactive widgets: key presses and pastes decoded
// from `fd`, and window-size changes from the SIGWINCH self-pipe.
//
// Ownership: the descriptor stays the caller's; raw mode is the caller's.
// Deadlines: `next` waits at most `timeout` (none: without limit); a lone ESC
// is decided after `kEscapeWait` without further bytes.
// Thread-safety: one reader per instance.
struct InputEvent {
    enum class Kind { Key, Paste, Resize, TimedOut, Closed, Failed };
    Kind kind = Kind::TimedOut;
    KeyPress key;
    std::string paste;
    int error = 0;  // Failed: errno
};

class TerminalInput {
public:
    static constexpr std::chrono::milliseconds kEscapeWait{40};

    explicit TerminalInput(int fd, bool watch_resize = true);
    InputEvent next(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

private:
    int fd_;
    bool watch_resize_;
    KeyDecoder decoder_;
};

}  // namespace brenwick::platform
