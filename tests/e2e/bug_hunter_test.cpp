#include <gtest/gtest.h>

#include <fstream>

#include "platform/process.hpp"
#include "support/run_brenwick.hpp"

namespace brenwick::testing {
namespace {

void sh(const Sandbox& box, const std::string& script) {
    platform::SpawnOptions o;
    o.argv = platform::shell_argv(script);
    o.cwd = box.workspace();
    o.env = {{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@example.com"}, {"GIT_COMMITTER_NAME", "t"},
             {"GIT_COMMITTER_EMAIL", "t@example.com"}};
    auto r = platform::run_capture(o);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->status.success()) << r->stderr_text;
}

TEST(ZeroModelCommands, ReviewFailOnHighAuditAndHunt) {
    Sandbox box;
    sh(box,
       "git init -q -b main && mkdir -p src tests && "
       "printf 'def test_a():\\n    assert 1\\n    assert 2\\n    assert 3\\n' > tests/test_a.py && "
       "printf 'def inc(x):\\n    return x + 1\\n' > src/calc.py && git add -A && git commit -qm init && "
       "git checkout -qb feature && printf 'TOKEN=1\\n' > .env && "
       "printf 'def test_a():\\n    assert 1\\n' > tests/test_a.py && git add -A && git commit -qm f");
    auto review = run_brenwick(box, {"review", "--fail-on-high", "--json", "main"});
    EXPECT_EQ(review.exit_code, 1) << review.stderr_text;
    EXPECT_NE(review.stdout_text.find("\"overall_risk\": \"CRITICAL\""), std::string::npos) << review.stdout_text;
    EXPECT_NE(review.stdout_text.find("\"category\": \"sensitive_file\""), std::string::npos) << review.stdout_text;

    // An uncommitted change that deletes an assertion.
    sh(box, "printf 'def test_a():\\n    assert 1\\n    assert 2\\n' > tests/test_a.py && git commit -qam again && "
            "printf 'def test_a():\\n    assert 1\\n' > tests/test_a.py");
    auto audit = run_brenwick(box, {"audit"});
    EXPECT_EQ(audit.exit_code, 0) << audit.stderr_text;
    EXPECT_NE(audit.stdout_text.find("SENTINEL · INVARIANT VIOLATIONS DETECTED"), std::string::npos)
        << audit.stdout_text;
    EXPECT_NE(audit.stdout_text.find("(2 -> 1)"), std::string::npos) << audit.stdout_text;

    auto missing = run_brenwick(box, {"hunt", "no/such/dir"});
    EXPECT_EQ(missing.exit_code, 0);
    EXPECT_NE(missing.stderr_text.find("[FAIL] Path does not exist: no/such/dir"), std::string::npos)
        << missing.stderr_text;
    auto hunt = run_brenwick(box, {"--hunt", "--json"});
    EXPECT_EQ(hunt.exit_code, 0) << hunt.stderr_text;
    EXPECT_EQ(hunt.stdout_text.rfind("{", 0), 0u) << hunt.stdout_text;
}

}  // namespace
}  // namespace brenwick::testing
