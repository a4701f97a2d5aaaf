#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include <fmt/format.h>

#include "patch_engine/checkpoint.hpp"
#include "platform/process.hpp"
#include "session/session.hpp"
#include "tools/background.hpp"
#include "tui/plain_output.hpp"
#include "updater/update.hpp"
#include "util/fs.hpp"

namespace brenwick::session {
namespace {

namespace stdfs = std::filesystem;

std::string read_file(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void git(const stdfs::path& cwd, std::vector<std::string> args) {
    platform::SpawnOptions o;
    o.argv = {"git", "-c", "user.email=t@t", "-c", "user.name=t"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = cwd;
    ASSERT_EQ(platform::run_capture(o).value().exit_code, 0);
}

// A private HOME, state and config folder, and a small git workspace.
class Session : public ::testing::Test {
protected:
    void SetUp() override {
        tui::set_plain_output();
        root_ = brenwick::fs::make_private_temp_dir("bw-session").value();
        ws_ = root_ / "ws";
        stdfs::create_directories(ws_);
        for (auto [name, value] : {std::pair{"HOME", root_ / "home"}, {"BRENWICK_STATE_DIR", root_ / "state"},
                                   {"XDG_CONFIG_HOME", root_ / "config"}, {"BRENWICK_CONFIG_DIR", root_ / "config"}}) {
            stdfs::create_directories(value);
            ::setenv(name, value.c_str(), 1);
        }
        std::ofstream(ws_ / "app.py") << "print('v1')\n";
        git(ws_, {"init", "-q", "."});
        git(ws_, {"add", "."});
        git(ws_, {"commit", "-qm", "init"});
        Cli cli;
        cli.workspace = ws_.string();
        cli.cf_url = "http://127.0.0.1:9";
        cli.cf_key = "test-gateway-key";  // signed in: prompts pass the sign-in gate
        state_ = make_session_state(cli, cli, ws_, ws_.string(), false);
    }
    void TearDown() override {
        set_agent_turn_handler({});
        std::error_code ec;
        stdfs::remove_all(root_, ec);
    }
    // Runs one line and gives everything it printed.
    std::string run(std::string_view line, bool* keep_going = nullptr) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        bool go = dispatch_line(state_, line);
        std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
        if (keep_going) *keep_going = go;
        return out;
    }
    stdfs::path root_, ws_;
    SessionState state_;
};

TEST_F(Session, MultiLineBlocksAndContinuations) {
    EXPECT_FALSE(assemble_input(state_, "first \\  "));
    EXPECT_EQ(assemble_input(state_, "second").value(), "first \nsecond");
    EXPECT_FALSE(assemble_input(state_, "say \"\"\"hello"));
    EXPECT_FALSE(assemble_input(state_, "  keep  \\"));
    EXPECT_EQ(assemble_input(state_, "end\"\"\"  ").value(), "say \"\"\"hello\n  keep  \\\nend\"\"\"");
    EXPECT_EQ(assemble_input(state_, "   ").value(), "");
}

TEST_F(Session, CommandsAreNotRecordedButPromptsAre) {
    std::vector<AgentTurnRequest> turns;
    set_agent_turn_handler([&](SessionState&, const AgentTurnRequest& r) {
        turns.push_back(r);
        return Status{};
    });
    run("/help");
    run("/m");
    run("exit", nullptr);
    EXPECT_EQ(state_.record.turns, 0u);
    run("explain the bug with key sk-abcdefghijklmnopqrstuvwx1234");
    run("/nosuch");
    ASSERT_EQ(state_.record.messages.size(), 2u);
    EXPECT_EQ(state_.record.messages[0].content.find("sk-abcdefghijklmnopqrstuvwx1234"), std::string::npos);
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_FALSE(turns[0].custom_command);
    auto saved = load_session_in(state_.sessions_dir, state_.record.id);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->turns, 2u);
}

TEST_F(Session, ResumeRestoresASavedSessionAndClearKeepsTheSystemPrompt) {
    set_agent_turn_handler([](SessionState&, const AgentTurnRequest&) { return Status{}; });
    run("remember the word heliotrope");
    std::string id = state_.record.id;
    // A restart: a fresh state for the same workspace.
    state_ = make_session_state(state_.settings, state_.command_line, ws_, ws_.string(), false);
    state_.conversation = {{"system", "prompt"}};
    EXPECT_NE(run("/resume").find(id), std::string::npos);
    run("/resume 1");
    EXPECT_EQ(state_.record.id, id);
    ASSERT_EQ(state_.conversation.size(), 2u);
    EXPECT_EQ(state_.conversation[0].content, "prompt");
    EXPECT_EQ(state_.conversation[1].content, "remember the word heliotrope");
    EXPECT_NE(run("/resume 9").find("[FAIL]"), std::string::npos);
    run("/clear");
    ASSERT_EQ(state_.conversation.size(), 1u);
    EXPECT_EQ(state_.conversation[0].content, "prompt");
}

TEST_F(Session, CustomCommandRunsExpandedThroughTheAgentTurn) {
    stdfs::create_directories(root_ / "config" / "commands");
    std::ofstream(root_ / "config" / "commands" / "update-deps.md") << "Update deps: $ARGUMENTS";
    state_ = make_session_state(state_.settings, state_.command_line, ws_, ws_.string(), false);
    std::vector<AgentTurnRequest> turns;
    set_agent_turn_handler([&](SessionState&, const AgentTurnRequest& r) {
        turns.push_back(r);
        return Status{};
    });
    std::string out = run("/update-deps  numpy ");
    ASSERT_EQ(turns.size(), 1u) << out;
    EXPECT_EQ(turns[0].input, "Update deps: numpy");
    EXPECT_TRUE(turns[0].custom_command);
    EXPECT_NE(out.find("Executing custom command `/update-deps`"), std::string::npos);
}

TEST_F(Session, NotesKeepOnePerTagAndTheSystemPrompt) {
    state_.conversation = {{"system", "[Local UI Event: User ran /test] looks like a tag"}};
    record_local_ui_event(state_, "[Local UI Event: User ran /test]", "[Local UI Event: User ran /test]\nold");
    state_.conversation.push_back({"user", "hi"});
    record_local_ui_event(state_, "[Local UI Event: User ran /test]", "[Local UI Event: User ran /test]\nnew");
    ASSERT_EQ(state_.conversation.size(), 3u);
    EXPECT_EQ(state_.conversation[1].content, "hi");
    EXPECT_EQ(state_.conversation[2].content, "[Local UI Event: User ran /test]\nnew");
}

TEST_F(Session, UndoWithNothingToUndoLeavesUserChangesAlone) {
    std::ofstream(ws_ / "app.py") << "print('mine')\n";
    std::string out = run("/undo");
    EXPECT_EQ(read_file(ws_ / "app.py"), "print('mine')\n");
    EXPECT_NE(out.find("Nothing to undo"), std::string::npos);
}

TEST_F(Session, UndoRestoresTheNewestCheckpointOnly) {
    push_undo(state_, "first turn", checkpoint_workspace(ws_).value());
    std::ofstream(ws_ / "app.py") << "print('v2')\n";
    push_undo(state_, "second turn", checkpoint_workspace(ws_).value());
    std::ofstream(ws_ / "app.py") << "print('v3')\n";
    std::ofstream(ws_ / "new.py") << "x = 1\n";
    EXPECT_EQ(undo_last_turn(state_), UndoOutcome::Reverted);
    EXPECT_EQ(read_file(ws_ / "app.py"), "print('v2')\n");
    EXPECT_FALSE(stdfs::exists(ws_ / "new.py"));
    EXPECT_EQ(state_.undo_stack.size(), 1u);
    for (int i = 0; i < 12; ++i) push_undo(state_, "t", checkpoint_workspace(ws_).value());
    EXPECT_EQ(state_.undo_stack.size(), kUndoStackLimit);
}

TEST_F(Session, ModeAndModelChangesLastForTheSession) {
    run("/mode plan-first");
    EXPECT_EQ(state_.settings.mode, "plan_first");
    std::string out = run("/mode fast");
    EXPECT_EQ(state_.settings.mode, "plan_first");
    EXPECT_NE(out.find("[FAIL]"), std::string::npos);
    state_.settings.backend = "ollama";
    run("/m llama3");
    EXPECT_EQ(state_.settings.ollama_model, "llama3");
}

TEST_F(Session, UntrustReloadsWithoutTheWorkspaceFileAndKeepsSessionChoices) {
    std::ofstream(ws_ / ".brenwick.toml") << "[autonomy]\ntest_command = \"echo from-workspace\"\n";
    run("/trust");
    EXPECT_TRUE(state_.trusted);
    EXPECT_EQ(state_.settings.test_cmd.value_or(""), "echo from-workspace");
    run("/mode manual");
    run("/untrust");
    EXPECT_FALSE(state_.trusted);
    EXPECT_FALSE(state_.settings.test_cmd.has_value());
    EXPECT_EQ(state_.settings.mode, "manual");
}

TEST_F(Session, ShellLinesRunInTheWorkspaceThroughThePolicy) {
    std::string out = run("!echo hi > made.txt");
    EXPECT_TRUE(stdfs::exists(ws_ / "made.txt")) << out;
    EXPECT_NE(out.find("exit 0"), std::string::npos);
    EXPECT_NE(run("!").find("Usage: !<command>"), std::string::npos);
    EXPECT_NE(run("!exit 3").find("exit 3"), std::string::npos);
}

TEST(SessionAge, Buckets) {
    struct Case {
        std::uint64_t d;
        std::string_view text;
    };
    const Case cases[] = {{44, "just now"}, {45, "1m ago"},   {119, "1m ago"}, {3600, "1h ago"},
                          {86399, "23h ago"}, {604799, "6d ago"}, {604800, "1w ago"}};
    for (const Case& c : cases) EXPECT_EQ(format_session_age(1'000'000, 1'000'000 + c.d), c.text) << c.d;
    EXPECT_EQ(format_session_age(2'000'000, 1'000'000), "just now");
}

// Every built-in command either does its work or says clearly that it is not
// available; none falls through to the unknown-command reply or the agent.
// /exit, /logout, /update, /setup and /login are covered on their own.
TEST_F(Session, EveryTableCommandAnswers) {
    // /search runs the real web_search tool: kept off the network.
    brenwick::testing::ScopedEnv offline("BRENWICK_AIR_GAPPED", "1");
    int agent_turns = 0;
    set_agent_turn_handler([&](SessionState&, const AgentTurnRequest&) {
        ++agent_turns;
        return Status{};
    });
    for (const SlashCommandSpec& c : kSlashCommands) {
        if (c.name == "/exit" || c.name == "/logout" || c.name == "/update" || c.name == "/setup" ||
            c.name == "/login")
            continue;
        bool go = false;
        std::string out = run(c.name, &go);
        EXPECT_TRUE(go) << c.name;
        EXPECT_FALSE(out.empty()) << c.name;
        EXPECT_EQ(out.find("Unknown command"), std::string::npos) << c.name << out;
        EXPECT_EQ(out.find("not available in this build"), std::string::npos) << c.name << out;
    }
    EXPECT_EQ(agent_turns, 0);
    // No command line is recorded as a user turn; only the repair runs of
    // /fix and /loop count themselves as turns of the session.
    EXPECT_EQ(state_.record.turns, 2u);
    EXPECT_TRUE(state_.record.messages.empty());
    bool go = true;
    run("/exit", &go);
    EXPECT_FALSE(go);
    // Signed out already: /logout says so and the session goes on. /setup and
    // /login talk to the gateway and a terminal; their own modules test them.
    go = false;
    std::string out = run("/logout", &go);
    EXPECT_TRUE(go);
    EXPECT_NE(out.find("already logged out"), std::string::npos) << out;
}

TEST_F(Session, ScriptSandboxRunsTheEmbeddedVm) {
    std::ofstream(ws_ / "p.skc", std::ios::binary)
        << std::string("\x53\x4b\x42\x01\x00\x00\x01\x2a\x00\x00\x00\x00\x00\x00\x00", 15);
    std::string out = run("/sk p.skc");
    EXPECT_NE(out.find("stack_top=Some(42)"), std::string::npos) << out;
    EXPECT_EQ(out.find("not available"), std::string::npos) << out;
}

}  // namespace
}  // namespace brenwick::session

