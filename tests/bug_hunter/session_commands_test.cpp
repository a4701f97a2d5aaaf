#include "bug_hunter/session_commands.hpp"

#include <gtest/gtest.h>

#include "bug_hunter/fixture.hpp"
#include "bug_hunter/hunt.hpp"

namespace brenwick::bug_hunter {
namespace {

using testing::TempTree;

class SessionCommands : public TempTree {};

TEST_F(SessionCommands, HuntTakesTheTargetAfterTheWord) {
    write("sub/calc.py", "def ratio(a, b):\n    return a / b\n");
    SessionContext ctx;
    ctx.workspace = (root_ / "nowhere").string();
    for (const std::string& line : {"/hunt " + (root_ / "sub").string(), "hunt  " + (root_ / "sub").string()}) {
        ::testing::internal::CaptureStdout();
        auto note = handle_hunt_command(line, ctx);
        (void)::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(note.has_value()) << line;
        EXPECT_NE(note->find("Workspace: " + (root_ / "sub").string()), std::string::npos) << *note;
    }
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(handle_hunt_command("/hunt", ctx).has_value());  // the workspace here does not exist
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Path does not exist"), std::string::npos);
}

TEST_F(SessionCommands, AprWithoutATestRunnerRunsNothing) {
    (void)write("calc.py", "def ratio(a, b):\n    return a / b\n");
    SessionContext ctx;
    ctx.workspace = root_.string();
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    handle_apr_command("/apr --dry-run", ctx);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[FAIL] Cannot run Symbolic APR: no test runner detected in workspace."), std::string::npos);
    EXPECT_NE(err.find("[TIP] Specify a test command"), std::string::npos) << err;
    EXPECT_EQ(out, "");
}

TEST_F(SessionCommands, ReviewFailureShowsTheReasonAndNoNote) {
    SessionContext ctx;
    ctx.workspace = root_.string();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(handle_review_command("/review", ctx).has_value());
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[FAIL] Workspace `" + root_.string() +
                                                            "` is not a Git repository."),
              std::string::npos);
}

}  // namespace
}  // namespace brenwick::bug_hunter
