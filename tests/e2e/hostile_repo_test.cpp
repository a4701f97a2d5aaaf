// Every read-only command against a repository that names a program at each
// point where git would run one (tests/support/hostile_repo.hpp), and a pull
// request from an untrusted one: none of those programs may run. A push
// from an untrusted workspace never reaches a repository on this machine,
// whatever form its URL takes. A `.git` that leads to another repository,
// or a repository that names a work tree outside its own folder, shows
// nothing of it; a workspace nested in a larger repository shows its own
// changes only.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/fake_model/fake_model.hpp"
#include "support/fixture_git.hpp"
#include "support/hostile_repo.hpp"
#include "support/private_network/private_network.hpp"
#include "support/run_brenwick.hpp"
#include "support/wait.hpp"
#include "util/fs.hpp"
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

// Pushes the workspace's branch through the model's git_action or through
// /pr delivery and expects the refusal of a remote on this machine.
void expect_push_refused_as_local(const Sandbox& box, bool by_model) {
    std::string out;
    if (by_model) {
        out = tool_result_seen_by_model(box, "git_action", {{"action", "push"}, {"branch", "main"}});
    } else {
        auto run = run_brenwick(box, {}, {{"BRENWICK_CF_URL", "http://127.0.0.1:9"}}, std::string("/pr\n"));
        out = run.stdout_text + run.stderr_text;
        EXPECT_EQ(out.find("Pushed branch"), std::string::npos) << out;
    }
    EXPECT_NE(out.find("push refused in an untrusted workspace: remote 'origin' is a repository on this machine"),
              std::string::npos)
        << out;
}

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
        expect_push_refused_as_local(box, c.by_model);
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

// Names of this machine that only a look-up tells apart: in a private
// network whose hosts file maps ip6-localhost to ::1 and this machine's own
// host name to an address of one of its interfaces, and whose ssh
// configuration makes "buildbox" an alias of 127.0.0.1.
constexpr const char* kOwnAddress = "10.77.0.9";
constexpr int kOwnPort = 8080;

std::string this_host_name() {
    platform::SpawnOptions o;
    o.argv = {"hostname"};
    auto r = platform::run_capture(std::move(o));
    std::string name = r && r->exit_code == 0 ? r->stdout_text : std::string();
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    return name;
}

TEST(HostileRepository, AnUntrustedPushToANameOfThisMachineIsRefused) {
    if (inside_private_network()) GTEST_SKIP() << "outer half only";
    const std::string host = this_host_name();
    ASSERT_FALSE(host.empty());
    auto dir = fs::make_private_temp_dir("push_names");
    ASSERT_TRUE(dir.has_value());
    std::ofstream(*dir / "ssh_config") << "Host buildbox\n    HostName 127.0.0.1\n";
    auto run = run_in_private_network("PushToThisMachine.*", {kOwnAddress},
                                      {"::1 ip6-localhost", std::string(kOwnAddress) + " " + host,
                                       "127.0.1.1 loopback-alias.example", "0.0.0.0 unspecified.example"},
                                      std::nullopt,
                                      {{"PUSH_TEST_HOST_NAME", host}},
                                      {{*dir / "ssh_config", "/etc/ssh/ssh_config"}});
    std::filesystem::remove_all(*dir);
    if (!run.permitted) GTEST_SKIP() << "unshare --net --mount is not permitted here";
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_EQ(run.output.find("SKIPPED"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("[  PASSED  ] 0 tests"), std::string::npos) << run.output;
}

class PushToThisMachine : public ::testing::Test {
protected:
    void SetUp() override {
        if (!inside_private_network()) GTEST_SKIP() << "runs only inside the private network";
        // A listener on this machine's own address: a push that got through
        // would ask it for the refs.
        server_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
            std::lock_guard lock(mutex_);
            paths_.push_back(req.path);
        });
        ASSERT_TRUE(server_.bind_to_port(kOwnAddress, kOwnPort));
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        await_accept_loop(server_);
    }
    void TearDown() override {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return paths_;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> paths_;
};

TEST_F(PushToThisMachine, EveryRouteRefusesItFromAnUntrustedWorkspace) {
    const std::string host = std::getenv("PUSH_TEST_HOST_NAME");
    struct Case {
        std::string url;  // "{bare}" stands for the bare repository's path
        bool by_model;
    };
    const std::vector<Case> cases = {
        {"ssh://ip6-localhost{bare}", true},
        {"ssh://ip6-localhost{bare}", false},
        {"[git@ip6-localhost]:{bare}", true},
        {fmt::format("http://{}:{}/r.git", host, kOwnPort), true},
        {fmt::format("http://{}:{}/r.git", host, kOwnPort), false},
        {"buildbox:{bare}", true},
        {"ssh://loopback-alias.example{bare}", false},
        {"ssh://unspecified.example{bare}", true},
    };
    for (const auto& c : cases) {
        Sandbox box;
        const LocalUpstream bare(box.root / "up.git", box.root / "hook-ran");
        std::string url = c.url;
        constexpr std::string_view kBare = "{bare}";
        if (const auto at = url.find(kBare); at != std::string::npos) url.replace(at, kBare.size(), bare.repo.string());
        SCOPED_TRACE(url + (c.by_model ? " (git_action)" : " (/pr)"));
        repo_with_change(box.workspace(), "a.txt", "one\n", "two\n");
        fixture_git(box.workspace(), {"remote", "add", "origin", url});
        expect_push_refused_as_local(box, c.by_model);
        EXPECT_FALSE(bare.hook_ran());
    }
    EXPECT_TRUE(requests().empty()) << requests().front();
}

// With no name server to answer, a look-up says only "temporary failure":
// nothing is known of where the host is, so the push is refused rather than
// left to git, which may get another answer when it asks.
TEST_F(PushToThisMachine, AHostNoNameServerAnswersForIsRefused) {
    Sandbox box;
    repo_with_change(box.workspace(), "a.txt", "one\n", "two\n");
    fixture_git(box.workspace(), {"remote", "add", "origin", "https://git.nowhere.invalid/r.git"});
    const std::string out = tool_result_seen_by_model(box, "git_action", {{"action", "push"}, {"branch", "main"}});
    EXPECT_NE(out.find("push refused in an untrusted workspace: could not tell whether remote 'origin' "
                       "(https://git.nowhere.invalid/r.git) is on this machine: looking up git.nowhere.invalid gave "
                       "Temporary failure in name resolution"),
              std::string::npos)
        << out;
}

}  // namespace
}  // namespace brenwick::testing
