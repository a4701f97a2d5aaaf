// Terminal helpers with standard output redirected: nothing may leak into a
// file, and colour for menus needs a terminal.
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "platform/terminal.hpp"

#include "test_support.hpp"
#include "tui/term.hpp"

namespace brenwick::tui {
namespace {

using namespace testing;

TEST(RestoreTerminal, WritesNothingWhenOutputIsAFile) {
    const std::string out = capture_stdout([] {
        restore_terminal();
        // The second call checks that restoring again is silent too.
        restore_terminal();
    });
    EXPECT_EQ(out, "");
}

// The raw terminal is the slave side of a pty while standard output is a file, so leaving raw mode
// must not depend on what standard output is.
TEST(RestoreTerminal, LeavesRawModeEvenWhenOutputIsAFile) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ASSERT_TRUE(platform::enter_raw_mode(slave));
    termios mode{};
    ::tcgetattr(slave, &mode);
    // Proves that raw mode took effect; otherwise the ICANON check after the restore could pass
    // with nothing restored.
    ASSERT_FALSE(mode.c_lflag & ICANON);
    const std::string out = capture_stdout([] { restore_terminal(); });
    EXPECT_EQ(out, "");
    EXPECT_FALSE(platform::in_raw_mode());
    ::tcgetattr(slave, &mode);
    EXPECT_TRUE(mode.c_lflag & ICANON);
    EXPECT_TRUE(mode.c_lflag & ECHO);
    ::close(slave);
    ::close(master);
}

TEST(StdoutColorEnabled, NeedsATerminalAndNoNoColor) {
    {
        ScopedEnv no_color("NO_COLOR", "");
        EXPECT_FALSE(stdout_color_enabled());
    }
    // With NO_COLOR unset, the false result below has to come from the redirected output.
    ScopedEnv no_color("NO_COLOR", std::nullopt);
    ScopedEnv force("CLICOLOR_FORCE", "1");  // plays no part here
    // Starts true so that a false can only come from the call inside the capture.
    bool enabled = true;
    capture_stdout([&] { enabled = stdout_color_enabled(); });
    EXPECT_FALSE(enabled);
}

TEST(FullscreenTerminal, RefusesWhenOutputIsNotATerminal) {
    bool opened = true;
    const std::string out = capture_stdout([&] { opened = open_fullscreen_terminal().has_value(); });
    EXPECT_FALSE(opened);
    EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace brenwick::tui
