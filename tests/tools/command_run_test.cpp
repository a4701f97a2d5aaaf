#include "tools/command_run.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/signals.hpp"
#include "tools/command_prep.hpp"
#include "tools/line_tail.hpp"

namespace brenwick::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

CommandRun run_line(const std::string& line, CommandRunOptions options = {}) {
    auto run = run_bounded(build_shell_command(line, fs::temp_directory_path(), false), options);
    EXPECT_TRUE(run.has_value()) << (run ? "" : run.error().message());
    return run ? *run : CommandRun{};
}

// True once the process is gone or a zombie waiting for its reaper.
bool process_dead(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string content;
        if (!stat || !std::getline(stat, content)) return true;
        auto close = content.rfind(')');
        if (close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(ChildEnvironment, ProgramCredentialsAreRemovedUserVariablesStay) {
    ::setenv("BRENWICK_TOKEN", "secret-token-value", 1);
    ::setenv("BRENWICK_CF_KEY", "cf-key-value", 1);
    ::setenv("BRENWICK_OTHER_API_KEY", "other", 1);
    ::setenv("BRENWICK_STATE_DIR", "/tmp/state", 1);
    ::setenv("MY_PROJECT_TOKEN", "user-own", 1);
    // A CI machine exports CI itself; the point is only that a non-test run adds none.
    const char* inherited_ci = std::getenv("CI");
    std::string saved_ci = inherited_ci ? inherited_ci : "";
    ::unsetenv("CI");
    CommandRun run = run_line(
        "[ -z \"${BRENWICK_TOKEN+x}\" ] && echo unset; env | grep -c '^BRENWICK_.*KEY' ; "
        "echo \"$BRENWICK_STATE_DIR $MY_PROJECT_TOKEN $PYTHONUNBUFFERED $DEBIAN_FRONTEND $GIT_TERMINAL_PROMPT "
        "$SUDO_ASKPASS ${CI-noci}\"");
    ::unsetenv("BRENWICK_TOKEN");
    ::unsetenv("BRENWICK_CF_KEY");
    ::unsetenv("BRENWICK_OTHER_API_KEY");
    ::unsetenv("BRENWICK_STATE_DIR");
    ::unsetenv("MY_PROJECT_TOKEN");
    if (inherited_ci) ::setenv("CI", saved_ci.c_str(), 1);
    EXPECT_EQ(run.output, "unset\n0\n/tmp/state user-own 1 noninteractive 0 /bin/false noci");
}

TEST(ChildEnvironment, TestRunsGetCi) {
    auto run = run_bounded(build_shell_command("echo $CI", fs::temp_directory_path(), true), {});
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->output, "true");
}

TEST(RunBounded, JoinsStdoutThenStderrAndReportsExitCode) {
    CommandRun run = run_line("printf 'a\\nb'; printf 'e1\\r\\ne2\\n' >&2; exit 3");
    EXPECT_EQ(run.exit_code(), 3);
    EXPECT_EQ(run.output, "a\nb\ne1\ne2");
    EXPECT_EQ(run.dropped_lines, 0u);
}

TEST(RunBounded, FiftyMegabytesKeepMemoryFlatAndKeepTheLastLines) {
    // 50 MB of lines, numbered ones at the end, then a long unterminated line.
    CommandRunOptions options;
    options.keep_lines = 61;
    CommandRun run = run_line(
        "yes 0123456789012345678901234567890123456789 | head -n 1220000; seq 1 100; "
        "head -c 5000000 /dev/zero | tr '\\0' x",
        options);
    EXPECT_EQ(run.exit_code(), 0);
    EXPECT_EQ(run.dropped_lines, 1220101u - 61u);
    EXPECT_LT(run.output.size(), 61u * 65536u + 61u);
    EXPECT_TRUE(run.output.starts_with("41\n42\n")) << run.output.substr(0, 20);
    // The endless line is cut to the per-line cap.
    EXPECT_TRUE(run.output.ends_with("\n" + std::string(65536, 'x')));
}

TEST(LineTail, RetainedBytesStayBoundedWhateverIsFed) {
    LineTail tail(3, 16);
    std::string chunk(4096, 'y');
    for (int i = 0; i < 1000; ++i) tail.feed(chunk);
    tail.feed("\nshort\n");
    for (int i = 0; i < 1000; ++i) tail.feed("line\n");
    tail.finish();
    EXPECT_LE(tail.retained_bytes(), 4 * 64u);
    EXPECT_EQ(tail.total_lines(), 1002u);
    EXPECT_EQ(tail.lines().size(), 3u);
}

TEST(RunBounded, DeadlineKillsTheTree) {
    CommandRunOptions options;
    options.deadline = platform::deadline_after(300ms);
    CommandRun run = run_line("echo started; sleep 30", options);
    EXPECT_TRUE(run.timed_out);
    EXPECT_EQ(run.output, "started");
}

TEST(RunBounded, CtrlCKillsTheWholeTree) {
    fs::path pids = fs::temp_directory_path() / ("h8_ctrlc_" + std::to_string(::getpid()));
    fs::remove(pids);
    std::thread interrupter([&] {
        // Wait until both grandchildren have written their pids.
        for (int i = 0; i < 1000; ++i) {
            std::ifstream in(pids);
            std::string a, b;
            if (in >> a >> b) break;
            std::this_thread::sleep_for(10ms);
        }
        platform::CtrlC::interrupt();
    });
    std::string line = "sleep 300 & echo $! >> '" + pids.string() + "'; (sleep 300 & echo $! >> '" + pids.string() +
                       "'; wait) & wait";
    CommandRun run = run_line(line);
    interrupter.join();
    EXPECT_TRUE(run.cancelled);
    std::ifstream in(pids);
    pid_t a = 0, b = 0;
    ASSERT_TRUE(in >> a >> b);
    EXPECT_TRUE(process_dead(a));
    EXPECT_TRUE(process_dead(b));
    fs::remove(pids);
}

}  // namespace
}  // namespace brenwick::tools
