// The one-shot routes of start-up and the piped commands, through the built
// binary: the words a prompt may name instead of a question (search, help,
// logo, usage, status, guard) run with no provider configured, and the piped
// slash commands that use a tool or a card show the program's own texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "support/fake_model/fake_model.hpp"
#include "support/run_brenwick.hpp"
#include "util/json.hpp"

namespace brenwick::testing {
namespace {

namespace stdfs = std::filesystem;

int git(const stdfs::path& dir, std::vector<std::string> args) {
    platform::SpawnOptions o;
    o.argv = {"git", "-c", "user.email=t@example.invalid", "-c", "user.name=T", "-c", "commit.gpgsign=false"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir;
    auto r = platform::run_capture(o);
    return r ? r->exit_code : -1;
}

void make_repo(const Sandbox& box) {
    stdfs::create_directories(box.workspace());
    std::ofstream(box.workspace() / "app.py") << "print('v1')\n";
    ASSERT_EQ(git(box.workspace(), {"init", "-q", "-b", "main"}), 0);
    ASSERT_EQ(git(box.workspace(), {"add", "-A"}), 0);
    ASSERT_EQ(git(box.workspace(), {"commit", "-qm", "init"}), 0);
}

platform::CaptureResult run_in(const Sandbox& box, std::vector<std::string> args,
                               const std::optional<std::string>& input = std::nullopt) {
    args.insert(args.begin(), {"--workspace", box.workspace().string()});
    return run_brenwick(box, args, kOfflineEnv, input);
}

// `mcp serve` changes the workspace as its client asks, unless the user
// asked for a dry run: then a write and an in-place edit are previewed and
// the file stays as it was.
TEST(McpServe, AGlobalDryRunLeavesTheWorkspaceAsItWas) {
    for (const bool dry : {true, false}) {
        SCOPED_TRACE(dry ? "--dry-run" : "no flag");
        Sandbox box;
        stdfs::create_directories(box.workspace());
        std::ofstream(box.workspace() / "calc.py") << "def f():\n    return 1\n";
        std::string input;
        int id = 1;
        for (const auto& [tool, args] : std::vector<std::pair<std::string, nlohmann::json>>{
                 {"run_command", {{"command", "sed -i 's/return/RETURNED/' calc.py"}}},
                 {"write_file", {{"path", "new.py"}, {"content", "X = 1\n"}}}}) {
            const nlohmann::json call = {{"jsonrpc", "2.0"},
                                         {"id", id++},
                                         {"method", "tools/call"},
                                         {"params", {{"name", tool}, {"arguments", args}}}};
            input += call.dump() + "\n";
        }
        std::vector<std::string> args = {"mcp", "serve"};
        if (dry) args.insert(args.begin(), "--dry-run");
        auto r = run_in(box, args, input);
        EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
        std::ifstream in(box.workspace() / "calc.py");
        const std::string calc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(calc.find("RETURNED") == std::string::npos, dry) << calc;
        EXPECT_EQ(stdfs::exists(box.workspace() / "new.py"), !dry);
    }
}

TEST(PromptWords, RunOnceWithoutAProvider) {
    Sandbox box;
    make_repo(box);
    // A staged token: the one-shot guard shows the blocked verdict, status 0.
    std::ofstream(box.workspace() / "app.py", std::ios::app) << "T = \"ghp_abcdefghijklmnopqrstuvwxyz0123456789\"\n";
    ASSERT_EQ(git(box.workspace(), {"add", "-A"}), 0);
    struct Case {
        std::string prompt;
        std::vector<std::string> needles;
    };
    const Case cases[] = {
        {"search", {"Usage: brenwick search <query> or brenwick \"/search <query>\"\n"}},
        {"/search  ", {"Usage: brenwick search <query> or brenwick \"/search <query>\"\n"}},
        {"search rust tokio", {"SEARCH: rust tokio", "Air-Gapped Privacy Boundary: web_search is disabled"}},
        {"/search rust tokio", {"SEARCH: rust tokio"}},
        {"/help", {"COMMAND COCKPIT", "INPUT SHORTCUTS"}},
        {"logo", {"⣿"}},
        {"usage", {"TELEMETRY: Usage Quota & Context Window"}},
        {"/context", {"TELEMETRY: Usage Quota & Context Window"}},
        {"status", {"STATUS: Platform Topology & Telemetry"}},
        {"/stats", {"STATUS: Platform Topology & Telemetry"}},
        {"/guard", {"GUARD · COMMIT BLOCKED"}},
    };
    for (const Case& c : cases) {
        auto r = run_in(box, {c.prompt});
        const std::string all = r.stdout_text + r.stderr_text;
        EXPECT_EQ(r.exit_code, 0) << c.prompt << all;
        for (const std::string& needle : c.needles) EXPECT_NE(all.find(needle), std::string::npos) << c.prompt << all;
        EXPECT_EQ(all.find("No inference provider"), std::string::npos) << c.prompt << all;
        EXPECT_EQ(all.find("not available in this build"), std::string::npos) << c.prompt << all;
    }
}

// Outside a console the wizard cannot run: the how-to text, then the
// "[AUTH]" line and status 1.
TEST(PromptWords, AQuestionWithoutAProviderOutsideAConsoleShowsHowToConfigure) {
    Sandbox box;
    auto r = run_in(box, {"explain this repo"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.stdout_text.find("Brenwick Setup requires an interactive terminal (TTY)."), std::string::npos)
        << r.stdout_text << r.stderr_text;
    EXPECT_NE(r.stderr_text.find("[AUTH]"), std::string::npos) << r.stderr_text;
    auto quiet = run_in(box, {"--quiet", "explain this repo"});
    EXPECT_EQ(quiet.exit_code, 1);
    EXPECT_EQ(quiet.stdout_text, "");
}

TEST(PipedCommands, ToolAndCardCommandsShowTheirOwnTexts) {
    Sandbox box;
    make_repo(box);
    struct Case {
        std::string input;
        std::vector<std::string> needles;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"/search\n", {"Usage: brenwick \"/search <query>\"\n"}, {}},
        {"/search tokio broadcast\n", {"SEARCH: tokio broadcast", "Air-Gapped Privacy Boundary"}, {}},
        {"/bg\n", {"  [Background Process Manager]: No background dev servers"}, {"exit_code: 0"}},
        {"/help\n", {"COMMAND COCKPIT", "INPUT SHORTCUTS"}, {"HELP: Command Cockpit"}},
        {"/diff\n", {"DIFF: Workspace Changes", "Clean git working tree (no uncommitted git diffs)."}, {"GIT DIFF"}},
        {"/logout\n", {}, {"Sign in with another account?"}},
    };
    for (const Case& c : cases) {
        auto r = run_in(box, {}, c.input);
        const std::string all = r.stdout_text + r.stderr_text;
        EXPECT_EQ(r.exit_code, 0) << c.input << all;
        for (const std::string& needle : c.needles) EXPECT_NE(all.find(needle), std::string::npos) << c.input << all;
        for (const std::string& absent : c.absent) EXPECT_EQ(all.find(absent), std::string::npos) << c.input << all;
        EXPECT_EQ(all.find("not available in this build"), std::string::npos) << c.input << all;
    }
}

// The uncommitted change is drawn inside the card: every diff line sits on a
// card row, after the "GIT DIFF" heading and before the closing rule.
TEST(PipedCommands, DiffLinesAreInsideTheCard) {
    Sandbox box;
    make_repo(box);
    std::ofstream(box.workspace() / "app.py") << "print('v2')\n";
    auto r = run_in(box, {}, std::string("/diff\n"));
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    const std::string& out = r.stdout_text;
    const size_t heading = out.find("GIT DIFF");
    ASSERT_NE(heading, std::string::npos) << out;
    const size_t added = out.find("+print('v2')");
    ASSERT_NE(added, std::string::npos) << out;
    EXPECT_LT(heading, added);
    const size_t line_start = out.rfind('\n', added) + 1;
    EXPECT_NE(out.substr(line_start, added - line_start).find_first_not_of(' '), std::string::npos)
        << "the diff line must carry the card's border: " << out;
}

// /test is a run_command call: the step line shows the command and the
// program prints no raw test output or summary line of its own.
TEST(PipedCommands, TestRunsAsARunCommandStep) {
    Sandbox box;
    make_repo(box);
    auto r = run_in(box, {"--test-cmd", "echo unit-tests-ran && exit 3"}, std::string("/test\n"));
    const std::string all = r.stdout_text + r.stderr_text;
    EXPECT_NE(all.find("echo unit-tests-ran"), std::string::npos) << all;
    EXPECT_EQ(all.find("Tests failed (exit"), std::string::npos) << all;
    EXPECT_EQ(all.find("run_command: echo"), std::string::npos) << all;
}

// The tokens the status page counts as used: "(N / W tok)" on its Context
// Window row.
uint64_t context_tokens(const std::string& status_page) {
    const size_t row = status_page.find("Context Window:");
    const size_t open = status_page.find('(', row);
    if (row == std::string::npos || open == std::string::npos) return 0;
    return std::stoull(status_page.substr(open + 1));
}

// /status read once from a pipe counts the context of the newest stored
// session, not an empty conversation.
TEST(PipedCommands, StatusCountsTheNewestStoredSession) {
    Sandbox box;
    make_repo(box);
    auto fresh = run_in(box, {}, std::string("/status\n"));
    ASSERT_EQ(fresh.exit_code, 0) << fresh.stderr_text;
    const uint64_t before = context_tokens(fresh.stdout_text);
    ASSERT_GT(before, 0u) << "the system prompt counts: " << fresh.stdout_text;
    // A piped turn stores its text as this workspace's newest session.
    FakeModelServer model;
    model.handle("/v1/chat/completions", [](const LoggedRequest&) {
        FakeReply r;
        r.pieces = {sse_body({openai_delta("ok")})};
        return r;
    });
    auto turn = run_in(box, {"--backend", "openai", "--openai-url", model.base_url() + "/v1", "--openai-key", "sk-t",
                             "-m", "gpt-test"},
                       "summarise: " + std::string(20000, 'y') + "\n");
    ASSERT_EQ(turn.exit_code, 0) << turn.stderr_text;
    auto after = run_in(box, {}, std::string("/status\n"));
    ASSERT_EQ(after.exit_code, 0) << after.stderr_text;
    EXPECT_GT(context_tokens(after.stdout_text), before + 1000) << after.stdout_text;
}

// A one-shot question carries the MCP block of the configured servers in its
// system prompt; a server that cannot start is listed as unavailable.
TEST(OneShotTurn, SystemPromptListsTheConfiguredMcpServers) {
    Sandbox box;
    stdfs::create_directories(box.workspace());
    const stdfs::path config = box.home() / "bwconfig";
    stdfs::create_directories(config);
    std::ofstream(config / "mcp.json")
        << R"({"mcpServers":{"broken-srv":{"command":"/nonexistent/mcp-server-binary","args":[]}}})";
    FakeModelServer model;
    model.handle("/v1/chat/completions", [](const LoggedRequest&) {
        FakeReply r;
        r.pieces = {sse_body({openai_delta("Done.")})};
        return r;
    });
    auto env = kOfflineEnv;
    env.push_back({"BRENWICK_CONFIG_DIR", config.string()});
    auto r = run_brenwick(box,
                          {"--workspace", box.workspace().string(), "--backend", "openai", "--openai-url",
                           model.base_url() + "/v1", "--openai-key", "sk-t", "-m", "gpt-test", "what tools do you have"},
                          env);
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    auto requests = model.requests_to("/v1/chat/completions");
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests[0].body.find("Server `broken-srv`"), std::string::npos) << requests[0].body.substr(0, 400);
}

}  // namespace
}  // namespace brenwick::testing
