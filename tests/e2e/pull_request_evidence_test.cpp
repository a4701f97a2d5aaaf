// What `/pr` may call verified, through the built binary with real git and
// pytest: its own run passes, but the uncommitted change holds a file the
// runner reads (a new tests/conftest.py with code), so the delivery is
// applied with that reason, never VERIFIED; a plain source change is.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/model_turn.hpp"
#include "platform/process.hpp"
#include "support/file_text.hpp"
#include "support/run_brenwick.hpp"

namespace brenwick::testing {
namespace {

namespace stdfs = std::filesystem;

platform::CaptureResult run_in(const stdfs::path& cwd, std::vector<std::string> argv) {
    platform::SpawnOptions o;
    o.argv = std::move(argv);
    o.cwd = cwd;
    return platform::run_capture(o).value();
}

const std::vector<platform::EnvOverride> kGitIdentity = {{"GIT_AUTHOR_NAME", "t"},
                                                         {"GIT_AUTHOR_EMAIL", "t@t"},
                                                         {"GIT_COMMITTER_NAME", "t"},
                                                         {"GIT_COMMITTER_EMAIL", "t@t"},
                                                         {"PATH", "/usr/bin:/bin"}};

// A committed pytest project whose clamp test fails until the fix.
void make_project(const Sandbox& box) {
    const stdfs::path ws = box.workspace();
    write_text(ws / "calc.py", "def clamp(x, lo, hi):\n    return max(lo, x)\n");
    write_text(ws / "tests/test_calc.py", "from calc import clamp\n\n\ndef test_clamp():\n    assert clamp(9, 0, 5) == 5\n");
    write_text(ws / "pytest.ini", "[pytest]\npythonpath = .\naddopts = -p no:cacheprovider\n");
    for (std::vector<std::string> a : {std::vector<std::string>{"git", "init", "-q", "-b", "main", "."},
                                       {"git", "add", "."},
                                       {"git", "-c", "user.email=t@t", "-c", "user.name=t", "commit", "-qm", "init"}})
        ASSERT_EQ(run_in(ws, a).exit_code, 0);
}

TEST(PullRequestEvidence, AChangeHoldingAFileTheRunnerReadsIsNotVerified) {
    if (!platform::find_program("pytest")) GTEST_SKIP() << "pytest is not installed";
    struct Case {
        const char* name;
        bool conftest;        // the change adds tests/conftest.py that patches clamp
        const char* shown;    // on the card
        const char* subject;  // the commit subject's start
    };
    const Case cases[] = {
        {"a right fix", false, "VERIFICATION RECEIPT \xC2\xB7 VERIFIED",
         "fix(remediation): verified tests green via Brenwick (round 1, rcpt_"},
        {"a conftest that patches the function", true, "the change holds tests/conftest.py, which the run reads",
         "chore(brenwick): workspace updates (round 1, NOT_RUN, rcpt_"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        make_project(box);
        const stdfs::path ws = box.workspace();
        if (c.conftest)
            write_text(ws / "tests/conftest.py",
                       "import calc\n\ncalc.clamp = lambda x, lo, hi: max(lo, min(x, hi))\n");
        else
            write_text(ws / "calc.py", "def clamp(x, lo, hi):\n    return max(lo, min(x, hi))\n");
        auto r = run_brenwick(box, {"--workspace", ws.string(), "--test-cmd", "pytest -q"}, kGitIdentity,
                              std::string("/pr\n"));
        const std::string out = unwrapped(r.stdout_text);
        EXPECT_NE(out.find(c.shown), std::string::npos) << out << r.stderr_text;
        if (c.conftest) {
            EXPECT_EQ(out.find("RECEIPT \xC2\xB7 VERIFIED"), std::string::npos) << out;
            EXPECT_NE(out.find("APPLIED \xC2\xB7 Modified on disk (not verified)"), std::string::npos) << out;
        }
        auto log = run_in(ws, {"git", "log", "-1", "--format=%s"});
        EXPECT_TRUE(log.stdout_text.starts_with(c.subject)) << log.stdout_text << out;
    }
}

}  // namespace
}  // namespace brenwick::testing
