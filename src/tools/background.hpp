#pragma once
// Background dev servers started by run_command: a process-wide list of tasks,
// each with a bounded log fed by reader threads and an exit status set by a
// waiter thread, and the status / logs / kill actions over them.
//
// Ownership: a registered task's Child, pipes and threads belong to the task;
// readers and waiter are detached and touch only the task's shared log and
// status cells. Readers decode invalid UTF-8 lossily and keep draining until
// end of stream, so a chatty or binary-spewing server never blocks on a full
// pipe nor dies of SIGPIPE. A log holds at most 200 lines; a line still being
// assembled holds at most 64 KiB (the rest of it is dropped).
// Locks: the list, each log and each status cell have their own mutex; no
// operation holds two at once, and none is held while a process is killed.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace brenwick::tools {

inline constexpr std::size_t kBackgroundLogLines = 200;
inline constexpr std::size_t kBackgroundLogsShown = 50;

struct BackgroundLog {
    std::mutex mutex;
    std::deque<std::string> lines;
};

struct BackgroundExit {
    std::mutex mutex;
    std::optional<int> code;
};

struct BackgroundTask {
    std::string command;
    std::shared_ptr<BackgroundLog> log;
    std::shared_ptr<BackgroundExit> exit_status;
    std::uint64_t task_number = 0;
    std::uint32_t pid = 0;
    platform::ProcessRef process;
};

// Redacts one output line, trims its line ending, drops it when empty, and
// appends it (dropping the oldest line at 200).
void append_background_log_line(BackgroundLog& log, std::string_view line);

// True when start-up output shows a server that is listening.
bool has_server_ready_banner(std::string_view output);

class BackgroundTasks {
public:
    // Kills one process tree; replaceable so tests can observe every kill.
    using TreeKiller = std::function<void(const BackgroundTask&)>;

    // The process-wide list (never destroyed; safe from detached threads).
    static BackgroundTasks& instance();
    // A separate list (tests); the default killer kills the real tree.
    explicit BackgroundTasks(TreeKiller killer = {});

    // Registers a started child: its pid joins the process registry's
    // background list (pids > 1 only), the start-up output seeds the log, and
    // readers over its stdout/stderr pipes (when present) and a waiter start.
    // Returns the task number (1, 2, 3, ... per list).
    std::uint64_t register_task(std::string_view command, std::string_view startup_output, platform::Child child);
    // Registers a task without a process (pid as given): a test seam, so that
    // addressing by number or pid can be checked with chosen pids.
    std::uint64_t register_task(std::uint32_t pid, std::string_view command, std::string_view startup_output);

    // "kill"/"stop", "logs"/"log", anything else lists. Always a result text.
    std::string handle_action(std::string_view action, std::optional<std::uint64_t> id);

    std::vector<BackgroundTask> snapshot() const;

private:
    BackgroundTask add(BackgroundTask task, std::string_view startup_output);

    TreeKiller killer_;
    mutable std::mutex mutex_;
    std::vector<BackgroundTask> tasks_;
    std::atomic<std::uint64_t> counter_{1};
};

// The shared list's action handler (run_command's bg_action and "/bg").
std::string handle_background_action(std::string_view action, std::optional<std::uint64_t> id);

}  // namespace brenwick::tools
