// The account words of a one-shot run reach the sign-in module: "/whoami" as
// the prompt, `whoami` as the subcommand, and `logout` with nothing stored.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/tmux_pane.hpp"

namespace brenwick::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(AccountRoutes, WhoamiAndLogoutWithNothingStored) {
    if (!fs::exists(brenwick_binary())) GTEST_SKIP() << "needs the built binary";
    std::string tmpl = (fs::temp_directory_path() / "brenwick-routes-XXXXXX").string();
    const fs::path home = ::mkdtemp(tmpl.data());
    auto run = [&](const std::string& args) {
        return run_command("env -i PATH=/usr/bin:/bin NO_COLOR=1 HOME=" + shell_quote(home.string()) +
                           " BRENWICK_STATE_DIR=" + shell_quote((home / "state").string()) + " " +
                           shell_quote(brenwick_binary().string()) + " " + args + " </dev/null 2>&1; echo EXIT=$?");
    };
    for (const char* args : {"whoami", "/whoami"}) {
        const std::string out = run(args);
        EXPECT_THAT(out, HasSubstr("[ANONYMOUS] Not authenticated. Run 'brenwick login' to authenticate."));
        EXPECT_THAT(out, HasSubstr("EXIT=0"));
    }
    EXPECT_THAT(run("logout --yes"),
                HasSubstr("[INFO] No active session found on this device. You are already logged out."));
    EXPECT_THAT(run("'/logout -y'"), HasSubstr("You are already logged out."));
    const std::string none = run("login");
    EXPECT_THAT(none, HasSubstr("Non-interactive login requires BRENWICK_TOKEN environment variable or piped token stream."));
    EXPECT_THAT(none, HasSubstr("EXIT=1"));
    std::error_code ec;
    fs::remove_all(home, ec);
}

}  // namespace
}  // namespace brenwick::testing
