// The prompt box in a real terminal (tmux): typing, Alt+Enter, the inline
// palette, history after a restart, a bracketed paste of 2,000 lines, a
// resize to 40 columns, the Ctrl+C rules, and the terminal's modes given back
// exactly (`stty -a` before and after), also with standard output redirected
// and when the program is ended by SIGTERM while in raw mode.
//
// The pane runs tests/tui/drivers/tui_prompt_driver, which reads lines with the
// prompt box as the interactive session does and reports each submission.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "tmux_support.hpp"

namespace brenwick::tui {
namespace {

namespace fs = std::filesystem;
using namespace testing;

constexpr std::string_view kFooter = "Ctrl+C x2 exit";

class PromptPane : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
        char tmpl[] = "/tmp/tui-prompt-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // A socket of its own per test: a server still shutting down from the
        // previous test must not receive this one's commands.
        static int serial = 0;
        tmux_ = std::make_unique<TmuxServer>("brenwick-prompt-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(++serial));
    }
    void TearDown() override {
        tmux_.reset();
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // Starts the driver in a fresh pane. With `redirect` its standard output
    // goes to a file; the terminal stays its standard input.
    void start(int cols, int rows, bool redirect = false) {
        ++runs_;
        for (const char* f : {"before", "after", "rc", "out", "pid"}) fs::remove(dir_ / f);
        const std::string d = shell_quote(dir_.string());
        const std::string script = "stty -a > " + d + "/before; env -u NO_COLOR LANG=C.UTF-8 TUI_DRIVER_PID_FILE=" +
                                   d + "/pid " + shell_quote(TUI_PROMPT_DRIVER) + " " + d + "/history" +
                                   (redirect ? " > " + d + "/out" : "") + "; echo $? > " + d + "/rc.tmp; stty -a > " +
                                   d + "/after; mv " + d + "/rc.tmp " + d + "/rc; sleep 600";
        session_ = "p" + std::to_string(runs_);
        tmux_->new_session(session_, cols, rows, "sh -c " + shell_quote(script));
        redirect_ = redirect;
        ASSERT_TRUE(eventually([&] { return output().find(kFooter) != std::string::npos; })) << output();
    }

    void keys(const std::string& args) { (*tmux_)("send-keys -t " + session_ + " " + args); }
    void type(const std::string& literal) { keys("-l " + shell_quote(literal)); }
    std::string screen() const { return tmux_->screen(session_); }
    // What the driver wrote: the screen, or the file standard output went to.
    std::string output() const { return redirect_ ? read_file(dir_ / "out") : screen(); }

    ::testing::AssertionResult shows(const std::string& text) {
        std::string seen;
        if (eventually([&] { return (seen = output()).find(text) != std::string::npos; }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "never showed \"" << text << "\" in:\n" << seen;
    }

    // Waits for the driver to end and checks the terminal came back as it was.
    void expect_ended_with_terminal_restored(const std::string& rc = "0") {
        ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "rc"); })) << screen();
        EXPECT_EQ(trim_end(read_file(dir_ / "rc")), rc);
        const std::string before = read_file(dir_ / "before"), after = read_file(dir_ / "after");
        EXPECT_FALSE(before.empty());
        // The first line names the window size, which a resize changes.
        const auto modes = [](const std::string& stty) { return stty.substr(stty.find('\n') + 1); };
        EXPECT_EQ(modes(before), modes(after));
        EXPECT_EQ(trim_end(tmux_->format(session_, "#{cursor_flag}")), "1");
    }

    fs::path dir_;
    std::unique_ptr<TmuxServer> tmux_;
    std::string session_;
    int runs_ = 0;
    bool redirect_ = false;
};

TEST_F(PromptPane, TypingNewlinesPaletteAndCtrlCAtTwoSizes) {
    for (auto [cols, rows] : {std::pair{120, 40}, std::pair{80, 24}}) {
        SCOPED_TRACE(std::to_string(cols) + "x" + std::to_string(rows));
        ASSERT_NO_FATAL_FAILURE(start(cols, rows));
        type("hello wörld 中文");
        keys("Enter");
        EXPECT_TRUE(shows("SUBMITTED 1 line(s) 19 bytes: hello wörld 中文"));

        type("a");
        keys("M-Enter");
        type("b");
        EXPECT_TRUE(shows("[2 lines]"));
        keys("Enter");
        EXPECT_TRUE(shows("SUBMITTED 2 line(s) 3 bytes: a"));

        type("/");
        EXPECT_TRUE(shows("/setup"));
        EXPECT_TRUE(shows("navigate"));
        type("us");
        std::string filtered;
        EXPECT_TRUE(eventually([&] {
            filtered = screen();
            return filtered.find("/usage") != std::string::npos && filtered.find("/setup") == std::string::npos;
        })) << filtered;
        keys("Enter");
        EXPECT_TRUE(shows("SUBMITTED 1 line(s) 6 bytes: /usage"));

        // Ctrl+C clears a non-empty line without the exit hint, then two
        // presses on the empty box leave.
        type("abc");
        EXPECT_TRUE(shows("› abc"));
        keys("C-c");
        std::string cleared;
        EXPECT_TRUE(eventually([&] {
            cleared = screen();
            return cleared.find("› abc") == std::string::npos && cleared.find("Ask Brenwick") != std::string::npos;
        })) << cleared;
        EXPECT_EQ(cleared.find("Press Ctrl+C again"), std::string::npos);
        keys("C-c");
        EXPECT_TRUE(shows("(Press Ctrl+C again to exit)"));
        keys("C-c");
        EXPECT_TRUE(shows("INTERRUPTED"));
        expect_ended_with_terminal_restored();
    }
}

