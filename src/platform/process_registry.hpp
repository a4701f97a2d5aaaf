#pragma once
// The process-wide record of child processes that must not outlive the
// program or the operation that started them.
//
// Three independent parts, each behind its own lock (no operation holds two):
//   - the registered child list: long-running children (MCP stdio servers);
//     the same process may appear more than once;
//   - the foreground slot: the one child currently waited for;
//   - the background list: processes left running on purpose (dev servers).
// Entries are process handles (pid + pidfd + start time), never bare pids, so
// a kill can never reach a process that merely inherited a recorded pid.
// Pids 0 and 1 are never stored and never killed. When an operation on a part
// failed half-way (its holder threw), that part is "poisoned" and later list
// work on it is skipped silently.
#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/process.hpp"

namespace brenwick::platform {

class ProcessRegistry;

// Kills the tree of a waited-for child when its wait is abandoned: by
// destruction, by `release_foreground_process`, unless it was cleared first.
// Move-only.
class ForegroundProcessGuard {
public:
    ForegroundProcessGuard() = default;
    ForegroundProcessGuard(ForegroundProcessGuard&& other) noexcept;
    // Handed on, never reassigned: a guard's life is the wait it watches.
    ForegroundProcessGuard& operator=(ForegroundProcessGuard&& other) = delete;
    ForegroundProcessGuard(const ForegroundProcessGuard&) = delete;
    ForegroundProcessGuard& operator=(const ForegroundProcessGuard&) = delete;
    ~ForegroundProcessGuard();

    pid_t pid() const { return process_.pid(); }
    bool armed() const { return armed_; }

private:
    friend class ProcessRegistry;
    ProcessRegistry* registry_ = nullptr;
    ProcessRef process_;
    bool armed_ = false;
};

class ProcessRegistry {
public:
    // How a tree is killed; replaceable so tests can observe every kill.
    using TreeKiller = std::function<void(const ProcessRef&)>;

    // The process-wide registry (never destroyed, so it is usable from exit
    // handlers and detached threads).
    static ProcessRegistry& instance();

    // A separate registry, killing through `killer` (default: the real tree kill).
    explicit ProcessRegistry(TreeKiller killer = {});
    ProcessRegistry(const ProcessRegistry&) = delete;
    ProcessRegistry& operator=(const ProcessRegistry&) = delete;

    // Registered child list.
    void register_child_process(const ProcessRef& process);
    // Removes every entry of the pid, then kills that tree (once, without a
    // lock held). When nothing could be removed (never registered, or the list
    // is poisoned) the pid is still killed, but only if it is our descendant.
    void unregister_and_kill_child(pid_t pid);
    // Kills every listed tree in order, holding the list's lock, then empties it.
    void kill_registered_children();

    // Foreground slot. The returned guard is armed in every case, also for
    // pids 0 and 1 (which are not stored and whose release kills nothing).
    [[nodiscard]] ForegroundProcessGuard register_foreground_process(const ProcessRef& process);
    // The child finished by itself: empties the slot if it still holds this
    // guard's process; kills nothing.
    void clear_foreground_process(ForegroundProcessGuard guard);
    // The wait was abandoned: when armed, kills the tree (no lock held), then
    // empties the slot if it still holds this guard's process.
    void release_foreground_process(ForegroundProcessGuard guard);

    // Background list: appended only when the process is not there yet.
    void register_background_process(pid_t pid);
    void register_background_process(const ProcessRef& process);

    // Kills one tree; only descendants of this process are reached by pid (a
    // pid of a process we started cannot be handed to another process before
    // we reap it), any other pid is left alone.
    void kill_process_tree(pid_t pid);
    // Registered children, then the foreground slot, then the background list,
    // each killed under its own lock; all three parts end empty.
    void kill_all_tracked_processes();

    // What is recorded now; only tests read it.
    std::vector<pid_t> registered_children() const;
    std::optional<pid_t> foreground_process() const;
    std::vector<pid_t> background_processes() const;

private:
    template <typename T>
    struct Part {
        mutable std::mutex mutex;
        bool poisoned = false;
        T data{};
    };
    // Runs `fn` on the part's data under its lock, unless poisoned; a throw
    // from `fn` poisons the part and is swallowed. False when skipped or failed.
    template <typename T, typename Fn>
    static bool with_part(Part<T>& part, Fn&& fn);
    void kill(const ProcessRef& process) const;
    void release(ForegroundProcessGuard& guard);
    friend class ForegroundProcessGuard;

    TreeKiller killer_;
    Part<std::vector<ProcessRef>> children_;
    Part<std::optional<ProcessRef>> foreground_;
    Part<std::vector<ProcessRef>> background_;
};

}  // namespace brenwick::platform
