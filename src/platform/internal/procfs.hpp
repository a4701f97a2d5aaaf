#pragma once
// Reading /proc/<pid>/stat: the fields the process layer needs to walk a
// process tree and to tell a process from a later owner of its pid.
#include <sys/types.h>

#include <optional>
#include <vector>

namespace brenwick::platform::procfs {

struct ProcStat {
    pid_t pid = 0;
    char state = '?';  // R, S, D, T (stopped), Z (zombie), ...
    pid_t ppid = 0;
    pid_t pgrp = 0;
    unsigned long long start_time = 0;  // clock ticks after boot
};

std::optional<ProcStat> read_stat(pid_t pid);
// Every process visible in /proc right now.
std::vector<ProcStat> scan();

}  // namespace brenwick::platform::procfs
