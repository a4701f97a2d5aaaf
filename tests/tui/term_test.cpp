// Terminal helpers with standard output redirected: nothing may leak into a
// file, and colour for menus needs a terminal.
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "tui/term.hpp"

namespace brenwick::tui {
namespace {

using namespace testing;

TEST(RestoreTerminal, WritesNothingWhenOutputIsAFile) {
    const std::string out = capture_stdout([] {
        restore_terminal();
        restore_terminal();
    });
    EXPECT_EQ(out, "");
}

TEST(StdoutColorEnabled, NeedsATerminalAndNoNoColor) {
    {
        ScopedEnv no_color("NO_COLOR", "");
        EXPECT_FALSE(stdout_color_enabled());
    }
    ScopedEnv no_color("NO_COLOR", std::nullopt);
    ScopedEnv force("CLICOLOR_FORCE", "1");  // plays no part here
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
