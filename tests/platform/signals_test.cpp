#include "platform/signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/process.hpp"
#include "platform/process_registry.hpp"
#include "support/wait.hpp"
#include "test_support.hpp"

namespace brenwick::platform {
namespace {

using testing::kHangGuard;

TEST(CtrlC, RealSigintInterruptsALongWaitAndStartsANewGeneration) {
    install_process_signal_handling();
    SpawnOptions o;
    o.argv = {"sleep", "300"};
    auto child = spawn(o);
    ASSERT_TRUE(child.has_value());

    std::atomic<bool> waiting{false};
    std::jthread presser([&] {
        ::brenwick::testing::eventually([&] { return waiting.load(); });
        ::raise(SIGINT);  // delivered to this thread, as a terminal's Ctrl+C may be
    });
    std::uint64_t before = CtrlC::generation();
    WaitResult seen;
    auto result = race_ctrl_c([&](std::stop_token stop) {
        waiting.store(true);
        seen = child->wait({deadline_after(kHangGuard), stop});
        return seen;
    });
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(seen.outcome, WaitResult::Outcome::Cancelled);
    EXPECT_GT(CtrlC::generation(), before);
    EXPECT_FALSE(CtrlC::token().stop_requested());
    // Losing the race does not kill the child: that is the caller's guard's job.
    EXPECT_FALSE(child->try_wait().has_value());
}

TEST(CtrlC, CompletedOperationsKeepTheirResult) {
    auto value = race_ctrl_c([](std::stop_token) { return 42; });
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, 42);
    auto done = race_ctrl_c([](std::stop_token) {});
    EXPECT_TRUE(done.has_value());
}

TEST(CtrlC, OuterStopEndsTheOperationWithoutCountingAsInterrupt) {
    std::stop_source outer;
    outer.request_stop();
    auto r = race_ctrl_c(outer.get_token(), [](std::stop_token stop) { return stop.stop_requested(); });
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r);

    std::stop_source idle;
    auto interrupted = race_ctrl_c(idle.get_token(), [](std::stop_token stop) {
        CtrlC::interrupt();
        return stop.stop_requested();
    });
    EXPECT_FALSE(interrupted.has_value());
}

// ---- Clean-up on every way out -------------------------------------------------
// The helper below runs in a separate copy of this test program (it is
// disabled in normal runs). It registers clean-up hooks and a tracked child,
// says "ready <pid>" and then leaves by the way its mode names.

void append_marker(const char* path, const char* text) {
    std::FILE* f = std::fopen(path, "a");
    if (!f) return;
    std::fputs(text, f);
    std::fclose(f);
}

TEST(ExitHelper, DISABLED_Run) {
    const char* mode = std::getenv("BRENWICK_HELPER_MODE");
    const char* marker = std::getenv("BRENWICK_HELPER_MARKER");
    if (!mode || !marker) GTEST_SKIP();
    install_process_signal_handling();
    // Registered out of order: stages decide the order.
    add_exit_cleanup([marker] {
        ProcessRegistry::instance().kill_all_tracked_processes();
        append_marker(marker, "processes;");
    });
    add_exit_cleanup([marker] { append_marker(marker, "terminal;"); }, CleanupStage::Terminal);
    std::uint64_t removed = add_exit_cleanup([marker] { append_marker(marker, "removed;"); });
    remove_exit_cleanup(removed);

    SpawnOptions o;
    o.argv = {"sleep", "300"};
    o.kill_on_drop = false;
    auto tracked = spawn(o);
    ASSERT_TRUE(tracked.has_value());
    ProcessRegistry::instance().register_child_process(tracked->process());
    std::printf("ready %d\n", static_cast<int>(tracked->pid()));
    std::fflush(stdout);

    std::string m = mode;
    if (m == "sigterm" || m == "sighup") {
        for (;;) ::pause();
    } else if (m == "segv") {
        ::raise(SIGSEGV);
    } else if (m == "terminate") {
        std::thread([] { throw std::runtime_error("uncaught"); }).join();
    } else if (m == "exit_process") {
        exit_process(7);
    } else if (m == "return") {
        tracked->set_kill_on_drop(false);
    }
}

struct ExitWay {
    const char* mode;
    int signal_sent;     // sent by the test, 0 for none
    int expected_code;   // as read by a caller: 128 + signal for a killed process
};

class ExitCleanup : public ::testing::TestWithParam<ExitWay> {};

TEST_P(ExitCleanup, RunsTheHooksOnceInStageOrderAndKillsTrackedChildren) {
    const ExitWay& way = GetParam();
    auto dir = std::filesystem::temp_directory_path() / ("brenwick-exit-" + std::to_string(::getpid()) + way.mode);
    std::filesystem::create_directories(dir);
    std::string marker = (dir / "marker").string();
    std::filesystem::remove(marker);

    SpawnOptions o;
    o.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
              "--gtest_filter=ExitHelper.DISABLED_Run"};
    o.env = {{"BRENWICK_HELPER_MODE", way.mode}, {"BRENWICK_HELPER_MARKER", marker},
             // The crash paths must end by the signal itself, not a sanitizer report.
             {"ASAN_OPTIONS", "handle_segv=0:handle_abort=0:detect_leaks=0"}};
    o.std_out = Stdio::pipe();
    o.std_err = Stdio::null();
    auto helper = spawn(o);
    ASSERT_TRUE(helper.has_value());

    std::string out;
    while (out.find('\n', out.find("ready ")) == std::string::npos || out.find("ready ") == std::string::npos) {
        auto r = read_some(helper->stdout_pipe().get(), out, 4096, {deadline_after(kHangGuard), {}});
        ASSERT_TRUE(r.has_value());
        ASSERT_FALSE(r->eof || r->timed_out) << out;
    }
    pid_t tracked_pid = std::stoi(out.substr(out.find("ready ") + 6));
    ProcessRef tracked = ProcessRef::open(tracked_pid);
    ASSERT_TRUE(tracked.valid());

    if (way.signal_sent) helper->signal(way.signal_sent);
    // Keep reading so the helper can never block on a full pipe.
    PumpOptions p;
    p.deadline = deadline_after(kHangGuard);
    PumpResult r = pump(*helper, std::move(p));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status.exit_code(), way.expected_code);
    EXPECT_EQ(testing::read_text(marker), "terminal;processes;");
    EXPECT_TRUE(testing::wait_until_exited(tracked));
    kill_process_tree(tracked);  // in case the check above failed
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Ways, ExitCleanup,
                         ::testing::Values(ExitWay{"sigterm", SIGTERM, 128 + SIGTERM},
                                           ExitWay{"sighup", SIGHUP, 128 + SIGHUP},
                                           ExitWay{"segv", 0, 128 + SIGSEGV},
                                           ExitWay{"terminate", 0, 128 + SIGABRT},
                                           ExitWay{"exit_process", 0, 7}, ExitWay{"return", 0, 0}),
                         [](const auto& info) { return std::string(info.param.mode); });

}  // namespace
}  // namespace brenwick::platform
