// Everyday answers and commands a newcomer meets, through the built binary
// against the loopback model: a C answer that names a system header, a
// piped custom slash command, `mcp add --global` with the configuration
// folder moved, and `--commit` after a plain turn.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/model_turn.hpp"
#include "platform/process.hpp"
#include "support/bash_sandbox.hpp"
#include "support/fake_model/fake_model.hpp"
#include "support/file_text.hpp"
#include "support/fixture_git.hpp"
#include "support/run_brenwick.hpp"

namespace brenwick::testing {
namespace {

namespace stdfs = std::filesystem;
constexpr auto npos = std::string::npos;

void commit_all(const stdfs::path& ws) {
    fixture_git(ws, {"init", "-q", "-b", "main"});
    fixture_git(ws, {"add", "-A"});
    fixture_git(ws, {"commit", "-q", "-m", "init"});
}

// The text of the last user message of a chat request.
std::string last_user_message(const LoggedRequest& request) {
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    std::string last;
    if (body.is_object() && body.contains("messages"))
        for (const auto& m : body["messages"])
            if (m.value("role", "") == "user" && m.contains("content") && m["content"].is_string())
                last = m["content"].get<std::string>();
    return last;
}

// An angle-bracket include names a header of the compiler's search path:
// naming it is no claim about the workspace, in a turn's answer and in a
// review of a piped diff alike. A header named bare that nobody looked at
// still is one.
TEST(EverydayAnswers, AnAngleBracketIncludeIsASystemHeaderNotAWorkspacePath) {
    struct Case {
        const char* name;
        const char* prompt;
        bool pipe_the_diff;
        const char* answer;
        bool guarded;
    };
    const Case cases[] = {
        {"a turn", "what does main.c include?", false,
         "main.c includes `<stdio.h>` and `<sys/types.h>`, and calls printf from its main function.", false},
        {"a review of a piped diff", "review this", true,
         "The diff adds `#include <stdio.h>` to main.c so that printf is declared; the change looks right.", false},
        {"a bare header nobody looked at", "what does main.c include?", false,
         "main.c includes config.h from this repository, which defines the greeting.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        const stdfs::path ws = box.workspace();
        write_text(ws / "main.c", "int main(void) { return 0; }\n");
        commit_all(ws);
        write_text(ws / "main.c",
                   "#include <stdio.h>\n#include <sys/types.h>\n\nint main(void) { printf(\"hi\\n\"); return 0; }\n");
        const std::string diff = git_out(ws, {"diff"});
        ASSERT_NE(diff.find("+#include <stdio.h>"), npos) << diff;
        FakeModelServer model;
        std::atomic<size_t> served{0};
        model.handle("/v1/chat/completions", [&](const LoggedRequest&) {
            return openai_reply(served++ == 0 ? tool_call_text("view_file", {{"path", "main.c"}})
                                              : std::string(c.answer));
        });
        auto r = run_brenwick(box, model_args(model, {c.prompt}), kOfflineEnv,
                              c.pipe_the_diff ? std::optional<std::string>(diff) : std::nullopt);
        const std::string all = r.stdout_text + r.stderr_text;
        EXPECT_EQ(r.exit_code, 0) << all;
        EXPECT_EQ(all.find("`stdio.h`"), npos) << all;
        EXPECT_EQ(all.find("sys/types.h`"), npos) << all;
        if (c.guarded) {
            EXPECT_GT(model.requests_to("/v1/chat/completions").size(), 2u) << all;
        } else {
            EXPECT_EQ(all.find("GROUNDING GUARD"), npos) << all;
            EXPECT_EQ(model.requests_to("/v1/chat/completions").size(), 2u) << all;
        }
    }
}

// `printf '/hello Ann\n' | brenwick` runs the custom command as a session
// would run it typed; a built-in name is still the built-in, and a piped
// document whose first line names the command is text for the agent.
TEST(EverydayAnswers, APipedCustomSlashCommandExpandsAsTyped) {
    struct Case {
        const char* input;
        const char* sent;  // the turn's user message holds this
        bool announced;
    };
    const Case cases[] = {
        {"/hello Ann\n", "Greet Ann warmly, in one line.", true},
        {"/hello Ann\nand Bob\n", "/hello Ann\nand Bob", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        Sandbox box;
        write_text(box.home() / ".config/brenwick/commands/hello.md", "Greet $ARGUMENTS warmly, in one line.\n");
        FakeModelServer model;
        model.script("/v1/chat/completions", {openai_reply("Hello, Ann!")});
        auto r = run_brenwick(box, model_args(model, {}), kOfflineEnv, std::string(c.input));
        const std::string all = r.stdout_text + r.stderr_text;
        EXPECT_EQ(r.exit_code, 0) << all;
        EXPECT_EQ(r.stdout_text.find("Executing custom command `/hello`...") != npos, c.announced) << all;
        const auto requests = model.requests_to("/v1/chat/completions");
        ASSERT_EQ(requests.size(), 1u) << all;
        EXPECT_NE(last_user_message(requests[0]).find(c.sent), npos) << requests[0].body;
    }
}

// `mcp add --global` names the file it wrote: the moved configuration
// folder's when BRENWICK_CONFIG_DIR is set, ~/.brenwick/mcp.json otherwise.
TEST(EverydayAnswers, McpAddGlobalNamesTheFileItWrote) {
    for (bool moved : {true, false}) {
        SCOPED_TRACE(moved ? "BRENWICK_CONFIG_DIR set" : "the default place");
        Sandbox box;
        const stdfs::path dir = box.root / "cfg";
        std::vector<platform::EnvOverride> env = kOfflineEnv;
        if (moved) env.push_back({"BRENWICK_CONFIG_DIR", dir.string()});
        auto r = run_brenwick(box, {"mcp", "add", "gh", "--preset", "github", "--global"}, env);
        ASSERT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
        const stdfs::path written = moved ? dir / "mcp.json" : box.home() / ".brenwick/mcp.json";
        EXPECT_TRUE(stdfs::exists(written)) << written;
        const std::string shown = moved ? written.string() : "~/.brenwick/mcp.json";
        EXPECT_NE(r.stdout_text.find("Added MCP server `gh` to global (" + shown + ") successfully."), npos)
            << r.stdout_text;
    }
}

// `--commit` after a plain turn (no repair loop) commits the change the
// turn verified and says so; a change no test run verified is not
// committed, and one line says why. Neither receipt says "no test runner
// detected" of a pytest project.
TEST(EverydayAnswers, CommitAfterAPlainTurnSaysWhatWasCommittedOrWhyNothing) {
    if (!platform::find_program("pytest")) GTEST_SKIP() << "pytest is not installed";
    BRENWICK_SKIP_WITHOUT_SANDBOX();
    struct Case {
        const char* name;
        bool runs_the_suite;
        const char* shown;
    };
    const Case cases[] = {
        {"the turn ran the whole suite after its fix", true,
         "Fix committed cleanly: `fix(remediation): verified tests green via Brenwick (round 1)`"},
        {"the turn ran no test after its fix", false,
         "Nothing committed: this turn's change was not verified (no test run verified it). `--commit` commits a "
         "change once its tests pass."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        const stdfs::path ws = box.workspace();
        write_text(ws / "calc.py", "def clamp(x, lo, hi):\n    return max(lo, x)\n");
        write_text(ws / "tests/test_calc.py",
                   "from calc import clamp\n\n\ndef test_clamp():\n    assert clamp(9, 0, 5) == 5\n");
        write_text(ws / "pytest.ini", "[pytest]\npythonpath = .\naddopts = -p no:cacheprovider\n");
        commit_all(ws);
        std::vector<FakeReply> replies = {
            openai_reply(tool_call_text("view_file", {{"path", "calc.py"}})),
            openai_reply(tool_call_text("apply_patch", {{"path", "calc.py"},
                                                        {"original", "max(lo, x)"},
                                                        {"replacement", "max(lo, min(x, hi))"}}))};
        if (c.runs_the_suite) replies.push_back(openai_reply(tool_call_text("run_command", {{"command", "pytest -q"}})));
        replies.push_back(openai_reply("I fixed clamp in calc.py."));
        FakeModelServer model;
        model.script("/v1/chat/completions", std::move(replies));
        std::vector<platform::EnvOverride> env = kOfflineEnv;
        env.insert(env.end(), {{"GIT_AUTHOR_NAME", "t"},
                               {"GIT_AUTHOR_EMAIL", "t@t"},
                               {"GIT_COMMITTER_NAME", "t"},
                               {"GIT_COMMITTER_EMAIL", "t@t"},
                               {"PATH", "/usr/bin:/bin"}});
        auto r = run_brenwick_in_sandbox(box, model_args(model, {"--commit", "please correct clamp in calc.py"}), env,
                                         std::nullopt);
        const std::string out = unwrapped(r.stdout_text);
        const std::string all = out + r.stderr_text;
        EXPECT_EQ(r.exit_code, 0) << all;
        EXPECT_NE(out.find(c.shown), npos) << all;
        // The sandbox's user owns the repository now.
        const std::string log = git_out(ws, {"-c", "safe.directory=*", "log", "-1", "--format=%s", "--name-only"});
        if (c.runs_the_suite) {
            EXPECT_TRUE(log.starts_with("fix(remediation): verified tests green via Brenwick (round 1)")) << log;
            EXPECT_NE(log.find("\ncalc.py\n"), npos) << log;
            EXPECT_EQ(all.find("no test runner detected"), npos) << all;
        } else {
            // The project has a runner; the turn ran none after its change.
            EXPECT_NE(out.find("APPLIED \xC2\xB7 Modified on disk (no test run after the change)"), npos) << all;
            EXPECT_EQ(all.find("no test runner detected"), npos) << all;
            EXPECT_EQ(log, "init\n\n" + std::string("calc.py\npytest.ini\ntests/test_calc.py\n")) << log;
        }
    }
}

}  // namespace
}  // namespace brenwick::testing
