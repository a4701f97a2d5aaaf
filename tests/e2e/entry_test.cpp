// The real binary: version, help, usage errors and exit statuses.
#include <gtest/gtest.h>

#include "support/run_brenwick.hpp"

using namespace brenwick::testing;

namespace {
Sandbox& box() {
    static Sandbox b;
    return b;
}
}  // namespace

TEST(Entry, VersionAndHelpGoToStdoutWithStatusZero) {
    auto v = run_brenwick(box(), {"--version"});
    EXPECT_EQ(v.exit_code, 0);
    EXPECT_EQ(v.stdout_text, "brenwick 1.3.0\n");
    EXPECT_EQ(v.stderr_text, "");

    auto h = run_brenwick(box(), {"--help"});
    EXPECT_EQ(h.exit_code, 0);
    EXPECT_EQ(h.stdout_text.rfind("Brenwick \xE2\x80\x94 Autonomous Bug Remediation & SRE Agent\n", 0), 0u);

    auto hf = run_brenwick(box(), {"help", "fix"});
    EXPECT_EQ(hf.exit_code, 0);
    EXPECT_NE(hf.stdout_text.find("Non-interactive auto-fix"), std::string::npos);
}

TEST(Entry, UsageErrorsEndWithStatusTwoOnStderr) {
    struct Case {
        std::vector<std::string> args;
        std::vector<brenwick::platform::EnvOverride> env;
        std::string needle;
    } cases[] = {
        {{"--no-such-flag"}, {}, "error: unexpected argument '--no-such-flag' found"},
        {{"fix", "--quiet"}, {}, "error: unexpected argument '--quiet' found"},
        {{"--timeout", "abc"}, {}, "error: invalid value 'abc' for '--timeout <TIMEOUT>'"},
        {{}, {{"BRENWICK_MODE", "bogus"}}, "error: invalid value 'bogus' for '--mode <MODE>'"},
        {{"knowledge"}, {}, "Manage Brenwick Procedural Knowledge Bank"},
    };
    for (const auto& c : cases) {
        auto r = run_brenwick(box(), c.args, c.env);
        EXPECT_EQ(r.exit_code, 2) << c.needle;
        EXPECT_EQ(r.stdout_text, "") << c.needle;
        EXPECT_NE(r.stderr_text.find(c.needle), std::string::npos) << r.stderr_text;
    }
}

TEST(Entry, SecretValuesNeverShownInHelpOrErrors) {
    auto r = run_brenwick(box(), {"--help"}, {{"OPENAI_API_KEY", "sk-topsecret-123"}, {"BRENWICK_CF_KEY", "cf-hidden"}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.stdout_text.find("sk-topsecret-123"), std::string::npos);
    EXPECT_EQ(r.stdout_text.find("cf-hidden"), std::string::npos);
    EXPECT_NE(r.stdout_text.find("OPENAI_API_KEY"), std::string::npos);
}

TEST(Entry, UnbuiltRouteSaysSoAndFails) {
    auto r = run_brenwick(box(), {"--quiet", "doctor"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_NE(r.stderr_text.find("[ERROR]"), std::string::npos);
    EXPECT_NE(r.stderr_text.find("not available in this build"), std::string::npos);
}