namespace brenwick::session {
namespace {

// Without a usable back end or a stored login a prompt goes no further than
// the sign-in gate; commands still run.
TEST_F(Session, PromptsNeedASignInCommandsDoNot) {
    int agent_turns = 0;
    set_agent_turn_handler([&](SessionState&, const AgentTurnRequest&) {
        ++agent_turns;
        return Status{};
    });
    ::unsetenv("BRENWICK_TOKEN");
    state_.settings.cf_key.reset();
    state_.settings.backend = "cloudflare";
    EXPECT_NE(run("please fix the bug").find("[AUTH] Authentication required. Type /login"), std::string::npos);
    EXPECT_EQ(agent_turns, 0);
    EXPECT_NE(run("/mode").find("Current autonomy mode"), std::string::npos);
    state_.settings.backend = "ollama";
    run("please fix the bug");
    EXPECT_EQ(agent_turns, 1);
}

// The warm-up's block reaches the prompt once, when it is ready (or waited
// for); message 0 changes only while it is the system message.
TEST_F(Session, McpWarmupBlockIsCollectedOnce) {
    struct Case {
        std::string first_role;
        std::string block;
        bool conversation_changes;
        bool prompt_changes;
    };
    const Case cases[] = {
        {"system", "MCP TOOLS BLOCK", true, true},
        {"user", "MCP TOOLS BLOCK", false, true},
        {"system", "  \n ", false, false},
    };
    for (const Case& c : cases) {
        state_.conversation = {{c.first_role, "base prompt"}};
        state_.system_prompt = "base prompt";
        std::promise<std::optional<std::string>> promise;
        state_.mcp_warmup = promise.get_future();
        collect_mcp_warmup(state_, false);  // still connecting: nothing happens
        ASSERT_TRUE(state_.mcp_warmup.has_value());
        promise.set_value(c.block);
        collect_mcp_warmup(state_, false);
        EXPECT_FALSE(state_.mcp_warmup.has_value());
        EXPECT_EQ(state_.system_prompt.find("MCP TOOLS BLOCK") != std::string::npos, c.prompt_changes);
        EXPECT_EQ(state_.conversation.front().content.find("MCP TOOLS BLOCK") != std::string::npos,
                  c.conversation_changes);
        EXPECT_EQ(state_.conversation.front().role, c.first_role);
    }
}

}  // namespace
}  // namespace brenwick::session

