// Every commit the program makes meets the guard's secret scan, through the
// built binary: the model's own `git_action` commit in an auto turn and
// through `mcp serve`. A refused commit names the finding masked, leaves the
// change on disk and puts the index back as it was before its `git add -A`.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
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
// `tools`, when given, is put before the system's folders on PATH (the hook
// managers' programs a hook calls by name).
platform::CaptureResult commit_in_sandbox(const Sandbox& box, const std::optional<stdfs::path>& tools = std::nullopt) {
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
    spawn.env = {{"PATH", (tools ? tools->string() + ":" : std::string()) + "/usr/bin:/bin"},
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

// The hook managers' layouts, each as the manager writes it, through real
// `git commit`: the user's own check keeps its verdict once the guard has
// joined, and a staged key is blocked. husky 9 runs the user's
// `.husky/pre-commit` from `.husky/_/h` and ends the shell there, so the
// guard joins the user's file; the pre-commit framework's hook execs on two
// paths, both of which pass the guard first.
TEST(CommitScan, HookManagersLayoutsKeepTheUsersCheckAndBlockAStagedKey) {
    BRENWICK_SKIP_WITHOUT_SANDBOX();
    struct File {
        std::string path;  // from the workspace; "@link path target" makes a link
        std::string text;
    };
    struct Layout {
        std::string name;
        std::string hooks_path;        // core.hooksPath, or empty
        std::vector<File> files;       // "{CHECK}" stands for the user's check
        std::string joined;            // the file the guard goes into
        std::string status;
    };
    const std::string husky9_h =
        "#!/usr/bin/env sh\n[ \"$HUSKY\" = \"2\" ] && set -x\nn=$(basename \"$0\")\ns=$(dirname \"$(dirname \"$0\")\")/$n\n"
        "\n[ ! -f \"$s\" ] && exit 0\n\n[ \"${HUSKY-}\" = \"0\" ] && exit 0\n\nexport PATH=\"node_modules/.bin:$PATH\"\n"
        "sh -e \"$s\" \"$@\"\nc=$?\n\n[ $c != 0 ] && echo \"husky - $n script failed (code $c)\"\n"
        "[ $c = 127 ] && echo \"husky - command not found in PATH=$PATH\"\nexit $c\n";
    const std::string husky8_sh =
        "#!/usr/bin/env sh\nif [ -z \"$husky_skip_init\" ]; then\n  hook_name=\"$(basename -- \"$0\")\"\n"
        "  if [ \"$HUSKY\" = \"0\" ]; then\n    exit 0\n  fi\n  readonly husky_skip_init=1\n  export husky_skip_init\n"
        "  sh -e \"$0\" \"$@\"\n  exitCode=\"$?\"\n  if [ $exitCode != 0 ]; then\n"
        "    echo \"husky - $hook_name hook exited with code $exitCode (error)\"\n  fi\n  exit $exitCode\nfi\n";
    const std::string pre_commit_framework =
        "#!/usr/bin/env bash\n# File generated by pre-commit: https://pre-commit.com\n# ID: 138fd403232d2ddd5efb44317e38bf03\n\n"
        "# start templated\nINSTALL_PYTHON=/nonexistent/venv/bin/python3\n"
        "ARGS=(hook-impl --config=.pre-commit-config.yaml --hook-type=pre-commit)\n# end templated\n\n"
        "HERE=\"$(cd \"$(dirname \"$0\")\" && pwd)\"\nARGS+=(--hook-dir \"$HERE\" -- \"$@\")\n\n"
        "if [ -x \"$INSTALL_PYTHON\" ]; then\n    exec \"$INSTALL_PYTHON\" -mpre_commit \"${ARGS[@]}\"\n"
        "elif command -v pre-commit > /dev/null; then\n    exec pre-commit \"${ARGS[@]}\"\nelse\n"
        "    echo '`pre-commit` not found.  Did you forget to activate your virtualenv?' 1>&2\n    exit 1\nfi\n";
    const std::string lefthook =
        "#!/bin/sh\n\nif [ \"$LEFTHOOK_VERBOSE\" = \"1\" -o \"$LEFTHOOK_VERBOSE\" = \"true\" ]; then\n  set -x\nfi\n\n"
        "if [ \"$LEFTHOOK\" = \"0\" ]; then\n  exit 0\nfi\n\ncall_lefthook()\n{\n  if test -n \"$LEFTHOOK_BIN\"\n  then\n"
        "    \"$LEFTHOOK_BIN\" \"$@\"\n  elif lefthook -h >/dev/null 2>&1\n  then\n    lefthook \"$@\"\n  else\n"
        "    echo \"Can't find lefthook in PATH\"\n  fi\n}\n\ncall_lefthook run \"pre-commit\" \"$@\"\n";
    const std::vector<Layout> layouts = {
        {"husky 9", ".husky/_",
         {{".husky/_/h", husky9_h}, {".husky/_/pre-commit", "#!/usr/bin/env sh\n. \"$(dirname \"$0\")/h\"\n"},
          {".husky/pre-commit", "{CHECK}\n"}},
         ".husky/pre-commit", "appended"},
        {"husky 8", ".husky",
         {{".husky/_/husky.sh", husky8_sh},
          {".husky/pre-commit", "#!/usr/bin/env sh\n. \"$(dirname -- \"$0\")/_/husky.sh\"\n\n{CHECK}\n"}},
         ".husky/pre-commit", "appended"},
        // The hook managers' programs stand in as scripts that run the check.
        {"pre-commit framework", "",
         {{".git/hooks/pre-commit", pre_commit_framework}, {"tools/pre-commit", "#!/bin/sh\n{CHECK}\n"}},
         ".git/hooks/pre-commit", "inserted_before_exec"},
        {"lefthook", "",
         {{".git/hooks/pre-commit", lefthook},
          {"tools/lefthook", "#!/bin/sh\n[ \"$1\" = -h ] && exit 0\n{CHECK}\n"}},
         ".git/hooks/pre-commit", "appended"},
        {"bash -e", "", {{".git/hooks/pre-commit", "#!/bin/bash -e\necho checking\n{CHECK}\n"}},
         ".git/hooks/pre-commit", "appended"},
        {"core.hooksPath", ".githooks", {{".githooks/pre-commit", "#!/bin/sh\n{CHECK}\n"}}, ".githooks/pre-commit",
         "appended"},
        {"a hook that sources a script that ends it", "",
         {{".git/hooks/pre-commit", "#!/bin/sh\n. \"$(dirname \"$0\")/checks.sh\"\n"},
          {".git/hooks/checks.sh", "{CHECK}\nexit $?\n"}},
         ".git/hooks/pre-commit", "inserted_before_exec"},
        {"a hook that is a link", "",
         {{"scripts/pre-commit.sh", "#!/bin/sh\n{CHECK}\n"}, {"@link .git/hooks/pre-commit", "../../scripts/pre-commit.sh"}},
         ".git/hooks/pre-commit", "appended"},
    };
    for (const Layout& layout : layouts) {
        for (const bool check_passes : {true, false}) {
            SCOPED_TRACE(layout.name + (check_passes ? ", passing check" : ", failing check"));
            const std::string check = check_passes ? "echo user-check-ran" : "echo user-check-failed >&2; false";
            Sandbox box;
            make_project(box);
            fixture_git(box.workspace(), {"commit", "-q", "-m", "notes"});
            for (const File& f : layout.files) {
                if (f.path.starts_with("@link ")) {
                    const stdfs::path link = box.workspace() / f.path.substr(6);
                    stdfs::create_directories(link.parent_path());
                    stdfs::create_symlink(f.text, link);
                    continue;
                }
                std::string text = f.text;
                if (auto at = text.find("{CHECK}"); at != npos) text.replace(at, 7, check);
                const stdfs::path file = box.workspace() / f.path;
                write_text(file, text);
                stdfs::permissions(file, stdfs::perms::owner_all);
            }
            if (!layout.hooks_path.empty())
                fixture_git(box.workspace(), {"config", "core.hooksPath", layout.hooks_path});
            const stdfs::path tools = box.workspace() / "tools";
            write_text(box.workspace() / "notes.txt", "one\ntwo\nthree\n");
            fixture_git(box.workspace(), {"add", "notes.txt"});
            const auto before = commit_in_sandbox(box, tools);
            ASSERT_EQ(before.exit_code == 0, check_passes) << before.stdout_text << before.stderr_text;
            if (before.exit_code == 0) fixture_git(box.workspace(), {"reset", "-q", "--soft", "HEAD~1"});

            auto install = run_brenwick(box, {"guard", "--install"}, {{"NO_COLOR", "1"}});
            const std::string joined = (box.workspace() / layout.joined).string();
            EXPECT_NE(install.stdout_text.find("Pre-commit hook (" + layout.status + ") -> " + joined), npos)
                << install.stdout_text << install.stderr_text;
            EXPECT_NE(read_text(box.workspace() / layout.joined).find("brenwick guard"), npos) << "hook-joined";
            for (const File& f : layout.files) {
                if (f.path.starts_with("@link ")) {
                    EXPECT_TRUE(stdfs::is_symlink(box.workspace() / f.path.substr(6))) << "the link stays a link";
                }
            }

            const auto after = commit_in_sandbox(box, tools);
            const std::string after_said = after.stdout_text + after.stderr_text;
            EXPECT_EQ(after.exit_code == 0, check_passes) << after_said;
            if (!check_passes) {
                EXPECT_NE(after_said.find("user-check-failed"), npos) << after_said;
                EXPECT_EQ(git_out(box.workspace(), {"rev-list", "--count", "HEAD"}), "2\n");
                continue;
            }
            EXPECT_NE(after_said.find("user-check-ran"), npos) << after_said;
            fixture_git(box.workspace(), {"reset", "-q", "--soft", "HEAD~1"});
            write_text(box.workspace() / "settings.py", kKeyLine);
            fixture_git(box.workspace(), {"add", "settings.py"});
            const auto leak = commit_in_sandbox(box, tools);
            const std::string said = leak.stdout_text + leak.stderr_text;
            EXPECT_NE(leak.exit_code, 0) << said;
            EXPECT_NE(said.find("AWS Access Key ID"), npos) << said;
            EXPECT_EQ(git_out(box.workspace(), {"rev-list", "--count", "HEAD"}), "2\n") << said;
        }
    }
}

// The secret forms and the everyday files beside them, made up at run time so
// this file holds none: each secret with the text that must never be shown.
struct SecretFile {
    std::string path;
    std::string text;
    std::string secret;   // never printed
    std::string message;  // the finding's message
};

std::vector<SecretFile> secret_forms() {
    const std::string b64 = std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZ") + "abcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string azure = b64 + b64.substr(0, 22) + "==";
    const std::string hex32 = std::string("9f8e7d6c5b4a3928") + "1706f5e4d3c2b1a0";
    const std::string hook_key = std::string("q8Lr2Vx7Nk4T") + "z1Wm6Hc9Bp3Y";
    const std::string pct = std::string("3GE4dw%") + "fLOyddty*";
    const std::string url_pw = std::string("Zk8%21") + "qPm2vLx9tRw4n";
    const std::string netrc_pw = std::string("Zk8qPm2") + "vLx9tRw4n";
    const std::string google = std::string("AIza") + "Sy3Lr2Vx7Nk4Tz1Wm6Hc9Bp3Yd5Fs0Gj2K-";
    // base64 of a made-up password, as a Kubernetes Secret keeps it.
    const std::string k8s = std::string("V21zNHFQbTJ2") + "THg5dFJ3NG4=";
    const std::string literal = "Hardcoded secret/credential literal assignment detected";
    return {
        {"app/storage.py", "CONN = \"DefaultEndpointsProtocol=https;AccountName=prod;AccountKey=" + azure + "\"\n", azure,
         "Azure storage account key detected in diff"},
        {"app/notify.py", "WEBHOOK = \"https://hooks.slack" ".com/services/T0AB12CD3/B0EF45GH6/" + hook_key + "\"\n",
         hook_key, "Slack incoming webhook URL detected in diff"},
        {"ci/login.sh", "echo \"machine api.corp.internal login svc password " + netrc_pw + "\" >> ~/.netrc\n", netrc_pw,
         "netrc login password detected in diff"},
        {"conf/db.toml", "password = \"" + pct + "\"\n", pct, literal},
        {"app/api.py", "API = \"https://svc:" + url_pw + "@api.internal.corp/v1\"\n", url_pw,
         "Database/service connection string with credentials detected in diff"},
        {"app/http.py", "HEADERS = {\"X-API-Key\": \"" + hex32 + "\"}\n", hex32, literal},
        {"web/http.js", "const h = { Authorization: `Bearer " + hex32.substr(0, 24) + "7a7a7a7a` };\n",
         hex32.substr(0, 24), "Hardcoded Bearer authorization token detected in diff"},
        {"app/maps.py", "KEY = \"" + google + "\"\n", google.substr(4), "Google API key detected in diff"},
        {"k8s/db-secret.yaml", "kind: Secret\ndata:\n  password: " + k8s + "\n", k8s, literal},
    };
}

// The documentation example pair AWS publishes, placeholders and look-ups.
std::vector<std::pair<std::string, std::string>> everyday_files() {
    return {
        {"README.md", "export AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE\n"
                      "export AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n"},
        {"docs/aws.md", "aws_secret_access_key: wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n"},
        {"tests/fixtures/creds.json", "{\"aws_access_key_id\": \"AKIAIOSFODNN7EXAMPLE\"}\n"},
        {".github/workflows/ci.yml",
         "      - run: echo \"machine github.com login x password ${{ secrets.GH_TOKEN }}\" > ~/.netrc\n"},
        {"web/auth.js", "const h = { Authorization: `Bearer ${token}` };\n"},
        {"app/db.py", "DSN = \"postgres://app:$DB_PASSWORD@db.corp/app\"\nURL = \"https://%s:%s@h.corp/\" % (u, p)\n"},
    };
}

nlohmann::json served_commit(const std::string& message = "") {
    nlohmann::json args = {{"action", "commit"}};
    if (!message.empty()) args["message"] = message;
    return {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", "git_action"}, {"arguments", args}}}};
}

std::string served_text(const platform::CaptureResult& run) {
    const auto reply = nlohmann::json::parse(run.stdout_text.substr(0, run.stdout_text.find('\n')), nullptr, false);
    if (!reply.is_object() || !reply.contains("result")) return "no reply: " + run.stdout_text + run.stderr_text;
    return reply["result"]["content"][0]["text"].get<std::string>();
}

// Through `mcp serve`: each form alone is refused with its finding masked,
// and the everyday files are committed.
TEST(CommitScan, ServedCommitsRefuseEachSecretFormAndCommitTheEverydayFiles) {
    for (const SecretFile& f : secret_forms()) {
        SCOPED_TRACE(f.path);
        Sandbox box;
        make_project(box);
        write_text(box.workspace() / f.path, f.text);
        auto run = run_brenwick(box, {"--workspace", box.workspace().string(), "mcp", "serve"}, {},
                                served_commit().dump() + "\n");
        const std::string text = served_text(run);
        EXPECT_TRUE(text.starts_with("Security Block: git commit: the change adds 1 secret(s)")) << text;
        EXPECT_NE(text.find(f.path), npos) << text;
        EXPECT_NE(text.find(f.message), npos) << text;
        EXPECT_EQ((run.stdout_text + run.stderr_text).find(f.secret), npos) << text;
        EXPECT_EQ(git_out(box.workspace(), {"rev-list", "--count", "HEAD"}), "1\n");
    }
    Sandbox box;
    make_project(box);
    for (const auto& [path, text] : everyday_files()) write_text(box.workspace() / path, text);
    auto run = run_brenwick(box, {"--workspace", box.workspace().string(), "mcp", "serve"}, {},
                            served_commit().dump() + "\n");
    EXPECT_EQ(served_text(run).find("Security Block"), npos) << served_text(run);
    EXPECT_EQ(git_out(box.workspace(), {"rev-list", "--count", "HEAD"}), "2\n") << served_text(run);
}

// A key in the message the commit is made with: refused before anything is
// staged, through `mcp serve` and in a turn; the message shown masked.
TEST(CommitScan, AKeyInTheCommitMessageIsRefused) {
    const std::string secret = std::string("q8Lr2Vx7Nk4Tz1Wm6Hc9") + "Bp3Yd5Fs0Gj2Ka7Ue4Rn";
    const std::string message = "rotate aws key: AWS_SECRET_ACCESS_KEY=" + secret;
    {
        Sandbox box;
        make_project(box);
        const std::string staged_before = git_out(box.workspace(), {"diff", "--cached"});
        write_text(box.workspace() / "pkg" / "calc.py", "def add(a, b):\n    return b + a\n");
        auto run = run_brenwick(box, {"--workspace", box.workspace().string(), "mcp", "serve"}, {},
                                served_commit(message).dump() + "\n");
        const std::string text = served_text(run);
        EXPECT_EQ(text, "Security Block: git commit: the commit message holds 1 secret(s) and nothing was committed "
                        "(the change is left as it was): commit message:1 AWS Secret Access Key detected in diff "
                        "`rotate aws key: AWS_SECRET_ACCESS_KEY=[AWS_SECRET_REDACTED]`");
        EXPECT_EQ((run.stdout_text + run.stderr_text).find(secret), npos);
        EXPECT_EQ(git_out(box.workspace(), {"rev-list", "--count", "HEAD"}), "1\n");
        EXPECT_EQ(git_out(box.workspace(), {"diff", "--cached"}), staged_before) << "nothing was staged";
    }
    Sandbox box;
    make_project(box);
    write_text(box.workspace() / "pkg" / "calc.py", "def add(a, b):\n    return b + a\n");
    FakeModelServer model;
    model.script("/v1/chat/completions",
                 {openai_reply(tool_call_text("git_action", {{"action", "commit"}, {"message", message}})),
                  openai_reply("Done.")});
    auto run = run_brenwick(box, model_args(model, {"--mode", "auto", "commit the change"}), {{"NO_COLOR", "1"}});
    const auto requests = model.requests_to("/v1/chat/completions");
    ASSERT_GE(requests.size(), 2u) << run.stdout_text << run.stderr_text;
    EXPECT_NE(requests[1].body.find("the commit message holds 1 secret(s) and nothing was committed"), npos)
        << requests[1].body;
    EXPECT_EQ((run.stdout_text + run.stderr_text).find(secret), npos);
    EXPECT_EQ(git_out(box.workspace(), {"rev-list", "--count", "HEAD"}), "1\n");
}

// `/pr` and the guard's hook under real `git commit` read the same forms:
// all of them in one change are refused, each named and masked; the
// everyday files pass both.
TEST(CommitScan, PrAndTheHookRefuseTheSecretFormsAndPassTheEverydayFiles) {
    BRENWICK_SKIP_WITHOUT_SANDBOX();
    const auto forms = secret_forms();
    {
        Sandbox box;
        make_project(box);
        for (const SecretFile& f : forms) write_text(box.workspace() / f.path, f.text);
        auto run = run_brenwick(box, {"--workspace", box.workspace().string(), "--test-cmd", "true"},
                                {{"NO_COLOR", "1"}}, std::string("/pr\n"));
        const std::string said = run.stdout_text + run.stderr_text;
        EXPECT_NE(run.stderr_text.find(fmt::format("[FAIL] Delivery failed: the change adds {} secret(s) and was not "
                                                   "committed (it is left on disk)",
                                                   forms.size())),
                  npos)
            << said;
        for (const SecretFile& f : forms) {
            EXPECT_NE(said.find(f.path), npos) << f.path;
            EXPECT_EQ(said.find(f.secret), npos) << f.path;
        }
        EXPECT_EQ(git_out(box.workspace(), {"rev-list", "--count", "HEAD"}), "1\n") << said;
    }
    {
        Sandbox box;
        make_project(box);
        for (const auto& [path, text] : everyday_files()) write_text(box.workspace() / path, text);
        auto run = run_brenwick(box, {"--workspace", box.workspace().string(), "--test-cmd", "true"},
                                {{"NO_COLOR", "1"}}, std::string("/pr\n"));
        const std::string said = run.stdout_text + run.stderr_text;
        EXPECT_EQ(said.find("secret(s)"), npos) << said;
        EXPECT_EQ(git_out(box.workspace(), {"rev-list", "--count", "HEAD"}), "2\n") << said;
    }
    Sandbox box;
    make_project(box);
    fixture_git(box.workspace(), {"commit", "-q", "-m", "notes"});
    auto install = run_brenwick(box, {"guard", "--install"}, {{"NO_COLOR", "1"}});
    ASSERT_NE(install.stdout_text.find("Pre-commit hook (created)"), npos) << install.stdout_text << install.stderr_text;
    for (const SecretFile& f : forms) write_text(box.workspace() / f.path, f.text);
    fixture_git(box.workspace(), {"add", "-A"});
    const auto leak = commit_in_sandbox(box);
    const std::string said = leak.stdout_text + leak.stderr_text;
    EXPECT_NE(leak.exit_code, 0) << said;
    for (const SecretFile& f : forms) {
        EXPECT_NE(said.find(f.path), npos) << f.path << "\n" << said;
        EXPECT_NE(said.find(f.message.substr(0, 20)), npos) << f.message << "\n" << said;
        EXPECT_EQ(said.find(f.secret), npos) << f.path;
    }
    EXPECT_EQ(git_out(box.workspace(), {"rev-list", "--count", "HEAD"}), "2\n");
    fixture_git(box.workspace(), {"reset", "-q"});
    for (const SecretFile& f : forms) stdfs::remove(box.workspace() / f.path);
    for (const auto& [path, text] : everyday_files()) write_text(box.workspace() / path, text);
    fixture_git(box.workspace(), {"add", "-A"});
    const auto quiet = commit_in_sandbox(box);
    EXPECT_EQ(quiet.exit_code, 0) << quiet.stdout_text << quiet.stderr_text;
    EXPECT_EQ(git_out(box.workspace(), {"rev-list", "--count", "HEAD"}), "3\n");
}

// The edit's preview in a turn shows a YAML secret value masked whole, past
// the "/" that base64 holds, and an id and its secret on one line both masked.
TEST(CommitScan, TheEditPreviewMasksBase64ValuesWhole) {
    Sandbox box;
    make_project(box);
    const std::string secret = std::string("q8Lr2Vx7Nk4Tz/1Wm6Hc9Bp/") + "3Yd5Fs0Gj2Ka7Ue4Rn";
    const std::string pair_secret = std::string("Hx3Nq7Wb2Lk9Pz4Rc8Vm") + "1Ty6Gd5Fs0J/+aEu2Ko7";  // 40 base64 characters
    const std::string text = "aws:\n  access_key_id: " + kKeyId + "\n  secret_access_key: " + secret + "\n" +
                             "  pair: " + kKeyId + "," + pair_secret + "\n";
    FakeModelServer model;
    model.script("/v1/chat/completions",
                 {openai_reply(tool_call_text("write_file", {{"path", "conf/aws.yaml"}, {"content", text}})),
                  openai_reply("Done.")});
    auto run = run_brenwick(box, model_args(model, {"--mode", "auto", "write the config"}), {{"NO_COLOR", "1"}});
    const std::string said = run.stdout_text + run.stderr_text;
    ASSERT_NE(said.find("conf/aws.yaml"), npos) << said;
    for (const std::string& piece : {secret.substr(0, 13), secret.substr(14, 10), secret.substr(25),
                                     pair_secret.substr(0, 20), kKeyId})
        EXPECT_EQ(said.find(piece), npos) << piece << "\n" << said;
    const auto requests = model.requests_to("/v1/chat/completions");
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1].body.find(secret.substr(14, 10)), npos) << requests[1].body;
}

// In a turn: the model's commit of AWS's documentation pair and of everyday
// placeholders is made; `--fix --commit` refuses a repair that adds one of
// the new forms.
TEST(CommitScan, ATurnCommitsTheEverydayFilesAndARepairWithAWebhookIsNotCommitted) {
    {
        Sandbox box;
        make_project(box);
        FakeModelServer model;
        std::vector<FakeReply> replies;
        for (const auto& [path, text] : everyday_files())
            replies.push_back(openai_reply(tool_call_text("write_file", {{"path", path}, {"content", text}})));
        replies.push_back(openai_reply(tool_call_text("git_action", {{"action", "commit"}, {"message", "docs"}})));
        replies.push_back(openai_reply("Done."));
        model.script("/v1/chat/completions", replies);
        auto run = run_brenwick(box, model_args(model, {"--mode", "auto", "write the docs and commit"}),
                                {{"NO_COLOR", "1"}});
        const auto requests = model.requests_to("/v1/chat/completions");
        ASSERT_EQ(requests.size(), replies.size()) << run.stdout_text << run.stderr_text;
        EXPECT_EQ(requests.back().body.find("Security Block"), npos) << requests.back().body;
        EXPECT_EQ(git_out(box.workspace(), {"rev-list", "--count", "HEAD"}), "2\n") << requests.back().body;
    }
    Sandbox box;
    make_project(box);
    fixture_git(box.workspace(), {"commit", "-q", "-m", "notes"});
    write_text(box.workspace() / "test_calc.py",
               "from pkg.calc import add\n\n\ndef test_add():\n    assert add(2, 2) == 5\n");
    write_text(box.workspace() / "pkg" / "__init__.py", "");
    fixture_git(box.workspace(), {"add", "-A"});
    fixture_git(box.workspace(), {"commit", "-q", "-m", "test"});
    const SecretFile webhook = secret_forms()[1];
    FakeModelServer model;
    model.script("/v1/chat/completions",
                 {openai_reply(tool_call_text("apply_patch", {{"path", "pkg/calc.py"},
                                                              {"original", "return a + b"},
                                                              {"replacement", "return a + b + 1\n\n\n" + webhook.text}})),
                  openai_reply("Done.")});
    auto run = run_brenwick(box, model_args(model, {"--commit", "--branch", "fixb", "--no-symbolic", "fix", "-n", "1"}),
                            {{"NO_COLOR", "1"}});
    const std::string said = run.stdout_text + run.stderr_text;
    EXPECT_EQ(run.exit_code, 1) << said;
    EXPECT_NE(run.stderr_text.find("[FAIL] Delivery failed: the change adds 1 secret(s) and was not committed (it is "
                                   "left on disk): pkg/calc.py:5 Slack incoming webhook URL detected in diff"),
              npos)
        << said;
    EXPECT_EQ(said.find(webhook.secret), npos) << said;
    EXPECT_EQ(git_out(box.workspace(), {"rev-list", "--count", "HEAD"}), "3\n") << said;
}

}  // namespace
}  // namespace brenwick::testing
