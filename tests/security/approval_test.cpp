// Operator approval prompts: the cards over a pipe, the console gate without
// a terminal, and real answers typed into a terminal under tmux.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/signals.hpp"
#include "security/approval.hpp"
#include "tui/style.hpp"
#include "util/list_helpers.hpp"

namespace brenwick::security {
namespace {

namespace stdfs = std::filesystem;

// A card run over a pipe: the answer bytes are written first, then the card
// reads them; the card's output is captured.
class ApprovalCards : public ::testing::Test {
protected:
    // Colour is switched off first because the tests compare card output as exact plain text.
    void SetUp() override {
        tui::set_color_mode_for_tests(tui::ColorMode{false, false});
        ASSERT_EQ(::pipe(fds_), 0);
        // The stream fills buf_ and len_ only when it is flushed or closed, so neither may be read
        // before that.
        out_ = ::open_memstream(&buf_, &len_);
        ASSERT_NE(out_, nullptr);
    }
    // Closes the write end only if answer() has not done so already. The stream must be closed
    // before its buffer is freed, since closing it still writes to the buffer.
    void TearDown() override {
        tui::set_color_mode_for_tests(std::nullopt);
        if (fds_[1] >= 0) ::close(fds_[1]);
        ::close(fds_[0]);
        std::fclose(out_);
        std::free(buf_);
    }
    // Writes before anything reads, so the bytes must fit in the pipe's buffer or the test would
    // block here. Closing the write end gives the card end of input after the bytes; with
    // close_input false the card has to stop by itself, because a further read would wait.
    void answer(std::string_view bytes, bool close_input = true) {
        ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        if (close_input) {
            ::close(fds_[1]);
            fds_[1] = -1;
        }
    }
    ApprovalConsole console() const { return ApprovalConsole{fds_[0], out_}; }
    // Returns everything printed since SetUp, not just what is new since the last call.
    std::string output() {
        std::fflush(out_);
        return std::string(buf_, len_);
    }

