#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "guard/git_exec.hpp"
#include "guard/scan.hpp"
#include "repo_fixture.hpp"

namespace brenwick::guard {
namespace {

using testing::kFakeGithubToken;
using testing::TempRepo;

class GuardScan : public ::testing::Test {
protected:
    void SetUp() override {
        repo.write("src/lib.rs", "pub fn add(a: i32, b: i32) -> i32 {\n    a + b\n}\n");
        repo.write("tests/api_test.py", "def test_a():\n    assert 1 == 1\n    assert 2 == 2\n");
        repo.write("img.bin", std::string("\x00\x01\x02\x03", 4));
        repo.commit_all();
    }
    GuardReport scan(GuardOptions o = {}) {
        auto r = run_guard_scan(repo.root(), o);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().report());
        return r.value_or(GuardReport{});
    }
    TempRepo repo;
};

TEST_F(GuardScan, NothingStagedPasses) {
    auto r = scan();
    EXPECT_EQ(r.scope, "Staged diff (git diff --staged)");
    EXPECT_EQ(r.files_scanned, 0u);
    EXPECT_TRUE(r.findings.empty());
    EXPECT_TRUE(r.passed);
    EXPECT_EQ(r.workspace, repo.root().string());
}

TEST_F(GuardScan, StagedTokenBlocksUnstagedDoesNot) {
    repo.write("src/keys.rs", "pub const T: &str = \"" + kFakeGithubToken + "\";\n");
    EXPECT_TRUE(scan().passed);  // not staged yet
    repo.git({"add", "src/keys.rs"});
    auto r = scan();
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.blocking_count, 1u);
    ASSERT_EQ(r.findings.size(), 1u);
    EXPECT_EQ(r.findings[0].category, GuardCategory::SecretLeak);
    auto json = report_json_text(r);
    EXPECT_EQ(json.find("ghp_"), std::string::npos);
    auto parsed = nlohmann::json::parse(json);
    EXPECT_EQ(parsed["findings"][0]["category"], "secret_leak");
}

TEST_F(GuardScan, StagedBlobWinsOverLaterWorkingTreeEdit) {
    repo.stage("src/lib.rs", "pub fn add(a: Option<i32>) -> i32 {\n    a.unwrap()\n}\n");
    repo.write("src/lib.rs", "pub fn add(a: Option<i32>) -> i32 {\n    a.unwrap_or(0)\n}\n");
    auto r = scan();
    ASSERT_EQ(r.findings.size(), 1u);
    EXPECT_EQ(r.findings[0].category, GuardCategory::PanicHazard);
    EXPECT_EQ(r.findings[0].line, 2u);
    // With --all the working tree is read, where the hazard is gone.
    EXPECT_TRUE(scan({.all = true}).findings.empty());
    EXPECT_EQ(scan({.all = true}).scope, "Working tree + staged (git diff HEAD)");
}

TEST_F(GuardScan, NewFileTextFallsBackToTheWorkingTree) {
    repo.stage("src/lib.rs", "staged\n");
    repo.write("src/lib.rs", "edited\n");
    repo.write("untracked.rs", "only here\n");
    repo.write("latin1.rs", std::string("caf\xe9\n"));
    detail::BlobReader reader(repo.root());
    auto read_new_file_text = [&](const std::filesystem::path& root, std::string_view path, bool all) {
        return detail::read_new_file_text(reader, root, path, all);
    };
    EXPECT_EQ(read_new_file_text(repo.root(), "src/lib.rs", false), "staged\n");
    EXPECT_EQ(read_new_file_text(repo.root(), "src/lib.rs", true), "edited\n");
    EXPECT_EQ(read_new_file_text(repo.root(), "untracked.rs", false), "only here\n");
    EXPECT_EQ(read_new_file_text(repo.root(), "latin1.rs", true), std::nullopt);
    EXPECT_EQ(read_new_file_text(repo.root(), "missing.rs", false), std::nullopt);
}

TEST_F(GuardScan, SensitiveFilesRenamesAndBinaries) {
    repo.stage(".env", "X=1\n");
    repo.git({"mv", "src/lib.rs", "src/core.rs"});
    repo.stage("img.bin", std::string("\x00\x09\x08\x07", 4));
    auto r = scan();
    ASSERT_EQ(r.findings.size(), 1u);
    EXPECT_EQ(r.findings[0].category, GuardCategory::SensitiveFile);
    EXPECT_EQ(r.findings[0].file, ".env");
    EXPECT_EQ(r.findings[0].suggestion, "Unstage with `git reset HEAD .env` and add it to `.gitignore`.");
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.files_scanned, 3u);

    // A deleted sensitive file is no finding; a rename to a sensitive name is.
    repo.commit_all();
    repo.git({"rm", "-q", ".env"});
    EXPECT_TRUE(scan().findings.empty());
    repo.git({"mv", "src/core.rs", "id_rsa"});
    auto renamed = scan();
    ASSERT_EQ(renamed.findings.size(), 1u);
    EXPECT_EQ(renamed.findings[0].file, "id_rsa");
}

