// Spinner drawing, timing-free state changes and the process-wide bookkeeping.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.hpp"
#include "test_support.hpp"
#include "tui/box_helper.hpp"
#include "tui/plain_output.hpp"
#include "tui/spinner.hpp"

namespace brenwick::tui {
namespace {

using namespace testing;

const std::string kClear = "\r\x1b[2K";
const std::string kBold = "\x1b[1;37m";  // bold white, basic in every colour mode
const std::string kReset = "\x1b[0m";

// Collects what spinners draw; every test starts and ends with empty
// bookkeeping.
class SpinnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        stop_all_spinners();
        set_spinner_sink_for_tests([this](std::string_view bytes) {
            std::lock_guard lock(mu_);
            writes_.emplace_back(bytes);
        });
    }
    void TearDown() override {
        set_plain_output(false);
        stop_all_spinners();
        set_spinner_sink_for_tests(nullptr);
    }

    std::vector<std::string> take() {
        std::lock_guard lock(mu_);
        return std::exchange(writes_, {});
    }

    // A spinner whose steady tick is off, so every write is the test's own.
    static Spinner quiet(std::string message, SpinnerLayout layout = SpinnerLayout::Plain) {
        Spinner s = Spinner::start(std::move(message), layout);
        s.disable_steady_tick();
        return s;
    }

    ScopedColorMode mode_{kTrueColor};
    ScopedEnv columns_{"COLUMNS", "80"};
    std::mutex mu_;
    std::vector<std::string> writes_;
};

TEST_F(SpinnerTest, DrawsFrameAndMessageAndAnimatesThroughTenFrames) {
    Spinner s = quiet("Working");
    ASSERT_FALSE(take().empty());
    const char* frames[] = {"⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏", "⠋"};
    for (const char* f : frames) {
        s.tick();
        EXPECT_EQ(take(), std::vector<std::string>{kClear + kBold + f + kReset + " Working"});
    }
    EXPECT_EQ(s.position(), 10u);
}

TEST_F(SpinnerTest, StartDrawsTheFirstFrameAtOnce) {
    Spinner s = Spinner::start("Loading", SpinnerLayout::Step);
    s.disable_steady_tick();
    const auto writes = take();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front(), kClear + "  " + kBold + "⠋" + kReset + " Loading");
    EXPECT_EQ(s.render().substr(0, 2), "  ");
}

TEST_F(SpinnerTest, FinishAndClearLeavesNothingAndIsFinal) {
    Spinner s = quiet("Working");
    take();
    s.finish_and_clear();
    EXPECT_EQ(take(), std::vector<std::string>{kClear});
    EXPECT_TRUE(s.is_finished());
    s.finish_and_clear();  // again: harmless, nothing drawn
    s.tick();
    s.set_message("ignored on screen");
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(s.render(), kBold + " " + kReset + " ignored on screen");  // the blank finished frame
}

TEST_F(SpinnerTest, SetMessageRedrawsAndSuspendHidesWhileTheFunctionRuns) {
    Spinner s = quiet("one");
    take();
    s.set_message("two");
    EXPECT_EQ(take(), std::vector<std::string>{kClear + kBold + "⠋" + kReset + " two"});
    std::vector<std::string> during;
    s.suspend([&] { during = take(); });
    EXPECT_EQ(during, std::vector<std::string>{kClear});
    EXPECT_EQ(take(), std::vector<std::string>{kClear + kBold + "⠋" + kReset + " two"});
}

TEST_F(SpinnerTest, MessagesStayOnOneLineNarrowerThanTheTerminal) {
    Spinner s = quiet(std::string(300, 'm'));
    const auto writes = take();
    ASSERT_FALSE(writes.empty());
    EXPECT_LT(display_width(writes.back()), terminal_columns());
    EXPECT_EQ(s.message(), std::string(300, 'm'));

    s.set_message("two\nlines\r");  // drawn on one line, or the redraw would break
    EXPECT_EQ(take(), std::vector<std::string>{kClear + kBold + "⠋" + kReset + " two lines "});
}

TEST_F(SpinnerTest, DroppingTheLastHandleClearsItsLine) {
    { Spinner s = quiet("temporary"); }
    const auto writes = take();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back(), kClear);
}

