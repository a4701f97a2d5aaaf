// Real-terminal checks in a tmux pane: a spinner really animates on screen
// and leaves nothing behind, and a full-screen panel really switches the
// terminal's modes and gives them all back.
//
// The pane runs this same test binary with BRENWICK_TUI_DEMO set, which turns
// TerminalDemo.Run from a skipped test into the program under observation.
// Marker files in a temporary folder hand the turn back and forth.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "tmux_support.hpp"
#include "tui/output_lock.hpp"
#include "tui/spinner.hpp"
#include "tui/term.hpp"

namespace brenwick::tui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kMessage = "Demo spinner message";

using testing::eventually;
using testing::touch;

std::string quote(const std::string& s) { return testing::shell_quote(s); }
std::string run(const std::string& command) { return testing::run_command(command); }

bool has_braille_frame(const std::string& screen) {
    for (const char* f : {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"}) {
        if (screen.find(f) != std::string::npos) return true;
    }
    return false;
}

// ---- the program under observation ----------------------------------------

TEST(TerminalDemo, Run) {
    const char* mode = std::getenv("BRENWICK_TUI_DEMO");
    const char* dir_env = std::getenv("BRENWICK_TUI_DEMO_DIR");
    if (!mode || !dir_env) GTEST_SKIP() << "only runs inside the tmux tests";
    const fs::path dir = dir_env;
    const auto wait_for = [&](const char* name) { return eventually([&] { return fs::exists(dir / name); }); };

    if (std::string(mode) == "spinner") {
        Spinner s = start_spinner(kMessage);
        touch(dir / "started");
        ASSERT_TRUE(wait_for("stop"));
        stop_all_spinners();
        touch(dir / "stopped");
    } else {
        write_stdout_line("BEFORE PANEL");
        {
            auto term = open_fullscreen_terminal();
            ASSERT_TRUE(term.has_value()) << term.error().message();
            term->draw("\x1b[H\x1b[2JPANEL TEXT");
            term->hide_cursor();
            touch(dir / "started");
            ASSERT_TRUE(wait_for("stop"));
        }
        write_stdout_line("AFTER PANEL");
        touch(dir / "stopped");
    }
    ASSERT_TRUE(wait_for("exit"));
}

// ---- the observer -------------------------------------------------------------

class TmuxPane : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::tmux_available()) GTEST_SKIP() << "tmux is not installed";
        char tmpl[] = "/tmp/tui-tmux-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // A server of its own per test: a server that the previous test
        // killed may still be going away on its socket when the next starts.
        static int serial = 0;
        socket_ = "brenwick-tui-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    }

    void TearDown() override {
        if (started_) {
            touch(dir_ / "exit");
            run(tmux("kill-server"));
        }
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    std::string tmux(const std::string& args) const {
        return "env -u TMUX tmux -L " + quote(socket_) + " -f /dev/null " + args;
    }

    void start(const std::string& mode) {
        const std::string exe = fs::read_symlink("/proc/self/exe").string();
        const std::string inner = "env -u NO_COLOR BRENWICK_TUI_DEMO=" + mode +
                                  " BRENWICK_TUI_DEMO_DIR=" + quote(dir_.string()) + " " + quote(exe) +
                                  " --gtest_filter=TerminalDemo.Run; sleep 60";
        run(tmux("new-session -d -s demo -x 100 -y 20 " + quote(inner)));
        started_ = true;
        ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "started"); })) << screen();
    }

    void finish() {
        touch(dir_ / "stop");
        ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "stopped"); })) << screen();
    }

    std::string screen() const { return run(tmux("capture-pane -p -t demo")); }
    std::string format(const std::string& f) const { return run(tmux("display-message -p -t demo " + quote(f))); }
    std::string tty_modes() const { return run("stty -a -F " + quote(text_trim(format("#{pane_tty}")))); }

    static std::string text_trim(std::string s) { return testing::trim_end(std::move(s)); }

    fs::path dir_;
    std::string socket_;
    bool started_ = false;
};

// tmux reads the pane's output on its own schedule, so each expected screen
// is awaited rather than sampled once.
TEST_F(TmuxPane, SpinnerAnimatesAndLeavesNothingBehind) {
    start("spinner");
    std::string shown;
    EXPECT_TRUE(eventually([&] {
        shown = screen();
        return shown.find(kMessage) != std::string::npos && has_braille_frame(shown);
    })) << shown;

    finish();
    std::string after;
    EXPECT_TRUE(eventually([&] {
        after = screen();
        return after.find(kMessage) == std::string::npos && !has_braille_frame(after);
    })) << after;
    EXPECT_EQ(text_trim(format("#{cursor_flag}")), "1");
}

TEST_F(TmuxPane, FullscreenPanelSwitchesModesAndRestoresThem) {
    const std::string kModes = "#{alternate_on} #{mouse_standard_flag} #{mouse_sgr_flag} #{cursor_flag}";
    start("fullscreen");
    std::string during;
    EXPECT_TRUE(eventually([&] {
        during = screen();
        return during.find("PANEL TEXT") != std::string::npos && text_trim(format(kModes)) == "1 1 1 0";
    })) << during << "\nmodes: " << format(kModes);
    EXPECT_EQ(during.find("BEFORE PANEL"), std::string::npos) << during;  // the main screen is hidden
    const std::string raw = tty_modes();
    EXPECT_NE(raw.find("-icanon"), std::string::npos) << raw;
    EXPECT_NE(raw.find("-echo "), std::string::npos) << raw;

    finish();
    std::string after;
    EXPECT_TRUE(eventually([&] {
        after = screen();
        return after.find("AFTER PANEL") != std::string::npos && text_trim(format(kModes)) == "0 0 0 1";
    })) << after << "\nmodes: " << format(kModes);
    EXPECT_NE(after.find("BEFORE PANEL"), std::string::npos) << after;
    EXPECT_EQ(after.find("PANEL TEXT"), std::string::npos) << after;
    const std::string cooked = tty_modes();
    EXPECT_EQ(cooked.find("-icanon"), std::string::npos) << cooked;
    EXPECT_NE(cooked.find(" echo "), std::string::npos) << cooked;
}

}  // namespace
}  // namespace brenwick::tui
