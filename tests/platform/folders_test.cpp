/*
 * Checks how the profile folder and the roaming data folder follow HOME and XDG_CONFIG_HOME. Each
 * table row sets both variables, calls the two lookups and compares the paths with the expected
 * ones. An empty or relative value counts as missing: HOME then gives way to the account's passwd
 * entry, and XDG_CONFIG_HOME to .config below the profile folder.
 */
#include "platform/folders.hpp"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include "support/scoped_env.hpp"

namespace brenwick::platform {
namespace {

using ::brenwick::testing::ScopedEnv;

std::string passwd_home() { return ::getpwuid(::getuid())->pw_dir; }

struct FolderCase {
    std::optional<std::string> home;
    std::optional<std::string> xdg;
    std::string profile;  // "<passwd>" stands for the passwd entry's home
    std::string roaming;
};

class Folders : public ::testing::TestWithParam<FolderCase> {};

TEST_P(Folders, FollowTheEnvironmentWithFallbacks) {
    const auto& c = GetParam();
    ScopedEnv home("HOME", c.home);
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    auto expand = [](std::string s) {
        const std::string token = "<passwd>";
        // Only a leading marker is replaced, so "<passwd>/.config" becomes the account's home plus
        // "/.config", while "/cfg" passes through unchanged.
        if (s.compare(0, token.size(), token) == 0) s = passwd_home() + s.substr(token.size());
        return s;
    };
    auto profile = profile_dir();
    auto roaming = roaming_app_data_dir();
    // Both lookups return optionals, so an empty one must end the test before it is dereferenced
    // below.
    ASSERT_TRUE(profile.has_value());
    ASSERT_TRUE(roaming.has_value());
    EXPECT_EQ(profile->string(), expand(c.profile));
    EXPECT_EQ(roaming->string(), expand(c.roaming));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Folders,
    ::testing::Values(FolderCase{"/home/u", "/cfg", "/home/u", "/cfg"},
                      FolderCase{"/home/u", std::nullopt, "/home/u", "/home/u/.config"},
                      FolderCase{"/home/u", "", "/home/u", "/home/u/.config"},
                      FolderCase{"/home/u", "relative/cfg", "/home/u", "/home/u/.config"},
                      FolderCase{std::nullopt, std::nullopt, "<passwd>", "<passwd>/.config"},
                      FolderCase{"", "/cfg", "<passwd>", "/cfg"},
                      FolderCase{"relative", std::nullopt, "<passwd>", "<passwd>/.config"}));

}  // namespace
}  // namespace brenwick::platform
