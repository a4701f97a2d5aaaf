#pragma once
// Killing a process together with everything it started.
//
// The tree is the process, the members of its process group when it leads
// one, and every descendant of those found through /proc. Each member is first
// stopped so it cannot start more, the walk repeats until nothing new appears,
// and then all are sent SIGKILL. Every member is reached through a pidfd whose
// identity (pid and start time) was checked, so a pid that the OS handed to an
// unrelated process in the meantime is never signalled. Failures are ignored
// and nothing is printed. Reaping is left to the owner of each child (a
// `Child` reaps its own process).
#include <sys/types.h>

#include <vector>

#include "platform/process.hpp"

namespace brenwick::platform {

// Kills the tree of `root`. Does nothing when `root` is invalid, already
// reaped, pid 0 or 1, this process or one of its ancestors.
void kill_process_tree(const ProcessRef& root);

// A handle on `pid` when it is a live descendant of this process; otherwise a
// handle that keeps the pid but is not valid.
ProcessRef open_descendant(pid_t pid);

// The pids of the live descendants of `pid`, at this moment.
std::vector<pid_t> descendants_of(pid_t pid);

}  // namespace brenwick::platform
