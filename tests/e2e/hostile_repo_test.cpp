// Every read-only command against a repository that names a program at each
// point where git would run one (tests/support/hostile_repo.hpp), and a pull
// request from an untrusted one: none of those programs may run. A
// repository that names a work tree outside its own folder shows nothing of
// it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/hostile_repo.hpp"
#include "support/run_brenwick.hpp"

namespace brenwick::testing {
namespace {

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
    EXPECT_EQ((run.stdout_text + run.stderr_text).find("OUTSIDE-SECRET"), std::string::npos) << run.stdout_text;
}

}  // namespace
}  // namespace brenwick::testing
