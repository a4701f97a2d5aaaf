/*
 * Keeps handles on child processes in three separately locked records and kills their process
 * trees on request, when a foreground guard is dropped, or all together at shutdown. Changes to
 * the records go through `with_part`, which holds one lock and swallows failures, and kills end in
 * `kill`, which picks the injected killer or the real one. A foreground child is tied to a guard:
 * registering arms it, then either clearing disarms it or its release kills the tree. Some kills
 * run while a lock is held, so a killer must not call back into the registry.
 */
#include "platform/process_registry.hpp"

#include <algorithm>

#include "platform/process_tree.hpp"

namespace brenwick::platform {

// ---- ForegroundProcessGuard -------------------------------------------------

ForegroundProcessGuard::ForegroundProcessGuard(ForegroundProcessGuard&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      process_(std::move(other.process_)),
      armed_(std::exchange(other.armed_, false)) {}

ForegroundProcessGuard::~ForegroundProcessGuard() {
    // A moved-from guard has a null registry and is disarmed, so handing a guard on kills nothing.
    if (registry_ && armed_) registry_->release(*this);
}

// ---- ProcessRegistry ----------------------------------------------------------

ProcessRegistry& ProcessRegistry::instance() {
    // Leaked on purpose: exit handlers and detached threads may use it after
    // static destructors have started.
    static ProcessRegistry* registry = new ProcessRegistry();
    return *registry;
}

ProcessRegistry::ProcessRegistry(TreeKiller killer) : killer_(std::move(killer)) {}

template <typename T, typename Fn>
bool ProcessRegistry::with_part(Part<T>& part, Fn&& fn) {
    // Declared outside the try block, so the lock is still held when the handler sets `poisoned`.
    // Nothing sets the flag back.
    std::lock_guard lock(part.mutex);
    if (part.poisoned) return false;
    try {
        fn(part.data);
        return true;
    } catch (...) {
        part.poisoned = true;
        return false;
    }
}

void ProcessRegistry::kill(const ProcessRef& process) const {
    if (process.pid() <= 1) return;
    if (killer_) killer_(process);
    else platform::kill_process_tree(process);
}

void ProcessRegistry::register_child_process(const ProcessRef& process) {
    if (process.pid() <= 1) return;
    with_part(children_, [&](auto& list) { list.push_back(process); });
}

void ProcessRegistry::unregister_and_kill_child(pid_t pid) {
    if (pid <= 1) return;
    // Holds a copy that shares the pidfd, so the handle outlives the erased entries. With pids 40,
    // 41, 40 listed, removing 40 leaves 41 and kills once.
    std::optional<ProcessRef> removed;
    with_part(children_, [&](auto& list) {
        for (const auto& p : list)
            if (p.pid() == pid && !removed) removed = p;
        std::erase_if(list, [&](const ProcessRef& p) { return p.pid() == pid; });
    });
    try {
        kill(removed ? *removed : open_descendant(pid));
    } catch (...) {
        // A failed kill is ignored like any other.
    }
}

void ProcessRegistry::kill_registered_children() {
    with_part(children_, [&](auto& list) {
        for (const auto& p : list) kill(p);
        list.clear();
    });
}

ForegroundProcessGuard ProcessRegistry::register_foreground_process(const ProcessRef& process) {
    // Overwrites an earlier entry, whose own guard stays armed and can still kill its process.
    if (process.pid() > 1) with_part(foreground_, [&](auto& slot) { slot = process; });
    ForegroundProcessGuard guard;
    guard.registry_ = this;
    guard.process_ = process;
    guard.armed_ = true;
    return guard;
}

void ProcessRegistry::clear_foreground_process(ForegroundProcessGuard guard) {
    // Disarmed first, since the by-value guard is destroyed on return and would otherwise kill the
    // finished child's tree.
    guard.armed_ = false;
    with_part(foreground_, [&](auto& slot) {
        if (slot && slot->same_process(guard.process_)) slot.reset();
    });
}

void ProcessRegistry::release_foreground_process(ForegroundProcessGuard guard) { release(guard); }

void ProcessRegistry::release(ForegroundProcessGuard& guard) {
    if (!guard.armed_) return;
    // Disarming before the kill makes release one-shot: the guard's destructor comes through here
    // again and returns early.
    guard.armed_ = false;
    if (guard.pid() <= 1) return;
    try {
        kill(guard.process_);
    } catch (...) {
    }
    with_part(foreground_, [&](auto& slot) {
        // The slot may hold a newer registration by now; that one stays.
        if (slot && slot->same_process(guard.process_)) slot.reset();
    });
}

void ProcessRegistry::register_background_process(pid_t pid) {
    if (pid <= 1) return;
    register_background_process(ProcessRef::open(pid));
}

void ProcessRegistry::register_background_process(const ProcessRef& process) {
    if (process.pid() <= 1) return;
    with_part(background_, [&](auto& list) {
        auto it = std::find_if(list.begin(), list.end(), [&](const ProcessRef& p) { return p.pid() == process.pid(); });
        if (it == list.end()) list.push_back(process);
        // The same pid held by a new process: the old one is gone for good.
        else if (!it->same_process(process)) *it = process;
    });
}

void ProcessRegistry::kill_process_tree(pid_t pid) {
    if (pid <= 1) return;
    try {
        kill(open_descendant(pid));
    } catch (...) {
    }
}

void ProcessRegistry::kill_all_tracked_processes() {
    kill_registered_children();
    with_part(foreground_, [&](auto& slot) {
        // Emptied before the kill, so a throwing killer leaves no entry behind.
        std::optional<ProcessRef> taken = std::exchange(slot, std::nullopt);
        if (taken) kill(*taken);
    });
    with_part(background_, [&](auto& list) {
        std::vector<ProcessRef> taken = std::exchange(list, {});
        for (const auto& p : taken) kill(p);
    });
}

std::vector<pid_t> ProcessRegistry::registered_children() const {
    // Readers ignore `poisoned` and return whatever a failed operation left.
    std::lock_guard lock(children_.mutex);
    std::vector<pid_t> out;
    for (const auto& p : children_.data) out.push_back(p.pid());
    return out;
}

std::optional<pid_t> ProcessRegistry::foreground_process() const {
    std::lock_guard lock(foreground_.mutex);
    if (!foreground_.data) return std::nullopt;
    return foreground_.data->pid();
}

std::vector<pid_t> ProcessRegistry::background_processes() const {
    std::lock_guard lock(background_.mutex);
    std::vector<pid_t> out;
    for (const auto& p : background_.data) out.push_back(p.pid());
    return out;
}

}  // namespace brenwick::platform