TEST_F(PromptPane, CommandPopupFiltersChoosesAndErasesItself) {
    ASSERT_NO_FATAL_FAILURE(start(80, 24));
    type("/");
    keys("Enter");
    EXPECT_TRUE(shows("↓ 5 more"));  // 12 rows, 7 shown
    EXPECT_TRUE(shows("Navigate · enter Select"));
    type("dep");
    EXPECT_TRUE(shows("> /deploy       Ship the build [custom]"));
    keys("Escape");
    EXPECT_TRUE(shows("CHOSEN nothing"));
    type("/");
    keys("Enter");
    type("us");
    EXPECT_TRUE(shows("> /us"));
    keys("Enter");
    EXPECT_TRUE(shows("CHOSEN /usage"));
    std::string after;
    EXPECT_TRUE(eventually([&] {
        after = screen();
        return after.find("Ask Brenwick") != std::string::npos;
    })) << after;
    EXPECT_EQ(after.find("Navigate · enter Select"), std::string::npos) << after;  // the list is gone
    keys("C-c C-c");
    expect_ended_with_terminal_restored();
}

TEST_F(PromptPane, HistoryIsRecalledAfterARestart) {
    ASSERT_NO_FATAL_FAILURE(start(80, 24));
    type("remember me");
    keys("Enter");
    EXPECT_TRUE(shows("SUBMITTED 1 line(s) 11 bytes: remember me"));
    keys("C-d");
    EXPECT_TRUE(shows("END OF INPUT"));
    expect_ended_with_terminal_restored();

    ASSERT_NO_FATAL_FAILURE(start(80, 24));
    keys("Up");
    EXPECT_TRUE(shows("› remember me"));
    keys("Enter");
    EXPECT_TRUE(shows("SUBMITTED 1 line(s) 11 bytes: remember me"));
    keys("C-c C-c");
    expect_ended_with_terminal_restored();
}

TEST_F(PromptPane, BracketedPasteOfTwoThousandLinesArrivesAsOneInput) {
    std::string body;
    for (int i = 1; i <= 2000; ++i) body += (i > 1 ? "\n" : "") + std::string("pasted line ") + std::to_string(i);
    std::ofstream(dir_ / "paste") << body;
    ASSERT_NO_FATAL_FAILURE(start(80, 24));
    (*tmux_)("load-buffer -b big " + shell_quote((dir_ / "paste").string()));
    (*tmux_)("paste-buffer -p -d -b big -t " + session_);
    EXPECT_TRUE(shows("[2000 lines]"));
    keys("Enter");
    EXPECT_TRUE(shows("SUBMITTED 2000 line(s) " + std::to_string(body.size()) + " bytes: pasted line 1"));
    EXPECT_EQ(screen().find("SUBMITTED 1 line"), std::string::npos);
    keys("C-c C-c");
    expect_ended_with_terminal_restored();
}

TEST_F(PromptPane, ResizeToFortyColumnsKeepsTheBoxWhole) {
    ASSERT_NO_FATAL_FAILURE(start(80, 24));
    type("some text here");
    EXPECT_TRUE(shows("› some text here"));
    (*tmux_)("resize-window -t " + session_ + " -x 40 -y 24");
    std::string narrow;
    EXPECT_TRUE(eventually([&] {
        narrow = screen();
        // The footer's key hints are cut to the new row width.
        return narrow.find("› some text here") != std::string::npos && narrow.find(kFooter) == std::string::npos;
    })) << narrow;
    size_t bars = 0, prompts = 0;
    std::istringstream lines(narrow);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("▎")) ++bars;
        if (line.find("›") != std::string::npos) ++prompts;
    }
    EXPECT_EQ(bars, 3u) << narrow;  // top edge, the text row, bottom edge
    EXPECT_EQ(prompts, 1u) << narrow;
    keys("Enter");
    EXPECT_TRUE(shows("SUBMITTED 1 line(s) 14 bytes: some text"));  // wraps at 40 columns
    keys("C-c C-c");
    expect_ended_with_terminal_restored();
}

TEST_F(PromptPane, RedirectedOutputStillLeavesTheTerminalAsItWas) {
    ASSERT_NO_FATAL_FAILURE(start(80, 24, /*redirect=*/true));
    type("hi");
    keys("Enter");
    EXPECT_TRUE(shows("SUBMITTED 1 line(s) 2 bytes: hi"));
    keys("C-c C-c");
    EXPECT_TRUE(shows("INTERRUPTED"));
    expect_ended_with_terminal_restored();
}

TEST_F(PromptPane, SigtermInRawModeRestoresTheTerminal) {
    ASSERT_NO_FATAL_FAILURE(start(80, 24, /*redirect=*/true));
    ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "pid") && !read_file(dir_ / "pid").empty(); }));
    const std::string raw = run_command("stty -a -F " + shell_quote(trim_end(tmux_->format(session_, "#{pane_tty}"))));
    EXPECT_NE(raw.find("-icanon"), std::string::npos) << raw;
    const pid_t pid = std::stoi(read_file(dir_ / "pid"));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    expect_ended_with_terminal_restored("143");
}

}  // namespace
}  // namespace brenwick::tui
