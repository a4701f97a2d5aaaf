#include "tui/spinner.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "tui/box_helper.hpp"
#include "tui/detail_console.hpp"
#include "tui/output_lock.hpp"
#include "tui/plain_output.hpp"
#include "tui/style.hpp"
#include "util/terminal_text.hpp"
#include "util/utf8.hpp"

namespace brenwick::tui {

using Clock = std::chrono::steady_clock;
using Sink = std::function<void(std::string_view)>;

namespace {

constexpr size_t kFrameCount = 10;
constexpr std::string_view kClearLine = "\r\x1b[2K";

std::mutex g_sink_mutex;
std::shared_ptr<Sink> g_test_sink;

std::string frame_at(size_t index) {
    // Every frame is one character; walk to the index-th.
    size_t pos = 0;
    for (size_t i = 0; i < index; ++i) utf8::decode(kSpinnerFrames, pos);
    size_t end = pos;
    utf8::decode(kSpinnerFrames, end);
    return std::string(kSpinnerFrames.substr(pos, end - pos));
}

}  // namespace

namespace detail {

struct SpinnerState : std::enable_shared_from_this<SpinnerState> {
    SpinnerState(std::string msg, SpinnerLayout layout, bool draws, std::shared_ptr<Sink> sink)
        : message(std::move(msg)),
          prefix(layout == SpinnerLayout::Step ? "  " : ""),
          draws(draws),
          sink(std::move(sink)) {}

    ~SpinnerState();

    // All below run with `mu` held.
    std::string render_locked() const {
        const std::string glyph = frame_at(finished ? kFrameCount : position % kFrameCount);
        return prefix + paint(glyph, bold(palette::kWhite)) + " " + text::terminal_safe_styled(message);
    }

    void draw_locked() {
        if (!draws || finished || plain_output()) return;
        // A line that wraps could not be redrawn in place: keep it narrower
        // than the terminal ("{frame} " takes two columns after the prefix).
        const size_t used = prefix.size() + 2;
        const size_t cols = terminal_columns();
        const size_t room = cols > used + 1 ? cols - used - 1 : 1;
        std::string shown = message;
        for (char& c : shown) {
            if (c == '\n' || c == '\r') c = ' ';  // a line break would defeat the redraw
        }
        // Messages name files, tools and commands that came from outside.
        shown = text::terminal_safe_styled(shown);
        if (display_width(shown) > room) shown = truncate_to_width(shown, room);
        emit(std::string(kClearLine) + prefix + paint(frame_at(position % kFrameCount), bold(palette::kWhite)) + " " +
             shown);
        on_screen = true;
    }

    void clear_locked() {
        if (!on_screen) return;
        emit(std::string(kClearLine));
        on_screen = false;
    }

    void emit(const std::string& bytes) const {
        std::lock_guard out(terminal_output_mutex());
        if (sink) {
            (*sink)(bytes);
        } else {
            std::fwrite(bytes.data(), 1, bytes.size(), stderr);
            std::fflush(stderr);
        }
    }

    // Called by the ticker; false when this tick's schedule is stale.
    bool on_tick(uint64_t gen) {
        std::lock_guard lock(mu);
        if (gen != tick_gen || !ticking || finished) return false;
        ++position;
        draw_locked();
        return true;
    }

    mutable std::mutex mu;
    std::string message;
    const std::string prefix;
    const bool draws;
    const std::shared_ptr<Sink> sink;
    size_t position = 0;
    Clock::time_point started = Clock::now();
    bool finished = false;
    bool on_screen = false;
    bool ticking = false;
    uint64_t tick_gen = 0;
};

}  // namespace detail

namespace {

// The one timer thread behind every steady tick. It holds only spinners that
// are running with their tick on: a finished one leaves the schedule at
// once, so however many finished spinners the registry keeps, the thread
// sleeps without a deadline until a spinner runs again. Leaked: it may
// outlive static destruction.
//
// Lock order: a spinner's own lock, then the ticker's; the ticker never takes
// a spinner's lock (nor drops a spinner) while it holds its own.
class Ticker {
public:
    static Ticker& instance() {
        static auto* t = new Ticker;
        return *t;
    }

    void add(const std::shared_ptr<detail::SpinnerState>& s, uint64_t gen) {
        std::lock_guard lock(mu_);
        remove_locked(s.get());
        entries_.push_back(Entry{s, s.get(), gen, Clock::now() + kSpinnerTick});
        if (!started_) {
            started_ = true;
            std::thread([this] { run(); }).detach();
        }
        cv_.notify_one();
    }

