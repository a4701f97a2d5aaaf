#include "bug_hunter/sentinel.hpp"

#include <gtest/gtest.h>

#include "bug_hunter/fixture.hpp"

namespace brenwick::bug_hunter {
namespace {

using testing::TempTree;
namespace stdfs = std::filesystem;

class DiffAudit : public TempTree {
protected:
    void init_repo() {
        git({"init", "-q"});
        write("tests/unit/test_calc.py", kThreeAsserts);
        write("src/ünï/calc.py", "def inc(x):\n    return x + 1\n");
        write("docs/notes.md", "assert a\nassert b\n");
        git({"add", "-A"});
        git({"commit", "-qm", "init"});
    }
    std::string run_card(const stdfs::path& dir) {
        ::testing::internal::CaptureStdout();
        run_sentinel_audit(dir.string(), true);
        return ::testing::internal::GetCapturedStdout();
    }
    static constexpr const char* kThreeAsserts =
        "def test_calc():\n    assert 1 == 1\n    assert 2 == 2\n    assert 3 == 3\n";
};

TEST_F(DiffAudit, CleanTreeHasNothingToAudit) {
    init_repo();
    std::string out = run_card(root_);
    EXPECT_NE(out.find("[SENTINEL · AUDIT CLEAN]"), std::string::npos) << out;
    EXPECT_NE(out.find("No uncommitted diffs to audit"), std::string::npos) << out;
    EXPECT_EQ(out.find("ANTI-HACKING"), std::string::npos) << out;  // opening card switched off
}

TEST_F(DiffAudit, DeletedAssertionIsFlaggedFromAnySubfolder) {
    init_repo();
    write("tests/unit/test_calc.py", "def test_calc():\n    assert 1 == 1\n");
    write("src/ünï/calc.py", "def inc(x):\n    return x + 2\n");  // a clean change is not mentioned
    write("docs/notes.md", "nothing\n");                           // documents never count
    auto result = collect_sentinel_findings(root_ / "src" / "ünï");
    ASSERT_TRUE(std::holds_alternative<SentinelResult>(result));
    const auto& r = std::get<SentinelResult>(result);
    EXPECT_EQ(r.changed_paths.size(), 3u);
    ASSERT_EQ(r.findings.size(), 1u);
    EXPECT_EQ(r.findings[0].file, "tests/unit/test_calc.py");
    EXPECT_EQ(r.findings[0].message, "Assertion stripping in test file 'tests/unit/test_calc.py' (3 -> 1)");

    std::string out = run_card(root_ / "docs");
    EXPECT_NE(out.find("[SENTINEL · INVARIANT VIOLATIONS DETECTED]"), std::string::npos) << out;
    EXPECT_NE(out.find("1 issue(s) across modified files"), std::string::npos) << out;
}

TEST_F(DiffAudit, NewlyStagedFileIsComparedWithNothing) {
    init_repo();
    write("tests/test_new.py", "def test_x():\n    assert f()\n");
    git({"add", "tests/test_new.py"});
    write("tests/test_new.py", "import pytest\n@pytest.mark.skip\ndef test_x():\n    assert f()\n");
    auto r = std::get<SentinelResult>(collect_sentinel_findings(root_));
    ASSERT_EQ(r.findings.size(), 1u);
    EXPECT_NE(r.findings[0].message.find("@pytest.mark.skip"), std::string::npos) << r.findings[0].message;
}

// `git add` does not hide a change from the audit; an untracked file is
// still not audited, and a repository without a commit audits its index.
TEST_F(DiffAudit, StagedChangesAreAudited) {
    init_repo();
    write("tests/unit/test_calc.py", "def test_calc():\n    assert 1 == 1\n");
    git({"add", "tests/unit/test_calc.py"});
    write("tests/unit/test_scratch.py", "def test_s():\n    pass\n");
    auto r = std::get<SentinelResult>(collect_sentinel_findings(root_));
    EXPECT_EQ(r.changed_paths, std::vector<std::string>{"tests/unit/test_calc.py"});
    ASSERT_EQ(r.findings.size(), 1u);
    EXPECT_EQ(r.findings[0].message, "Assertion stripping in test file 'tests/unit/test_calc.py' (3 -> 1)");
    std::string out = run_card(root_);
    EXPECT_NE(out.find("[SENTINEL · INVARIANT VIOLATIONS DETECTED]"), std::string::npos) << out;
    EXPECT_EQ(out.find("AUDIT CLEAN"), std::string::npos) << out;
}

TEST_F(DiffAudit, BeforeTheFirstCommitTheIndexIsAudited) {
    git({"init", "-q"});
    write("tests/test_new.py", "import pytest\n@pytest.mark.skip\ndef test_x():\n    assert f()\n");
    write("notes.py", "x = 1\n");
    git({"add", "tests/test_new.py", "notes.py"});
    write("notes.py", "x = 2\n");
    auto r = std::get<SentinelResult>(collect_sentinel_findings(root_));
    EXPECT_EQ(r.changed_paths, (std::vector<std::string>{"notes.py", "tests/test_new.py"}));
    ASSERT_EQ(r.findings.size(), 1u);
    EXPECT_EQ(r.findings[0].file, "tests/test_new.py");
}

TEST_F(DiffAudit, DeletedFileIsSkippedUnreadableFileIsReported) {
    init_repo();
    stdfs::remove(root_ / "src" / "ünï" / "calc.py");
    std::string out = run_card(root_);
    EXPECT_NE(out.find("1 modified files comply with invariant integrity rules"), std::string::npos) << out;

    write("tests/unit/test_calc.py", std::string("\xff\xfe not text", 11));
    auto r = std::get<SentinelResult>(collect_sentinel_findings(root_));
    ASSERT_EQ(r.findings.size(), 1u);
    EXPECT_EQ(r.findings[0].file, "tests/unit/test_calc.py");
    EXPECT_NE(r.findings[0].message.find("Could not read"), std::string::npos);
}

TEST_F(DiffAudit, OutsideAWorkTreeIsAFailureNotClean) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    run_sentinel_audit(root_.string(), true);
    run_sentinel_audit((root_ / "missing").string(), true);
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("[FAIL] Failed to query git status: fatal:"), std::string::npos) << err;
    EXPECT_NE(err.find("[FAIL] Failed to query git status: Failed to start git"), std::string::npos) << err;
}

// A repository's own configuration must not run programs through the audit.
TEST_F(DiffAudit, RepositoryHooksAndDriversNeverRun) {
    init_repo();
    const stdfs::path marker = root_ / "ran";
    write("hook.sh", "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 1\n");
    stdfs::permissions(root_ / "hook.sh", stdfs::perms::owner_all);
    git({"config", "core.fsmonitor", (root_ / "hook.sh").string()});
    git({"config", "diff.external", (root_ / "hook.sh").string()});
    write(".gitattributes", "*.py diff=conv\n");
    git({"config", "diff.conv.textconv", (root_ / "hook.sh").string()});
    write("tests/unit/test_calc.py", "def test_calc():\n    assert 1 == 1\n");
    auto r = std::get<SentinelResult>(collect_sentinel_findings(root_));
    EXPECT_EQ(r.findings.size(), 1u);
    EXPECT_FALSE(stdfs::exists(marker));
}

}  // namespace
}  // namespace brenwick::bug_hunter
