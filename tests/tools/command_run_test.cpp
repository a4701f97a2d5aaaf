#include "tools/command_run.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/signals.hpp"
#include "tools/command_prep.hpp"
#include "support/scoped_env.hpp"

namespace brenwick::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Long enough never to end a run that should finish on its own.
constexpr std::chrono::seconds kGenerousTimeout{600};

CapturedRun run_line(const std::string& line, std::chrono::seconds timeout = kGenerousTimeout) {
    auto run = run_captured(build_shell_command(line, fs::temp_directory_path(), false), timeout, {});
    EXPECT_TRUE(run.has_value()) << (run ? "" : run.error().message());
    return run ? *run : CapturedRun{};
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
    // The earlier state folder (the test program's private one) comes back after.
    ::brenwick::testing::ScopedEnv state_env("BRENWICK_STATE_DIR", "/tmp/state");
    ::setenv("MY_PROJECT_TOKEN", "user-own", 1);
    // A CI machine exports CI itself; the point is only that a non-test run adds none.
    const char* inherited_ci = std::getenv("CI");
    std::string saved_ci = inherited_ci ? inherited_ci : "";
    ::unsetenv("CI");
    CapturedRun run = run_line(
        "[ -z \"${BRENWICK_TOKEN+x}\" ] && echo unset; env | grep -c '^BRENWICK_.*KEY' ; "
        "echo \"$BRENWICK_STATE_DIR $MY_PROJECT_TOKEN $PYTHONUNBUFFERED $DEBIAN_FRONTEND $GIT_TERMINAL_PROMPT "
        "$SUDO_ASKPASS ${CI-noci}\"");
    ::unsetenv("BRENWICK_TOKEN");
    ::unsetenv("BRENWICK_CF_KEY");
    ::unsetenv("BRENWICK_OTHER_API_KEY");
    ::unsetenv("MY_PROJECT_TOKEN");
    if (inherited_ci) ::setenv("CI", saved_ci.c_str(), 1);
    EXPECT_EQ(run.combined(), "unset\n0\n/tmp/state user-own 1 noninteractive 0 /bin/false noci\n");
}

TEST(ChildEnvironment, TestRunsGetCi) {
    auto run = run_captured(build_shell_command("echo $CI", fs::temp_directory_path(), true), kGenerousTimeout, {});
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->out, "true\n");
}

TEST(RunCaptured, KeepsTheStreamsApartAndReportsExitCode) {
    CapturedRun run = run_line("printf 'a\\nb'; printf 'e1\\r\\n\\xff\\n' >&2; exit 3");
    EXPECT_EQ(run.status.exit_code(), 3);
    EXPECT_EQ(run.out, "a\nb");
    // Invalid UTF-8 is replaced, line endings are left as written.
    EXPECT_EQ(run.err, "e1\r\n\uFFFD\n");
    EXPECT_EQ(run.combined(), "a\nbe1\r\n\uFFFD\n");
    EXPECT_EQ(run.dropped_lines, 0u);
    EXPECT_FALSE(run.timed_out || run.cancelled);
}

TEST(RunCaptured, FiftyMegabytesKeepMemoryFlatAndEveryLineCounted) {
    // 50 MB of lines, numbered ones at the end: the tail starts at a whole
    // line, ends with the last lines, and kept plus dropped lines are all of them.
    CapturedRun lines = run_line("yes 0123456789012345678901234567890123456789 | head -n 1220000; seq 1 100");
    EXPECT_EQ(lines.status.exit_code(), 0);
    EXPECT_LE(lines.out.size(), kCapturedStreamTailBytes);
    EXPECT_TRUE(lines.out.starts_with("0123456789012345678901234567890123456789\n")) << lines.out.substr(0, 60);
    EXPECT_TRUE(lines.out.ends_with("\n98\n99\n100\n"));
    EXPECT_EQ(lines.dropped_lines + static_cast<std::uint64_t>(std::count(lines.out.begin(), lines.out.end(), '\n')),
              1220100u);

    // One endless line is cut inside the line and still stays bounded.
    CapturedRun endless = run_line("head -c 20000000 /dev/zero | tr '\\0' x >&2");
    EXPECT_EQ(endless.status.exit_code(), 0);
    EXPECT_TRUE(endless.out.empty());
    EXPECT_LE(endless.err.size(), kCapturedStreamTailBytes);
    EXPECT_GE(endless.err.size(), kCapturedStreamTailBytes / 2);
    EXPECT_EQ(endless.err.find_first_not_of('x'), std::string::npos);
    EXPECT_EQ(endless.dropped_lines, 0u);
}

TEST(RunCaptured, TimeOutEndsTheRun) {
    CapturedRun run = run_line("sleep 30", std::chrono::seconds(1));
    EXPECT_TRUE(run.timed_out);
    EXPECT_FALSE(run.cancelled);
}

TEST(RunCaptured, CtrlCKillsTheWholeTree) {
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
    CapturedRun run = run_line(line);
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
