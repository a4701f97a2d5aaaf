#pragma once
// Spinners: a one-line animation (a braille frame in bold white, a blank, the
// message) that ticks every 80 ms on one shared timer thread. Spinners draw on
// standard error, redrawing their line with "\r" and erase-line, and only when
// standard error is a terminal and plain output is not in force; otherwise
// they keep their state silently.
//
// The process-wide bookkeeping: an active-spinner slot (the running tool
// step's spinner) and a registry of every spinner started, each behind its own
// lock and never both held at once. stop_all_spinners() clears both on exit
// and error paths. The registry keeps finished spinners referenced, but only
// running ones tick: a finished spinner costs the timer thread nothing.
//
// Never call spinner operations while holding terminal_output_mutex().
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brenwick::tui {

// The ten braille frames, then the blank frame of a finished spinner.
inline constexpr std::string_view kSpinnerFrames = "⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏ ";
inline constexpr std::chrono::milliseconds kSpinnerTick{80};

enum class SpinnerLayout {
    Plain,  // "{frame} {msg}"
    Step,   // "  {frame} {msg}": at the indentation of a step line
};

namespace detail {
struct SpinnerState;
}

// A shared handle: copies control the same spinner, which lives until the
// last copy goes. Dropping the last copy of a spinner still on screen clears
// its line.
class Spinner {
public:
    // A running spinner showing `message`, drawn at once, steady tick on.
    static Spinner start(std::string message, SpinnerLayout layout = SpinnerLayout::Plain);

    void set_message(std::string message);
    std::string message() const;

    // Advances one frame and redraws (what the steady tick does).
    void tick();
    void enable_steady_tick();
    void disable_steady_tick();
    bool steady_tick_enabled() const;

    // Finished spinners leave no text behind; finishing again is harmless.
    void finish_and_clear();
    bool is_finished() const;

    // Position and elapsed time back to zero, running again, redrawn.
    void reset();

    // Clears the line, runs `fn`, then redraws the spinner if it still runs.
    void suspend(const std::function<void()>& fn);

    // Frames advanced since start or reset.
    size_t position() const;
    std::chrono::steady_clock::duration elapsed() const;
    // The line as it would be drawn now (no carriage return or erase).
    std::string render() const;

    friend bool operator==(const Spinner& a, const Spinner& b) { return a.state_ == b.state_; }

private:
    explicit Spinner(std::shared_ptr<detail::SpinnerState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::SpinnerState> state_;
};

// Starts a plain spinner and registers it; the active slot is left alone.
Spinner start_spinner(std::string_view message);

// Adds a copy to the registry and gives the handle back.
Spinner register_spinner(Spinner spinner);

// The active-spinner slot (written by the step tree).
void set_active_spinner(Spinner spinner);
void clear_active_spinner();
std::optional<Spinner> active_spinner();

// Stops the active spinner's tick and clears its line; it stays in the slot.
void pause_active_spinner();
// Resets the active spinner and restarts its tick.
void resume_active_spinner();

// Finishes and clears the active spinner and every registered one, empties
// the slot and the registry, then shows the cursor when standard output is a
// terminal. Never fails.
void stop_all_spinners();

size_t registered_spinner_count();

// What the shared timer thread has done: how often it woke (every return
// from a wait, timed or not), how many spinners it has scheduled, and whether
// it is parked, waiting with no deadline for a spinner to start. Only running
// spinners with their tick on are scheduled, so with none the thread is
// parked and wakes for nothing. Read by tests and the benchmark.
struct SpinnerTickerStats {
    uint64_t wakeups = 0;
    size_t scheduled = 0;
    bool parked = false;
};
SpinnerTickerStats spinner_ticker_stats();

// Tests: spinners created while a sink is set draw into it instead of
// standard error, terminal or not (plain output still silences them).
void set_spinner_sink_for_tests(std::function<void(std::string_view)> sink);

}  // namespace brenwick::tui
