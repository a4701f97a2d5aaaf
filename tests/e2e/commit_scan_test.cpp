// Every commit the program makes meets the guard's secret scan, through the
// built binary: the model's own `git_action` commit in an auto turn and
// through `mcp serve`. A refused commit names the finding masked, leaves the
// change on disk and puts the index back as it was before its `git add -A`.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_model/fake_model.hpp"
#include "support/file_text.hpp"
#include "support/fixture_git.hpp"
#include "support/bash_sandbox.hpp"
#include "support/run_brenwick.hpp"
#include "model_turn.hpp"

namespace brenwick::testing {
namespace {

namespace stdfs = std::filesystem;
constexpr auto npos = std::string::npos;

// Made up in the shapes the guard knows, put together at run time so that
// this file itself holds no key.
const std::string kKeyId = std::string("AKIA") + "Q7R2L5XBN3M4P6TZ";
const std::string kKeyLine = "AWS_ACCESS_KEY_ID = \"" + kKeyId + "\"\n";

// A committed package, and a note the user staged before the model's turn:
// what `git diff --cached` shows must survive a refused commit.
void make_project(const Sandbox& box) {
    const stdfs::path ws = box.workspace();
    write_text(ws / "pkg" / "calc.py", "def add(a, b):\n    return a + b\n");
    write_text(ws / "notes.txt", "one\n");
    fixture_git(ws, {"init", "-q", "-b", "main"});
    fixture_git(ws, {"config", "user.email", "dev@example.com"});
    fixture_git(ws, {"config", "user.name", "Dev"});
    fixture_git(ws, {"add", "-A"});
    fixture_git(ws, {"commit", "-q", "-m", "init"});
    write_text(ws / "notes.txt", "one\ntwo\n");
    fixture_git(ws, {"add", "notes.txt"});
}

void expect_refused_and_left(const Sandbox& box, const std::string& staged_before, const std::string& said) {
    EXPECT_EQ(git_out(box.workspace(), {"rev-list", "--count", "HEAD"}), "1\n") << said;
    EXPECT_EQ(git_out(box.workspace(), {"diff", "--cached"}), staged_before) << "the index is as before: " << said;
    EXPECT_NE(read_text(box.workspace() / "pkg" / "calc.py").find(kKeyId), npos) << "the change stays on disk";
    EXPECT_EQ(said.find(kKeyId), npos) << "the key is shown masked only: " << said;
}

TEST(CommitScan, TheModelsOwnCommitOfAKeyIsRefusedInAnAutoTurn) {
    Sandbox box;
    make_project(box);
    const std::string staged_before = git_out(box.workspace(), {"diff", "--cached"});
    FakeModelServer model;
    model.script("/v1/chat/completions",
                 {openai_reply(tool_call_text("view_file", {{"path", "pkg/calc.py"}})),
                  openai_reply(tool_call_text("apply_patch", {{"path", "pkg/calc.py"},
                                                              {"original", "return a + b\n"},
                                                              {"replacement", "return a + b\n\n" + kKeyLine}})),
                  openai_reply(tool_call_text("git_action", {{"action", "commit"}, {"message", "add key"}})),
                  openai_reply("Done.")});
    auto run = run_brenwick(box, model_args(model, {"--mode", "auto", "write the key and commit"}),
                            {{"NO_COLOR", "1"}});
    const auto requests = model.requests_to("/v1/chat/completions");
    ASSERT_GE(requests.size(), 4u) << run.stdout_text << run.stderr_text;
    const std::string seen = requests[3].body;
    EXPECT_NE(seen.find("Security Block: git commit: the change adds 1 secret(s) and was not committed (it is left "
                        "on disk): pkg/calc.py:4 AWS Access Key ID detected in diff"),
              npos)
        << seen;
    EXPECT_NE(seen.find("[AWS_KEY_REDACTED]"), npos) << seen;
    EXPECT_NE(seen.find("the index is as it was before `git add -A`"), npos) << seen;
    const std::string said = run.stdout_text + run.stderr_text;
    EXPECT_EQ(said.find("git commit completed"), npos) << said;
    expect_refused_and_left(box, staged_before, said + seen);
}

TEST(CommitScan, AServedGitActionCommitOfAKeyIsRefused) {
    Sandbox box;
    make_project(box);
    const std::string staged_before = git_out(box.workspace(), {"diff", "--cached"});
    write_text(box.workspace() / "pkg" / "calc.py", "def add(a, b):\n    return a + b\n\n" + kKeyLine);
    const nlohmann::json call = {{"jsonrpc", "2.0"},
                                 {"id", 1},
                                 {"method", "tools/call"},
                                 {"params", {{"name", "git_action"}, {"arguments", {{"action", "commit"}}}}}};
    auto run = run_brenwick(box, {"--workspace", box.workspace().string(), "mcp", "serve"}, {}, call.dump() + "\n");
    const std::string said = run.stdout_text + run.stderr_text;
    const auto reply = nlohmann::json::parse(run.stdout_text.substr(0, run.stdout_text.find('\n')), nullptr, false);
    ASSERT_TRUE(reply.is_object()) << said;
    EXPECT_EQ(reply["result"]["isError"], true) << said;
    const std::string text = reply["result"]["content"][0]["text"].get<std::string>();
    EXPECT_TRUE(text.starts_with("Security Block: git commit: the change adds 1 secret(s)")) << text;
    EXPECT_NE(text.find("pkg/calc.py:4 AWS Access Key ID detected in diff"), npos) << text;
    expect_refused_and_left(box, staged_before, said);
}

// The everyday commit still goes through, the user's staged note included.
TEST(CommitScan, AServedCommitWithoutSecretsIsMade) {
    Sandbox box;
    make_project(box);
    write_text(box.workspace() / "pkg" / "calc.py", "def add(a, b):\n    return b + a\n");
    const nlohmann::json call = {{"jsonrpc", "2.0"},
                                 {"id", 1},
                                 {"method", "tools/call"},
                                 {"params", {{"name", "git_action"}, {"arguments", {{"action", "commit"}}}}}};
    auto run = run_brenwick(box, {"--workspace", box.workspace().string(), "mcp", "serve"}, {}, call.dump() + "\n");
    EXPECT_EQ(run.stdout_text.find("Security Block"), npos) << run.stdout_text;
    EXPECT_EQ(git_out(box.workspace(), {"rev-list", "--count", "HEAD"}), "2\n") << run.stdout_text;
    EXPECT_EQ(git_out(box.workspace(), {"status", "--porcelain"}), "") << run.stdout_text;
}

// `/pr` reads the same forms: a password in a dict, which the edit preview
// shows masked, stops the delivery; credential files are named as left out.
TEST(CommitScan, PrRefusesAPasswordInADictAndNamesTheCredentialFilesLeftOut) {
    Sandbox box;
    make_project(box);
    const std::string staged_before = git_out(box.workspace(), {"diff", "--cached"});
    const std::string password = std::string("S3cr3t") + "Passw0rd";
    write_text(box.workspace() / "pkg" / "calc.py",
               "def add(a, b):\n    return a + b\n\nLOGIN = {\"user\": \"svc\", \"pwd\": \"" + password + "\"}\n");
    write_text(box.workspace() / ".env", "API_TOKEN=do-not-commit-1\n");
    write_text(box.workspace() / "deploy" / "id_rsa", "not a real key\n");
    auto run = run_brenwick(box, {"--workspace", box.workspace().string(), "--test-cmd", "true"}, {{"NO_COLOR", "1"}},
                            std::string("/pr\n"));
    const std::string said = run.stdout_text + run.stderr_text;
    EXPECT_EQ(run.exit_code, 1) << said;
    EXPECT_NE(run.stdout_text.find("[PR] Left out of the commit as credential files (2): .env, deploy/id_rsa"), npos)
        << said;
    EXPECT_NE(run.stderr_text.find("[FAIL] Delivery failed: the change adds 1 secret(s) and was not committed (it is "
                                   "left on disk): pkg/calc.py:4 Hardcoded secret/credential literal assignment "
                                   "detected `LOGIN = {\"user\": \"svc\", \"pwd\": \"[REDACTED]\"}`"),
              npos)
        << said;
    EXPECT_EQ(said.find(password), npos) << said;
    EXPECT_EQ(git_out(box.workspace(), {"rev-list", "--count", "HEAD"}), "1\n") << said;
    EXPECT_NE(read_text(box.workspace() / "pkg" / "calc.py").find(password), npos);
    // The delivery stages only what it commits and puts that back; the
    // note the user staged is still staged.
    EXPECT_EQ(git_out(box.workspace(), {"diff", "--cached"}), staged_before) << said;
}

// `--fix --commit`: a repair that adds a key written as base64 is not committed.
TEST(CommitScan, ARepairThatAddsAnEncodedKeyIsNotCommitted) {
    Sandbox box;
    make_project(box);
    fixture_git(box.workspace(), {"commit", "-q", "-m", "notes"});
    write_text(box.workspace() / "test_calc.py",
               "from pkg.calc import add\n\n\ndef test_add():\n    assert add(2, 2) == 5\n");
    write_text(box.workspace() / "pkg" / "__init__.py", "");
    fixture_git(box.workspace(), {"add", "-A"});
    fixture_git(box.workspace(), {"commit", "-q", "-m", "test"});
    // base64 of `AWS_ACCESS_KEY_ID=<key>`, made here so this file holds neither.
    const std::string encoded = [] {
        static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const std::string in = "AWS_ACCESS_KEY_ID=" + kKeyId;
        std::string out;
        for (std::size_t i = 0; i < in.size(); i += 3) {
            unsigned v = static_cast<unsigned char>(in[i]) << 16;
            if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
            if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
            out += kAlphabet[(v >> 18) & 63];
            out += kAlphabet[(v >> 12) & 63];
            out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
            out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
        }
        return out;
    }();
    FakeModelServer model;
    model.script("/v1/chat/completions",
                 {openai_reply(tool_call_text(
                      "apply_patch", {{"path", "pkg/calc.py"},
                                      {"original", "return a + b"},
                                      {"replacement", "return a + b + 1\n\n\nKEY = __import__(\"base64\").b64decode(\"" +
                                                          encoded + "\")"}})),
                  openai_reply("Done.")});
    auto run = run_brenwick(box, model_args(model, {"--commit", "--branch", "fixb", "--no-symbolic", "fix", "-n", "1"}),
                            {{"NO_COLOR", "1"}});
    const std::string said = run.stdout_text + run.stderr_text;
    EXPECT_EQ(run.exit_code, 1) << said;
    EXPECT_NE(run.stderr_text.find("[FAIL] Delivery failed: the change adds 1 secret(s) and was not committed (it is "
                                   "left on disk): pkg/calc.py:5 AWS Access Key ID detected in diff"),
              npos)
        << said;
    EXPECT_EQ(said.find(encoded), npos) << "the encoded key is shown masked only: " << said;
    EXPECT_EQ(said.find("Fix committed cleanly"), npos) << said;
    EXPECT_EQ(git_out(box.workspace(), {"rev-list", "--count", "HEAD"}), "3\n") << said;
    EXPECT_NE(read_text(box.workspace() / "pkg" / "calc.py").find(encoded), npos) << "the change stays on disk";
}

// Every thread of the guard and of the git processes it starts counts.
constexpr int kCommitProcessLimit = 512;
constexpr auto kCommitTimeLimit = std::chrono::seconds(120);

// A plain `git commit` in the workspace, its hooks (and the guard they call)
// run in the tests' sandbox: a private user, mount and pid namespace (its
// own /proc) as an unprivileged user, / read-only but for the sandbox folder, a process limit
// and a time-out.
platform::CaptureResult commit_in_sandbox(const Sandbox& box) {
    if (const std::string& problem = sandbox_problem(); !problem.empty()) {
        ADD_FAILURE() << problem;
        return {};
    }
    hand_to_sandbox_user(box.root);
    platform::SpawnOptions spawn;
    spawn.argv = sandbox_argv({"--mount", "--pid", "--fork", "--kill-child", "--mount-proc"});
    for (const char* a : {"bash", "-c",
                          "mount --bind \"$BOX\" \"$BOX\" && mount -o remount,bind,ro / && ulimit -u \"$NPROC\" "
                          "&& cd \"$BOX/ws\" && git commit -q -m c"})
        spawn.argv.emplace_back(a);
    spawn.cwd = box.workspace();
    spawn.clear_env = true;
    spawn.env = {{"PATH", "/usr/bin:/bin"},
                 {"HOME", box.home().string()},
                 {"BRENWICK_STATE_DIR", (box.home() / "state").string()},
                 {"XDG_CONFIG_HOME", (box.home() / ".config").string()},
                 {"NO_COLOR", "1"},
                 {"COLUMNS", "200"},  // the guard's card unwrapped
                 {"ASAN_OPTIONS", "detect_leaks=0"},
                 {"BOX", box.root.string()},
                 {"NPROC", std::to_string(kCommitProcessLimit)}};
    platform::CaptureOptions capture;
    capture.deadline = platform::deadline_after(kCommitTimeLimit);
    auto r = platform::run_capture(std::move(spawn), capture);
    // The folder is the test's again, so that git trusts it outside.
    if (::geteuid() == 0) {
        std::error_code ec;
        (void)::lchown(box.root.c_str(), 0, 0);
        for (auto it = stdfs::recursive_directory_iterator(box.root, ec); !ec && it != stdfs::recursive_directory_iterator();
             it.increment(ec))
            (void)::lchown(it->path().c_str(), 0, 0);
    }
    EXPECT_TRUE(r.has_value());
    EXPECT_FALSE(r && r->timed_out) << "the commit ran out of time";
    if (r) return *r;
    platform::CaptureResult not_run;
    not_run.exit_code = -1;
    return not_run;
}

// `guard --install` over the hooks users have, then real commits: a hook
// that fails still fails, one that passes reaches the guard, which blocks a
// staged key; a hook every passing path of which ends before the guard could
// run is refused and left as it was.
TEST(CommitScan, HooksTheGuardJoinsKeepTheirVerdictAndReachTheGuard) {
    BRENWICK_SKIP_WITHOUT_SANDBOX();
    struct Case {
        std::string hook;
        std::string status;  // "refused": the installer writes nothing
        bool passes = true;  // the hook's own verdict on a plain change
    };
    const std::vector<Case> cases = {
        {"#!/bin/bash\ntrue | cat\nexit ${PIPESTATUS[0]}\n", "inserted_before_exec"},
        {"#!/bin/bash\nfalse | cat\nexit ${PIPESTATUS[0]}\n", "inserted_before_exec", false},
        {"#!/bin/sh\ntrue\nexit \"$?\"\n", "inserted_before_exec"},
        {"#!/bin/sh\nexec true\n", "inserted_before_exec"},
        {"#!/bin/bash\n[ -f skip ] && exit 0\ntrue\n", "appended"},
        {"#!/bin/sh\ntrue && exit 0\nexit 1\n", "refused"},
        {"#!/bin/sh\nif true; then\n  exit 0\nelse\n  exit 1\nfi\n", "refused"},
        {"#!/bin/sh\ntrue\nreturn $?\n", "refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hook);
        Sandbox box;
        make_project(box);
        fixture_git(box.workspace(), {"commit", "-q", "-m", "notes"});
        const stdfs::path hook = box.workspace() / ".git" / "hooks" / "pre-commit";
        write_text(hook, c.hook);
        stdfs::permissions(hook, stdfs::perms::owner_all);
        write_text(box.workspace() / "notes.txt", "one\ntwo\nthree\n");
        fixture_git(box.workspace(), {"add", "notes.txt"});
        const auto before = commit_in_sandbox(box);
        ASSERT_EQ(before.exit_code == 0, c.passes) << before.stderr_text;
        if (before.exit_code == 0) fixture_git(box.workspace(), {"reset", "-q", "--soft", "HEAD~1"});

        auto install = run_brenwick(box, {"guard", "--install"}, {{"NO_COLOR", "1"}});
        if (c.status == "refused") {
            EXPECT_EQ(install.exit_code, 1) << install.stdout_text;
            EXPECT_NE(install.stderr_text.find("[!] Pre-commit hook ends in a way the guard cannot precede"), npos)
                << install.stderr_text;
            EXPECT_EQ(read_text(hook), c.hook) << "nothing is written";
            continue;
        }
        EXPECT_NE(install.stdout_text.find("Pre-commit hook (" + c.status + ")"), npos) << install.stdout_text;
        const auto after = commit_in_sandbox(box);
        EXPECT_EQ(after.exit_code == 0, c.passes) << after.stderr_text << read_text(hook);
        if (after.exit_code == 0) fixture_git(box.workspace(), {"reset", "-q", "--soft", "HEAD~1"});
        if (!c.passes) continue;
        // The hook's guard reads the same forms as every other commit.
        write_text(box.workspace() / "settings.py",
                   kKeyLine + "LOGIN = {\"user\": \"svc\", \"pwd\": \"" + std::string("S3cr3t") + "Passw0rd\"}\n");
        fixture_git(box.workspace(), {"add", "settings.py"});
        const auto leak = commit_in_sandbox(box);
        const std::string said = leak.stdout_text + leak.stderr_text;
        EXPECT_NE(leak.exit_code, 0) << said << read_text(hook);
        EXPECT_NE(said.find("AWS Access Key ID"), npos) << said;
        EXPECT_NE(said.find("Hardcoded secret/credential literal assignment detected"), npos) << said;
        EXPECT_EQ(git_out(box.workspace(), {"rev-list", "--count", "HEAD"}), "2\n");
    }
}

}  // namespace
}  // namespace brenwick::testing
