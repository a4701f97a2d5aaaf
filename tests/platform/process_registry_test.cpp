/*
 * Checks the registry that tracks processes to be killed: a list of children, one foreground slot
 * and a list of background pids. Registering a foreground process returns a guard. Releasing or
 * dropping the guard kills the tree, clearing it does not, and each empties the slot only if it
 * still holds that guard's process. Tests with made-up pids pass in a function that records the
 * kills; the last two start real processes and check that they die.
 */
#include "platform/process_registry.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "test_support.hpp"

namespace brenwick::platform {
namespace {

using Pids = std::vector<pid_t>;

// A registry whose kills are only recorded. The pids are made up; no
// process is touched.
struct Recorded : ::testing::Test {
    Pids kills;
    // The callback writes to kills, so kills is declared first: members are destroyed in reverse
    // order, and it outlives the registry.
    ProcessRegistry registry{[this](const ProcessRef& p) { kills.push_back(p.pid()); }};
};

TEST_F(Recorded, DuplicateRegistrationIsRemovedByOneUnregisterWithOneKill) {
    registry.register_child_process(ProcessRef::pid_only(4242));
    registry.register_child_process(ProcessRef::pid_only(5151));
    registry.register_child_process(ProcessRef::pid_only(4242));
    // The child list keeps duplicates in the order they were registered, unlike the background
    // list, which holds a pid once.
    EXPECT_EQ(registry.registered_children(), (Pids{4242, 5151, 4242}));
    registry.unregister_and_kill_child(4242);
    EXPECT_EQ(registry.registered_children(), (Pids{5151}));
    EXPECT_EQ(kills, (Pids{4242}));
}

// To kill(), pid 0 means the caller's whole process group, and pid 1 is init, the ancestor of
// nearly everything, so a tree kill on either would reach far beyond a tracked process. Each way
// of registering or killing is tried with one of them.
TEST_F(Recorded, PidsZeroAndOneAreNeverStoredOrKilled) {
    registry.register_child_process(ProcessRef::pid_only(0));
    registry.register_child_process(ProcessRef::pid_only(1));
    registry.register_background_process(1);
    registry.unregister_and_kill_child(1);
    registry.kill_process_tree(1);
    registry.kill_process_tree(0);
    {
        // The guard comes back armed and with its pid although the slot stays empty, so a caller
        // needs no special case.
        ForegroundProcessGuard guard = registry.register_foreground_process(ProcessRef::pid_only(1));
        EXPECT_TRUE(guard.armed());
        EXPECT_EQ(guard.pid(), 1);
        EXPECT_FALSE(registry.foreground_process().has_value());
    }  // dropped armed: still kills nothing
    ForegroundProcessGuard explicit_release = registry.register_foreground_process(ProcessRef::pid_only(1));
    registry.release_foreground_process(std::move(explicit_release));
    registry.kill_all_tracked_processes();
    EXPECT_TRUE(registry.registered_children().empty());
    EXPECT_TRUE(registry.background_processes().empty());
    EXPECT_TRUE(kills.empty());
}

TEST_F(Recorded, ClearKillsNothingAndEmptiesOnlyItsOwnSlot) {
    ForegroundProcessGuard a = registry.register_foreground_process(ProcessRef::pid_only(7001));
    registry.clear_foreground_process(std::move(a));
    EXPECT_FALSE(registry.foreground_process().has_value());

    ForegroundProcessGuard b = registry.register_foreground_process(ProcessRef::pid_only(7002));
    ForegroundProcessGuard c = registry.register_foreground_process(ProcessRef::pid_only(7003));
    // 7003 took the slot over from 7002, so clearing with the older guard finds another process
    // there and leaves it.
    registry.clear_foreground_process(std::move(b));
    EXPECT_EQ(registry.foreground_process(), 7003);
    registry.clear_foreground_process(std::move(c));
    EXPECT_FALSE(registry.foreground_process().has_value());
    EXPECT_TRUE(kills.empty());
}

TEST_F(Recorded, ReleasingAnOlderGuardKillsItsTreeAndLeavesTheNewerInTheSlot) {
    ForegroundProcessGuard a = registry.register_foreground_process(ProcessRef::pid_only(7101));
    ForegroundProcessGuard b = registry.register_foreground_process(ProcessRef::pid_only(7102));
    EXPECT_EQ(registry.foreground_process(), 7102);
    registry.release_foreground_process(std::move(a));
    EXPECT_EQ(kills, (Pids{7101}));
    EXPECT_EQ(registry.foreground_process(), 7102);
    {
        // The move hands over the duty to kill. With b disarmed, 7102 is killed once, when the new
        // guard goes out of scope.
        ForegroundProcessGuard moved = std::move(b);
        EXPECT_FALSE(b.armed());
    }  // an abandoned wait: the guard's drop is the release
    EXPECT_EQ(kills, (Pids{7101, 7102}));
    EXPECT_FALSE(registry.foreground_process().has_value());
}

TEST_F(Recorded, KillAllTakesThePartsInOrderAndEmptiesThem) {
    registry.kill_all_tracked_processes();
    EXPECT_TRUE(kills.empty());

    registry.register_child_process(ProcessRef::pid_only(8001));
    registry.register_child_process(ProcessRef::pid_only(8002));
    ForegroundProcessGuard fg = registry.register_foreground_process(ProcessRef::pid_only(8100));
    registry.register_background_process(8201);
    registry.register_background_process(8202);
    registry.register_background_process(8201);  // already there
    EXPECT_EQ(registry.background_processes(), (Pids{8201, 8202}));

    registry.kill_process_tree(8201);  // a single background task: stays listed
    EXPECT_EQ(registry.background_processes(), (Pids{8201, 8202}));
    // Drops the record of the single kill above, so the next comparison sees only what kill-all
    // does.
    kills.clear();

    registry.kill_all_tracked_processes();
    // Children go first, then the foreground process, then the background ones, each list in
    // registration order. 8201 was registered twice but is killed once here.
    EXPECT_EQ(kills, (Pids{8001, 8002, 8100, 8201, 8202}));
    EXPECT_TRUE(registry.registered_children().empty());
    EXPECT_FALSE(registry.foreground_process().has_value());
    EXPECT_TRUE(registry.background_processes().empty());

    // The slot was emptied: the guard's later release kills its tree again
    // but finds nothing to clear.
    kills.clear();
    registry.release_foreground_process(std::move(fg));
    EXPECT_EQ(kills, (Pids{8100}));
}

TEST(RegistryPoison, AFailedHolderPoisonsOnlyItsOwnPart) {
    Pids kills;
    bool fail_once = true;
    ProcessRegistry registry([&](const ProcessRef& p) {
        // Only the first kill of 9001 throws, and it does so before being recorded, so later kills
        // of that pid do show up.
        if (p.pid() == 9001 && fail_once) {
            fail_once = false;
            throw std::runtime_error("kill failed");
        }
        kills.push_back(p.pid());
    });
    registry.register_child_process(ProcessRef::pid_only(9001));
    registry.kill_registered_children();  // throws inside the list's lock
    EXPECT_TRUE(kills.empty());

    registry.register_child_process(ProcessRef::pid_only(9002));  // skipped: poisoned
    // A poisoned list can still be read, but it no longer changes: 9002 is not added, and 9001
    // stays even after it is unregistered.
    EXPECT_EQ(registry.registered_children(), (Pids{9001}));
    registry.unregister_and_kill_child(9001);  // removal skipped, kill still runs
    EXPECT_EQ(kills, (Pids{9001}));
    EXPECT_EQ(registry.registered_children(), (Pids{9001}));

    // The other parts are untouched by the poison.
    registry.register_background_process(9003);
    ForegroundProcessGuard fg = registry.register_foreground_process(ProcessRef::pid_only(9004));
    kills.clear();
    registry.kill_all_tracked_processes();
    // 9001 is missing because kill-all passes over the poisoned list, while the foreground and
    // background parts are still killed in their usual order.
    EXPECT_EQ(kills, (Pids{9004, 9003}));
}

TEST(RegistryRealProcesses, KillAllEndsEveryTrackedTree) {
    ProcessRegistry registry;
    auto start = [] {
        SpawnOptions o;
        // Each tree holds two sleeps, so a kill that reached only the started process would leave
        // one running.
        o.argv = {"/bin/sh", "-c", "sleep 300 & sleep 300"};
        auto c = spawn(o);
        EXPECT_TRUE(c.has_value());
        return std::move(*c);
    };
    Child mcp = start(), foreground = start(), background = start();
    std::vector<ProcessRef> sleeps;
    for (Child* c : {&mcp, &foreground, &background}) {
        // Waits until both sleeps exist, so that the kill meets a complete tree, and keeps handles
        // to them for checking their end afterwards.
        auto found = testing::wait_for_processes(c->pid(), "sleep", 2);
        ASSERT_EQ(found.size(), 2u);
        sleeps.insert(sleeps.end(), found.begin(), found.end());
    }
    registry.register_child_process(mcp.process());
    ForegroundProcessGuard guard = registry.register_foreground_process(foreground.process());
    registry.register_background_process(background.pid());

    registry.kill_all_tracked_processes();
    for (Child* c : {&mcp, &foreground, &background})
        EXPECT_EQ(c->wait({deadline_after(testing::kHangGuard), {}}).status.exit_code(), 137);
    for (const auto& s : sleeps) EXPECT_TRUE(testing::wait_until_exited(s)) << s.pid();
    // Kill-all does not disarm the guard; dropped as it is, it would kill the tree a second time.
    registry.clear_foreground_process(std::move(guard));
}

TEST(RegistryRealProcesses, ForegroundGuardDropKillsAnAbandonedChild) {
    ProcessRegistry registry;
    SpawnOptions o;
    o.argv = {"sleep", "300"};
    auto child = spawn(o);
    ASSERT_TRUE(child.has_value());
    {
        ForegroundProcessGuard guard = registry.register_foreground_process(child->process());
        EXPECT_EQ(registry.foreground_process(), child->pid());
    }
    // The child can still be waited for after the guard's kill, and the signal proves that the
    // sleep did not end by itself.
    EXPECT_EQ(child->wait({deadline_after(testing::kHangGuard), {}}).status.signal, SIGKILL);
    EXPECT_FALSE(registry.foreground_process().has_value());
}

}  // namespace
}  // namespace brenwick::platform
