// The real binary: version, help, usage errors, exit statuses and what it
// does when standard output fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/run_brenwick.hpp"
#include "util/unique_fd.hpp"

using namespace brenwick::testing;

namespace {
Sandbox& box() {
    static Sandbox b;
    return b;
}
}  // namespace

TEST(Entry, VersionAndHelpGoToStdoutWithStatusZero) {
    auto v = run_brenwick(box(), {"--version"});
    EXPECT_EQ(v.exit_code, 0);
    EXPECT_EQ(v.stdout_text, "brenwick 1.3.0\n");
    EXPECT_EQ(v.stderr_text, "");

    auto h = run_brenwick(box(), {"--help"});
    EXPECT_EQ(h.exit_code, 0);
    EXPECT_EQ(h.stdout_text.rfind("Brenwick \xE2\x80\x94 Autonomous Bug Remediation & SRE Agent\n", 0), 0u);

    auto hf = run_brenwick(box(), {"help", "fix"});
    EXPECT_EQ(hf.exit_code, 0);
    EXPECT_NE(hf.stdout_text.find("Non-interactive auto-fix"), std::string::npos);
}

TEST(Entry, UsageErrorsEndWithStatusTwoOnStderr) {
    struct Case {
        std::vector<std::string> args;
        std::vector<brenwick::platform::EnvOverride> env;
        std::string needle;
    } cases[] = {
        {{"--no-such-flag"}, {}, "error: unexpected argument '--no-such-flag' found"},
        {{"fix", "--quiet"}, {}, "error: unexpected argument '--quiet' found"},
        {{"--timeout", "abc"}, {}, "error: invalid value 'abc' for '--timeout <TIMEOUT>'"},
        {{}, {{"BRENWICK_MODE", "bogus"}}, "error: invalid value 'bogus' for '--mode <MODE>'"},
        {{"knowledge"}, {}, "Manage Brenwick Procedural Knowledge Bank"},
    };
    for (const auto& c : cases) {
        auto r = run_brenwick(box(), c.args, c.env);
        EXPECT_EQ(r.exit_code, 2) << c.needle;
        EXPECT_EQ(r.stdout_text, "") << c.needle;
        EXPECT_NE(r.stderr_text.find(c.needle), std::string::npos) << r.stderr_text;
    }
}

TEST(Entry, SecretValuesNeverShownInHelpOrErrors) {
    auto r = run_brenwick(box(), {"--help"}, {{"OPENAI_API_KEY", "sk-topsecret-123"}, {"BRENWICK_CF_KEY", "cf-hidden"}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.stdout_text.find("sk-topsecret-123"), std::string::npos);
    EXPECT_EQ(r.stdout_text.find("cf-hidden"), std::string::npos);
    EXPECT_NE(r.stdout_text.find("OPENAI_API_KEY"), std::string::npos);
}

TEST(Entry, FailedStandardOutputIsAnErrorButAClosedPipeIsNot) {
    // A full disk: the run must not claim success.
    brenwick::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full.valid());
    for (const char* what : {"--version", "--help"}) {
        auto r = run_brenwick_with_stdout(box(), {what}, brenwick::platform::Stdio::fd(full.get()));
        EXPECT_EQ(r.exit_code, 1) << what;
        EXPECT_EQ(r.stderr_text, "Error: Failed to write to standard output: No space left on device (os error 28)\n")
            << what;
    }

    // A reader that went away (`brenwick --help | head -c1`): quiet, status 0.
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    brenwick::UniqueFd read_end(ends[0]), write_end(ends[1]);
    read_end.reset();
    auto r = run_brenwick_with_stdout(box(), {"--help"}, brenwick::platform::Stdio::fd(write_end.get()));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.stderr_text, "");
}

// `brenwick watch ... | head`: once the reader has gone, watch ends quietly
// (one cycle or the continuous loop), as every other command does.
TEST(Entry, WatchEndsQuietlyWhenTheReaderLeaves) {
    for (std::vector<std::string> args : {std::vector<std::string>{"watch", "-t", "true", "--once"},
                                          std::vector<std::string>{"watch", "-t", "true"}}) {
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        brenwick::UniqueFd read_end(ends[0]), write_end(ends[1]);
        read_end.reset();
        auto r = run_brenwick_with_stdout(box(), args, brenwick::platform::Stdio::fd(write_end.get()));
        EXPECT_FALSE(r.timed_out) << args.size();
        EXPECT_EQ(r.exit_code, 0) << args.size();
        EXPECT_EQ(r.stderr_text, "") << args.size();
    }
}

// A cut card row (a server whose command does not fit) carries no escape
// sequence when colour is off: neither under NO_COLOR nor on a pipe.
TEST(Entry, CutCardRowsStayPlainWithoutColour) {
    Sandbox own;
    auto added = run_brenwick(own, {"mcp", "add", "longsrv", "--global", "--", "/bin/false",
                                    "--an-argument-far-too-long-to-fit-in-one-row-of-the-card"});
    ASSERT_EQ(added.exit_code, 0) << added.stderr_text;
    for (const auto& env : {std::vector<brenwick::platform::EnvOverride>{{"COLUMNS", "60"}},
                            std::vector<brenwick::platform::EnvOverride>{{"COLUMNS", "60"}, {"NO_COLOR", "1"}}}) {
        auto r = run_brenwick(own, {"mcp", "list"}, env);
        EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
        EXPECT_NE(r.stdout_text.find("longsrv (stdio)"), std::string::npos) << r.stdout_text;
        EXPECT_NE(r.stdout_text.find("..."), std::string::npos) << r.stdout_text;
        EXPECT_EQ(r.stdout_text.find('\x1b'), std::string::npos) << r.stdout_text;
    }
}

TEST(Entry, EchoedInputCannotDriveTheTerminal) {
    // A word that would set the window title and clear the screen is quoted
    // back visibly, never as live escape sequences.
    auto r = run_brenwick(box(), {"--mode", "\x1b]0;owned\x07\x1b[2J"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.stderr_text.find('\x1b'), std::string::npos) << r.stderr_text;
    EXPECT_EQ(r.stderr_text.find('\x07'), std::string::npos);
    EXPECT_NE(r.stderr_text.find("\xE2\x90\x9B]0;owned"), std::string::npos) << r.stderr_text;
}

namespace {

// With no session bus named, no keyring can hold the login: one from the
// environment is reported as saved nowhere, and no card mentions a keyring.
TEST(Entry, IdentityCardSaysWhereTheLoginReallyLives) {
    Sandbox box;
    auto who = run_brenwick(box, {"whoami"}, {{"BRENWICK_TOKEN", "AT-env-token-1234567890"}});
    EXPECT_EQ(who.exit_code, 0) << who.stderr_text;
    EXPECT_NE(who.stdout_text.find("Not saved (environment token)"), std::string::npos) << who.stdout_text;
    auto help = run_brenwick(box, {"--help"});
    EXPECT_NE(help.stdout_text.find("Log out and clear saved credentials from disk"), std::string::npos);
    for (const auto& text : {who.stdout_text, help.stdout_text})
        EXPECT_EQ(text.find("eyring"), std::string::npos) << text;
}

}  // namespace
