#include "platform/process_tree.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>
#include <utility>
#include <unordered_map>
#include <unordered_set>

#include "platform/internal/procfs.hpp"

namespace brenwick::platform {
namespace {

// Walks from `pid` up the parent chain; true when it reaches `ancestor`.
bool descends_from(pid_t pid, pid_t ancestor) {
    pid_t p = pid;
    for (int depth = 0; depth < 4096 && p > 1; ++depth) {
        auto st = procfs::read_stat(p);
        if (!st) return false;
        if (st->ppid == ancestor) return true;
        p = st->ppid;
    }
    return false;
}

bool is_self_or_ancestor(pid_t pid) {
    pid_t self = ::getpid();
    return pid == self || descends_from(self, pid);
}

// The pids reachable from `starts` through parent links, `starts` excluded.
std::unordered_set<pid_t> reachable(const std::vector<procfs::ProcStat>& procs, std::vector<pid_t> starts) {
    std::unordered_map<pid_t, std::vector<pid_t>> children;
    for (const auto& p : procs) children[p.ppid].push_back(p.pid);
    std::unordered_set<pid_t> seen(starts.begin(), starts.end());
    std::unordered_set<pid_t> out;
    while (!starts.empty()) {
        pid_t cur = starts.back();
        starts.pop_back();
        auto it = children.find(cur);
        if (it == children.end()) continue;
        for (pid_t kid : it->second) {
            if (seen.insert(kid).second) {
                out.insert(kid);
                starts.push_back(kid);
            }
        }
    }
    return out;
}

// SIGSTOP takes effect only when the target next leaves the kernel; until
// then it may still fork. Waits (briefly, bounded by `until`) until each of
// `pids` is really stopped, dead or gone.
void wait_until_stopped(const std::vector<std::pair<pid_t, unsigned long long>>& pids,
                        std::chrono::steady_clock::time_point until) {
    for (const auto& [pid, start] : pids) {
        for (;;) {
            auto st = procfs::read_stat(pid);
            if (!st || st->start_time != start) break;
            if (st->state == 'T' || st->state == 't' || st->state == 'Z' || st->state == 'X') break;
            if (std::chrono::steady_clock::now() >= until) return;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
}

}  // namespace

void kill_process_tree(const ProcessRef& root) {
    if (!root.valid() || root.pid() <= 1 || !root.alive()) return;
    if (is_self_or_ancestor(root.pid())) return;
    const pid_t self = ::getpid();

    // A stopped process cannot start new ones while we look for its family.
    root.signal(SIGSTOP);
    // A process stuck in the kernel never shows as stopped: do not wait for
    // stops longer than this in all.
    const auto stop_wait_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    wait_until_stopped({{root.pid(), root.start_time()}}, stop_wait_until);
    bool leads_group = false;
    if (auto st = procfs::read_stat(root.pid()); st && st->start_time == root.start_time())
        leads_group = st->pgrp == root.pid();

    std::map<pid_t, ProcessRef> members;
    for (int round = 0; round < 64; ++round) {
        auto procs = procfs::scan();
        std::vector<pid_t> starts{root.pid()};
        for (const auto& [pid, ref] : members) starts.push_back(pid);
        // The group number stays ours while its leader is not reaped.
        if (leads_group)
            for (const auto& p : procs)
                if (p.pgrp == root.pid() && p.pid != root.pid()) starts.push_back(p.pid);
        std::unordered_set<pid_t> tree = reachable(procs, starts);
        for (pid_t p : starts) tree.insert(p);

        std::vector<std::pair<pid_t, unsigned long long>> stopped_now;
        for (const auto& p : procs) {
            if (!tree.count(p.pid) || p.pid == root.pid() || p.pid == self || p.pid <= 1) continue;
            if (members.count(p.pid)) continue;
            ProcessRef ref = ProcessRef::open(p.pid);
            // Only the very process the walk saw: not a later owner of its pid.
            if (!ref.valid() || ref.start_time() != p.start_time) continue;
            ref.signal(SIGSTOP);
            members.emplace(p.pid, std::move(ref));
            stopped_now.emplace_back(p.pid, p.start_time);
        }
        // Done once a walk over processes that were all really stopped found
        // nobody new.
        if (stopped_now.empty()) break;
        wait_until_stopped(stopped_now, stop_wait_until);
    }

    root.signal(SIGKILL);
    for (const auto& [pid, ref] : members) ref.signal(SIGKILL);
}

ProcessRef open_descendant(pid_t pid) {
    if (pid <= 1 || !descends_from(pid, ::getpid())) return ProcessRef::pid_only(pid);
    ProcessRef ref = ProcessRef::open(pid);
    // Checked again after opening: the pidfd must still be our descendant.
    if (!ref.valid() || !descends_from(pid, ::getpid())) return ProcessRef::pid_only(pid);
    return ref;
}

std::vector<pid_t> descendants_of(pid_t pid) {
    auto set = reachable(procfs::scan(), {pid});
    return {set.begin(), set.end()};
}

}  // namespace brenwick::platform
