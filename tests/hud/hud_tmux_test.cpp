// The cards, greetings and step lines as a real terminal shows them (tmux
// capture-pane) at 120x40 and 80x24, with and without NO_COLOR: every expected
// line appears on screen, in order, exactly as the card functions build it
// for that width, and an escape sequence inside a tool's output shows as text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "config/credentials_probe.hpp"
#include "config/trust.hpp"
#include "hud/banners.hpp"
#include "demo_inputs.hpp"
#include "hud/pages.hpp"
#include "prompt_engine/agents.hpp"
#include "telemetry/telemetry_cards.hpp"
#include "tui/box_helper.hpp"
#include "tui/style.hpp"
#include "tui/tmux_support.hpp"

namespace brenwick::hud {
namespace {

namespace fs = std::filesystem;
using namespace tui::testing;
namespace testing = hud::testing;

// Drops each ESC byte and everything after it through the next ASCII letter, then trims trailing
// spaces. For ESC[1;31m followed by "hi", the inner loop stops just before the "m", the extra step
// lands on it and the for loop moves past, leaving "hi". Screen and expected lines both go through
// here, so colour and padding never decide a match.
std::string strip(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\x1b') {
            while (i + 1 < s.size() && !std::isalpha(static_cast<unsigned char>(s[i + 1]))) ++i;
            ++i;
            continue;
        }
        out += s[i];
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::vector<std::string> screen_lines(const std::string& capture) {
    std::vector<std::string> out;
    std::istringstream in(capture);
    for (std::string l; std::getline(in, l);) out.push_back(strip(l));
    return out;
}

// Gives each test its own temporary HOME with a workspace in it, and restores HOME and the colour
// mode afterwards.
class HudPane : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
        // mkdtemp rewrites the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/hud-pane-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ / "home" / "ws");
        // The old value is copied into a string before setenv runs, because the pointer from
        // getenv may not survive the change.
        old_home_ = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
        ::setenv("HOME", (dir_ / "home").c_str(), 1);
        tui::set_color_mode_for_tests(tui::ColorMode{false, false});
    }
    void TearDown() override {
        tui::set_color_mode_for_tests(std::nullopt);
        old_home_ ? (void)::setenv("HOME", old_home_->c_str(), 1) : (void)::unsetenv("HOME");
        // The path is still empty when SetUp skipped or failed before making the directory, and
        // TearDown runs in those cases too.
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // Runs the driver in a new tmux server and polls the pane until it prints its end marker. On a
    // timeout the failure is recorded, but the last capture is still returned, so the caller goes
    // on to compare it.
    std::vector<std::string> show(const std::string& what, int cols, int rows, bool no_color) {
        static int serial = 0;
        // The process id separates test binaries running side by side, and the serial separates
        // calls within one of them.
        TmuxServer tmux("brenwick-hud-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
        // Settings inherited from the caller's shell are removed so they can't alter the output.
        // The paths are quoted once for this command line, and the whole line is quoted again for
        // sh -c. The closing sleep keeps the pane open, as tmux would otherwise close it when the
        // driver exits.
        const std::string cmd = "env -u COLUMNS -u BRENWICK_TOKEN -u BRENWICK_CONFIG_DIR " +
                                std::string(no_color ? "NO_COLOR=1" : "-u NO_COLOR") + " LANG=C.UTF-8 HOME=" +
                                shell_quote((dir_ / "home").string()) + " " + shell_quote(HUD_PRINT_DRIVER) + " " + what +
                                " " + shell_quote(workspace().string()) + "; sleep 600";
        tmux.new_session("h", cols, rows, "sh -c " + shell_quote(cmd));
        std::string capture;
        EXPECT_TRUE(eventually([&] {
            // Reading starts 300 lines back in the scrollback, because a card taller than the pane
            // has already scrolled off the top.
            capture = tmux("capture-pane -p -S -300 -t h");
            return capture.find("DRIVER DONE") != std::string::npos;
        })) << capture;
        return screen_lines(capture);
    }

    fs::path workspace() const { return dir_ / "home" / "ws"; }

    // Walks the screen with one cursor that only moves forward. Expecting A, B on a screen of A,
    // x, B passes, while expecting B, A fails because the cursor is already past A. Blank expected
    // lines are skipped.
    static void expect_in_order(const std::vector<std::string>& screen, const std::vector<std::string>& expected) {
        size_t at = 0;
        for (const auto& raw : expected) {
            const std::string want = strip(raw);
            if (want.empty()) continue;
            while (at < screen.size() && screen[at] != want) ++at;
            ASSERT_LT(at, screen.size()) << "missing on screen: [" << want << "]";
            // Moving past the match means two equal expected lines need two lines on screen.
            ++at;
        }
    }

    fs::path dir_;
    std::optional<std::string> old_home_;
};

struct Size {
    int cols, rows;
};
constexpr Size kSizes[] = {{120, 40}, {80, 24}};

TEST_F(HudPane, CardsMatchTheirLinesAtBothSizes) {
    const Cli settings = testing::demo_settings(workspace().string());
    const auto now = std::chrono::steady_clock::now();
    const auto t = testing::demo_telemetry(now);
    const auto custom = testing::demo_custom_commands();
    const std::vector<AgentsInstruction> files;
    for (const auto size : kSizes) {
        for (const bool no_color : {true, false}) {
            SCOPED_TRACE(std::to_string(size.cols) + (no_color ? " NO_COLOR" : " colour"));
            const size_t w = tui::card_width_from(static_cast<size_t>(size.cols), std::nullopt);
            expect_in_order(show("help", size.cols, size.rows, no_color), help_cockpit_lines(custom, w));
            // Trust and token are looked up in this process, where HOME is the same directory that
            // show passes to the driver.
            expect_in_order(show("status", size.cols, size.rows, no_color),
                            status_page_lines({settings, workspace(), files, custom, t}, w,
                                              is_workspace_trusted(workspace()), load_access_token(), now));
            expect_in_order(show("telemetry", size.cols, size.rows, no_color),
                            telemetry::session_telemetry_card_lines(t, w, now));
            expect_in_order(show("usage", size.cols, size.rows, no_color),
                            telemetry::usage_quota_card_lines({}, t, "test-route", w));
        }
    }
}

TEST_F(HudPane, GreetingFollowsTheWindowSize) {
    const Cli settings = testing::demo_settings(workspace().string());
    const BannerInputs in{workspace(), "Generic Workspace", 1, 2};
    for (const bool no_color : {true, false}) {
        const BannerColours colours{no_color, false};
        // One capture serves both checks below. Each search starts again at the top, so the order
        // of banner and dashboard relative to each other is not tested.
        auto wide = show("greeting", 120, 40, no_color);
        expect_in_order(wide, build_banner_lines(in, settings, 120, colours));
        expect_in_order(wide, build_dashboard_lines(settings, false, false, 2, 120, no_color));
        auto small = show("greeting", 80, 24, no_color);
        expect_in_order(small, welcome_banner_lines(in, settings, 80, colours));
    }
}

TEST_F(HudPane, EscapeSequencesInToolOutputShowAsText) {
    const auto screen = show("step", 80, 24, false);
    std::string all;
    for (const auto& l : screen) all += l + "\n";
    EXPECT_NE(all.find("◆ run_command make"), std::string::npos) << all;
    EXPECT_NE(all.find("↳ ✖ exit 1"), std::string::npos) << all;
    // strip removes real escape sequences, so finding these symbols proves that the control bytes
    // reached the terminal as printable characters.
    EXPECT_NE(all.find("error: ␛[2J␛]0;title␇ broke"), std::string::npos) << all;
}

}  // namespace
}  // namespace brenwick::hud