TEST_F(GuardScan, WeakenedTestWarnsAndVerdictFlags) {
    repo.stage("tests/api_test.py", "def test_a():\n    assert 1 == 1\n");
    auto r = scan();
    ASSERT_FALSE(r.findings.empty());
    EXPECT_EQ(r.findings[0].category, GuardCategory::TestTampering);
    EXPECT_EQ(r.findings[0].severity, GuardSeverity::Warn);
    EXPECT_TRUE(r.passed);
    EXPECT_EQ(r.warning_count, r.findings.size());
    EXPECT_FALSE(scan({.strict = true}).passed);
    EXPECT_TRUE(scan({.strict = true, .warn_only = true}).passed);
    EXPECT_EQ(scan({.strict = true, .warn_only = true}).blocking_count, 0u);
}

TEST_F(GuardScan, FindingsSortBySeverityFileThenLine) {
    repo.stage("b.rs", "fn f() {\n    x.unwrap();\n    y.expect(\"e\");\n}\n");
    repo.stage("a.rs", "fn g() {\n    x.unwrap();\n}\n" + std::string(6, '\n') + "fn h() { z.unwrap(); }\n");
    repo.stage("Z.rs", "fn z() { q.unwrap(); }\n");
    repo.stage(".env", "A=1\n");
    auto r = scan();
    std::vector<std::pair<std::string, std::uint64_t>> order;
    for (const auto& f : r.findings) order.emplace_back(f.file, f.line.value_or(0));
    EXPECT_EQ(order, (std::vector<std::pair<std::string, std::uint64_t>>{
                         {".env", 0}, {"Z.rs", 1}, {"a.rs", 2}, {"a.rs", 10}, {"b.rs", 2}, {"b.rs", 3}}));
    EXPECT_EQ(r.findings.back().severity, GuardSeverity::Warn);
}

// Repository configuration must never make the scan run a program: no
// filesystem monitor, external diff or textconv driver.
TEST_F(GuardScan, RunsNoProgramConfiguredInTheRepository) {
    auto marker = repo.root() / "ran";
    repo.write("hook.sh", "#!/bin/sh\necho \"$0 $*\" >> '" + marker.string() + "'\ncat \"$1\" 2>/dev/null\n");
    std::filesystem::permissions(repo.root() / "hook.sh", std::filesystem::perms::owner_all);
    const std::string script = (repo.root() / "hook.sh").string();
    repo.git({"config", "core.fsmonitor", script});
    repo.git({"config", "diff.external", script});
    repo.git({"config", "diff.conv.textconv", script});
    repo.write(".gitattributes", "*.rs diff=conv\n");
    repo.stage("src/lib.rs", "pub fn add(a: Option<i32>) -> i32 {\n    a.unwrap()\n}\n");
    std::filesystem::remove(marker);  // git's own `add` above may use the monitor
    auto r = scan({.all = true});
    EXPECT_EQ(r.findings.size(), 1u);
    scan();
    EXPECT_FALSE(std::filesystem::exists(marker)) << fs::read_regular_file(marker, 4096).value_or("");
}

TEST(GuardScanErrors, OutsideARepositoryNamesTheWorkspaceAsPassed) {
    TempRepo dir(false);
    auto r = run_guard_scan(dir.root() / "." , {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Workspace `" + (dir.root() / ".").string() +
                                       "` is not a Git repository (run `git init` or pass `--workspace <repo>`).");
}

TEST(GuardScanErrors, AllWithoutCommitsReadsTheStagedDiff) {
    TempRepo repo;
    repo.stage("src/a.rs", "fn a() { x.unwrap(); }\n");
    repo.write("src/a.rs", "fn a() { x.unwrap(); y.unwrap(); }\n");
    auto r = run_guard_scan(repo.root(), {.all = true});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->scope, "Staged diff (git diff --staged)");
    // The post-change text comes from the working tree; the added line is line 1.
    EXPECT_EQ(r->findings.size(), 1u);
}

TEST(ReportJson, KeyOrderAndNulls) {
    GuardReport r;
    r.findings.push_back({GuardSeverity::Critical, GuardCategory::SensitiveFile, ".env", std::nullopt, "m", std::nullopt, "s"});
    auto j = to_json(r);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"workspace", "scope", "files_scanned", "insertions", "deletions",
                                              "tests_updated", "blocking_count", "warning_count", "passed",
                                              "duration_ms", "findings"}));
    EXPECT_EQ(j["findings"][0].dump(),
              R"({"severity":"CRITICAL","category":"sensitive_file","file":".env","line":null,"message":"m","snippet":null,"suggestion":"s"})");
}

}  // namespace
}  // namespace brenwick::guard
