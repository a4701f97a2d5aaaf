/*
 * Exercises raw mode, window size and foreground control against pseudo-terminals made on the
 * spot, so no real terminal is needed. The fixture tests open a fresh pair, act on the slave end
 * and read the result back with tcgetattr or through the window-size call. Raw mode is state of
 * the whole process, so the fixture leaves it after each test. The foreground test needs a session
 * of its own, so it starts this same program again, with an environment variable that switches on
 * the otherwise skipped helper test.
 */
#include "platform/terminal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "util/unique_fd.hpp"
#include "platform/process.hpp"

namespace brenwick::platform {
namespace {

// A pseudo-terminal pair stands in for the user's terminal.
struct Pty : ::testing::Test {
    UniqueFd master, slave;
    void SetUp() override {
        master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        ASSERT_TRUE(master.valid());
        // The slave can be opened only after grantpt and unlockpt; while the pair is locked, the
        // open fails.
        ASSERT_EQ(::grantpt(master.get()), 0);
        ASSERT_EQ(::unlockpt(master.get()), 0);
        slave.reset(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
        ASSERT_TRUE(slave.valid());
    }
    // Runs while the slave is still open, so a test that ends in raw mode, as
    // OutputProcessingCanBeKept does, passes none of it on to the next.
    void TearDown() override { leave_raw_mode(); }
    termios mode() const {
        termios t{};
        ::tcgetattr(slave.get(), &t);
        return t;
    }
};

TEST_F(Pty, RawModeIsEnteredOnceAndLeavingRestoresTheOriginal) {
    termios before = mode();
    ASSERT_TRUE(before.c_lflag & ICANON);
    ASSERT_TRUE(before.c_lflag & ECHO);

    ASSERT_TRUE(enter_raw_mode(slave.get()).has_value());
    EXPECT_TRUE(in_raw_mode());
    termios raw = mode();
    // The mask is tested as a whole: a single flag still set makes the result nonzero and fails
    // the check.
    EXPECT_FALSE(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
    EXPECT_FALSE(raw.c_iflag & (ICRNL | IXON));
    EXPECT_FALSE(raw.c_oflag & OPOST);
    EXPECT_EQ(raw.c_cc[VMIN], 1);

    // Entering again must not overwrite the remembered original with raw mode.
    ASSERT_TRUE(enter_raw_mode(slave.get()).has_value());
    leave_raw_mode();
    EXPECT_FALSE(in_raw_mode());
    termios after = mode();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    leave_raw_mode();  // a second leave is harmless
    EXPECT_EQ(mode().c_lflag, before.c_lflag);
}

TEST_F(Pty, OutputProcessingCanBeKept) {
    ASSERT_TRUE(enter_raw_mode(slave.get(), {.keep_output_processing = true}).has_value());
    EXPECT_TRUE(mode().c_oflag & OPOST);
}

TEST_F(Pty, WindowSizeOfATerminal) {
    winsize ws{};
    ws.ws_col = 132;
    ws.ws_row = 43;
    // Both ends share one window size, so what is set through the master is read back through the
    // slave.
    ASSERT_EQ(::ioctl(master.get(), TIOCSWINSZ, &ws), 0);
    auto size = window_size_of(slave.get());
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->cols, 132);
    EXPECT_EQ(size->rows, 43);
}

TEST(Terminal, PipesAreNotTerminals) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd r(fds[0]), w(fds[1]);
    EXPECT_FALSE(window_size_of(r.get()).has_value());
    EXPECT_FALSE(enter_raw_mode(r.get()).has_value());
    // A refused entry must leave no raw-mode state behind.
    EXPECT_FALSE(in_raw_mode());
    EXPECT_FALSE(set_terminal_foreground(r.get(), ::getpgrp()).has_value());
    EXPECT_FALSE(window_size_of(-1).has_value());
}

// Runs in a copy of this program that leads a session of its own, so that a
// pseudo-terminal can become its controlling terminal.
TEST(TerminalHelper, DISABLED_SharedTerminal) {
    if (!std::getenv("BRENWICK_TERMINAL_HELPER")) GTEST_SKIP();
    // Closing the pseudo-terminal at the end hangs up its session: us.
    ::signal(SIGHUP, SIG_IGN);
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(master.valid());
    ASSERT_EQ(::grantpt(master.get()), 0);
    ASSERT_EQ(::unlockpt(master.get()), 0);
    // O_NOCTTY is left out here on purpose: on Linux, a session leader without a controlling
    // terminal gains one by opening it.
    UniqueFd tty(::open(::ptsname(master.get()), O_RDWR | O_CLOEXEC));  // becomes our controlling terminal
    ASSERT_TRUE(tty.valid());
    ASSERT_EQ(::tcgetpgrp(tty.get()), ::getpgrp());

    SpawnOptions o;
    // For a stat line starting "812 (sh) S 800 812 790 34816 812", cut prints "812 812": the group
    // equals the foreground group.
    o.argv = shell_argv("cut -d' ' -f5,8 /proc/$$/stat");  // its group, the terminal's foreground group
    o.group = ProcessGroup::NewGroup;
    o.foreground_tty = tty.get();
    auto r = run_capture(o, {deadline_after(std::chrono::seconds(60)), {}, {}, 1024});
    ASSERT_TRUE(r.has_value());
    std::istringstream fields(r->stdout_text);
    pid_t group = 0, foreground = 0;
    fields >> group >> foreground;
    EXPECT_NE(group, ::getpgrp());
    EXPECT_EQ(foreground, group) << r->stdout_text;

    // Taking it back from a background group must not stop us (SIGTTOU).
    ASSERT_TRUE(reclaim_terminal_foreground(tty.get()).has_value());
    EXPECT_EQ(::tcgetpgrp(tty.get()), ::getpgrp());
}

TEST(Terminal, ChildCanShareTheTerminalInTheForeground) {
    SpawnOptions o;
    o.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
              "--gtest_filter=TerminalHelper.DISABLED_SharedTerminal"};
    o.env = {{"BRENWICK_TERMINAL_HELPER", "1"}};
    // A new session leader starts without a controlling terminal, which the helper's open relies
    // on.
    o.group = ProcessGroup::NewSession;
    auto r = run_capture(o, {deadline_after(std::chrono::seconds(60)), {}, {}, 1 << 20});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_code, 0) << r->stdout_text;
    // Exit code 0 is not enough, since a skipped helper also exits with 0 but reports 0 tests
    // passed.
    EXPECT_NE(r->stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << r->stdout_text;
}

}  // namespace
}  // namespace brenwick::platform