TEST_F(SpinnerTest, SteadyTickAdvancesWithoutCalls) {
    Spinner s = Spinner::start("ticking");
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (s.position() < 3 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(s.position(), 3u);
    s.disable_steady_tick();
    EXPECT_FALSE(s.steady_tick_enabled());
}

// The registry keeps every finished step spinner until the session ends, but
// the timer thread schedules none of them: with nothing running it is parked
// (no deadline) and its wake-up count stays still however long the session
// idles. A spinner that runs again is ticked again.
TEST_F(SpinnerTest, FinishedStepsLeaveTheTickerParkedUntilOneRunsAgain) {
    constexpr size_t kSteps = 25;
    std::vector<Spinner> steps;
    for (size_t i = 0; i < kSteps; ++i) {
        Spinner step = Spinner::start("step " + std::to_string(i), SpinnerLayout::Step);
        set_active_spinner(step);
        steps.push_back(register_spinner(step));
        clear_active_spinner();
        step.finish_and_clear();
    }
    ASSERT_EQ(registered_spinner_count(), kSteps);
    ASSERT_EQ(spinner_ticker_stats().scheduled, 0u);
    ASSERT_TRUE(brenwick::testing::eventually([] { return spinner_ticker_stats().parked; }));
    const SpinnerTickerStats idle = spinner_ticker_stats();
    // Six ticks: a schedule would wake the thread at least six times. A
    // parked thread may wake once without cause (a condition variable can
    // hand a signal meant for its earlier timed wait to the next wait), never
    // again.
    std::this_thread::sleep_for(kSpinnerTick * 6);
    const SpinnerTickerStats later = spinner_ticker_stats();
    EXPECT_LE(later.wakeups - idle.wakeups, 1u);
    EXPECT_TRUE(later.parked);

    // Paused and resumed through the active slot: running, so ticking.
    set_active_spinner(steps.front());
    resume_active_spinner();
    EXPECT_EQ(spinner_ticker_stats().scheduled, 1u);
    const size_t from = steps.front().position();
    EXPECT_TRUE(brenwick::testing::eventually([&] { return steps.front().position() > from; }));
    pause_active_spinner();
    EXPECT_EQ(spinner_ticker_stats().scheduled, 0u);

    // A reset alone also resumes a finished spinner whose tick is on.
    steps.back().reset();
    EXPECT_EQ(spinner_ticker_stats().scheduled, 1u);
    steps.back().finish_and_clear();
    EXPECT_EQ(spinner_ticker_stats().scheduled, 0u);
}

TEST_F(SpinnerTest, PlainOutputSilencesEverySpinner) {
    set_plain_output(true);
    Spinner s = quiet("hidden");
    s.tick();
    s.set_message("still hidden");
    s.finish_and_clear();
    Spinner t = start_spinner("also hidden");
    stop_all_spinners();
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(s.position(), 1u);
}

TEST(SpinnerOutput, NothingIsWrittenWhenStandardErrorIsNotATerminal) {
    stop_all_spinners();
    std::string err;
    const std::string out = capture_stdout([&] {
        err = capture_stderr([] {
            Spinner s = start_spinner("redirected");
            s.tick();
            s.finish_and_clear();
            stop_all_spinners();
        });
    });
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, "");  // no show-cursor sequence into a file either
}

TEST_F(SpinnerTest, StartSpinnerRegistersButLeavesTheActiveSlotAlone) {
    Spinner step = quiet("step", SpinnerLayout::Step);
    set_active_spinner(step);
    const size_t before = registered_spinner_count();
    Spinner other = start_spinner("background work");
    other.disable_steady_tick();
    EXPECT_EQ(registered_spinner_count(), before + 1);
    ASSERT_TRUE(active_spinner().has_value());
    EXPECT_TRUE(*active_spinner() == step);

    // Pausing touches only the step spinner.
    pause_active_spinner();
    EXPECT_TRUE(step.is_finished());
    EXPECT_FALSE(step.steady_tick_enabled());
    EXPECT_FALSE(other.is_finished());
    EXPECT_TRUE(*active_spinner() == step);  // paused spinners stay in the slot
}

TEST_F(SpinnerTest, PauseAndResumeWithoutAnActiveSpinnerDoNothing) {
    clear_active_spinner();
    take();
    pause_active_spinner();
    resume_active_spinner();
    EXPECT_TRUE(take().empty());
    EXPECT_FALSE(active_spinner().has_value());
}

TEST_F(SpinnerTest, PauseTwiceResumeOnceLeavesItRunning) {
    Spinner step = quiet("step");
    set_active_spinner(step);
    pause_active_spinner();
    pause_active_spinner();
    resume_active_spinner();
    EXPECT_FALSE(step.is_finished());
    EXPECT_TRUE(step.steady_tick_enabled());
    step.disable_steady_tick();
}

TEST_F(SpinnerTest, ResumeRestartsFromTheFirstFrame) {
    Spinner step = quiet("step");
    step.tick();
    step.tick();
    step.tick();
    set_active_spinner(step);
    take();
    resume_active_spinner();
    step.disable_steady_tick();
    EXPECT_EQ(step.position(), 0u);
    const auto writes = take();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front(), kClear + kBold + "⠋" + kReset + " step");
}

TEST_F(SpinnerTest, StopAllEmptiesSlotAndRegistryAndClearsEveryLine) {
    Spinner step = register_spinner(Spinner::start("step", SpinnerLayout::Step));
    set_active_spinner(step);
    Spinner a = start_spinner("a");
    Spinner b = start_spinner("b");
    ASSERT_GE(registered_spinner_count(), 3u);

    stop_all_spinners();
    EXPECT_EQ(registered_spinner_count(), 0u);
    EXPECT_FALSE(active_spinner().has_value());
    for (const Spinner* s : {&step, &a, &b}) {
        EXPECT_TRUE(s->is_finished());
        EXPECT_FALSE(s->steady_tick_enabled());
    }
    take();
    stop_all_spinners();  // twice: harmless
    EXPECT_TRUE(take().empty());
}

TEST_F(SpinnerTest, ConcurrentUseKeepsBookkeepingConsistent) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 25; ++i) {
                Spinner s = start_spinner("worker " + std::to_string(t));
                set_active_spinner(s);
                pause_active_spinner();
                resume_active_spinner();
                s.set_message("done");
                s.finish_and_clear();
                clear_active_spinner();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(registered_spinner_count(), 100u);
    stop_all_spinners();
    EXPECT_EQ(registered_spinner_count(), 0u);
}

}  // namespace
}  // namespace brenwick::tui
