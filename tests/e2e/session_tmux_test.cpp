// The interactive session in a real terminal (a tmux pane): commands, a
// custom command, shell lines, /trust in a fresh workspace and /exit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/process.hpp"
#include "support/bash_sandbox.hpp"
#include "support/fake_model/fake_model.hpp"
#include "util/json.hpp"
#include "session_store/session.hpp"
#include "support/run_brenwick.hpp"
#include "support/wait.hpp"

namespace brenwick::testing {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class Pane {
public:
    // `launcher` is put before the binary (a shell that sets a limit first).
    explicit Pane(const Sandbox& box, const std::string& extra_args = "", const std::string& extra_env = "",
                  const std::string& launcher = "")
        : socket_("bw-session-" + std::to_string(::getpid()) + "-" + std::to_string(next_id()++)) {
        std::string env = "env -i " + extra_env + " HOME=" + box.home().string() + " BRENWICK_STATE_DIR=" + (box.home() / "state").string() +
                          " XDG_CONFIG_HOME=" + (box.home() / "config").string() +
                          " BRENWICK_CONFIG_DIR=" + (box.home() / "config").string() +
                          " PATH=/usr/bin:/bin TERM=xterm NO_COLOR=1 ASAN_OPTIONS=detect_leaks=0 ";
        // The line runs in bash, whatever the login shell of the user running
        // the tests: after a Ctrl+C that the program handled, dash (Debian's
        // sh, and the shell a new account gets) ends itself once its child
        // exits, so "PANE-DONE" would never be printed; bash goes on.
        tmux({"new-session", "-d", "-x", "160", "-y", "50", "-c", box.workspace().string(), "bash", "-c",
              env + launcher + BRENWICK_EXE + " --workspace " + box.workspace().string() + " " + extra_args + "; echo PANE-DONE:$?; sleep 30"});
    }
    ~Pane() { tmux({"kill-server"}); }

    void keys(const std::string& key) { tmux({"send-keys", key}); }
    void type(const std::string& line) {
        tmux({"send-keys", "-l", line});
        tmux({"send-keys", "Enter"});
    }
    std::string screen() { return tmux({"capture-pane", "-p", "-S", "-400"}); }
    // With the cells' colours and attributes as escape sequences.
    std::string styled_screen() { return tmux({"capture-pane", "-p", "-e", "-S", "-400"}); }
    // The title the program's output gave the pane (a title sequence sets it).
    std::string title() { return tmux({"display-message", "-p", "#{pane_title}"}); }
    // Waits for `text` (a generous limit only keeps a broken run from hanging).
    bool shows(const std::string& text) {
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (screen().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

private:
    static int& next_id() {
        static int n = 0;
        return n;
    }
    std::string tmux(std::vector<std::string> args) {
        platform::SpawnOptions o;
        o.argv = {"tmux", "-L", socket_};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        auto r = platform::run_capture(o);
        return r ? r->stdout_text : std::string();
    }
    std::string socket_;
};

TEST(InteractiveSession, RunsCommandsCustomCommandsAndShellLines) {
    Sandbox box;
    stdfs::create_directories(box.workspace() / ".brenwick" / "commands");
    std::ofstream(box.workspace() / ".brenwick" / "commands" / "update-deps.md") << "Update deps $ARGUMENTS";
    std::ofstream(box.workspace() / ".brenwick" / "commands" / "review-pr.md") << "Review PR $ARGUMENTS";
    stdfs::create_directories(box.home() / "config" / "commands");
    std::ofstream(box.home() / "config" / "commands" / "hello.md") << "Say hello";
    Pane pane(box, "--backend ollama");
    pane.type("/status");
    ASSERT_TRUE(pane.shows("0 project, 1 global")) << pane.screen();
    // The project command appears only once the workspace is trusted.
    pane.type("/review-pr 42");
    ASSERT_TRUE(pane.shows("Unknown command `/review-pr 42`")) << pane.screen();
    pane.type("/trust");
    ASSERT_TRUE(pane.shows("Workspace trusted")) << pane.screen();
    pane.type("/review-pr 42");
    ASSERT_TRUE(pane.shows("Executing custom command `/review-pr`")) << pane.screen();
    // An exactly named custom command is not the self-update's prefix.
    pane.type("/update-deps now");
    ASSERT_TRUE(pane.shows("Executing custom command `/update-deps`")) << pane.screen();
    pane.type("/mode supervised");
    ASSERT_TRUE(pane.shows("Switched autonomy policy to `supervised` for current session.")) << pane.screen();
    pane.type("!echo shell-said-$((6*7))");
    ASSERT_TRUE(pane.shows("shell-said-42")) << pane.screen();
    // A recursive deletion that names a system path is refused. The line is
    // spelled so that, should the refusal ever fail, it deletes only a
    // scratch folder of this sandbox (nothing can be removed under /proc),
    // and the folder's marker shows whether it ran.
    const stdfs::path scratch = box.workspace() / "scratch";
    stdfs::create_directories(scratch);
    std::ofstream(scratch / "marker") << "kept";
    pane.type("!rm -rf " + scratch.string() + " /proc/brenwick-scratch");
    ASSERT_TRUE(pane.shows("[SECURITY BLOCK]")) << pane.screen();
    EXPECT_TRUE(stdfs::exists(scratch / "marker")) << "the refused deletion ran";
    pane.type("/exit");
    ASSERT_TRUE(pane.shows("PANE-DONE:0")) << pane.screen();
}

// A line ending in a backslash is continued on the one-line continuation
// prompt. Ctrl+C there first clears the typed text; on the empty line it
// drops the collected lines and gives the box back.
TEST(InteractiveSession, ContinuationPromptJoinsLinesAndCtrlCDropsThem) {
    Sandbox box;
    Pane pane(box, "--backend ollama");
    ASSERT_TRUE(pane.shows("Ctrl+C x2 exit")) << pane.screen();
    pane.type("!echo joined-\\");
    ASSERT_TRUE(pane.shows("···")) << pane.screen();
    pane.type("echo second-$((6*7))");
    ASSERT_TRUE(pane.shows("second-42")) << pane.screen();
    EXPECT_NE(pane.screen().find("joined-"), std::string::npos);

    pane.type("abandoned \\");
    pane.keys("half");  // no Enter: still on the continuation line
    ASSERT_TRUE(pane.shows("··· half")) << pane.screen();
    pane.keys("C-c");
    pane.keys("C-c");
    // Had the dropped lines stayed pending, this would join them into a prompt.
    pane.type("!echo after-$((2*3))");
    ASSERT_TRUE(pane.shows("after-6")) << pane.screen();
    pane.type("/exit");
    ASSERT_TRUE(pane.shows("PANE-DONE:0")) << pane.screen();
}

// A prompt whose turn edits a file through a tool call; /undo puts the file
// back, and the conversation goes on with the model's earlier answer in it.
TEST(InteractiveSession, AgentTurnEditsAndUndoRestores) {
    Sandbox box;
    stdfs::create_directories(box.workspace());
    std::ofstream(box.workspace() / "app.py") << "print('v1')\n";
    FakeModelServer server;
    std::atomic<int> served{0};
    std::atomic<bool> history_seen{false};
    server.handle("/v1/chat/completions", [&](const LoggedRequest& request) {
        const int n = served++;
        std::string reply;
        auto call = [](const char* name, json::Json args) {
            return "<tool_call>\n" + json::dump(json::Json{{"name", name}, {"arguments", std::move(args)}}) +
                   "\n</tool_call>";
        };
        if (n == 0) {
            reply = call("view_file", {{"path", "app.py"}});
        } else if (n == 1) {
            reply = call("apply_patch", {{"path", "app.py"}, {"original", "v1"}, {"replacement", "v2"}});
        } else if (n == 2) {
            reply = "Changed app.py to print v2.";
        } else {
            if (request.body.find("Changed app.py to print v2.") != std::string::npos) history_seen = true;
            reply = "Second answer.";
        }
        FakeReply r;
        r.pieces = split_every(sse_body({openai_delta(reply)}), 7);
        return r;
    });
    Pane pane(box, "--backend openai --openai-url " + server.base_url() + "/v1 --openai-key sk-test -m gpt-test "
                   "--mode auto");
    pane.type("make app.py print v2");
    ASSERT_TRUE(pane.shows("Changed app.py to print v2.")) << pane.screen();
    // Each call is one entry of the step tree: its step line, a result line
    // and, after the edit, the diff preview.
    const std::string shown = pane.screen();
    EXPECT_NE(shown.find("\u25c6 read_file app.py"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\u25c6 edit_file app.py  \u00b7 applying targeted patch"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\u21b3 "), std::string::npos) << shown;
    EXPECT_NE(shown.find("\u2502  1 + v2"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("\u25cf"), std::string::npos) << shown;
    std::ifstream edited(box.workspace() / "app.py");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(edited), {}), "print('v2')\n");
    pane.type("and now?");
    ASSERT_TRUE(pane.shows("Second answer.")) << pane.screen();
    EXPECT_TRUE(history_seen);
    pane.type("/undo");
    pane.type("/exit");
    ASSERT_TRUE(pane.shows("PANE-DONE:0")) << pane.screen();
    std::ifstream restored(box.workspace() / "app.py");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(restored), {}), "print('v1')\n");
}

}  // namespace
}  // namespace brenwick::testing

