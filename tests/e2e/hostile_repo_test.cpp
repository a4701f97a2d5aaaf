// Every read-only command against a repository that names a program at each
// point where git would run one (tests/support/hostile_repo.hpp): none of
// those programs may run.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace brenwick::testing
