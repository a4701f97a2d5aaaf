// What a newcomer meets first, through the built binary: the README's own
// pipe example (`git diff | brenwick "review this"`), a key kept from a
// service that is not its provider's, and the list of MCP servers in a
// folder not yet trusted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_model/fake_model.hpp"
#include "support/file_text.hpp"
#include "support/run_brenwick.hpp"

namespace brenwick::testing {
namespace {

namespace stdfs = std::filesystem;

// The standard output of `git <args>` run in `dir`.
std::string git_output(const stdfs::path& dir, const std::string& args) {
    const std::string cmd = "git -C '" + dir.string() + "' " + args + " 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return {};
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

// The model reads the file the piped diff changes, then answers; the
// request after the read must carry no grounding demand about the diff's
// `a/` and `b/` names, and the answer reaches the user.
TEST(NewcomerPipe, AReviewOfAPipedGitDiffIsAnswered) {
    Sandbox box;
    const stdfs::path ws = box.workspace();
    write_text(ws / "greet.py", "def greet(name):\n    return \"Hello, \" + name\n");
    git_output(ws, "init -q -b main");
    git_output(ws, "-c user.email=t@t -c user.name=t add greet.py");
    git_output(ws, "-c user.email=t@t -c user.name=t commit -qm init");
    write_text(ws / "greet.py", "def greet(name):\n    return \"Hello, \" + name + \"!\"\n");
    const std::string diff = git_output(ws, "diff");
    ASSERT_NE(diff.find("+++ b/greet.py"), std::string::npos) << diff;

    FakeModelServer model;
    std::atomic<size_t> served{0};
    const std::string answer =
        "The change to `greet.py` (shown as `b/greet.py` in the diff) makes greet end its greeting with an "
        "exclamation mark; the function is otherwise unchanged.";
    model.handle("/v1/chat/completions", [&](const LoggedRequest&) {
        return openai_reply(served++ == 0 ? tool_call_text("view_file", {{"path", "greet.py"}}) : answer);
    });
    auto r = run_brenwick(box,
                          {"--backend", "openai", "--openai-url", model.base_url() + "/v1", "--openai-key", "sk-test",
                           "-m", "gpt-test", "review this"},
                          kOfflineEnv, diff);
    EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
    EXPECT_NE(r.stdout_text.find("exclamation mark"), std::string::npos) << r.stdout_text << r.stderr_text;
    const std::string all = r.stdout_text + r.stderr_text;
    EXPECT_EQ(all.find("GROUNDING GUARD"), std::string::npos) << all;
    const auto requests = model.requests_to("/v1/chat/completions");
    ASSERT_GE(requests.size(), 2u);
    EXPECT_NE(requests[0].body.find("Context:"), std::string::npos) << "the diff was not handed on";
    for (const auto& q : requests) EXPECT_EQ(q.body.find("Unverified workspace path"), std::string::npos) << q.body;
    EXPECT_EQ(requests.size(), 2u) << "the model was asked again";
}

// A diff that deletes one file and adds another: the deleted file is named
// by the diff itself, so an answer about it needs no read of what is gone.
TEST(NewcomerPipe, AReviewOfADiffThatDeletesAFileIsAnswered) {
    Sandbox box;
    const stdfs::path ws = box.workspace();
    write_text(ws / "old.py", "x = 1\n");
    git_output(ws, "init -q -b main");
    git_output(ws, "-c user.email=t@t -c user.name=t add old.py");
    git_output(ws, "-c user.email=t@t -c user.name=t commit -qm init");
    stdfs::remove(ws / "old.py");
    write_text(ws / "new.py", "def hello():\n    return 1\n");
    git_output(ws, "add -A");
    const std::string diff = git_output(ws, "diff --cached");
    ASSERT_NE(diff.find("+++ /dev/null"), std::string::npos) << diff;

    FakeModelServer model;
    std::atomic<size_t> served{0};
    const std::string answer = "The diff adds `new.py`, whose `hello` returns 1, and removes `old.py` (shown as `a/old.py`).";
    model.handle("/v1/chat/completions", [&](const LoggedRequest&) {
        return openai_reply(served++ == 0 ? tool_call_text("view_file", {{"path", "new.py"}}) : answer);
    });
    auto r = run_brenwick(box,
                          {"--backend", "openai", "--openai-url", model.base_url() + "/v1", "--openai-key", "sk-test",
                           "-m", "gpt-test", "review this"},
                          kOfflineEnv, diff);
    const std::string all = r.stdout_text + r.stderr_text;
    EXPECT_EQ(r.exit_code, 0) << all;
    EXPECT_NE(r.stdout_text.find("removes old.py"), std::string::npos) << all;
    EXPECT_EQ(all.find("GROUNDING GUARD"), std::string::npos) << all;
    EXPECT_EQ(model.requests_to("/v1/chat/completions").size(), 2u) << "the model was asked again";
}

// OPENAI_API_KEY belongs to OpenAI: against another address it is not sent,
// and a refusal of that service says so in one line, never with the key.
TEST(NewcomerKey, AKeyKeptFromAnotherServiceIsNamedNeverShown) {
    const std::string key = "sk-newcomer-4242-secret";
    const std::string withheld_line =
        "The key in OPENAI_API_KEY was not sent because this address is not OpenAI's; give this service its key with "
        "--openai-key or `brenwick setup`.";
    FakeModelServer model;
    model.handle("/v1/chat/completions", [](const LoggedRequest&) {
        return status_reply(401, R"({"error":{"message":"missing or wrong key"}})");
    });
    struct Case {
        const char* name;
        std::vector<std::string> extra_args;
        std::string sent_authorization;  // "" for none
        bool names_the_withheld_key;
    };
    const std::vector<Case> cases = {
        {"the key from the environment only", {}, "", true},
        {"a key of its own on the command line", {"--openai-key", "sk-own"}, "Bearer sk-own", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        std::vector<std::string> args = {"--backend", "openai", "-m", "gpt-test"};
        args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
        args.push_back("hello");
        const size_t before = model.requests_to("/v1/chat/completions").size();
        std::vector<platform::EnvOverride> env = kOfflineEnv;
        env.push_back({"OPENAI_API_KEY", key});
        env.push_back({"OPENAI_BASE_URL", model.base_url() + "/v1"});
        auto r = run_brenwick(box, args, env);
        const std::string all = r.stdout_text + r.stderr_text;
        EXPECT_NE(r.exit_code, 0) << all;
        EXPECT_NE(all.find("HTTP 401"), std::string::npos) << all;
        EXPECT_EQ(all.find(withheld_line) != std::string::npos, c.names_the_withheld_key) << all;
        // The withheld key is the cause: it comes before the tip to verify a key.
        if (c.names_the_withheld_key) {
            EXPECT_LT(all.find(withheld_line), all.find("Verify your API key")) << all;
        }
        EXPECT_EQ(all.find(key), std::string::npos) << all;
        const auto requests = model.requests_to("/v1/chat/completions");
        ASSERT_GT(requests.size(), before);
        for (size_t i = before; i < requests.size(); ++i) {
            bool present = false;
            const std::string sent = requests[i].header("authorization", &present);
            EXPECT_EQ(sent.find(key), std::string::npos) << sent;
            if (!c.sent_authorization.empty()) {
                EXPECT_EQ(sent, c.sent_authorization);
            }
            EXPECT_EQ(requests[i].body.find(key), std::string::npos);
        }
    }
}

// In a folder not trusted, the project's servers are not read; the list
// still says that their file is there, waiting for the folder's trust.
TEST(NewcomerMcp, AnUntrustedFolderSaysItsServerFileIsPaused) {
    Sandbox box;
    const std::string paused = "paused until this folder is trusted";
    auto bare = run_brenwick(box, {"mcp", "list"}, {{"NO_COLOR", "1"}, {"COLUMNS", "200"}});
    EXPECT_EQ(bare.exit_code, 0) << bare.stderr_text;
    EXPECT_NE(bare.stdout_text.find("No MCP servers configured."), std::string::npos) << bare.stdout_text;
    EXPECT_EQ(bare.stdout_text.find(paused), std::string::npos) << bare.stdout_text;

    write_text(box.workspace() / ".brenwick/mcp.json",
               R"({"mcpServers":{"local":{"command":"/bin/false","args":[]}}})");
    auto r = run_brenwick(box, {"mcp", "list"}, {{"NO_COLOR", "1"}, {"COLUMNS", "200"}});
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    const auto status = r.stdout_text.find("No MCP servers configured.");
    ASSERT_NE(status, std::string::npos) << r.stdout_text;
    EXPECT_NE(r.stdout_text.find(".brenwick/mcp.json", status), std::string::npos) << r.stdout_text;
    EXPECT_NE(r.stdout_text.find(paused, status), std::string::npos) << r.stdout_text;
}

}  // namespace
}  // namespace brenwick::testing