namespace brenwick::testing {
namespace {

void write_file(const stdfs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
std::string file_text(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

int git_in(const stdfs::path& dir, std::vector<std::string> args) {
    platform::SpawnOptions o;
    o.argv = {"git", "-c", "user.email=dev@example.com", "-c", "user.name=Dev"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir;
    auto r = platform::run_capture(o);
    return r ? r->exit_code : -1;
}

std::string tool_call(const char* name, json::Json args) {
    return "<tool_call>\n" + json::dump(json::Json{{"name", name}, {"arguments", std::move(args)}}) + "\n</tool_call>";
}

// Scripts the model to hold every chat answer back for a minute, so that a
// Ctrl+C always lands while the request is still waiting.
void stall_chat_replies(FakeModelServer& model) {
    FakeReply stalled;
    stalled.delay_before_headers = std::chrono::seconds(60);
    stalled.pieces = {sse_body({openai_delta("too late")})};
    model.script("/v1/chat/completions", {stalled});
}

// Whether the model has received more than `seen` chat requests (within the
// shared wait limit).
bool chat_request_arrives(const FakeModelServer& model, size_t seen = 0) {
    return eventually([&] { return model.requests_to("/v1/chat/completions").size() > seen; });
}

// A model that answers chat request n with reply(n) and keeps the bodies.
struct ChatModel {
    FakeModelServer server;
    std::function<std::string(int)> reply = [](int n) { return "Answer " + std::to_string(n) + "."; };
    std::atomic<int> served{0};
    ChatModel() {
        server.handle("/v1/chat/completions", [this](const LoggedRequest&) {
            FakeReply r;
            r.pieces = split_every(sse_body({openai_delta(reply(served++))}), 7);
            return r;
        });
    }
    std::string args() const {
        return "--backend openai --openai-url " + server.base_url() + "/v1 --openai-key sk-test -m gpt-test --mode auto";
    }
    std::string last_body() const {
        auto all = server.requests_to("/v1/chat/completions");
        return all.empty() ? std::string() : all.back().body;
    }
};

constexpr const char* kBuggy = "def greet(name):\n    return \"Hello, \" + name + \"?\"\n";

// A git repository with one failing pytest test.
void make_pytest_project(const Sandbox& box) {
    write_file(box.workspace() / "calc.py", kBuggy);
    write_file(box.workspace() / "test_calc.py",
               "from calc import greet\n\n\ndef test_greet():\n    assert greet(\"Bob\") == \"Hello, Bob!\"\n");
    ASSERT_EQ(git_in(box.workspace(), {"init", "-q", "-b", "main"}), 0);
    ASSERT_EQ(git_in(box.workspace(), {"add", "-A"}), 0);
    ASSERT_EQ(git_in(box.workspace(), {"commit", "-qm", "init"}), 0);
}

// /fix in the session: a failing pytest project is repaired and verified, the
// status line counts the stored fix, /undo takes the repair back, and the
// session closes with its telemetry card. The history file is private.
TEST(InteractiveSession, RepairLoopFixesAPytestProjectAndIsUndoable) {
    Sandbox box;
    make_pytest_project(box);
    ChatModel model;
    model.reply = [](int) {
        return tool_call("apply_patch", {{"path", "calc.py"}, {"original", "name + \"?\""}, {"replacement", "name + \"!\""}});
    };
    Pane pane(box, model.args());
    ASSERT_TRUE(pane.shows("AUTO · gpt-test")) << pane.screen();
    ASSERT_TRUE(pane.shows("(main)")) << pane.screen();
    ASSERT_TRUE(pane.shows("0 crystals · ctx")) << pane.screen();
    pane.type("/fix --no-symbolic -n 2");
    ASSERT_TRUE(pane.shows("VERIFICATION RECEIPT · VERIFIED")) << pane.screen();
    EXPECT_NE(file_text(box.workspace() / "calc.py").find("name + \"!\""), std::string::npos);
    ASSERT_TRUE(pane.shows("1 crystal · ctx")) << pane.screen();
    pane.type("/undo");
    ASSERT_TRUE(pane.shows("Reverted turn checkpoint: `/fix --no-symbolic -n 2`")) << pane.screen();
    EXPECT_EQ(file_text(box.workspace() / "calc.py"), kBuggy);
    pane.type("/exit");
    ASSERT_TRUE(pane.shows("PANE-DONE:0")) << pane.screen();
    EXPECT_NE(pane.screen().find("FINOPS & SESSION TELEMETRY"), std::string::npos) << pane.screen();

    const stdfs::path history = box.home() / "state" / "history.txt";
    EXPECT_NE(file_text(history).find("/fix --no-symbolic -n 2\n"), std::string::npos);
    EXPECT_EQ(stdfs::status(history).permissions() & stdfs::perms::all, stdfs::perms::owner_read | stdfs::perms::owner_write);
}

// Ctrl+C while the repair loop or a turn waits for the model ends that work,
// not the session: the prompt comes back, and a cancelled turn leaves
// nothing of itself in the conversation.
TEST(InteractiveSession, CtrlCStopsTheRepairLoopAndATurnButKeepsTheSession) {
    Sandbox box;
    make_pytest_project(box);
    FakeModelServer model;
    stall_chat_replies(model);
    Pane pane(box, "--backend openai --openai-url " + model.base_url() + "/v1 --openai-key sk-test -m gpt-test --mode auto");
    pane.type("/loop --no-symbolic");
    ASSERT_TRUE(chat_request_arrives(model)) << pane.screen();
    pane.keys("C-c");
    ASSERT_TRUE(pane.shows("[INTERRUPTED] Autonomous remediation loop cancelled by user.")) << pane.screen();
    pane.type("/mode");
    ASSERT_TRUE(pane.shows("Current autonomy mode: `auto`")) << pane.screen();
    EXPECT_EQ(file_text(box.workspace() / "calc.py"), kBuggy);

    const size_t asked = model.requests_to("/v1/chat/completions").size();
    pane.type("a question nobody answers");
    ASSERT_TRUE(chat_request_arrives(model, asked)) << pane.screen();
    pane.keys("C-c");
    ASSERT_TRUE(pane.shows("[INTERRUPTED] Generation cancelled by user.")) << pane.screen();
    FakeReply answer;
    answer.pieces = {sse_body({openai_delta("Here at last.")})};
    model.script("/v1/chat/completions", {answer});
    pane.type("a second question");
    ASSERT_TRUE(pane.shows("Here at last.")) << pane.screen();
    const std::string body = model.requests_to("/v1/chat/completions").back().body;
    EXPECT_EQ(body.find("a question nobody answers"), std::string::npos) << body;
    pane.type("/exit");
    ASSERT_TRUE(pane.shows("PANE-DONE:0")) << pane.screen();
}

// /compact on a short conversation changes nothing; after four turns it
// drops the older middle and leaves its note for the model.
TEST(InteractiveSession, CompactShortensALongConversation) {
    Sandbox box;
    ChatModel model;
    Pane pane(box, model.args());
    pane.type("/compact now");
    ASSERT_TRUE(pane.shows("takes no extra flags (ignoring `now`)")) << pane.screen();
    ASSERT_TRUE(pane.shows("Conversation history is already compact (1 messages,")) << pane.screen();
    for (int i = 0; i < 4; ++i) {
        pane.type("question number " + std::to_string(i));
        ASSERT_TRUE(pane.shows("Answer " + std::to_string(i) + ".")) << pane.screen();
    }
    pane.type("/compact");
    ASSERT_TRUE(pane.shows("Compacted 2 older turns:")) << pane.screen();
    pane.type("what is left?");
    ASSERT_TRUE(pane.shows("Answer 4.")) << pane.screen();
    EXPECT_NE(model.last_body().find("[Local UI Event: User ran /compact]"), std::string::npos);
    pane.type("/exit");
    ASSERT_TRUE(pane.shows("PANE-DONE:0")) << pane.screen();
}

// The hosted gateway: without a key or login the session opens with the
// setup wizard, and cancelling it ends the run; with a key /usage shows the
// gateway's quota, which the status line then carries.
TEST(InteractiveSession, GatewaySignInAtStartAndUsageQuota) {
    {
        Sandbox box;
        Pane pane(box, "--backend cloudflare");
        ASSERT_TRUE(pane.shows("Setup Wizard")) << pane.screen();
        pane.keys("Escape");
        ASSERT_TRUE(pane.shows("Setup cancelled. Run `brenwick setup` anytime to configure a provider.")) << pane.screen();
        ASSERT_TRUE(pane.shows("PANE-DONE:0")) << pane.screen();
    }
    Sandbox box;
    FakeModelServer gateway;
    FakeReply usage =
        status_reply(200, R"({"quota_5h":{"limit":40,"remaining":10},"quota_weekly":{"limit":200,"remaining":150}})");
    gateway.script("/v1/usage", {usage});
    Pane pane(box, "--backend cloudflare",
              "BRENWICK_GATEWAY_URL=" + gateway.base_url() + " BRENWICK_CF_KEY=gw-secret-key");
    pane.type("/usage");
    ASSERT_TRUE(pane.shows("TELEMETRY: Usage Quota & Context Window")) << pane.screen();
    ASSERT_TRUE(pane.shows(" 25%")) << pane.screen();
    ASSERT_TRUE(pane.shows("5h 25% · wk 75%")) << pane.screen();
    auto asked = gateway.requests_to("/v1/usage");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().header("authorization"), "Bearer gw-secret-key");
    pane.type("/exit");
    ASSERT_TRUE(pane.shows("PANE-DONE:0")) << pane.screen();
}

// The start screen counts only the stored sessions of this workspace that
// hold something: an empty session file is no saved session.
TEST(InteractiveSession, StartScreenCountsOnlySessionsWithContent) {
    Sandbox box;
    stdfs::create_directories(box.workspace());
    const stdfs::path sessions = box.home() / "state" / "sessions";
    StoredSession empty = new_stored_session(box.workspace().string());
    StoredSession used = new_stored_session(box.workspace().string());
    used.id += "_used";
    used.turns = 1;
    used.messages = {{"user", "hello"}, {"assistant", "hi"}};
    ASSERT_TRUE(save_session_in(sessions, empty));
    ASSERT_TRUE(save_session_in(sessions, used));
    ChatModel model;
    Pane pane(box, model.args());
    ASSERT_TRUE(pane.shows("[KEYS]")) << pane.screen();
    EXPECT_NE(pane.screen().find("1 saved session(s) found for this workspace"), std::string::npos) << pane.screen();
    pane.type("/exit");
    ASSERT_TRUE(pane.shows("PANE-DONE:0")) << pane.screen();
}

// A gateway login as the sign-in screen stores it, issued by `origin`.
void write_stored_login(const Sandbox& box, std::string_view access_token, uint64_t expires_at,
                        const std::string& origin) {
    stdfs::create_directories(box.home() / "config");
    write_file(box.home() / "config" / "credentials",
               json::dump(json::Json{{"access_token", access_token}, {"refresh_token", "REF"}, {"token_type", "Bearer"},
                                     {"expires_at", expires_at}, {"plan", "pro"}, {"email", nullptr},
                                     {"origin", origin}}));
}

// A stored login that is due for renewal, whose renewal the gateway refuses:
// the sign-in gate shows the refusal's own text, and nothing is sent.
TEST(InteractiveSession, RefusedRenewalIsShownByTheSignInGate) {
    Sandbox box;
    stdfs::create_directories(box.workspace());
    FakeModelServer gateway;
    FakeReply refused = status_reply(401, R"({"error":"invalid_grant"})");
    FakeReply down = refused;
    down.status = 500;
    // The start-up quota refresh renews first and meets a gateway fault (the
    // login is kept); the renewal at the sign-in gate is refused.
    gateway.script("/v1/auth/refresh", {down, refused});
    write_stored_login(box, "OLD", 1, gateway.base_url());
    Pane pane(box, "--backend cloudflare", "BRENWICK_GATEWAY_URL=" + gateway.base_url());
    ASSERT_TRUE(pane.shows("[KEYS]")) << pane.screen();
    ASSERT_TRUE(eventually([&] { return !gateway.requests_to("/v1/auth/refresh").empty(); }));
    pane.type("explain the build");
    ASSERT_TRUE(pane.shows("[AUTH] Session has expired or was revoked. Please run '/login' to authenticate."))
        << pane.screen();
    EXPECT_TRUE(gateway.requests_to("/v1/chat/completions").empty());
    pane.type("/exit");
    ASSERT_TRUE(pane.shows("PANE-DONE:0")) << pane.screen();
}

// /logout, then a new sign-in that is cancelled: no quota refresh follows,
// as there is no new login to fetch it with.
TEST(InteractiveSession, CancelledSignInAfterLogoutFetchesNoUsage) {
    Sandbox box;
    stdfs::create_directories(box.workspace());
    FakeModelServer gateway;
    FakeReply ok = status_reply(200, R"({"ok":true})");
    FakeReply usage = ok;
    usage.pieces = {R"({"quota_5h":{"limit":40,"remaining":10},"quota_weekly":{"limit":200,"remaining":150}})"};
    FakeReply down = ok;
    down.status = 500;
    gateway.script("/v1/usage", {usage});
    gateway.script("/v1/auth/logout", {ok});
    gateway.script("/v1/device/start", {down});
    write_stored_login(box, "AT-1234567890", 4'000'000'000ULL, gateway.base_url());
    Pane pane(box, "--backend cloudflare", "BRENWICK_GATEWAY_URL=" + gateway.base_url());
    ASSERT_TRUE(pane.shows("[KEYS]")) << pane.screen();
    // The start-up refresh of the quota figures.
    ASSERT_TRUE(eventually([&] { return !gateway.requests_to("/v1/usage").empty(); }));
    const size_t fetched = gateway.requests_to("/v1/usage").size();
    pane.type("/logout --yes");
    ASSERT_TRUE(pane.shows("Sign in with another account? [Y/n]:")) << pane.screen();
    pane.keys("Enter");
    ASSERT_TRUE(pane.shows("[Esc] Cancel")) << pane.screen();
    // The sign-in screen may draw before it reads keys: Esc until it ends.
    ASSERT_TRUE(eventually([&] {
        pane.keys("Escape");
        return eventually([&] { return pane.screen().find("Authentication cancelled.") != std::string::npos; },
                          std::chrono::milliseconds(500));
    })) << pane.screen();
    pane.type("/exit");
    ASSERT_TRUE(pane.shows("PANE-DONE:0")) << pane.screen();
    EXPECT_EQ(gateway.requests_to("/v1/usage").size(), fetched);
}

// A fresh, untrusted workspace: the start-up notices, the tool commands, the
// palette, the trust switch in both directions, the model picker on the
// console, a turn that lands in the session file, and the closing line.
TEST(InteractiveSession, StartupNoticesToolCommandsPaletteTrustAndPicker) {
    Sandbox box;
    stdfs::create_directories(box.workspace());
    ChatModel model;
    Pane pane(box, model.args(), "BRENWICK_AIR_GAPPED=1");
    ASSERT_TRUE(pane.shows("[SECURITY] Workspace untrusted — project AGENTS.md and .brenwick/commands are paused."))
        << pane.screen();
    ASSERT_TRUE(pane.shows("[TIP] Type `/trust` to enable project instructions and custom commands.")) << pane.screen();
    pane.type("/search");
    ASSERT_TRUE(pane.shows("[TIP] Usage: `/search <query>` (e.g. `/search rust tokio broadcast channel`)"))
        << pane.screen();
    pane.type("/search tokio channels");
    ASSERT_TRUE(pane.shows("SEARCH: tokio channels")) << pane.screen();
    ASSERT_TRUE(pane.shows("Air-Gapped Privacy Boundary")) << pane.screen();
    pane.type("/bg");
    ASSERT_TRUE(pane.shows("No background dev servers or tasks are currently registered")) << pane.screen();
    pane.type("/help");
    ASSERT_TRUE(pane.shows("COMMAND COCKPIT")) << pane.screen();
    // The palette takes the filter and runs the chosen command; had it not
    // opened, "undo" would have gone to the model as a question.
    pane.type("/menu");
    ASSERT_TRUE(pane.shows("enter Select · tab Complete · esc Cancel")) << pane.screen();
    pane.type("undo");
    ASSERT_TRUE(pane.shows("Nothing to undo")) << pane.screen();
    EXPECT_EQ(model.served.load(), 0);
    pane.type("/trust");
    ASSERT_TRUE(pane.shows("✔ Workspace trusted. Project instructions and custom commands activated.")) << pane.screen();
    ASSERT_TRUE(pane.shows("[TEST] Project Test Runner: `(none detected — configure via .brenwick.toml)`"))
        << pane.screen();
    pane.type("/untrust");
    ASSERT_TRUE(pane.shows("✔ Workspace untrusted. Project instructions and custom commands disabled.")) << pane.screen();
    pane.type("/model");
    ASSERT_TRUE(pane.shows("Active (BYOK · Custom): gpt-test")) << pane.screen();
    ASSERT_TRUE(pane.shows("Switch Inference Model")) << pane.screen();
    pane.keys("Enter");
    ASSERT_TRUE(pane.shows("Switched model to gpt-test")) << pane.screen();
    pane.type("/setup");
    ASSERT_TRUE(pane.shows("Setup Wizard")) << pane.screen();
    pane.keys("Escape");
    ASSERT_TRUE(pane.shows("[INFO] Keeping active config: ")) << pane.screen();
    ASSERT_TRUE(pane.shows(" · model `gpt-test` · policy `auto`")) << pane.screen();
    pane.type("hello there");
    ASSERT_TRUE(pane.shows("Answer 0.")) << pane.screen();
    pane.type("/exit");
    ASSERT_TRUE(pane.shows("✔ Session closed.")) << pane.screen();
    ASSERT_TRUE(pane.shows("PANE-DONE:0")) << pane.screen();
    // The session file holds the whole exchange, the model's answer included.
    std::string stored;
    for (const auto& entry : stdfs::directory_iterator(box.home() / "state" / "sessions")) stored += file_text(entry.path());
    EXPECT_NE(stored.find("hello there"), std::string::npos) << stored;
    EXPECT_NE(stored.find("Answer 0."), std::string::npos) << stored;
}

// The /init preview typed in the session carries folder names from the
// workspace: a name holding a title sequence and a screen clear shows as
// text and reaches the terminal as neither.
TEST(InteractiveSession, InitPreviewNeutralisesEscapeSequencesInFileNames) {
    Sandbox box;
    stdfs::create_directories(box.workspace() / "src");
    std::ofstream(box.workspace() / "Cargo.toml") << "[package]\nname = \"crate-x\"\n";
    const std::string evil = "a\x1b]2;pwned\x07\x1b[2Jb";
    stdfs::create_directories(box.workspace() / evil);
    std::ofstream(box.workspace() / evil / "lib.rs") << "pub struct Engine;\npub fn make() -> Engine { Engine }\n";
    std::ofstream(box.workspace() / "src/main.rs") << "mod x;\nfn main() {}\n";
    Pane pane(box, "--backend ollama");
    pane.type("/init --stdout");
    ASSERT_TRUE(pane.shows("pwned")) << pane.screen();
    EXPECT_EQ(pane.title().find("pwned"), std::string::npos) << pane.title();
    EXPECT_FALSE(stdfs::exists(box.workspace() / "AGENTS.md"));
    pane.type("/exit");
    ASSERT_TRUE(pane.shows("PANE-DONE:0")) << pane.screen();
}

// A question on a console with no provider opens the setup wizard instead
// of ending; cancelling it ends the run that asked for work with status 1.
TEST(InteractiveSession, QuestionWithoutAProviderOpensTheWizard) {
    Sandbox box;
    stdfs::create_directories(box.workspace());
    Pane pane(box, "--backend openai 'explain this repo'");
    ASSERT_TRUE(pane.shows("Setup Wizard")) << pane.screen();
    pane.keys("Escape");
    ASSERT_TRUE(pane.shows("Setup cancelled. Run `brenwick setup` anytime to configure a provider.")) << pane.screen();
    ASSERT_TRUE(pane.shows("PANE-DONE:1")) << pane.screen();
}

// Ctrl+C while a custom command's turn waits for the model names the custom
// command, and the session goes on.
TEST(InteractiveSession, CtrlCDuringACustomCommandNamesIt) {
    Sandbox box;
    stdfs::create_directories(box.workspace());
    stdfs::create_directories(box.home() / "config" / "commands");
    write_file(box.home() / "config" / "commands" / "explain.md", "Explain $ARGUMENTS");
    FakeModelServer model;
    stall_chat_replies(model);
    Pane pane(box, "--backend openai --openai-url " + model.base_url() + "/v1 --openai-key sk-test -m gpt-test");
    pane.type("/explain the build");
    ASSERT_TRUE(chat_request_arrives(model)) << pane.screen();
    pane.keys("C-c");
    ASSERT_TRUE(pane.shows("[INTERRUPTED] Custom command cancelled by user.")) << pane.screen();
    pane.type("/mode");
    ASSERT_TRUE(pane.shows("Current autonomy mode")) << pane.screen();
    pane.type("/exit");
    ASSERT_TRUE(pane.shows("PANE-DONE:0")) << pane.screen();
}

// A local Ollama model's context window is asked for in the background as
// the session starts, before any command needs it.
TEST(InteractiveSession, OllamaContextIsProbedAtStart) {
    Sandbox box;
    stdfs::create_directories(box.workspace());
    FakeModelServer ollama;
    FakeReply show = status_reply(200, R"({"parameters":"num_ctx 65536"})");
    ollama.script("/api/show", {show});
    stdfs::create_directories(box.home() / "config" / "brenwick");
    write_file(box.home() / "config" / "brenwick" / "config.toml", "ollama_host = \"" + ollama.base_url() + "\"\n");
    Pane pane(box, "--backend ollama");
    EXPECT_TRUE(eventually([&] { return !ollama.requests_to("/api/show").empty(); })) << pane.screen();
    pane.type("/exit");
    ASSERT_TRUE(pane.shows("PANE-DONE:0")) << pane.screen();
}

// MCP servers in the system prompt: /mcp add puts a real server's tools into
// the next turn's prompt, a new session picks them up through the warm-up,
// /trust brings in the project's server and /mcp remove takes one out again.
TEST(InteractiveSession, McpChangesReachTheSystemPrompt) {
    const stdfs::path server = stdfs::path(BRENWICK_SOURCE_DIR) /
                               "tests/mcp/npm/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js";
    if (!stdfs::exists(server)) GTEST_SKIP() << "tests/mcp/npm/node_modules is missing; run scripts/bootstrap";
    Sandbox box;
    ChatModel model;
    {
        Pane pane(box, model.args());
        pane.type("before any server");
        ASSERT_TRUE(pane.shows("Answer 0.")) << pane.screen();
        EXPECT_EQ(model.last_body().find("mcp__fs__"), std::string::npos);
        pane.type("/mcp add fs --global -- node " + server.string() + " " + box.workspace().string());
        pane.type("with the server");
        ASSERT_TRUE(pane.shows("Answer 1.")) << pane.screen();
        EXPECT_NE(model.last_body().find("mcp__fs__"), std::string::npos) << model.last_body();
        pane.type("/exit");
        ASSERT_TRUE(pane.shows("PANE-DONE:0")) << pane.screen();
    }
    // A project server joins only once the workspace is trusted.
    stdfs::create_directories(box.workspace() / ".brenwick");
    write_file(box.workspace() / ".brenwick" / "mcp.json",
               json::dump(json::Json{{"mcpServers",
                                      {{"proj", {{"command", "node"},
                                                 {"args", {server.string(), box.workspace().string()}}}}}}}));
    Pane pane(box, model.args());
    pane.type("a new session");
    ASSERT_TRUE(pane.shows("Answer 2.")) << pane.screen();
    EXPECT_NE(model.last_body().find("mcp__fs__"), std::string::npos);
    EXPECT_EQ(model.last_body().find("mcp__proj__"), std::string::npos);
    pane.type("/trust");
    ASSERT_TRUE(pane.shows("Workspace trusted")) << pane.screen();
    pane.type("/mcp remove fs --global");
    ASSERT_TRUE(pane.shows("Removed MCP server `fs`")) << pane.screen();
    pane.type("server gone");
    ASSERT_TRUE(pane.shows("Answer 3.")) << pane.screen();
    EXPECT_EQ(model.last_body().find("mcp__fs__"), std::string::npos);
    EXPECT_NE(model.last_body().find("mcp__proj__"), std::string::npos);
    pane.type("/exit");
    ASSERT_TRUE(pane.shows("PANE-DONE:0")) << pane.screen();
}

// A turn that writes files the checkpoint's walk leaves out (nine folders
// deep, a dot-folder, vendor, a file over 512 KiB) is undone whole; so is a
// turn in a workspace too large for the walk's budgets.
TEST(InteractiveSession, UndoRestoresEveryFileTheTurnWrote) {
    Sandbox box;
    const std::string big = std::string(700 * 1024, '#') + "\nlast line\n";
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a/b/c/d/e/f/g/h/i/deep.txt", "deep\n"},
        {".vscode/settings.json", "{}\n"},
        {"vendor/lib/helper.py", "def helper():\n    return 1\n"},
        {"big.txt", big},
        {"app.py", "print('v1')\n"},
    };
    for (const auto& [rel, text] : files) {
        stdfs::create_directories((box.workspace() / rel).parent_path());
        write_file(box.workspace() / rel, text);
    }
    ChatModel model;
    auto view = [](const char* path) { return tool_call("view_file", {{"path", path}}); };
    model.reply = [&](int n) {
        switch (n) {
            case 0:  // the inspection gate wants each file seen first
                return view("a/b/c/d/e/f/g/h/i/deep.txt") + view(".vscode/settings.json") +
                       view("vendor/lib/helper.py") + view("big.txt");
            case 1:
                return tool_call("write_file", {{"path", "a/b/c/d/e/f/g/h/i/deep.txt"}, {"content", "turn\n"}}) +
                       tool_call("write_file", {{"path", ".vscode/settings.json"}, {"content", "{\"turn\": 1}\n"}}) +
                       tool_call("write_file", {{"path", "vendor/lib/helper.py"}, {"content", "def helper():\n    return 2\n"}}) +
                       tool_call("apply_patch", {{"path", "big.txt"}, {"original", "last line"}, {"replacement", "turn line"}});
            case 2:
            case 5:
                return view("app.py");
            case 3:
            case 6:
                return tool_call("apply_patch", {{"path", "app.py"}, {"original", "v1"}, {"replacement", "v2"}});
            case 4:
                return std::string("Edited the files.");
            default:
                return std::string("Edited app.py again.");
        }
    };
    Pane pane(box, model.args());
    pane.type("edit the five files");
    ASSERT_TRUE(pane.shows("Edited the files.")) << pane.screen();
    EXPECT_EQ(file_text(box.workspace() / "big.txt").find("last line"), std::string::npos);
    pane.type("/undo");
    ASSERT_TRUE(pane.shows("Reverted turn checkpoint: `edit the five files` (5 file(s) restored)")) << pane.screen();
    for (const auto& [rel, text] : files) EXPECT_EQ(file_text(box.workspace() / rel), text) << rel;

    // More files than the walk may copy: the checkpoint holds the tool's copy.
    for (int i = 0; i < 1600; ++i) write_file(box.workspace() / ("many_" + std::to_string(i) + ".txt"), "x");
    model.served = 5;
    pane.type("edit app.py again");
    ASSERT_TRUE(pane.shows("Edited app.py again.")) << pane.screen();
    EXPECT_EQ(file_text(box.workspace() / "app.py"), "print('v2')\n");
    pane.type("/undo");
    ASSERT_TRUE(pane.shows("Reverted turn checkpoint: `edit app.py again` (1 file(s) restored)")) << pane.screen();
    EXPECT_EQ(file_text(box.workspace() / "app.py"), "print('v1')\n");
    pane.type("/exit");
    ASSERT_TRUE(pane.shows("PANE-DONE:0")) << pane.screen();
}

// The user's uncommitted edit in a committed file; the turn runs `command`
// and answers. The command moves the file away, so /undo must write it back
// before it deletes the moved copy.
struct MovedFileTurn {
    Sandbox box;
    ChatModel model;
    static constexpr const char* kUserText = "def add(a, b):\n    return a + b  # the user's uncommitted fix\n";

    explicit MovedFileTurn(std::string command) {
        stdfs::create_directories(box.workspace() / "pkg");
        write_file(box.workspace() / "pkg" / "calc.py", "def add(a, b):\n    return a - b\n");
        EXPECT_EQ(git_in(box.workspace(), {"init", "-q", "-b", "main"}), 0);
        EXPECT_EQ(git_in(box.workspace(), {"add", "-A"}), 0);
        EXPECT_EQ(git_in(box.workspace(), {"commit", "-qm", "init"}), 0);
        write_file(box.workspace() / "pkg" / "calc.py", kUserText);
        model.reply = [command](int n) {
            return n == 0 ? tool_call("run_command", {{"command", command}}) : std::string("Moved the module.");
        };
    }
    stdfs::path at(const char* rel) const { return box.workspace() / rel; }
};

// The turn moves pkg/calc.py away and makes a folder of that name: /undo
// writes the user's text back (the folder moved aside, not deleted), then
// removes the moved copy, and the session ends with status 0.
TEST(InteractiveSession, UndoWritesTheMovedFileBackBeforeDeletingTheCopy) {
    MovedFileTurn t("mv pkg/calc.py pkg/calc_backup.py && mkdir pkg/calc.py && echo kept > pkg/calc.py/note.txt");
    Pane pane(t.box, t.model.args());
    pane.type("move the calc module aside");
    ASSERT_TRUE(pane.shows("Moved the module.")) << pane.screen();
    ASSERT_TRUE(stdfs::is_directory(t.at("pkg/calc.py")));
    pane.type("/undo");
    ASSERT_TRUE(pane.shows("Reverted turn checkpoint: `move the calc module aside` (2 file(s) restored)"))
        << pane.screen();
    EXPECT_TRUE(pane.shows("[INFO] Moved aside pkg/calc.py to pkg/calc.py.moved-aside (it stood where a saved file "
                           "goes)"))
        << pane.screen();
    EXPECT_EQ(file_text(t.at("pkg/calc.py")), MovedFileTurn::kUserText);
    EXPECT_FALSE(stdfs::exists(t.at("pkg/calc_backup.py")));
    EXPECT_EQ(file_text(t.at("pkg/calc.py.moved-aside/note.txt")), "kept\n");
    EXPECT_EQ(pane.screen().find("Not restored"), std::string::npos) << pane.screen();
    pane.type("/exit");
    ASSERT_TRUE(pane.shows("PANE-DONE:0")) << pane.screen();
}

// A saved file that cannot be written back (a file now stands where its
// folder was): nothing the turn created is deleted, the "[FAIL] Not restored"
// lines name the file and every kept one, nothing claims a revert, and a
// session that ends there exits with status 1. The checkpoint stays, so once
// the cause is gone a second /undo restores the text.
TEST(InteractiveSession, IncompleteUndoKeepsTheCreatedFilesNamesThemAndEndsWithStatusOne) {
    MovedFileTurn t("mv pkg pkg_old && echo not-a-folder > pkg");
    Pane pane(t.box, t.model.args());
    pane.type("move the calc module aside");
    ASSERT_TRUE(pane.shows("Moved the module.")) << pane.screen();
    pane.type("/undo");
    ASSERT_TRUE(pane.shows("[FAIL] Not restored by turn checkpoint `move the calc module aside`: 3 file(s)"))
        << pane.screen();
    ASSERT_TRUE(pane.shows("The checkpoint is kept")) << pane.screen();
    const std::string shown = pane.screen();
    const std::string kept = " (created since the checkpoint; kept because not every saved file could be written back)";
    for (const std::string& line : {std::string("\u21b3 pkg/calc.py (write failed: "), "\u21b3 pkg" + kept,
                                    "\u21b3 pkg_old/calc.py" + kept})
        EXPECT_NE(shown.find(line), std::string::npos) << line << "\n" << shown;
    EXPECT_EQ(shown.find("Reverted turn checkpoint"), std::string::npos) << shown;
    EXPECT_EQ(file_text(t.at("pkg_old/calc.py")), MovedFileTurn::kUserText);

    stdfs::remove(t.at("pkg"));
    pane.type("/undo");
    ASSERT_TRUE(pane.shows("Reverted turn checkpoint: `move the calc module aside`")) << pane.screen();
    EXPECT_EQ(file_text(t.at("pkg/calc.py")), MovedFileTurn::kUserText);
    pane.type("/exit");
    ASSERT_TRUE(pane.shows("PANE-DONE:0")) << pane.screen();
}

// The same failure as the last thing before the session ends: status 1.
TEST(InteractiveSession, SessionEndingOnAnIncompleteUndoExitsWithStatusOne) {
    MovedFileTurn t("mv pkg pkg_old && echo not-a-folder > pkg");
    Pane pane(t.box, t.model.args());
    pane.type("move the calc module aside");
    ASSERT_TRUE(pane.shows("Moved the module.")) << pane.screen();
    pane.type("/undo");
    ASSERT_TRUE(pane.shows("[FAIL] Not restored by turn checkpoint")) << pane.screen();
    pane.type("/exit");
    ASSERT_TRUE(pane.shows("PANE-DONE:")) << pane.screen();
    EXPECT_NE(pane.screen().find("PANE-DONE:1"), std::string::npos) << pane.screen();
    EXPECT_EQ(file_text(t.at("pkg_old/calc.py")), MovedFileTurn::kUserText);
}

// Runs the session (and the commands its turns run) in the suite's sandbox
// (support/bash_sandbox.hpp): a private user and mount namespace where / is
// read-only and only the sandbox is writable, with a process limit that
// binds (as an unprivileged user when the tests run as root). The session
// keeps the terminal's foreground, so the time limit is the session's own
// command time-out (`args`), which kills a command's whole process group;
// the pane's end takes the rest. Made once the test's files are written:
// it hands the sandbox to the sandbox's user.
struct ConfinedSession {
    std::string env;       // the sandbox's own TMPDIR
    std::string launcher;  // put before the binary
    static constexpr const char* kArgs = " --timeout 30";
    explicit ConfinedSession(const Sandbox& box) {
        stdfs::create_directories(box.root / "tmp");
        hand_to_sandbox_user(box.root);
        env = "TMPDIR=" + (box.root / "tmp").string();
        for (const std::string& word : sandbox_argv({"--mount", "--fork"})) launcher += word + " ";
        launcher += "bash -c 'mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro / && ulimit -u 4096 && "
                    "exec \"$@\"' " +
                    box.root.string() + " ";
    }
};

// A turn that ran only a subset (`pytest -q -k add0`) is not verified, and
// its receipt says so; `/pr` then runs the whole suite itself, and that run
// decides: a pass delivers the change as verified, a failure commits it as
// work in progress and says so, never "Fix committed cleanly".
TEST(InteractiveSession, PrOwnRunDecidesOverAnEarlierSubsetRun) {
    struct Case {
        const char* name;
        const char* replacement;  // of `name + "?"` in calc.py
        bool verified;
    };
    const Case cases[] = {
        {"a right fix", "name + \"!\"", true},
        {"a fix the whole suite fails", "name + \"!?\"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        make_pytest_project(box);
        write_file(box.workspace() / "test_add0.py",
                   "from calc import greet\n\n\ndef test_add0():\n    assert greet(\"\").startswith(\"Hello, \")\n");
        ASSERT_EQ(git_in(box.workspace(), {"add", "-A"}), 0);
        ASSERT_EQ(git_in(box.workspace(), {"commit", "-qm", "add0"}), 0);
        ChatModel model;
        const std::string patch = tool_call(
            "apply_patch", {{"path", "calc.py"}, {"original", "name + \"?\""}, {"replacement", c.replacement}});
        model.reply = [&](int n) {
            if (n == 0) return tool_call("view_file", {{"path", "calc.py"}});
            if (n == 1) return patch;
            if (n == 2) return tool_call("run_command", {{"command", "pytest -q -k add0"}});
            return std::string("Changed greet in calc.py; the add0 test passes.");
        };
        BRENWICK_SKIP_WITHOUT_SANDBOX();
        const ConfinedSession confined(box);
        Pane pane(box, model.args() + ConfinedSession::kArgs + " --test-cmd 'pytest -q'",
                  confined.env + " GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t",
                  confined.launcher);
        pane.type("please correct greet in calc.py");
        ASSERT_TRUE(pane.shows("the add0 test passes.")) << pane.screen();
        // The turn's narrowed run is followed by the program's own run of the
        // project's command, which decides the turn's receipt.
        ASSERT_TRUE(pane.shows(c.verified ? "VERIFICATION RECEIPT \xC2\xB7 VERIFIED" : "-> FAILING")) << pane.screen();
        pane.type("/pr");
        if (c.verified) {
            ASSERT_TRUE(pane.shows("Fix committed cleanly: `fix(remediation): verified tests green via Brenwick (round 1,"))
                << pane.screen();
            EXPECT_NE(pane.screen().find("VERIFICATION RECEIPT \xC2\xB7 VERIFIED"), std::string::npos) << pane.screen();
            EXPECT_EQ(pane.screen().find("Delivery failed"), std::string::npos) << pane.screen();
        } else {
            ASSERT_TRUE(pane.shows("Delivery failed: the verification did not pass (tests FAILING)")) << pane.screen();
            EXPECT_NE(pane.screen().find("Committed as work in progress, not verified (tests FAILING)"),
                      std::string::npos)
                << pane.screen();
            EXPECT_EQ(pane.screen().find("Fix committed cleanly"), std::string::npos) << pane.screen();
        }
        pane.type("/exit");
        ASSERT_TRUE(pane.shows("PANE-DONE:")) << pane.screen();
    }
}

// A session started with --commit commits each turn's verified change and
// says nothing of a turn that changed no file (a question is no commit).
TEST(InteractiveSession, CommitAfterEachVerifiedTurn) {
    Sandbox box;
    make_pytest_project(box);
    ChatModel model;
    model.reply = [](int n) {
        if (n == 0) return std::string("The greeting ends with a question mark.");
        if (n == 1) return tool_call("view_file", {{"path", "calc.py"}});
        if (n == 2)
            return tool_call("apply_patch",
                             {{"path", "calc.py"}, {"original", "name + \"?\""}, {"replacement", "name + \"!\""}});
        if (n == 3) return tool_call("run_command", {{"command", "python3 -m pytest -q -p no:cacheprovider"}});
        return std::string("Fixed greet in calc.py; the suite passes.");
    };
    BRENWICK_SKIP_WITHOUT_SANDBOX();
    const ConfinedSession confined(box);
    Pane pane(box, model.args() + ConfinedSession::kArgs + " --commit",
              confined.env + " GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t",
              confined.launcher);
    pane.type("how does greet end its text?");
    ASSERT_TRUE(pane.shows("ends with a question mark.")) << pane.screen();
    pane.type("please correct greet in calc.py");
    ASSERT_TRUE(pane.shows("Fix committed cleanly: `fix(remediation): verified tests green via Brenwick (round 1)`"))
        << pane.screen();
    EXPECT_EQ(pane.screen().find("Nothing committed"), std::string::npos) << pane.screen();
    pane.type("/exit");
    ASSERT_TRUE(pane.shows("PANE-DONE:")) << pane.screen();
}

// A command empties a file over the 512 KiB a checkpoint copies: the turn is
// still undoable, and /undo names the file it cannot restore instead of
// saying there is nothing to undo.
TEST(InteractiveSession, UndoNamesALargeFileACommandChanged) {
    Sandbox box;
    stdfs::create_directories(box.workspace());
    write_file(box.workspace() / "big.dat", std::string(1200 * 1024, 'b'));
    ChatModel model;
    model.reply = [](int n) {
        return n == 0 ? tool_call("run_command", {{"command", ": > big.dat"}}) : std::string("Emptied it.");
    };
    BRENWICK_SKIP_WITHOUT_SANDBOX();
    const ConfinedSession confined(box);
    Pane pane(box, model.args() + ConfinedSession::kArgs, confined.env, confined.launcher);
    pane.type("empty the big file");
    ASSERT_TRUE(pane.shows("Emptied it.")) << pane.screen();
    pane.type("/undo");
    ASSERT_TRUE(pane.shows("[FAIL] Not restored by turn checkpoint `empty the big file`: 1 file(s)")) << pane.screen();
    EXPECT_TRUE(pane.shows("\u21b3 big.dat (over the 512 KiB a checkpoint copies per file)")) << pane.screen();
    EXPECT_EQ(pane.screen().find("Nothing to undo"), std::string::npos) << pane.screen();
    pane.type("/exit");
    ASSERT_TRUE(pane.shows("PANE-DONE:1")) << pane.screen();
}

// Links a turn left where /undo writes, pointing into the sandbox's home
// outside the workspace: a link in a saved file's place is moved aside, not
// followed; a folder swapped for a link is refused before anything is made
// through it (no ~/outdir/sub appears).
TEST(InteractiveSession, UndoNeverFollowsALinkTheTurnLeft) {
    Sandbox box;
    stdfs::create_directories(box.workspace() / "pkg" / "sub");
    write_file(box.workspace() / "pkg" / "calc.py", "x = 1\n");
    write_file(box.workspace() / "pkg" / "sub" / "mod.py", "y = 2\n");
    stdfs::create_directories(box.home() / "outdir");
    write_file(box.home() / "victim.txt", "the user's own file\n");
    ChatModel model;
    model.reply = [](int n) {
        switch (n) {
            case 0: return tool_call("run_command", {{"command", "rm pkg/calc.py && ln -s ~/victim.txt pkg/calc.py"}});
            case 2: return tool_call("run_command", {{"command", "mv pkg pkg_old && ln -s ~/outdir pkg"}});
            default: return std::string("Turn ") + std::to_string(n) + " done.";
        }
    };
    BRENWICK_SKIP_WITHOUT_SANDBOX();
    const ConfinedSession confined(box);
    Pane pane(box, model.args() + ConfinedSession::kArgs, confined.env, confined.launcher);
    pane.type("link the module");
    ASSERT_TRUE(pane.shows("Turn 1 done.")) << pane.screen();
    pane.type("/undo");
    ASSERT_TRUE(pane.shows("[INFO] Moved aside pkg/calc.py to pkg/calc.py.moved-aside (a link stood where a saved "
                           "file goes)"))
        << pane.screen();
    EXPECT_EQ(file_text(box.workspace() / "pkg" / "calc.py"), "x = 1\n");
    EXPECT_TRUE(stdfs::is_symlink(box.workspace() / "pkg" / "calc.py.moved-aside"));
    EXPECT_EQ(file_text(box.home() / "victim.txt"), "the user's own file\n");

    pane.type("link the package");
    ASSERT_TRUE(pane.shows("Turn 3 done.")) << pane.screen();
    pane.type("/undo");
    ASSERT_TRUE(pane.shows("\u21b3 pkg/sub/mod.py (write failed: cannot create its folder: pkg is a link)"))
        << pane.screen();
    EXPECT_TRUE(stdfs::is_empty(box.home() / "outdir"));
    EXPECT_EQ(file_text(box.workspace() / "pkg_old" / "sub" / "mod.py"), "y = 2\n");
    pane.type("/exit");
    ASSERT_TRUE(pane.shows("PANE-DONE:1")) << pane.screen();
}

// A session record that cannot be written (here: past a file-size limit, as
// on a full disk) is reported, and the session goes on.
TEST(InteractiveSession, AFailedSessionSaveIsReported) {
    Sandbox box;
    stdfs::create_directories(box.workspace());
    ChatModel model;
    model.reply = [](int n) {
        std::string long_answer;
        for (int i = 0; i < 3000; ++i) long_answer += "word" + std::to_string(i) + " ";
        return n == 0 ? long_answer + "End of answer." : std::string("Short answer.");
    };
    // The state folder fails too, and the program falls back to the
    // temporary folder's: the sandbox's own, not the shared one.
    stdfs::create_directories(box.root / "tmp");
    Pane pane(box, model.args(), "TMPDIR=" + (box.root / "tmp").string(),
              "/bin/sh -c 'ulimit -f 16 && exec \"$0\" \"$@\"' ");
    pane.type("say a lot");
    ASSERT_TRUE(pane.shows("[FAIL] Session not saved: Failed to write ")) << pane.screen();
    pane.type("and now?");
    ASSERT_TRUE(pane.shows("Short answer.")) << pane.screen();
    pane.type("/exit");
    ASSERT_TRUE(pane.shows("PANE-DONE:0")) << pane.screen();
}

}  // namespace
}  // namespace brenwick::testing

namespace brenwick::testing {
namespace {

// The line of `screen` that holds `text`.
std::string line_with(const std::string& screen, const std::string& text) {
    const size_t at = screen.find(text);
    if (at == std::string::npos) return {};
    const size_t start = screen.rfind('\n', at);
    const size_t end = screen.find('\n', at);
    return screen.substr(start == std::string::npos ? 0 : start + 1,
                         end == std::string::npos ? std::string::npos : end - (start == std::string::npos ? 0 : start + 1));
}

// On a terminal, a one-shot answer is styled unless NO_COLOR is set; the
// pane's cells show it (CLICOLOR_FORCE is the coloured control).
TEST(TerminalAnswer, NoColorKeepsTheStreamedAnswerPlain) {
    FakeModelServer server;
    server.handle("/v1/chat/completions", [](const LoggedRequest&) {
        FakeReply r;
        r.pieces = split_every(sse_body({openai_delta("Run `make test` now.")}), 7);
        return r;
    });
    const std::string args = "--backend openai --openai-url " + server.base_url() +
                             "/v1 --openai-key sk-test -m gpt-test 'how do I run the tests'";
    for (const bool forced : {false, true}) {
        Sandbox box;
        Pane pane(box, args, forced ? "CLICOLOR_FORCE=1" : "");
        ASSERT_TRUE(pane.shows("PANE-DONE:0")) << pane.screen();
        const std::string line = line_with(pane.styled_screen(), "now.");
        ASSERT_NE(line.find("make test"), std::string::npos) << line;
        if (forced)
            EXPECT_NE(line.find('\x1b'), std::string::npos) << line;
        else
            EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace brenwick::testing

namespace brenwick::testing {
namespace {

// A turn of the session that was not verified (it changed what its test
// expects, so the suite as it stood fails) is never upgraded by /pr's own
// passing run while its files are still changed: the delivery carries the
// reason, and commits as not verified.
TEST(InteractiveSession, PullRequestCarriesTheTurnsNotVerifiedReason) {
    if (!stdfs::exists("/usr/bin/pytest")) GTEST_SKIP() << "pytest is not installed";
    Sandbox box;
    const stdfs::path ws = box.workspace();
    stdfs::create_directories(ws / "tests");
    write_file(ws / "calc.py", "def clamp(x, lo, hi):\n    return max(lo, x)\n");
    write_file(ws / "tests/test_calc.py", "from calc import clamp\n\n\ndef test_clamp():\n    assert clamp(9, 0, 5) == 5\n");
    write_file(ws / "pytest.ini", "[pytest]\npythonpath = .\naddopts = -p no:cacheprovider\n");
    ASSERT_EQ(git_in(ws, {"init", "-q", "-b", "main"}), 0);
    ASSERT_EQ(git_in(ws, {"add", "-A"}), 0);
    ASSERT_EQ(git_in(ws, {"commit", "-qm", "init"}), 0);
    FakeModelServer model;
    const std::vector<std::string> replies = {
        tool_call("view_file", {{"path", "calc.py"}}),
        tool_call("write_file",
                  {{"path", "calc.py"}, {"content", "def clamp(x, lo, hi):\n    return max(lo, min(x, hi + 1))\n"}}),
        tool_call("view_file", {{"path", "tests/test_calc.py"}}),
        tool_call("write_file", {{"path", "tests/test_calc.py"},
                                 {"content", "from calc import clamp\n\n\ndef test_clamp():\n    assert clamp(9, 0, 5) == 6\n"}}),
        tool_call("run_command", {{"command", "pytest -q"}}),
        "Fixed."};
    std::atomic<size_t> served{0};
    model.handle("/v1/chat/completions", [&](const LoggedRequest&) {
        const size_t n = served++;
        FakeReply r;
        r.pieces = {sse_body({openai_delta(n < replies.size() ? replies[n] : std::string("Done."))})};
        return r;
    });
    Pane pane(box,
              "--backend openai --openai-url " + model.base_url() + "/v1 --openai-key sk-test -m gpt-test --mode auto "
              "--test-cmd 'pytest -q'",
              "GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t");
    // (A request that names a fix would start the repair loop instead.)
    pane.type("make clamp respect hi");
    ASSERT_TRUE(pane.shows("expects; the suite as it stood before fails")) << pane.screen();
    pane.type("/pr");
    ASSERT_TRUE(pane.shows("the change holds")) << pane.screen();
    pane.type("/exit");
    ASSERT_TRUE(pane.shows("PANE-DONE:")) << pane.screen();
    platform::SpawnOptions o;
    o.argv = {"git", "log", "-1", "--format=%s"};
    o.cwd = ws;
    auto log = platform::run_capture(o);
    ASSERT_TRUE(log);
    EXPECT_TRUE(log->stdout_text.starts_with("chore(brenwick): workspace updates (round 1, NOT_RUN, rcpt_"))
        << log->stdout_text << pane.screen();
}

}  // namespace
}  // namespace brenwick::testing
