#include "platform/process_registry.hpp"
#include "platform/process_tree.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace brenwick::platform {
namespace {

class TreeKill : public ::testing::TestWithParam<ProcessGroup> {};

// `sh -c 'sleep 300 & sleep 300'` leaves no sleep behind, whether the shell
// leads a group of its own (group kill) or shares ours (/proc walk only).
TEST_P(TreeKill, KillsTheShellAndEveryBackgroundJob) {
    SpawnOptions o;
    o.argv = {"/bin/sh", "-c", "sleep 300 & sleep 300"};
    o.group = GetParam();
    auto child = spawn(o);
    ASSERT_TRUE(child.has_value());
    auto sleeps = testing::wait_for_processes(child->pid(), "sleep", 2);
    ASSERT_EQ(sleeps.size(), 2u);

    kill_process_tree(child->process());
    WaitResult r = child->wait({deadline_after(testing::kHangGuard), {}});
    ASSERT_TRUE(r.exited());
    EXPECT_EQ(r.status.signal, SIGKILL);
    for (const auto& s : sleeps) EXPECT_TRUE(testing::wait_until_exited(s)) << s.pid();
}

INSTANTIATE_TEST_SUITE_P(Groups, TreeKill,
                         ::testing::Values(ProcessGroup::NewGroup, ProcessGroup::Inherit, ProcessGroup::NewSession));

TEST(TreeKillByPid, ReachesDescendantsOnly) {
    SpawnOptions o;
    o.argv = {"/bin/sh", "-c", "sleep 300 & sleep 300"};
    auto child = spawn(o);
    ASSERT_TRUE(child.has_value());
    auto sleeps = testing::wait_for_processes(child->pid(), "sleep", 2);
    ASSERT_EQ(sleeps.size(), 2u);
    ProcessRegistry registry;
    registry.kill_process_tree(child->pid());
    EXPECT_EQ(child->wait({deadline_after(testing::kHangGuard), {}}).status.signal, SIGKILL);
    for (const auto& s : sleeps) EXPECT_TRUE(testing::wait_until_exited(s));

    // Our own parent is no descendant, and neither are we or pid 1.
    EXPECT_FALSE(open_descendant(::getppid()).valid());
    EXPECT_FALSE(open_descendant(::getpid()).valid());
    EXPECT_FALSE(open_descendant(1).valid());
    registry.kill_process_tree(::getpid());  // must be a no-op, or this test would not finish
}

TEST(TreeKillByHandle, AReapedProcessIsNeverSignalled) {
    auto child = spawn([] {
        SpawnOptions o;
        o.argv = {"true"};
        return o;
    }());
    ASSERT_TRUE(child.has_value());
    ProcessRef ref = child->process();
    ASSERT_TRUE(child->wait({deadline_after(testing::kHangGuard), {}}).exited());
    EXPECT_FALSE(ref.alive());
    EXPECT_FALSE(ref.signal(0));
    kill_process_tree(ref);  // harmless: nothing is signalled through a reaped handle
}

}  // namespace
}  // namespace brenwick::platform
