/*
 * Tracks background processes from registration to exit and answers list, log and kill requests as
 * text. Registering a child goes through add(), which numbers the task, seeds its log and lists
 * it; only then do detached threads start to drain the pipes and wait for the exit. Copies of a
 * task share one log cell and one exit cell through shared pointers, so a snapshot taken by
 * handle_action still sees what the threads write later. An exit cell without a code means the
 * task counts as running.
 */
#include "tools/background.hpp"

#include <fmt/format.h>

#include <thread>

#include "platform/process_registry.hpp"
#include "platform/process_tree.hpp"
#include "quillstrip/redact.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace brenwick::tools {
namespace {

constexpr std::size_t kReadBuffer = 8192;
constexpr std::size_t kMaxPendingLine = 64 * 1024;

// Compared with lower-cased output, so entries must be lower case. Matching is by substring: a
// printed URL alone is enough.
constexpr std::string_view kReadyPhrases[] = {
    "listening",   "running on", "running at",  "started on", "serving http", "serving on",
    "ready in",    "local:",     "network:",    "http://",    "https://",     "127.0.0.1:",
    "0.0.0.0:",    "localhost:", "server up",   "api up",     "uvicorn running",
};

// Strips one line feed and then one carriage return, as a line reader does.
std::string_view strip_line_end(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Reads one pipe to its end, line by line, into the log.
void capture_background_stream(UniqueFd fd, std::shared_ptr<BackgroundLog> log) {
    std::string buffer;
    std::string line;
    for (;;) {
        buffer.clear();
        auto got = platform::read_some(fd.get(), buffer, kReadBuffer);
        // A read error, end of stream and an empty read all end the loop; whatever is pending is
        // still logged below.
        if (!got || got->eof || got->bytes == 0) break;
        std::string_view rest = buffer;
        while (!rest.empty()) {
            std::size_t nl = rest.find('\n');
            // Without a line feed, find gives npos and the piece is all of rest, which then waits
            // in line for the next read. Reads of "ab" and "c\nd" log "abc" and leave "d" pending.
            std::string_view piece = rest.substr(0, nl);
            // A line without an end keeps only its first 64 KiB; the rest is
            // read and dropped so the pipe keeps draining.
            if (line.size() < kMaxPendingLine) line.append(piece.substr(0, kMaxPendingLine - line.size()));
            if (nl == std::string_view::npos) break;
            std::string_view body = line;
            if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
            // Decoding waits for the whole line, so a multi-byte character split between two reads
            // is joined again before it is judged.
            append_background_log_line(*log, utf8::lossy(body));
            line.clear();
            rest.remove_prefix(nl + 1);
        }
    }
    // Output that ends without a line feed would otherwise lose its last line.
    if (!line.empty()) append_background_log_line(*log, utf8::lossy(strip_line_end(line)));
}

// Owns the child for the rest of its life and blocks in wait(), hence a thread of its own. If the
// wait reports no exit, the code stays empty and the task keeps showing as running.
void watch_background_exit(platform::Child child, std::shared_ptr<BackgroundExit> exit_status) {
    platform::WaitResult waited = child.wait();
    if (!waited.exited()) return;
    std::lock_guard lock(exit_status->mutex);
    // Assigns without a check, so the real exit code replaces a -9 that a kill stored first.
    exit_status->code = waited.status.exit_code();
}

std::string status_text(const BackgroundTask& task) {
    std::lock_guard lock(task.exit_status->mutex);
    if (!task.exit_status->code) return "running";
    return fmt::format("exited ({})", *task.exit_status->code);
}

}  // namespace

void append_background_log_line(BackgroundLog& log, std::string_view line) {
    // Redaction runs before the lock is taken, so readers of the log wait only for the push, and
    // unredacted text never enters the log.
    std::string clean = quillstrip::redacted(line);
    while (!clean.empty() && (clean.back() == '\r' || clean.back() == '\n')) clean.pop_back();
    if (clean.empty()) return;
    std::lock_guard lock(log.mutex);
    // Dropping before pushing keeps the size at or below the limit at all times.
    if (log.lines.size() >= kBackgroundLogLines) log.lines.pop_front();
    log.lines.push_back(std::move(clean));
}

bool has_server_ready_banner(std::string_view output) {
    std::string_view trimmed = utf8::trim(output);
    if (trimmed.empty()) return false;
    std::string lower = text::ascii_lower(trimmed);
    for (std::string_view phrase : kReadyPhrases)
        if (text::contains(lower, phrase)) return true;
    return false;
}

BackgroundTasks& BackgroundTasks::instance() {
    // Initialising a local static is thread-safe, so concurrent first calls still build one list.
    static auto* tasks = new BackgroundTasks();
    return *tasks;
}

// An empty killer selects the default, which prefers the process reference and falls back to the
// bare pid. On POSIX, pid 0 can address the caller's own group and 1 is init, so neither is passed
// on.
BackgroundTasks::BackgroundTasks(TreeKiller killer) : killer_(std::move(killer)) {
    if (!killer_) {
        killer_ = [](const BackgroundTask& task) {
            if (task.process.valid())
                platform::kill_process_tree(task.process);
            else if (task.pid > 1)
                platform::ProcessRegistry::instance().kill_process_tree(static_cast<pid_t>(task.pid));
        };
    }
}

// The returned task and the listed one are copies that share the log and exit cells, which is how
// register_task hands those cells to its threads.
BackgroundTask BackgroundTasks::add(BackgroundTask task, std::string_view startup_output) {
    if (task.pid > 1) {
        if (task.process.valid())
            platform::ProcessRegistry::instance().register_background_process(task.process);
        else
            platform::ProcessRegistry::instance().register_background_process(static_cast<pid_t>(task.pid));
    }
    task.task_number = counter_.fetch_add(1);
    task.log = std::make_shared<BackgroundLog>();
    task.exit_status = std::make_shared<BackgroundExit>();
    // The log is seeded before the task is listed and before reader threads exist, so start-up
    // output comes ahead of piped lines. "a\nb\n" gives two lines: after the second line feed rest
    // is empty and the loop ends.
    std::string_view rest = startup_output;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        append_background_log_line(*task.log, strip_line_end(rest.substr(0, nl)));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    // Held for the push only; the log's mutex was released during seeding, so the two are never
    // nested.
    std::lock_guard lock(mutex_);
    tasks_.push_back(task);
    return task;
}

std::uint64_t BackgroundTasks::register_task(std::uint32_t pid, std::string_view command,
                                             std::string_view startup_output) {
    BackgroundTask task;
    task.command = std::string(command);
    task.pid = pid;
    return add(std::move(task), startup_output).task_number;
}

std::uint64_t BackgroundTasks::register_task(std::string_view command, std::string_view startup_output,
                                             platform::Child child) {
    BackgroundTask task;
    task.command = std::string(command);
    // A pid that is not positive becomes 0, which add() leaves out of the registry; a plain cast
    // would turn a negative one into a huge number.
    task.pid = child.pid() > 0 ? static_cast<std::uint32_t>(child.pid()) : 0;
    task.process = child.process();
    // The pipes must leave the child before it moves to the waiter, since each reader owns its own
    // descriptor.
    UniqueFd out = std::move(child.stdout_pipe());
    UniqueFd err = std::move(child.stderr_pipe());
    BackgroundTask added = add(std::move(task), startup_output);
    // The server must outlive this call: the waiter owns it from here on.
    child.set_kill_on_drop(false);
    // One thread per pipe, so a silent stream cannot hold up the other. Lines of both land in the
    // log as they arrive.
    if (out.valid()) std::thread(capture_background_stream, std::move(out), added.log).detach();
    if (err.valid()) std::thread(capture_background_stream, std::move(err), added.log).detach();
    std::thread(watch_background_exit, std::move(child), added.exit_status).detach();
    return added.task_number;
}

std::vector<BackgroundTask> BackgroundTasks::snapshot() const {
    std::lock_guard lock(mutex_);
    return tasks_;
}

std::string BackgroundTasks::handle_action(std::string_view action_text, std::optional<std::uint64_t> id) {
    std::string action = text::ascii_lower(utf8::trim(action_text));
    std::vector<BackgroundTask> tasks = snapshot();
    if (tasks.empty())
        return "exit_code: 0\n[Background Process Manager]: No background dev servers or tasks are currently "
               "registered in this session.";
    // Points into the local snapshot, which must not be changed while these pointers are in use.
    std::vector<const BackgroundTask*> addressed;
    // No id addresses every task. An id is compared with both numbers, so 3 picks task 3 and also
    // a task whose pid is 3.
    for (const auto& t : tasks)
        if (!id || t.task_number == *id || t.pid == *id) addressed.push_back(&t);
    // Reached only with an id: without one, a non-empty list always yields addressed tasks.
    auto not_found = [&] {
        return fmt::format("error: No background task found matching ID/PID {}.", id ? *id : 0);
    };

    if (action == "kill" || action == "stop") {
        if (addressed.empty()) return not_found();
        std::vector<std::string> described;
        for (const BackgroundTask* t : addressed) {
            bool running;
            {
                // The lock ends with this block because the killer may take long and the waiter
                // needs the same mutex to record the exit.
                std::lock_guard lock(t->exit_status->mutex);
                running = !t->exit_status->code;
            }
            // A finished task is not killed, as its pid may by now belong to another process, but
            // it is still named in the reply.
            if (running) {
                killer_(*t);
                std::lock_guard lock(t->exit_status->mutex);
                // The waiter may have stored the real code during the kill; -9 only fills a cell
                // that is still empty.
                if (!t->exit_status->code) t->exit_status->code = -9;
            }
            described.push_back(fmt::format("#{} (PID {}, `{}`)", t->task_number, t->pid, t->command));
        }
        return fmt::format("exit_code: 0\n[Background Process Terminated]: Stopped {}", text::join(described, ", "));
    }
    if (action == "logs" || action == "log") {
        if (addressed.empty()) return not_found();
        std::vector<std::string> entries;
        for (const BackgroundTask* t : addressed) {
            std::string status = status_text(*t);
            std::vector<std::string> shown;
            {
                std::lock_guard lock(t->log->mutex);
                // Unsigned subtraction would wrap on a short log, hence the test. With 120 lines
                // held, from is 70 and the last 50 are shown; with 30 it is 0.
                std::size_t from = t->log->lines.size() > kBackgroundLogsShown
                                       ? t->log->lines.size() - kBackgroundLogsShown
                                       : 0;
                shown.assign(t->log->lines.begin() + static_cast<std::ptrdiff_t>(from), t->log->lines.end());
            }
            std::string body = shown.empty() ? "  (no stdout/stderr output captured yet)" : text::join(shown, "\n");
            entries.push_back(
                fmt::format("Task #{} · PID {} · {} · `{}`\n{}", t->task_number, t->pid, status, t->command, body));
        }
        return "exit_code: 0\n" + text::join(entries, "\n\n");
    }
    // Any other action lists every task; the id plays no part here.
    std::vector<std::string> lines;
    for (const auto& t : tasks) {
        std::string status = status_text(t);
        std::size_t count;
        {
            std::lock_guard lock(t.log->mutex);
            // Counts the lines still held, so it stops growing at kBackgroundLogLines.
            count = t.log->lines.size();
        }
        lines.push_back(
            fmt::format("  • #{} [PID {}] {} ({} log lines) — `{}`", t.task_number, t.pid, status, count, t.command));
    }
    return fmt::format("exit_code: 0\n[Background Dev Servers ({} registered)]:\n{}", tasks.size(),
                       text::join(lines, "\n"));
}

std::string handle_background_action(std::string_view action, std::optional<std::uint64_t> id) {
    return BackgroundTasks::instance().handle_action(action, id);
}

}  // namespace brenwick::tools
