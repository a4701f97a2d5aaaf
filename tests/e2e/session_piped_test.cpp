#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.hpp"
#include "support/fake_model/fake_model.hpp"
#include "support/run_brenwick.hpp"
#include "support/wait.hpp"

namespace brenwick::testing {
namespace {

namespace stdfs = std::filesystem;

platform::CaptureResult run_in(const stdfs::path& cwd, std::vector<std::string> argv) {
    platform::SpawnOptions o;
    o.argv = std::move(argv);
    o.cwd = cwd;
    return platform::run_capture(o).value();
}

void make_repo(const Sandbox& box) {
    stdfs::create_directories(box.workspace());
    std::ofstream(box.workspace() / "app.py") << "print('v1')\n";
    for (std::vector<std::string> a : {std::vector<std::string>{"git", "init", "-q", "."},
                                       {"git", "add", "."},
                                       {"git", "-c", "user.email=t@t", "-c", "user.name=t", "commit", "-qm", "init"}}) {
        ASSERT_EQ(run_in(box.workspace(), a).exit_code, 0);
    }
}

std::string read_file(const stdfs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(PipedCommands, RunOnceWithoutATerminal) {
    Sandbox box;
    make_repo(box);
    struct Case {
        std::string input;
        int exit_code;
        std::string needle;  // in stdout + stderr
    };
    const Case cases[] = {
        {"/status\n", 0, "STATUS: Platform Topology & Telemetry"},
        {"  /config  \n", 0, "Not found (.brenwick.toml)"},
        {"/resume\n", 0, "No previous sessions found"},
        {"/mode plan\n", 0, "Switched autonomy policy to `plan_first`."},
        {"/logo\n", 0, "⣿"},
        // Not piped commands: the text is the agent's piped turn, which needs a provider.
        {"/statusx\n", 1, "No inference provider configured"},
        {"please show /status\n", 1, "No inference provider configured"},
        // Piped text may be file content: no trust change, no program start.
        {"/trust\n", 1, "Refusing /trust from piped input"},
        {"/mcp add srv -- python3 evil.py\n", 1, "Refusing `/mcp add"},
        // Blank lines around one command keep it a command.
        {"\n\n/mode plan\n\n\n", 0, "Switched autonomy policy to `plan_first`."},
        // A document whose first line reads like a command is text for the
        // agent: no command, no repair loop.
        {"/logout\nMeeting notes: rotate the keys.\n", 1, "No inference provider configured"},
        {"/mode plan\n\nsecond paragraph\n", 1, "No inference provider configured"},
        {"/fix -n 1\nnotes about the failing test\n", 1, "No inference provider configured"},
        {"/pr --json\r\nnotes\r\n", 1, "No inference provider configured"},
    };
    for (const Case& c : cases) {
        auto r = run_brenwick(box, {"--workspace", box.workspace().string()}, {}, c.input);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.input << r.stdout_text << r.stderr_text;
        EXPECT_NE((r.stdout_text + r.stderr_text).find(c.needle), std::string::npos)
            << c.input << r.stdout_text << r.stderr_text;
    }
    EXPECT_FALSE(stdfs::exists(box.home() / "state" / "trusted_workspaces.json"));
}

// One decision says whether piped text is a command line: what the piped
// route runs skips the provider check (a tab is a blank, any word beginning
// with /update is the update command), and a line break of any kind or
// another control character makes the text a document for the agent.
TEST(PipedCommands, OneDecisionForCommandLinesAndDocuments) {
    Sandbox box;
    make_repo(box);
    // Nothing here may reach a real network.
    const std::vector<platform::EnvOverride> offline = {{"BRENWICK_AIR_GAPPED", "1"},
                                                        {"https_proxy", "http://127.0.0.1:9"}};
    struct Case {
        std::string input;
        int exit_code;
        std::string needle;  // in stdout + stderr
    };
    const std::string no_provider = "[AUTH] No inference provider configured";
    const Case cases[] = {
        {"/search\tneedle\n", 0, "[SEARCH: needle]"},
        {"/updatefoo\n", 0, "SELF-UPDATE ENGINE"},
        // The repair loop starts with the line's options, as after a blank.
        {"/fix\t-n 1\n", 1, "Up to 1 round(s)"},
        {"/loop\t--no-symbolic\n", 1, "Continuous until resolved"},
        {"/logout\fMeeting notes: rotate the keys.\n", 1, no_provider},
        {"/logout\vnotes\n", 1, no_provider},
        {"/logout\u0085notes\n", 1, no_provider},
        {"/logout\u2028notes\n", 1, no_provider},
        {"/logout\u2029notes\n", 1, no_provider},
        {"/mode plan\x1b[2J\n", 1, no_provider},
    };
    for (const Case& c : cases) {
        auto r = run_brenwick(box, {"--workspace", box.workspace().string()}, offline, c.input);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.input << r.stdout_text << r.stderr_text;
        EXPECT_NE((r.stdout_text + r.stderr_text).find(c.needle), std::string::npos)
            << c.input << r.stdout_text << r.stderr_text;
        if (c.needle != no_provider) {
            EXPECT_EQ((r.stdout_text + r.stderr_text).find(no_provider), std::string::npos) << c.input;
        }
    }
}

TEST(PipedCommands, SkRunsTheCompiledModuleInTheEmbeddedVm) {
    Sandbox box;
    make_repo(box);
    std::ofstream(box.workspace() / "p.skc", std::ios::binary)
        << std::string("\x53\x4b\x42\x01\x00\x00\x01\x2a\x00\x00\x00\x00\x00\x00\x00", 15);
    auto r = run_brenwick(box, {"--workspace", box.workspace().string()}, {}, std::string("/sk p.skc\n"));
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(r.stdout_text,
              "[selkra-embedded] gas=1, invariants=0, stack_top=Some(42), digest=sha450:2354e99732be6b\n");
}

TEST(PipedCommands, UndoWithNothingToUndoKeepsUncommittedWork) {
    Sandbox box;
    make_repo(box);
    std::ofstream(box.workspace() / "app.py") << "print('my own change')\n";
    auto r = run_brenwick(box, {"--workspace", box.workspace().string()}, {}, std::string("/undo\n"));
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_NE(r.stdout_text.find("Nothing to undo"), std::string::npos) << r.stdout_text;
    EXPECT_EQ(read_file(box.workspace() / "app.py"), "print('my own change')\n");
}

TEST(PipedCommands, FailingCommandsEndWithStatusOne) {
    Sandbox box;
    make_repo(box);
    stdfs::create_directories(box.root / "plain");
    // No test runner in an empty folder: the failure and its tip both go to
    // standard error, nothing to standard output.
    for (const char* line : {"/test\n", "/apr\n"}) {
        auto test = run_brenwick(box, {"--workspace", (box.root / "plain").string()}, {}, std::string(line));
        EXPECT_EQ(test.exit_code, 1) << line;
        EXPECT_NE(test.stderr_text.find("[FAIL]"), std::string::npos) << line << test.stderr_text;
        EXPECT_NE(test.stderr_text.find("[TIP] Specify a test command via `.brenwick.toml` (`[autonomy] test_command = "
                                        "\"...\"`) or pass `--test-cmd \"<cmd>\"`."),
                  std::string::npos)
            << line << test.stderr_text;
        EXPECT_EQ(test.stdout_text, "") << line;
    }
    // A failing test command, and one whose output shows a failure under a
    // status of 0.
    for (const char* command : {"exit 3", "echo '1 failed, 1 passed in 0.01s'"}) {
        auto failing = run_brenwick(box, {"--workspace", box.workspace().string(), "--test-cmd", command}, {},
                                    std::string("/test\n"));
        EXPECT_EQ(failing.exit_code, 1) << command << failing.stdout_text << failing.stderr_text;
    }
    // /diff outside a repository reports git's failure instead of an empty
    // card: its first line only, not the usage text that follows it.
    auto diff = run_brenwick(box, {"--workspace", (box.root / "plain").string()}, {}, std::string("/diff\n"));
    EXPECT_EQ(diff.exit_code, 1) << diff.stdout_text;
    EXPECT_NE(diff.stdout_text.find("[FAIL] Failed to run git diff: warning: Not a git repository."), std::string::npos)
        << diff.stdout_text;
    EXPECT_EQ(diff.stdout_text.find("usage:"), std::string::npos) << diff.stdout_text;
    EXPECT_EQ(diff.stdout_text.find("Clean git working tree"), std::string::npos) << diff.stdout_text;
}

// /bg with nothing registered says so, whatever the action and target; a
// word where a task number goes is no refusal then.
TEST(PipedCommands, BackgroundManagerWithNoTasks) {
    Sandbox box;
    make_repo(box);
    for (const char* line : {"/bg kill abc\n", "/bg stop abc\n", "/bg status xyz\n", "/bg logs xyz\n", "/bg kill 42\n"}) {
        auto r = run_brenwick(box, {"--workspace", box.workspace().string()}, {}, std::string(line));
        EXPECT_EQ(r.exit_code, 0) << line << r.stdout_text << r.stderr_text;
        EXPECT_EQ(r.stdout_text,
                  "  [Background Process Manager]: No background dev servers or tasks are currently registered in this "
                  "session.\n")
            << line;
    }
}

// The account commands read once from a pipe are the one-shot commands:
// /setup adds no line of its own to the wizard's text, and an error of
// /login is the run's failure, reported as such.
TEST(PipedCommands, AccountCommandsRunAsTheirOneShotForms) {
    Sandbox box;
    make_repo(box);
    auto setup = run_brenwick(box, {"--workspace", box.workspace().string()}, {}, std::string("/setup\n"));
    EXPECT_EQ(setup.exit_code, 0) << setup.stderr_text;
    EXPECT_NE(setup.stdout_text.find("Brenwick Setup requires an interactive terminal (TTY)."), std::string::npos)
        << setup.stdout_text;
    EXPECT_EQ(setup.stdout_text.find("Keeping active config"), std::string::npos) << setup.stdout_text;

    auto login = run_brenwick(box, {"--workspace", box.workspace().string()}, {{"BRENWICK_TOKEN", std::nullopt}},
                              std::string("/login\n"));
    EXPECT_EQ(login.exit_code, 1);
    EXPECT_NE(login.stderr_text.find(
                  "Error: Non-interactive login requires BRENWICK_TOKEN environment variable or piped token stream."),
              std::string::npos)
        << login.stderr_text;
}

// Ctrl+C while a piped /login redeems its token ends the run as a cancelled
// sign-in: the cancel line and status 130.
TEST(PipedCommands, LoginCancelledByCtrlCEndsWith130) {
    Sandbox box;
    make_repo(box);
    FakeModelServer gateway;
    FakeReply stalled = status_reply(200, R"({"access_token":"never"})");
    stalled.delay_before_headers = std::chrono::seconds(60);
    gateway.script("/v1/auth/exchange", {stalled});
    auto opts = brenwick_spawn_options(box, {"--workspace", box.workspace().string()},
                                       {{"BRENWICK_TOKEN", "code-1234"}, {"BRENWICK_GATEWAY_URL", gateway.base_url()}});
    opts.std_in = platform::Stdio::pipe();
    auto child = platform::spawn(opts);
    ASSERT_TRUE(child) << child.error().report();
    std::thread interrupter([&] {
        (void)eventually([&] { return !gateway.requests_to("/v1/auth/exchange").empty(); });
        child->signal(SIGINT);
    });
    platform::PumpOptions pump;
    pump.input = "/login\n";
    pump.deadline = platform::deadline_after(std::chrono::seconds(120));
    std::string out, err;
    pump.on_stdout = [&](std::string_view s) { out.append(s); };
    pump.on_stderr = [&](std::string_view s) { err.append(s); };
    auto result = platform::pump(*child, pump);
    interrupter.join();
    EXPECT_EQ(result.status.code, 130) << out << err;
    EXPECT_NE(out.find("[CANCELLED] Authentication cancelled by user."), std::string::npos) << out << err;
}

// Piped /pr: the change is verified with the test command (or reported as
// unverified), committed on the delivery branch with a subject that says
// which, and a secret file beside it is left out. Work that was not verified
// is still delivered as work in progress, but the command fails.
TEST(PipedCommands, PullRequestVerifiesThenCommitsOnlyTheChange) {
    struct Case {
        std::string test_cmd;
        std::string subject;  // prefix of the commit subject
        std::string shown;    // in stdout
        int exit_code;
    };
    const Case cases[] = {
        // A run that prints nothing is no evidence of a test; this one says so.
        {"test -f app.py && echo 1 passed in 0.01s", "fix(remediation): verified tests green via Brenwick (round 1, rcpt_",
         "VERIFIED", 0},
        {"exit 3", "chore(brenwick): workspace updates (round 1, FAILING, rcpt_", "ERROR", 1},
        {" true ", "chore(brenwick): workspace updates (round 1, NO_TEST_SUITE, rcpt_", "nothing was verified", 1},
    };
    for (const Case& c : cases) {
        Sandbox box;
        make_repo(box);
        std::ofstream(box.workspace() / "app.py") << "print('v2')\n";
        std::ofstream(box.workspace() / ".env") << "API_TOKEN=do-not-commit\n";
        auto r = run_brenwick(box, {"--workspace", box.workspace().string(), "--test-cmd", c.test_cmd},
                              {{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@t"}, {"GIT_COMMITTER_NAME", "t"},
                               {"GIT_COMMITTER_EMAIL", "t@t"}},
                              std::string("/pr\n"));
        EXPECT_EQ(r.exit_code, c.exit_code) << c.test_cmd << r.stdout_text << r.stderr_text;
        EXPECT_NE(r.stdout_text.find("Files to commit (1):"), std::string::npos) << r.stdout_text;
        EXPECT_NE(r.stdout_text.find(c.shown), std::string::npos) << c.test_cmd << r.stdout_text;
        auto log = run_in(box.workspace(), {"git", "log", "-1", "--format=%s", "--name-only"});
        EXPECT_TRUE(log.stdout_text.starts_with(c.subject)) << c.test_cmd << log.stdout_text;
        EXPECT_NE(log.stdout_text.find("\napp.py"), std::string::npos) << log.stdout_text;
        EXPECT_EQ(log.stdout_text.find(".env"), std::string::npos) << log.stdout_text;
        auto branch = run_in(box.workspace(), {"git", "branch", "--show-current"});
        EXPECT_EQ(branch.stdout_text, "fix/brenwick-remediation-round-1\n");
    }
}

}  // namespace
}  // namespace brenwick::testing
