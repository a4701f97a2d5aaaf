#pragma once
// Process-wide signal handling: the Ctrl+C broker, and clean-up that runs on
// every way out of the process.
//
// Ctrl+C: the SIGINT handler only writes to a self-pipe; a broker thread then
// stops the current "generation" of `std::stop_source` and starts a new one.
// A long operation runs with `CtrlC::token()` (or through `race_ctrl_c`) and
// must honour the token at every blocking point.
//
// Exit clean-up: callbacks (terminal restore, spinner stop, killing tracked
// children) run at most once, on normal exit (atexit and `exit_process`), on
// SIGTERM/SIGHUP (then the signal's default action ends the process), on a
// crash signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT: best effort, then the
// signal is re-raised) and on an uncaught exception (std::terminate).
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

namespace brenwick::platform {

// Installs everything above and ignores the write-failure signals
// process-wide. Idempotent; call once early in main, before any thread is
// started.
void install_process_signal_handling();

// Only the write-failure part: a write to a closed pipe then fails with EPIPE
// and a write past the file-size limit (ulimit -f) with EFBIG, each reported
// as an error, instead of killing the process. Called first in main, so even
// the short runs (help, version) have it. Children get the default actions
// back (platform/process).
void ignore_write_failure_signals();

class CtrlC {
public:
    // The token of the current generation: stopped by the next Ctrl+C.
    static std::stop_token token();
    // Counts the interrupts seen so far (the generation number).
    static std::uint64_t generation();
    // Acts as if Ctrl+C had been pressed: stops the current generation and
    // starts a new one. The SIGINT broker calls this.
    static void interrupt();
};

// Stops when any of two tokens stops. Keep it alive while its token is used.
class LinkedStopSource {
public:
    LinkedStopSource(std::stop_token a, std::stop_token b);
    std::stop_token token() const { return source_.get_token(); }
    LinkedStopSource(const LinkedStopSource&) = delete;
    LinkedStopSource& operator=(const LinkedStopSource&) = delete;

private:
    struct Forward {
        std::stop_source* target;
        void operator()() const noexcept { target->request_stop(); }
    };
    std::stop_source source_;
    std::stop_callback<Forward> from_a_;
    std::stop_callback<Forward> from_b_;
};

namespace detail {
template <typename R>
using RaceValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
}

// Runs `fn(std::stop_token)` with a token that Ctrl+C stops. Returns the
// result when the operation finished first, or no value when Ctrl+C came
// before it returned (its result, if any, is dropped). A void operation gives
// std::monostate.
template <typename Fn>
auto race_ctrl_c(Fn&& fn) -> std::optional<detail::RaceValue<std::invoke_result_t<Fn, std::stop_token>>> {
    using R = std::invoke_result_t<Fn, std::stop_token>;
    std::stop_token token = CtrlC::token();
    if constexpr (std::is_void_v<R>) {
        std::forward<Fn>(fn)(token);
        if (token.stop_requested()) return std::nullopt;
        return std::monostate{};
    } else {
        R value = std::forward<Fn>(fn)(token);
        if (token.stop_requested()) return std::nullopt;
        return std::optional<R>(std::move(value));
    }
}

// As above, but the operation also stops when `outer` stops (a timeout, an
// enclosing cancellation). Only Ctrl+C counts as the interrupt.
template <typename Fn>
auto race_ctrl_c(std::stop_token outer, Fn&& fn)
    -> std::optional<detail::RaceValue<std::invoke_result_t<Fn, std::stop_token>>> {
    using R = std::invoke_result_t<Fn, std::stop_token>;
    std::stop_token ctrl_c = CtrlC::token();
    LinkedStopSource both(ctrl_c, std::move(outer));
    if constexpr (std::is_void_v<R>) {
        std::forward<Fn>(fn)(both.token());
        if (ctrl_c.stop_requested()) return std::nullopt;
        return std::monostate{};
    } else {
        R value = std::forward<Fn>(fn)(both.token());
        if (ctrl_c.stop_requested()) return std::nullopt;
        return std::optional<R>(std::move(value));
    }
}

// Clean-up stages run in this order; within a stage, in registration order.
enum class CleanupStage {
    Terminal,   // restore the terminal, stop spinners
    Processes,  // kill tracked children
    Final,
};

// Registers a clean-up callback; returns an id for `remove_exit_cleanup`.
// Callbacks must not throw (a throw is swallowed) and may run on any thread,
// also from a crash handler.
std::uint64_t add_exit_cleanup(std::function<void()> fn, CleanupStage stage = CleanupStage::Processes);
void remove_exit_cleanup(std::uint64_t id);

// Runs the clean-up callbacks if they have not run yet; a second call (or a
// concurrent one) waits until the first has finished, then does nothing.
void run_exit_cleanup_hooks();

// The single exit path: clean-up, flush stdio, then std::_Exit(code).
[[noreturn]] void exit_process(int code);

}  // namespace brenwick::platform
