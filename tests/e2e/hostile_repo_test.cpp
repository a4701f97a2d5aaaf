// Every read-only command against a repository that names a program at each
// point where git would run one (tests/support/hostile_repo.hpp), and a pull
// request from an untrusted one: none of those programs may run. A push
// from an untrusted workspace never reaches a repository on this machine,
// whatever form its URL takes. A `.git` that leads to another repository,
// or a repository that names a work tree outside its own folder, shows
// nothing of it; a workspace nested in a larger repository shows its own
// changes only.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/fake_model/fake_model.hpp"
#include "support/fixture_git.hpp"
#include "support/hostile_repo.hpp"
#include "support/run_brenwick.hpp"
#include "model_turn.hpp"

namespace brenwick::testing {
namespace {

namespace stdfs = std::filesystem;

// A repository at `dir` whose one commit holds `file` with `committed`,
// and whose work tree holds `now` in its place.
void repo_with_change(const stdfs::path& dir, const std::string& file, const std::string& committed,
                      const std::string& now) {
    stdfs::create_directories(dir);
    fixture_git(dir, {"init", "-q", "-b", "main"});
    fixture_git(dir, {"config", "user.email", "t@example.com"});
    fixture_git(dir, {"config", "user.name", "t"});
    std::ofstream(dir / file) << committed;
    fixture_git(dir, {"add", "-A"});
    fixture_git(dir, {"commit", "-q", "-m", "one"});
    std::ofstream(dir / file) << now;
}

TEST(HostileRepository, ReadOnlyCommandsRunNothingTheRepositoryNames) {
    Sandbox box;
    HostileRepo repo(box.workspace());
    ASSERT_EQ(repo.ran(), "");
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> input;
    };
    const std::vector<Case> cases = {
        {{"doctor"}, {}},
        {{"--json", "doctor"}, {}},
        {{"audit"}, {}},
        {{"review"}, {}},
        {{"guard", "--all"}, {}},
        {{"guard"}, {}},
        {{"blast"}, {}},
        {{"hunt"}, {}},
        {{}, std::string("/diff\n")},
        {{}, std::string("/status\n")},
    };
    // A closed loopback port: the doctor's gateway check fails at once.
    const std::vector<platform::EnvOverride> env = {{"BRENWICK_CF_URL", "http://127.0.0.1:9"}};
    for (const auto& c : cases) {
        auto run = run_brenwick(box, c.args, env, c.input);
        const std::string what = c.args.empty() ? *c.input : c.args.back();
        EXPECT_NE(run.exit_code, 127) << what;
        EXPECT_EQ(repo.ran(), "") << what << " started a program the repository named\n" << run.stdout_text;
        repo.forget();
    }
}

TEST(HostileRepository, PullRequestDeliveryInAnUntrustedWorkspaceRefusesThePushToALocalRemote) {
    Sandbox box;
    HostileRepo repo(box.workspace());
    auto run = run_brenwick(box, {}, {{"BRENWICK_CF_URL", "http://127.0.0.1:9"}}, std::string("/pr\n"));
    const std::string out = run.stdout_text + run.stderr_text;
    EXPECT_NE(out.find("Not pushed, push refused in an untrusted workspace: remote 'origin' is a repository on this "
                       "machine"),
              std::string::npos)
        << out;
    EXPECT_EQ(repo.ran(), "") << out;
}

TEST(HostileRepository, TheDiffNeverShowsFilesOutsideTheRepositorysOwnFolder) {
    Sandbox box;
    std::filesystem::create_directories(box.workspace());
    std::ofstream(box.root / "secret.txt") << "OUTSIDE-SECRET\n";
    std::ofstream{box.root / "empty"};
    // The index holds "secret.txt" as an empty file: git compares it with
    // the file of that name in whatever work tree it uses.
    for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q"},
                                          {"config", "core.worktree", "../.."},
                                          {"hash-object", "-w", (box.root / "empty").string()},
                                          {"update-index", "--add", "--cacheinfo",
                                           "100644,e69de29bb2d1d6434b8b29ae775ad8c2e48c5391,secret.txt"}}) {
        platform::SpawnOptions o;
        o.argv = {"git"};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.cwd = box.workspace();
        auto r = platform::run_capture(std::move(o));
        ASSERT_TRUE(r && r->exit_code == 0) << args[0];
    }
    auto run = run_brenwick(box, {}, {}, std::string("/diff\n"));
    const std::string out = unwrapped(run.stdout_text + run.stderr_text);
    EXPECT_EQ(out.find("OUTSIDE-SECRET"), std::string::npos) << out;
    // Said in one line, not as every tracked file deleted.
    EXPECT_NE(out.find("names another folder as its work tree"), std::string::npos) << out;
    EXPECT_EQ(out.find("deleted file"), std::string::npos) << out;
    EXPECT_NE(tool_result_seen_by_model(box, "git_action", {{"action", "diff"}}).find(
                  "names another folder as its work tree"),
              std::string::npos);
}

