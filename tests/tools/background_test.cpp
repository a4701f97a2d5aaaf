#include "tools/background.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "tools/command_prep.hpp"

namespace brenwick::tools {
namespace {

using namespace std::chrono_literals;

// Polls `done` for up to ten seconds (waiting on real processes, not timing them).
template <typename F>
bool eventually(F done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

platform::Child start(const std::string& line) {
    platform::SpawnOptions spawn = build_shell_command(line, std::filesystem::temp_directory_path(), false);
    spawn.env = child_environment(ChildEnvRoute::DevServer);
    auto child = platform::spawn(spawn);
    EXPECT_TRUE(child.has_value());
    return std::move(*child);
}

std::vector<std::string> log_of(const BackgroundTask& task) {
    std::lock_guard lock(task.log->mutex);
    return {task.log->lines.begin(), task.log->lines.end()};
}

TEST(BackgroundLogLine, TrimsDropsEmptyRedactsAndKeepsTwoHundred) {
    BackgroundLog log;
    append_background_log_line(log, "\r");
    append_background_log_line(log, "");
    append_background_log_line(log, "a\r\r");
    append_background_log_line(log, "10%\r20%");
    append_background_log_line(log, "token ghp_abcdefghijklmnopqrstuvwxyz0123456789");
    ASSERT_EQ(log.lines.size(), 3u);
    EXPECT_EQ(log.lines[0], "a");
    EXPECT_EQ(log.lines[1], "10%\r20%");
    EXPECT_EQ(log.lines[2].find("ghp_abcdef"), std::string::npos);
    for (int i = 1; i <= 250; ++i) append_background_log_line(log, std::to_string(i));
    EXPECT_EQ(log.lines.size(), 200u);
    EXPECT_EQ(log.lines.front(), "51");
}

TEST(ServerReadyBanner, RecognisesListeningServers) {
    EXPECT_TRUE(has_server_ready_banner("  VITE ready in 320 ms"));
    EXPECT_TRUE(has_server_ready_banner("INFO: Uvicorn running on http://127.0.0.1:8000"));
    EXPECT_FALSE(has_server_ready_banner("compiling..."));
    EXPECT_FALSE(has_server_ready_banner("   \n "));
}

TEST(BackgroundTasks, ActionsAddressTasksByNumberOrPid) {
    std::vector<std::uint32_t> killed;
    BackgroundTasks tasks([&](const BackgroundTask& t) { killed.push_back(t.pid); });
    EXPECT_EQ(tasks.handle_action("status", std::nullopt),
              "exit_code: 0\n[Background Process Manager]: No background dev servers or tasks are currently "
              "registered in this session.");
    EXPECT_EQ(tasks.register_task(0, "npm run dev", "ready in 5 ms\n\nline two\r\n"), 1u);
    EXPECT_EQ(tasks.register_task(0, "a", ""), 2u);
    EXPECT_EQ(tasks.register_task(1, "b", ""), 3u);
    EXPECT_EQ(tasks.register_task(0, "c", ""), 4u);

    // Id 1 addresses task #1 by number and task #3 by its pid.
    EXPECT_EQ(tasks.handle_action("  LOGS ", 1),
              "exit_code: 0\nTask #1 · PID 0 · running · `npm run dev`\nready in 5 ms\nline two\n\n"
              "Task #3 · PID 1 · running · `b`\n  (no stdout/stderr output captured yet)");
    EXPECT_EQ(tasks.handle_action("kill", 99), "error: No background task found matching ID/PID 99.");
    EXPECT_EQ(tasks.handle_action("kill", 2),
              "exit_code: 0\n[Background Process Terminated]: Stopped #2 (PID 0, `a`)");
    // Stopping an already stopped task kills nothing again.
    tasks.handle_action("stop", 2);
    EXPECT_EQ(killed.size(), 1u);
    EXPECT_EQ(tasks.handle_action("whatever", 99),
              "exit_code: 0\n[Background Dev Servers (4 registered)]:\n"
              "  • #1 [PID 0] running (2 log lines) — `npm run dev`\n"
              "  • #2 [PID 0] exited (-9) (0 log lines) — `a`\n"
              "  • #3 [PID 1] running (0 log lines) — `b`\n"
              "  • #4 [PID 0] running (0 log lines) — `c`");
}

TEST(BackgroundTasks, ServerPrintingInvalidUtf8KeepsRunningAndIsStoppedWithItsTree) {
    BackgroundTasks tasks;
    // Invalid bytes first, then far more than a pipe holds, then a marker;
    // a reader that stopped draining would leave the server blocked.
    platform::Child child = start(
        "printf 'bad \\377\\376 bytes\\n'; echo err-line >&2; yes chatty | head -n 20000; echo all-written; "
        "sleep 300 & wait");
    pid_t pid = child.pid();
    std::uint64_t id = tasks.register_task("dev server", "", std::move(child));
    BackgroundTask task = tasks.snapshot().front();
    ASSERT_TRUE(eventually([&] {
        auto lines = log_of(task);
        return std::find(lines.begin(), lines.end(), "all-written") != lines.end();
    }));
    std::string logs = tasks.handle_action("logs", id);
    EXPECT_NE(logs.find("· running ·"), std::string::npos);
    // The status listing still says running: the server was not killed by a
    // full pipe or SIGPIPE.
    EXPECT_NE(tasks.handle_action("status", std::nullopt).find("running"), std::string::npos);

    EXPECT_NE(tasks.handle_action("kill", id).find("Stopped #1"), std::string::npos);
    // The waiter replaces the -9 of the kill with the real code (SIGKILL).
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(task.exit_status->mutex);
        return task.exit_status->code && *task.exit_status->code != -9;
    })) << *task.exit_status->code;
    EXPECT_EQ(*task.exit_status->code, 137);
    EXPECT_FALSE(platform::ProcessRef::open(pid).alive());
}

TEST(BackgroundTasks, InvalidUtf8IsDecodedLossily) {
    BackgroundTasks tasks;
    tasks.register_task("x", "", start("printf 'bad \\377 bytes\\nnext\\n'; printf 'tail-without-newline'"));
    BackgroundTask task = tasks.snapshot().front();
    ASSERT_TRUE(eventually([&] { return log_of(task).size() == 3; }));
    EXPECT_EQ(log_of(task)[0], "bad \xEF\xBF\xBD bytes");
    EXPECT_EQ(log_of(task)[2], "tail-without-newline");
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(task.exit_status->mutex);
        return task.exit_status->code == 0;
    }));
}

}  // namespace
}  // namespace brenwick::tools