    void remove(const detail::SpinnerState* key) {
        std::lock_guard lock(mu_);
        remove_locked(key);
    }

private:
    friend SpinnerTickerStats tui::spinner_ticker_stats();

    struct Entry {
        std::weak_ptr<detail::SpinnerState> state;
        const detail::SpinnerState* key;
        uint64_t gen;
        Clock::time_point due;
    };
    struct Due {
        std::shared_ptr<detail::SpinnerState> state;
        uint64_t gen;
    };

    void remove_locked(const detail::SpinnerState* key) {
        std::erase_if(entries_, [&](const Entry& e) { return e.key == key; });
    }

    void run() {
        std::unique_lock lock(mu_);
        std::vector<Due> due;
        for (;;) {
            if (entries_.empty()) {
                parked_ = true;
                cv_.wait(lock);
                parked_ = false;
                ++wakeups_;
                continue;
            }
            Clock::time_point next = entries_.front().due;
            for (const Entry& e : entries_) next = std::min(next, e.due);
            const auto now = Clock::now();
            if (now < next) {
                cv_.wait_until(lock, next);
                ++wakeups_;
                continue;
            }
            for (Entry& e : entries_) {
                if (e.due > now) continue;
                if (auto s = e.state.lock()) due.push_back(Due{std::move(s), e.gen});
                e.due += kSpinnerTick;
                if (e.due <= now) e.due = now + kSpinnerTick;  // never burst after a stall
            }
            std::erase_if(entries_, [](const Entry& e) { return e.state.expired(); });
            lock.unlock();
            std::vector<std::pair<std::weak_ptr<detail::SpinnerState>, uint64_t>> stale;
            for (const Due& d : due) {
                if (!d.state->on_tick(d.gen)) stale.emplace_back(d.state, d.gen);
            }
            due.clear();  // may drop the last handle: outside our lock
            lock.lock();
            for (const auto& [state, gen] : stale) {
                // A schedule re-added meanwhile carries a newer generation; a
                // new spinner at a freed one's address is another owner.
                std::erase_if(entries_, [&](const Entry& e) {
                    return e.gen == gen && !e.state.owner_before(state) && !state.owner_before(e.state);
                });
            }
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Entry> entries_;
    bool started_ = false;
    uint64_t wakeups_ = 0;
    bool parked_ = false;
};

// A spinner is on the ticker's schedule exactly while it runs with its steady
// tick on. Both run with the spinner's lock held, so a schedule and its
// generation always change together.
void schedule_locked(const std::shared_ptr<detail::SpinnerState>& s) {
    if (!s->ticking || s->finished) return;
    Ticker::instance().add(s, ++s->tick_gen);
}

void unschedule_locked(detail::SpinnerState& s) {
    ++s.tick_gen;
    Ticker::instance().remove(&s);
}

}  // namespace

detail::SpinnerState::~SpinnerState() {
    // A spinner dropped while running leaves the schedule now rather than at
    // its next tick.
    if (ticking && !finished) Ticker::instance().remove(this);
    if (on_screen) emit(std::string(kClearLine));
}

SpinnerTickerStats spinner_ticker_stats() {
    Ticker& t = Ticker::instance();
    std::lock_guard lock(t.mu_);
    return SpinnerTickerStats{t.wakeups_, t.entries_.size(), t.parked_};
}

Spinner Spinner::start(std::string message, SpinnerLayout layout) {
    std::shared_ptr<Sink> sink;
    {
        std::lock_guard lock(g_sink_mutex);
        sink = g_test_sink;
    }
    const bool draws = sink != nullptr || detail::stderr_is_terminal();
    Spinner s(std::make_shared<detail::SpinnerState>(std::move(message), layout, draws, std::move(sink)));
    {
        std::lock_guard lock(s.state_->mu);
        s.state_->draw_locked();
    }
    s.enable_steady_tick();
    return s;
}

void Spinner::set_message(std::string message) {
    std::lock_guard lock(state_->mu);
    state_->message = std::move(message);
    state_->draw_locked();
}

std::string Spinner::message() const {
    std::lock_guard lock(state_->mu);
    return state_->message;
}

void Spinner::tick() {
    std::lock_guard lock(state_->mu);
    if (state_->finished) return;
    ++state_->position;
    state_->draw_locked();
}

void Spinner::enable_steady_tick() {
    std::lock_guard lock(state_->mu);
    state_->ticking = true;
    schedule_locked(state_);
}

void Spinner::disable_steady_tick() {
    std::lock_guard lock(state_->mu);
    state_->ticking = false;
    unschedule_locked(*state_);
}

bool Spinner::steady_tick_enabled() const {
    std::lock_guard lock(state_->mu);
    return state_->ticking;
}

void Spinner::finish_and_clear() {
    std::lock_guard lock(state_->mu);
    if (!state_->finished) unschedule_locked(*state_);
    state_->finished = true;
    state_->clear_locked();
}

bool Spinner::is_finished() const {
    std::lock_guard lock(state_->mu);
    return state_->finished;
}

void Spinner::reset() {
    std::lock_guard lock(state_->mu);
    const bool was_finished = state_->finished;
    state_->position = 0;
    state_->started = Clock::now();
    state_->finished = false;
    state_->draw_locked();
    if (was_finished) schedule_locked(state_);  // running again: its tick resumes
}

void Spinner::suspend(const std::function<void()>& fn) {
    {
        std::lock_guard lock(state_->mu);
        state_->clear_locked();
    }
    fn();
    std::lock_guard lock(state_->mu);
    state_->draw_locked();
}

size_t Spinner::position() const {
    std::lock_guard lock(state_->mu);
    return state_->position;
}

Clock::duration Spinner::elapsed() const {
    std::lock_guard lock(state_->mu);
    return Clock::now() - state_->started;
}

std::string Spinner::render() const {
    std::lock_guard lock(state_->mu);
    return state_->render_locked();
}

// ---- process-wide bookkeeping ----------------------------------------------

namespace {

struct Slot {
    std::mutex mu;
    std::optional<Spinner> spinner;
};
struct Registry {
    std::mutex mu;
    std::vector<Spinner> spinners;
};

// Leaked: exit paths may run during static destruction.
Slot& slot() {
    static auto* s = new Slot;
    return *s;
}
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

void stop_and_clear(Spinner& s) {
    s.disable_steady_tick();
    s.finish_and_clear();
}

}  // namespace

Spinner register_spinner(Spinner spinner) {
    std::lock_guard lock(registry().mu);
    registry().spinners.push_back(spinner);
    return spinner;
}

Spinner start_spinner(std::string_view message) {
    return register_spinner(Spinner::start(std::string(message)));
}

void set_active_spinner(Spinner spinner) {
    std::optional<Spinner> previous;
    {
        std::lock_guard lock(slot().mu);
        previous = std::exchange(slot().spinner, std::move(spinner));
    }
    // `previous` is dropped here, outside the lock.
}

void clear_active_spinner() {
    std::optional<Spinner> previous;
    {
        std::lock_guard lock(slot().mu);
        previous = std::exchange(slot().spinner, std::nullopt);
    }
}

std::optional<Spinner> active_spinner() {
    std::lock_guard lock(slot().mu);
    return slot().spinner;
}

void pause_active_spinner() {
    if (auto s = active_spinner()) stop_and_clear(*s);
}

void resume_active_spinner() {
    if (auto s = active_spinner()) {
        s->reset();
        s->enable_steady_tick();
    }
}

void stop_all_spinners() {
    std::optional<Spinner> active;
    {
        std::lock_guard lock(slot().mu);
        active = std::exchange(slot().spinner, std::nullopt);
    }
    if (active) stop_and_clear(*active);
    active.reset();

    std::vector<Spinner> all;
    {
        std::lock_guard lock(registry().mu);
        all.swap(registry().spinners);
        // The handles are stopped in order; the registry lock is not held
        // while they draw, so a slow terminal cannot stall other threads.
    }
    for (Spinner& s : all) stop_and_clear(s);
    all.clear();

    if (detail::stdout_is_terminal()) {
        std::lock_guard out(terminal_output_mutex());
        std::fputs("\x1b[?25h", stdout);
        std::fflush(stdout);
    }
}

size_t registered_spinner_count() {
    std::lock_guard lock(registry().mu);
    return registry().spinners.size();
}

void set_spinner_sink_for_tests(Sink sink) {
    std::lock_guard lock(g_sink_mutex);
    g_test_sink = sink ? std::make_shared<Sink>(std::move(sink)) : nullptr;
}

}  // namespace brenwick::tui
