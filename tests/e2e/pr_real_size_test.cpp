// `/pr` in repositories of real size, through the built binary in the
// suite's sandbox with real git and pytest, against a loopback stand-in for
// the hosting API: the change is listed from git however many files the
// repository holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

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

constexpr std::string_view kBuggy = "def clamp(x, lo, hi):\n    return max(lo, x)\n";
constexpr std::string_view kFixed = "def clamp(x, lo, hi):\n    return max(lo, min(x, hi))\n";
constexpr std::string_view kPlaceholders = "SECRET_KEY=\nAPI_KEY=<your-api-key>\n";

// A committed pytest project among `files` small files of other kinds (a
// docs tree, data, a few modules), with a GitHub origin whose pushes land in
// a bare repository beside it.
void make_repository(const Sandbox& box, size_t files) {
    const stdfs::path ws = box.workspace();
    write_text(ws / "calc.py", std::string(kBuggy));
    write_text(ws / "tests/test_calc.py",
               "from calc import clamp\n\n\ndef test_clamp():\n    assert clamp(9, 0, 5) == 5\n\n\n"
               "def test_add0():\n    assert clamp(3, 0, 5) == 3\n");
    write_text(ws / "pytest.ini", "[pytest]\npythonpath = .\naddopts = -p no:cacheprovider\ntestpaths = tests\n");
    for (size_t i = 0; i < files; ++i) {
        const std::string dir = fmt::format("pkg/part{:03}", i / 100);
        const char* kind = i % 10 == 0 ? "md" : (i % 10 == 1 ? "json" : "txt");
        write_text(ws / dir / fmt::format("item{:05}.{}", i, kind), fmt::format("entry {}\n", i));
    }
    fixture_git(ws, {"init", "-q", "-b", "main"});
    fixture_git(ws, {"add", "-A"});
    fixture_git(ws, {"commit", "-q", "-m", "init"});
    fixture_git(box.root, {"init", "-q", "--bare", "origin.git"});
    fixture_git(ws, {"remote", "add", "origin", "https://github.com/acme/calc-tools.git"});
    fixture_git(ws, {"remote", "set-url", "--push", "origin", (box.root / "origin.git").string()});
}

struct PrRun {
    platform::CaptureResult run;
    std::string out;  // standard output, cards unwrapped
    std::vector<LoggedRequest> pulls;
};

// `input` piped to the program in the sandbox, the workspace trusted (so
// the push reaches the bare origin), the hosting API answering on loopback.
PrRun deliver(const Sandbox& box, const std::string& input) {
    FakeModelServer api;
    api.handle("/repos/acme/calc-tools/pulls", [](const LoggedRequest&) {
        FakeReply r;
        r.status = 201;
        r.content_type = "application/json";
        r.pieces = {R"({"html_url":"https://github.com/acme/calc-tools/pull/7"})"};
        return r;
    });
    const std::vector<std::string> argv = {"--workspace", box.workspace().string(), "--test-cmd", "pytest -q"};
    std::vector<platform::EnvOverride> env = kOfflineEnv;
    env.insert(env.end(), {{"GITHUB_TOKEN", "ghp_loopback"},
                           {"GITHUB_API_URL", api.base_url()},
                           {"BRENWICK_TRUST_WORKSPACE", "true"},
                           {"GIT_AUTHOR_NAME", "t"},
                           {"GIT_AUTHOR_EMAIL", "t@t"},
                           {"GIT_COMMITTER_NAME", "t"},
                           {"GIT_COMMITTER_EMAIL", "t@t"},
                           {"PATH", "/usr/bin:/bin"}});
    PrRun r{run_brenwick_in_sandbox(box, argv, env, input), {}, {}};
    r.out = unwrapped(r.run.stdout_text);
    r.pulls = api.requests_to("/repos/acme/calc-tools/pulls");
    return r;
}

std::string last_commit(const Sandbox& box) {
    // The sandbox's user owns the repository now.
    return git_out(box.workspace(), {"-c", "safe.directory=*", "-c", "core.quotePath=false", "log", "-1", "--format=%s", "--name-only",
                                     "fix/brenwick-remediation-round-1"});
}

// Above the checkpoint's budget (1,500 files) as well as far above it: the
// change git shows is what `/pr` lists, verifies, commits and opens a pull
// request for, a name git quotes included; the credential file beside it is
// named and left out, the template holding only placeholders is committed.
TEST(PrRealSize, DeliversTheChangeGitListsWhateverTheRepositorySize) {
    if (!platform::find_program("pytest")) GTEST_SKIP() << "pytest is not installed";
    BRENWICK_SKIP_WITHOUT_SANDBOX();
    for (size_t files : {3000u, 20000u}) {
        SCOPED_TRACE(files);
        Sandbox box;
        make_repository(box, files);
        write_text(box.workspace() / "calc.py", std::string(kFixed));
        write_text(box.workspace() / ".env.example", std::string(kPlaceholders));
        write_text(box.workspace() / ".env", "API_TOKEN=do-not-commit-4242\n");
        // A name git quotes in its listings (bytes outside ASCII).
        write_text(box.workspace() / "notes/caf\xC3\xA9.md", "menu\n");
        const PrRun r = deliver(box, "/pr\n");
        const std::string all = r.out + r.run.stderr_text;
        EXPECT_EQ(r.run.exit_code, 0) << all;
        EXPECT_EQ(all.find("Nothing to deliver"), npos) << all;
        EXPECT_NE(r.out.find("Left out of the commit as credential files (1): .env"), npos) << all;
        EXPECT_NE(r.out.find("Files to commit (3):"), npos) << all;
        EXPECT_NE(r.out.find("VERIFICATION RECEIPT \xC2\xB7 VERIFIED"), npos) << all;
        EXPECT_NE(r.out.find("Fix committed cleanly: `fix(remediation): verified tests green via Brenwick (round 1, "
                             "rcpt_"),
                  npos)
            << all;
        EXPECT_NE(r.out.find("Pull Request Created: https://github.com/acme/calc-tools/pull/7"), npos) << all;
        ASSERT_EQ(r.pulls.size(), 1u) << all;
        const std::string commit = last_commit(box);
        EXPECT_NE(commit.find("\ncalc.py\n"), npos) << commit;
        EXPECT_NE(commit.find("\n.env.example\n"), npos) << commit;
        EXPECT_NE(commit.find("\nnotes/caf\xC3\xA9.md\n"), npos) << commit;
        EXPECT_EQ(commit.find("\n.env\n"), npos) << commit;
        EXPECT_EQ(commit.find("pkg/"), npos) << commit;
    }
}

}  // namespace
}  // namespace brenwick::testing