// A bare repository on this machine whose pre-receive hook leaves a marker:
// a push that reaches it has the receiving git run that hook here.
struct LocalUpstream {
    stdfs::path repo;
    stdfs::path marker;
    LocalUpstream(const stdfs::path& at, const stdfs::path& marker_file) : repo(at), marker(marker_file) {
        stdfs::create_directories(repo.parent_path());
        fixture_git(repo.parent_path(), {"init", "-q", "--bare", repo.string()});
        const stdfs::path hook = repo / "hooks" / "pre-receive";
        std::ofstream(hook) << "#!/bin/sh\necho ran >> '" << marker.string() << "'\n";
        stdfs::permissions(hook, stdfs::perms::owner_all);
    }
    bool hook_ran() const { return stdfs::exists(marker); }
};

// Paths holding "::" are paths to git (a transport is named only by a URL
// that starts with one), whether the remote's URL or its push URL names
// them, and whichever route pushes: /pr delivery or the model's git_action.
TEST(HostileRepository, AnUntrustedPushToAPathHoldingTwoColonsIsRefused) {
    struct Case {
        std::string name;
        std::string url;
        bool pushurl;  // a push URL naming the absolute path as well
        bool by_model;
    };
    const std::vector<Case> cases = {
        {"relative url, /pr", "./../up::stream.git", false, false},
        {"relative url, git_action", "./../up::stream.git", false, true},
        {"absolute pushurl, /pr", "https://example.invalid/r.git", true, false},
        {"absolute pushurl, git_action", "https://example.invalid/r.git", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        const LocalUpstream relative(box.root / "up::stream.git", box.root / "relative-hook-ran");
        const LocalUpstream absolute(box.root / "abs" / "a::b" / "upstream.git", box.root / "absolute-hook-ran");
        repo_with_change(box.workspace(), "a.txt", "one\n", "two\n");
        fixture_git(box.workspace(), {"remote", "add", "origin", c.url});
        if (c.pushurl) fixture_git(box.workspace(), {"config", "remote.origin.pushurl", absolute.repo.string()});
        std::string out;
        if (c.by_model) {
            out = tool_result_seen_by_model(box, "git_action", {{"action", "push"}, {"branch", "main"}});
        } else {
            auto run = run_brenwick(box, {}, {{"BRENWICK_CF_URL", "http://127.0.0.1:9"}}, std::string("/pr\n"));
            out = run.stdout_text + run.stderr_text;
            EXPECT_EQ(out.find("Pushed branch"), std::string::npos) << out;
        }
        EXPECT_NE(out.find("push refused in an untrusted workspace: remote 'origin' is a repository on this machine"),
                  std::string::npos)
            << out;
        EXPECT_FALSE(relative.hook_ran());
        EXPECT_FALSE(absolute.hook_ran());
    }
}

// A `.git` gitfile naming a sibling repository: neither the user's /diff
// nor the model's git_action diff shows anything of that repository; both
// say why, naming the `.git` file.
TEST(HostileRepository, AGitfileToASiblingRepositoryIsRefused) {
    Sandbox box;
    repo_with_change(box.root / "other", "notes.txt", "SIBLING-SECRET\n", "SIBLING-SECRET\n");
    std::ofstream(box.workspace() / ".git") << "gitdir: ../other/.git\n";
    std::ofstream(box.workspace() / "main.py") << "print(1)\n";
    const std::string gitfile = (box.workspace() / ".git").string();

    auto diff = run_brenwick(box, {}, {}, std::string("/diff\n"));
    const std::string shown = unwrapped(diff.stdout_text + diff.stderr_text);
    EXPECT_EQ(shown.find("SIBLING-SECRET"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Failed to run git diff: git refused: '" + gitfile + "' leads to the repository"),
              std::string::npos)
        << shown;

    const std::string seen = tool_result_seen_by_model(box, "git_action", {{"action", "diff"}});
    EXPECT_EQ(seen.find("SIBLING-SECRET"), std::string::npos) << seen;
    EXPECT_NE(seen.find("git refused: '" + gitfile + "'"), std::string::npos) << seen;
}

// A workspace inside a larger repository: /diff shows the workspace's own
// changes, not those of the folders around it.
TEST(HostileRepository, TheDiffOfANestedWorkspaceShowsItsOwnChanges) {
    Sandbox box;
    stdfs::create_directories(box.root / "outer");
    repo_with_change(box.root / "outer", "outer.txt", "outer\n", "OUTER-CHANGE\n");
    const stdfs::path ws = box.root / "outer" / "ws";
    stdfs::create_directories(ws);
    std::ofstream(ws / "w.txt") << "inner\n";
    fixture_git(box.root / "outer", {"add", "ws/w.txt"});
    fixture_git(box.root / "outer", {"commit", "-q", "-m", "ws"});
    std::ofstream(ws / "w.txt") << "WS-CHANGE\n";

    auto run = run_brenwick(box, {"--workspace", ws.string()}, {}, std::string("/diff\n"));
    EXPECT_NE(run.stdout_text.find("WS-CHANGE"), std::string::npos) << run.stdout_text << run.stderr_text;
    EXPECT_EQ(run.stdout_text.find("OUTER-CHANGE"), std::string::npos) << run.stdout_text;
}

}  // namespace
}  // namespace brenwick::testing
