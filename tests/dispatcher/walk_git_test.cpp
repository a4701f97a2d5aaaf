// list_files, find_files, search_code over real folders, and git_action in
// real repositories.
#include "dispatcher/fixture.hpp"
#include "platform/process.hpp"
#include "support/hostile_repo.hpp"
#include "support/scoped_env.hpp"
#include "util/text.hpp"

namespace brenwick::dispatcher::testing {
namespace {

// Depth counts the levels below the first one, so max_depth 1 on 'a/b' prints both c/ and the d/
// inside it. The tree built here is one level deeper than the tool will go, which is what makes
// the cap visible.
TEST(ListFiles, DepthCapsAndErrors) {
    Harness h;
    h.ws.write("a/b/c/d/deep.txt", "");
    h.ws.write("top.txt", "");
    std::filesystem::create_directories(h.ws.path("hollow"));
    auto lines_of = [&](json::Json a) { return text::split_lines(h.run("list_files", a)).size(); };
    // Header line plus: 2 levels by default, 3 at most, 1 with depth 0.
    EXPECT_EQ(lines_of(args({})), 1 + 5u);
    // The default depth of 2 gives a, a/b, a/b/c, hollow and top.txt, five entries. A request for
    // 7 is cut to 3 and adds a/b/c/d alone; without the cap deep.txt would make a seventh entry.
    EXPECT_EQ(lines_of(args({{"max_depth", 7}})), 1 + 6u);
    EXPECT_EQ(h.run("list_files", args({{"max_depth", 1}, {"path", "a/b"}})),
              "Directory structure of 'a/b':\n[DIR]  c/\n  [DIR]  d/");
    EXPECT_EQ(h.run("list_files", args({{"path", "top.txt"}})),
              "error: 'top.txt' is a file, not a directory (use `view_file` to inspect it).");
    EXPECT_EQ(h.run("list_files", args({{"path", "nope"}})), "error: Directory 'nope' does not exist in workspace.");
    EXPECT_EQ(h.run("list_files", args({{"path", "hollow"}})),
              "Directory 'hollow' is empty or contained only ignored files.");

    Harness many;
    for (int i = 0; i < 200; ++i) many.ws.write("f" + std::to_string(1000 + i), "");
    std::string out = many.run("list_files", args({}));
    auto lines = text::split_lines(out);
    // Of the 200 files 80 are printed, between the header and the closing notice, so 82 lines in
    // all. The notice is a line of its own and does not use up one of the 80 places.
    EXPECT_EQ(lines.size(), 1 + 80 + 1u);
    EXPECT_EQ(lines.back(), "  [...Vestrel Token Surgery: Capped to 80 items to conserve token budget. Specify a "
                            "subpath to inspect deeper.]");
}

// A search that finds nothing under the given path is repeated from the workspace root, and the
// heading then says so. The retry is for an existing path without hits; a path that does not exist
// is an error.
TEST(FindFiles, PatternsAndTheRootRetry) {
    Harness h;
    h.ws.write("src/main.cpp", "");
    h.ws.write("docs/guide.md", "");
    // The blanks around src are dropped before the path is resolved.
    EXPECT_EQ(h.run("find_files", args({{"pattern", "*.cpp"}, {"path", "  src  "}})),
              "Found 1 matching files for '*.cpp':\nsrc/main.cpp");
    EXPECT_EQ(h.run("find_files", args({{"pattern", "guide.md"}, {"path", "src"}})),
              "Found 1 matching files for 'guide.md' (0 in 'src', auto-expanded to workspace root '.'):\ndocs/guide.md");
    EXPECT_EQ(h.run("find_files", args({{"pattern", "zzz"}})), "No files matching 'zzz' found in '.'");
    EXPECT_EQ(h.run("find_files", args({{"pattern", "x"}, {"path", "missing"}})),
              "error: Path 'missing' does not exist in workspace.");
}

TEST(SearchCode, HitsRetriesAndMasking) {
    Harness h;
    h.ws.write("src/a.py", "def alpha():\n    return 1\n");
    // The token sits on the same line as the word searched for, so the hit itself would print it
    // if the output were not masked.
    h.ws.write("lib/b.py", "KEY = 'ghp_" + std::string(36, 'C') + "'  # needle\n");
    EXPECT_EQ(h.run("search_code", args({{"pattern", "alpha"}})), "Found 1 matches for 'alpha':\nsrc/a.py:1: def alpha():");
    // Nothing in src holds the needle, so the hit comes from the retry at the root. The check
    // stops after the line number, and the next one looks for the token's prefix in the whole
    // output.
    std::string masked = h.run("search_code", args({{"pattern", "needle"}, {"path", "src"}}));
    EXPECT_TRUE(masked.starts_with("Found 1 matches for 'needle' (0 in 'src', auto-expanded to workspace root '.'):\n"
                                   "lib/b.py:1: "))
        << masked;
    EXPECT_EQ(masked.find("ghp_"), std::string::npos);
    const std::string tip =
        ". (Tip: If searching for external services, products, libraries, or documentation, use 'web_search' or "
        "cockpit command '/search <query>'.)";
    EXPECT_EQ(h.run("search_code", args({{"pattern", "zzz"}, {"path", "src/a.py"}})),
              "No occurrences of 'zzz' found in 'src/a.py'" + tip);
    // A subagent_query of blanks alone changes nothing: the output equals that of the first
    // search.
    EXPECT_EQ(h.run("search_code", args({{"pattern", "alpha"}, {"subagent_query", "   "}})),
              "Found 1 matches for 'alpha':\nsrc/a.py:1: def alpha():");
}

// A repository with one commit, run through git_action.
struct Repo {
    Harness h;
    // The dry flag affects calls made through action(). The setup commands go straight to git, so
    // the first commit exists in a dry-run Repo too.
    explicit Repo(bool dry = false) {
        h.ctx.dry_run = dry;
        // Naming the branch keeps the tests independent of the machine's default branch setting,
        // and the local identity below lets git commit on a machine that has none configured.
        git({"init", "-q", "-b", "main"});
        git({"config", "user.email", "t@example.com"});
        git({"config", "user.name", "Tester"});
        h.ws.write("a.txt", "one\n");
        git({"add", "a.txt"});
        git({"commit", "-q", "-m", "first"});
    }
    // ASSERT_TRUE needs a function returning void, and on failure it leaves this helper alone: the
    // caller carries on with its next command.
    void git(std::vector<std::string> a) const {
        platform::SpawnOptions s;
        s.argv = {"git"};
        s.argv.insert(s.argv.end(), a.begin(), a.end());
        // This is the root of the workspace folder, not ctx.workspace_root, so the helper keeps
        // working on the whole repository after a test has narrowed the tool's workspace.
        s.cwd = h.ws.root();
        auto r = platform::run_capture(s);
        ASSERT_TRUE(r && r->exit_code == 0) << a[0];
    }
    std::string action(json::Json a) const { return h.run("git_action", a); }
};

TEST(GitAction, StatusDiffAndSilentSuccess) {
    Repo r;
    EXPECT_EQ(r.action(args({{"action", "diff"}})), "ok (no output)");
    r.h.ws.write("a.txt", "two\n");
    // Git's short form of an unstaged change is ' M a.txt'; the expected text begins at the M, so
    // leading blanks are gone from the output.
    EXPECT_EQ(r.action(args({{"action", "status"}})), "M a.txt");
    EXPECT_TRUE(text::contains(r.action(args({{"action", "diff"}})), "-one\n+two"));
    // A branch that is not a string does not stop a status, which has no use for one.
    EXPECT_TRUE(r.action(args({{"action", "status"}, {"branch", 5}})).starts_with("M a.txt"));
}

TEST(GitAction, RefusalsComeBeforeAnyProcess) {
    Repo r;
    // Each name breaks a rule by itself; the last is made of permitted letters and fails on its
    // length of 121. Status needs no branch, so the refusals show that the argument is checked
    // whatever the action.
    for (std::string bad : std::vector<std::string>{"-x", "/x", "x/", "a.lock", "a..b", "a//b", "a@{b", "a b", "a*b", "a:b", "",
                            std::string(121, 'b')})
        EXPECT_EQ(r.action(args({{"action", "status"}, {"branch", bad}})),
                  "Security Block: Unsafe git branch name rejected: '" + bad + "'");
    // The explicit length keeps the NUL and the b after it; built from the literal alone, the
    // string would end after the a.
    EXPECT_EQ(r.action(args({{"action", "status"}, {"message", std::string("a\0b", 3)}})),
              "Security Block: NUL byte in git commit message rejected.");
    EXPECT_EQ(r.action(args({{"action", "merge"}})), "error: Schema violation in 'git_action': unsupported action 'merge'");
}

TEST(GitAction, DryRunSkipsMutationsButNotReads) {
    Repo r(/*dry=*/true);
    for (std::string a : {"branch", "commit", "push"})
        EXPECT_EQ(r.action(args({{"action", a}})),
                  "[DRY-RUN] Git action '" + a + "' was skipped because dry-run mode is enabled.");
    // Status really runs: the setup committed a.txt, so the tree is clean and git prints nothing.
    EXPECT_EQ(r.action(args({{"action", "status"}})), "ok (no output)");
}

TEST(GitAction, CommitLeavesSecretsOutAndReportsFailures) {
    Repo r;
    // The tree is clean, so git finds nothing to commit and exits with 1.
    EXPECT_TRUE(r.action(args({{"action", "commit"}})).starts_with("error: git commit failed (exit 1): "));
    r.h.ws.write("b.txt", "new\n");
    r.h.ws.write(".env", "TOKEN=x\n");
    r.h.ws.write("deploy/id_rsa", "key\n");
    // The test has staged nothing, so b.txt gets into the commit because the action adds files
    // itself, passing over .env and the key file.
    std::string out = r.action(args({{"action", "commit"}, {"message", "add b"}}));
    EXPECT_TRUE(text::contains(out, "add b")) << out;
    std::string status = r.action(args({{"action", "status"}}));
    EXPECT_TRUE(text::contains(status, "?? .env")) << status;
    // Git folds a wholly untracked folder into one entry, so id_rsa shows up as deploy/.
    EXPECT_TRUE(text::contains(status, "?? deploy/")) << status;
    EXPECT_FALSE(text::contains(status, "b.txt")) << status;
    // A failed add ends the action before the commit.
    r.h.ws.write("c.txt", "later\n");
    // Git takes an existing index.lock for another process at work on the index, so the add fails
    // with 128. The lock has to go before the status that shows c.txt still untracked.
    r.h.ws.write(".git/index.lock", "");
    EXPECT_TRUE(r.action(args({{"action", "commit"}})).starts_with("error: git add failed (exit 128): "));
    std::filesystem::remove(r.h.ws.path(".git/index.lock"));
    EXPECT_TRUE(text::contains(r.action(args({{"action", "status"}})), "?? c.txt"));
    // No remote: in an untrusted workspace "origin" would be a folder to git,
    // so the push is refused before git starts.
    EXPECT_EQ(r.action(args({{"action", "push"}, {"branch", "main"}})),
              "error executing git action: push refused in an untrusted workspace: 'origin' is not a configured remote");
}

TEST(GitAction, AnUntrustedWorkspaceRunsNoneOfTheRepositorysPrograms) {
    Harness h;
    const ::brenwick::testing::HostileRepo repo(h.ws.path("repo"));
    h.ctx.workspace_root = repo.root();
    auto commit = [&] { return h.run("git_action", args({{"action", "commit"}, {"message", "by the model"}})); };
    {
        ::brenwick::testing::ScopedEnv untrusted("BRENWICK_TRUST_WORKSPACE", std::nullopt);
        const std::string out = commit();
        EXPECT_TRUE(text::contains(out, "by the model")) << out;
        // rfind with position 0 can match at the start alone, so this compares a prefix.
        EXPECT_EQ(h.run("git_action", args({{"action", "push"}, {"branch", "main"}})).rfind(
                      "error executing git action: push refused in an untrusted workspace: remote 'origin' is a "
                      "repository on this machine",
                      0),
                  0u);
        EXPECT_EQ(repo.ran(), "");
    }
    // Trusted, the same commit starts the repository's filter and hooks: the
    // hardening is what kept them off above.
    ::brenwick::testing::ScopedEnv trusted("BRENWICK_TRUST_WORKSPACE", "true");
    // Fresh content gives the second commit something to stage and record; with nothing changed,
    // git would have no file to pass through the filter.
    repo.write("a.txt", "three\n");
    (void)commit();
    // This also shows that the repository can record a run, without which the empty result above
    // would prove nothing.
    EXPECT_NE(repo.ran(), "");
}

TEST(GitAction, AWorkspaceInsideALargerRepositoryShowsAndCommitsOnlyItsOwnFiles) {
    Repo r;
    r.h.ws.write("inner/b.txt", "b\n");
    r.h.ws.write("outer.txt", "outer\n");
    r.git({"add", "-A"});
    r.git({"commit", "-q", "-m", "second"});
    r.h.ws.write("inner/b.txt", "b2\n");
    r.h.ws.write("outer.txt", "OUTSIDE-TEXT\n");
    // The workspace is now a folder below the repository's top, so paths come out relative to it:
    // b.txt, not inner/b.txt.
    r.h.ctx.workspace_root = r.h.ws.path("inner");
    EXPECT_EQ(r.action(args({{"action", "status"}})), "M b.txt");
    const std::string diff = r.action(args({{"action", "diff"}}));
    EXPECT_TRUE(text::contains(diff, "+b2")) << diff;
    EXPECT_FALSE(text::contains(diff, "OUTSIDE-TEXT")) << diff;
    EXPECT_TRUE(text::contains(r.action(args({{"action", "commit"}, {"message", "inner only"}})), "inner only"));
    r.h.ctx.workspace_root = r.h.ws.root();
    // With the workspace back at the top, inner/b.txt is clean because it was committed, while
    // outer.txt is still modified: the commit made from inner did not take it along.
    EXPECT_EQ(r.action(args({{"action", "status"}})), "M outer.txt");
}

}  // namespace
}  // namespace brenwick::dispatcher::testing
