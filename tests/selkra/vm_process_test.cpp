/*
 * Starts small shell commands and hands them to `wait_vm_process`, which collects both output
 * streams and the exit code until the child ends, the time limit passes or a stop is asked for. A
 * non-zero exit is still a result; a child killed at the limit or given up on a stop gives an
 * error. The label passed in goes into the timeout message.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "selkra/vm_process.hpp"

namespace brenwick::selkra {
namespace {

platform::Child start_shell(const std::string& line) {
    platform::SpawnOptions o;
    o.argv = {"/bin/sh", "-c", line};
    o.std_out = platform::Stdio::pipe();
    o.std_err = platform::Stdio::pipe();
    auto child = platform::spawn(o);
    EXPECT_TRUE(child) << child.error().message();
    return std::move(*child);
}

// Signal 0 delivers nothing and only asks whether the process exists. A killed process stays
// visible until it is reaped, so this polls for about 2 seconds (200 times 10 ms).
bool process_gone(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        if (::kill(pid, 0) != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(VmProcessWait, CollectsOutputAndExitCode) {
    auto ok = wait_vm_process(start_shell("printf ok"), 10, "Test VM");
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->stdout_bytes, "ok");
    EXPECT_EQ(ok->stderr_bytes, "");
    EXPECT_EQ(ok->exit_code, 0);

    auto three = wait_vm_process(start_shell("echo broken >&2; exit 3"), 10, "Test VM");
    ASSERT_TRUE(three);
    EXPECT_EQ(three->exit_code, 3);
    EXPECT_EQ(three->stderr_bytes, "broken\n");

    // Both pipes are drained while the child runs: 4 MiB each never stalls it.
    auto big = wait_vm_process(
        start_shell("head -c 4194304 /dev/zero; head -c 4194304 /dev/zero >&2; exit 0"), 30, "Test VM");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->stdout_bytes.size(), 4194304u);
    EXPECT_EQ(big->stderr_bytes.size(), 4194304u);

    // Closing stdout early and running on is an ordinary wait.
    auto closed = wait_vm_process(start_shell("exec >&-; sleep 0.3; exit 4"), 10, "Test VM");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->exit_code, 4);
}

TEST(VmProcessWait, TimeLimitKillsTheChild) {
    auto slow = wait_vm_process(start_shell("echo partial; exec sleep 30"), 1, "Selkra VM (skvm)");
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().message(), "Selkra VM (skvm) timed out after 1s and was killed by OS watchdog");

    // The limit is used as given, so 0 is reported as 0s; the runner's extra second is not added
    // at this level.
    auto zero = wait_vm_process(start_shell("exec sleep 30"), 0, "Selkra compiler (skc)");
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().message(), "Selkra compiler (skc) timed out after 0s and was killed by OS watchdog");
}

// A child that exits at once but leaves a descendant holding its pipes: the
// drain ends at the deadline, the descendant is killed, and the child's own
// result stands.
TEST(VmProcessWait, DrainIsBoundedByTheDeadline) {
    // The `sleep` inherits both pipes, so their end of file would come only after 30 seconds. `$!`
    // prints its process id for the check below.
    auto r = wait_vm_process(start_shell("sleep 30 & echo $!; exit 0"), 1, "Test VM");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exit_code, 0);
    const pid_t lingering = static_cast<pid_t>(std::stol(r->stdout_bytes));
    EXPECT_TRUE(process_gone(lingering));
}

TEST(VmProcessWait, StopTokenAbandonsTheRun) {
    std::stop_source stop;
    std::jthread trigger([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.request_stop();
    });
    // The limit of 60 seconds is far off, so a quick return here has to come from the stop.
    auto r = wait_vm_process(start_shell("exec sleep 30"), 60, "Test VM", stop.get_token());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::Cancelled));
}

}  // namespace
}  // namespace brenwick::selkra