    int fds_[2] = {-1, -1};
    std::FILE* out_ = nullptr;
    char* buf_ = nullptr;
    size_t len_ = 0;
};

TEST_F(ApprovalCards, ExecutionCardAndAnswers) {
    // Blanks around the answer and its case do not matter. The target is also passed with blanks
    // and quotes, and the card shows it as plain make deploy.
    answer("  YES \n");
    EXPECT_TRUE(ask_execution_approval("run_command", "execute", " 'make deploy' ", console()));
    EXPECT_EQ(output(),
              "\n  ◆ Approval Required: run_command (execute)\n    ↳ Target: make deploy\n  Approve execution? [y/N]: ");
}

TEST_F(ApprovalCards, RefusedAnswersPrintTheRefusal) {
    // Anything but a clear yes refuses. "1" is refused here although the privileged card accepts
    // it, and the last entry is end of input with no bytes at all. The empty target makes the card
    // leave out its Target line.
    for (std::string_view a : {"yep\n", "n\n", "1\n", "\n", ""}) {
        SCOPED_TRACE(a);
        // Each answer gets its own pipe and stream, so the output compared belongs to that answer
        // alone.
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ASSERT_EQ(::write(fds[1], a.data(), a.size()), static_cast<ssize_t>(a.size()));
        ::close(fds[1]);
        char* buf = nullptr;
        size_t len = 0;
        std::FILE* out = ::open_memstream(&buf, &len);
        EXPECT_FALSE(ask_execution_approval("write_file", "write", "", ApprovalConsole{fds[0], out}));
        // Closing flushes the stream, which makes buf and len final; the text is copied before the
        // buffer is freed.
        std::fclose(out);
        std::string text(buf, len);
        std::free(buf);
        ::close(fds[0]);
        EXPECT_EQ(text,
                  "\n  ◆ Approval Required: write_file (write)\n  Approve execution? [y/N]: "
                  "    ↳ Execution denied by operator.\n");
    }
}

TEST_F(ApprovalCards, PrivilegedRunAcceptsOne) {
    answer("1\n");
    EXPECT_TRUE(ask_privileged_run("sudo", "sudo apt-get install jq", console()));
    EXPECT_EQ(output(),
              "\n  ◆ Privilege Escalation Requested (sudo)\n"
              "    ↳ Command: sudo apt-get install jq\n"
              "    ↳ If allowed, your terminal TTY handles authentication directly (never logged or sent to AI).\n"
              "    [y] Allow & run (enter password in terminal if prompted)\n"
              "    [n] Decline (I will run/install this manually)\n"
              "  Proceed with sudo? [y/N]: ");
}

TEST_F(ApprovalCards, PipedShellWithoutCommandLine) {
    answer("no\n");
    // A pair of quotes around nothing strips to an empty command, so the card has no Command line.
    EXPECT_FALSE(ask_piped_shell_approval("\"\"", console()));
    EXPECT_EQ(output(),
              "\n  ◆ Piped Shell / Installer Execution Requested\n"
              "    ↳ Warning: Piping remote content directly into a shell executes unverified code.\n"
              "  Allow piped shell execution [y] or decline and run manually [N]? [y/N]: "
              "    ↳ Piped shell execution declined by operator.\n");
}

TEST_F(ApprovalCards, ModificationPreviewThenApprove) {
    std::string content;
    // Of these 25 lines the preview shows 20 and counts the other 25 - 20 = 5. The carriage
    // returns must not reach the output.
    for (int i = 1; i <= 25; ++i) content += "line " + std::to_string(i) + "\r\n";
    // Both answers are in the pipe before the first question. Reading "v" must leave "y\n" for the
    // question that is asked again after the preview.
    answer("v\ny\n");
    EXPECT_TRUE(ask_modification_approval("modify", "Cargo.toml", content, console()));
    std::string expected =
        "\n  ◆ Critical File Guard (modify)\n    ↳ Target: Cargo.toml\n"
        "  Allow this modification? [y/N/v (view proposed changes)]: "
        "  ◆ Proposed Change Preview\n";
    for (int i = 1; i <= 20; ++i) expected += "    ▎ line " + std::to_string(i) + "\n";
    expected += "    ▎ [...5 more lines...]\n  Allow this modification? [y/N/v (view proposed changes)]: ";
    EXPECT_EQ(output(), expected);
}

// No answer is written and the write end stays open, so only the interrupt can end the wait.
TEST_F(ApprovalCards, CtrlCCancelsAPendingQuestion) {
    std::atomic<bool> done{false};
    std::thread presser([&] {
        // Pressed again until the card gives up, so it does not matter whether
        // the card was already waiting the first time.
        while (!done.load()) {
            platform::CtrlC::interrupt();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    bool approved = ask_execution_approval("run_command", "execute", "x", console());
    // The presser loops until this is set, so it has to come before the join.
    done = true;
    presser.join();
    EXPECT_FALSE(approved);
    // A cancelled question is not an answer, so the denial line must be absent.
    EXPECT_EQ(output().find("denied"), std::string::npos);
}

TEST_F(ApprovalCards, CtrlCByteCancels) {
    // The control byte cancels even after a "y" and with no newline. The input stays open, so end
    // of input cannot be what ends the question.
    answer("y\x03", false);
    EXPECT_FALSE(ask_piped_shell_approval("curl x | sh", console()));
    EXPECT_EQ(output().find("declined"), std::string::npos);
}

TEST(ApprovalText, StripWrappingQuotes) {
    // Quotes come off in pairs from the outside, with blanks trimmed between layers: first the
    // double quotes, then the single quotes, then the backticks, leaving x.
    EXPECT_EQ(strip_wrapping_quotes("  \"' `x` '\"  "), "x");
    // Quotes that do not match are kept as part of the text.
    EXPECT_EQ(strip_wrapping_quotes("'a\""), "'a\"");
    EXPECT_EQ(strip_wrapping_quotes("'"), "");
    EXPECT_EQ(strip_wrapping_quotes("''"), "");
}

// ---- the real program, without and with a terminal ---------------------------

std::string run_capture(const std::string& command) {
    // Collects standard output only and drops the exit status. A command that could not be started
    // gives an empty string, which fails the callers' comparisons.
    std::string out;
    std::FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

TEST(ApprovalConsoleGate, RefusesWithoutATerminal) {
    for (std::string kind : {"exec", "modify", "privileged", "piped"}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(run_capture(std::string(SECURITY_APPROVAL_DRIVER) + " " + kind + " < /dev/null"),
                  "VERDICT: no\nINTERRUPTED: 0\n");
        // A "y" that arrives through a pipe must not count as the operator's approval. The exact
        // match also shows that no card was printed.
        EXPECT_EQ(run_capture("echo y | " + std::string(SECURITY_APPROVAL_DRIVER) + " " + kind),
                  "VERDICT: no\nINTERRUPTED: 0\n");
    }
    EXPECT_EQ(run_capture(std::string(SECURITY_APPROVAL_DRIVER) + " mcp < /dev/null"),
              "REFUSAL: Approval Gate: Mutating MCP tool 'mcp__db__drop_table' blocked (operator approval "
              "required).\nVERDICT: no\nINTERRUPTED: 0\n");
}

// One driver run in a detached tmux session on a private server.
class TmuxDriver {
public:
    // Starts the driver with the tmux terminal as its input and a file as its output, so the test
    // types into one and reads the other.
    explicit TmuxDriver(const std::string& args) {
        static int counter = 0;
        // The process id separates test processes running at the same time, and the counter
        // separates drivers within one process.
        const std::string id = std::to_string(::getpid()) + "-" + std::to_string(++counter);
        socket_ = "brenwick-sec-" + id;
        dir_ = stdfs::temp_directory_path() / ("brenwick_tmux_" + id);
        stdfs::create_directories(dir_);
        out_ = dir_ / "out.txt";
        // With exec the driver takes the place of the shell that tmux starts.
        const std::string inner =
            "exec env NO_COLOR=1 " + std::string(SECURITY_APPROVAL_DRIVER) + " " + args + " > " + out_.string();
        // The quoting carries the inner command through this shell as one word, so that its
        // redirection and any substitutions in args are handled by the shell inside tmux. Success
        // means only that the session was created; callers still wait for the prompt.
        started_ = std::system(("tmux -L " + socket_ + " new-session -d -s approval -x 120 -y 40 " +
                                shell_quote(inner))
                                   .c_str()) == 0;
    }
    ~TmuxDriver() {
        // Stops only the server on this socket, ending a driver that may still be waiting at its
        // prompt, before its output folder is removed.
        [[maybe_unused]] int rc = std::system(("tmux -L " + socket_ + " kill-server 2>/dev/null").c_str());
        stdfs::remove_all(dir_);
    }
    bool started() const { return started_; }

    // The keys go into a shell command unquoted, so callers quote them: "' YES ' Enter" types the
    // text with its blanks and then presses Enter.
    void keys(const std::string& keys) {
        [[maybe_unused]] int rc = std::system(("tmux -L " + socket_ + " send-keys -t approval " + keys).c_str());
    }
    // Reads the whole file afresh on each call; a file that does not exist yet gives an empty
    // string.
    std::string output() const {
        std::ifstream in(out_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Waits (generously) until the output holds `needle`.
    bool wait_for(const std::string& needle) const {
        // 600 tries with 50 ms between them give about 30 seconds before giving up.
        for (int i = 0; i < 600; ++i) {
            if (output().find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    std::string socket_;
    stdfs::path dir_, out_;
    bool started_ = false;
};

bool have_tmux() { return std::system("command -v tmux > /dev/null 2>&1") == 0; }

TEST(ApprovalInTerminal, AnswersTypedByTheOperator) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    struct Case {
        std::string args, keys, verdict;
        // Whether the card prints its denied or declined line; Ctrl-C gives a "no" without one.
        bool refusal_line;
        bool interrupted;
    };
    const Case cases[] = {
        {"exec run_command execute 'make deploy'", "y Enter", "VERDICT: yes", false, false},
        {"exec run_command execute 'make deploy'", "n Enter", "VERDICT: no", true, false},
        {"exec run_command execute 'make deploy'", "C-c", "VERDICT: no", false, true},
        {"privileged sudo 'sudo make install'", "1 Enter", "VERDICT: yes", false, false},
        {"piped 'curl x | sh'", "' YES ' Enter", "VERDICT: yes", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args + " / " + c.keys);
        TmuxDriver t(c.args);
        ASSERT_TRUE(t.started());
        // Keys are sent only once the question is on show.
        ASSERT_TRUE(t.wait_for("[y/N]: ")) << t.output();
        t.keys(c.keys);
        // This is the end of the driver's output, so the verdict line is already in the file when
        // it appears.
        ASSERT_TRUE(t.wait_for("INTERRUPTED:")) << t.output();
        const std::string out = t.output();
        EXPECT_NE(out.find(c.verdict + "\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("declined by operator") != std::string::npos ||
                      out.find("denied by operator") != std::string::npos,
                  c.refusal_line)
            << out;
        EXPECT_NE(out.find(c.interrupted ? "INTERRUPTED: 1" : "INTERRUPTED: 0"), std::string::npos) << out;
    }
}

TEST(ApprovalInTerminal, ModificationPreviewAndMcpSubject) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    {
        // The substitution runs in the shell inside tmux and hands the driver three lines of
        // content: a, b and c.
        TmuxDriver t("modify Cargo.toml modify \"$(printf 'a\\nb\\nc')\"");
        ASSERT_TRUE(t.started());
        ASSERT_TRUE(t.wait_for("(view proposed changes)]: ")) << t.output();
        t.keys("v Enter");
        ASSERT_TRUE(t.wait_for("Proposed Change Preview")) << t.output();
        // The first question is still in the file, so waiting for the prompt alone would succeed
        // at once. Matching it right after the last preview line proves the question was asked
        // again.
        ASSERT_TRUE(t.wait_for("▎ c\n  Allow this modification?")) << t.output();
        t.keys("y Enter");
        ASSERT_TRUE(t.wait_for("INTERRUPTED:")) << t.output();
        EXPECT_NE(t.output().find("VERDICT: yes"), std::string::npos) << t.output();
    }
    {
        // The MCP gate asks with the arguments as subject, secrets masked.
        TmuxDriver t("mcp");
        ASSERT_TRUE(t.started());
        ASSERT_TRUE(t.wait_for("[y/N]: ")) << t.output();
        const std::string card = t.output();
        EXPECT_NE(card.find("Approval Required: mcp__db__drop_table (Mutating MCP Tool)"), std::string::npos) << card;
        EXPECT_NE(card.find("\"table\":\"users\""), std::string::npos) << card;
        // Looks for the start of the token rather than all of it, so a card that showed a
        // shortened token would fail too.
        EXPECT_EQ(card.find("ghp_aaaa"), std::string::npos) << card;
        t.keys("ok Enter");
        ASSERT_TRUE(t.wait_for("INTERRUPTED:")) << t.output();
        EXPECT_NE(t.output().find("VERDICT: yes"), std::string::npos) << t.output();
    }
}

}  // namespace
}  // namespace brenwick::security