namespace brenwick::session {
namespace {

// Lines handed to the loop one by one, then the end of input.
class ScriptedLines final : public LineReader {
public:
    explicit ScriptedLines(std::vector<std::string> lines) : lines_(std::move(lines)) {}
    LineRead read_line(const LineRequest&) override {
        if (next_ < lines_.size()) return {LineRead::Kind::Text, lines_[next_++]};
        return {LineRead::Kind::EndOfInput, {}};
    }

private:
    std::vector<std::string> lines_;
    std::size_t next_ = 0;
};

// A failed turn is reported with its whole cause chain.
TEST_F(Session, FailedTurnReportsTheCauseChain) {
    set_agent_turn_handler([](SessionState&, const AgentTurnRequest&) -> Status {
        return fail(Error("connection refused").context("Model request failed"));
    });
    const std::string out = run("please explain the build");
    EXPECT_NE(out.find("Model request failed: connection refused"), std::string::npos) << out;
}

// A notice the background update check left is shown once, after the next
// line is read and before that line is handled.
TEST_F(Session, PendingUpdateNoticeFollowsTheNextLine) {
    updater::set_pending_update_notice("Updated to v9.9.9 in the background.");
    ScriptedLines lines({"/mode", "/mode"});
    ::testing::internal::CaptureStdout();
    run_line_loop(state_, lines);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::size_t notice = out.find("[AUTO-UPDATE] Updated to v9.9.9 in the background.");
    ASSERT_NE(notice, std::string::npos) << out;
    EXPECT_LT(notice, out.find("Current autonomy mode")) << out;
    EXPECT_EQ(out.find("[AUTO-UPDATE]", notice + 1), std::string::npos) << out;
}

// With a task registered, a word where /bg kill expects a task number stops
// nothing (read as no target it would stop every task), while status and
// logs read it as no target and show every task.
TEST_F(Session, BackgroundTargetThatIsNoNumber) {
    platform::SpawnOptions o;
    o.argv = {"sleep", "120"};
    auto child = platform::spawn(o);
    ASSERT_TRUE(child) << child.error().report();
    const uint64_t task = tools::BackgroundTasks::instance().register_task(static_cast<uint32_t>(child->pid()),
                                                                           "sleep 120", "dev server listening");
    EXPECT_NE(run("/bg kill abc").find("error: No background task found matching ID/PID abc."), std::string::npos);
    EXPECT_FALSE(child->try_wait()) << "the task must still run";
    EXPECT_NE(run("/bg status xyz").find(fmt::format("#{} [PID {}] running", task, child->pid())), std::string::npos);
    EXPECT_NE(run("/bg logs xyz").find("dev server listening"), std::string::npos);
    EXPECT_NE(run(fmt::format("/bg kill {}", task)).find("[Background Process Terminated]: Stopped"), std::string::npos);
}

}  // namespace
}  // namespace brenwick::session
