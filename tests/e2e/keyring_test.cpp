// The sign-in through the desktop keyring: `login` stores the credential in
// the keyring's entry and the credentials file, `whoami` reads them in their
// order, `logout` removes both; with no bus, or no keyring on it, the file
// alone carries the login and nothing says otherwise.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/private_keyring.hpp"
#include "support/run_brenwick.hpp"

namespace brenwick::testing {
namespace {

namespace stdfs = std::filesystem;

// A complete credential, stored as given: no gateway is asked.
constexpr const char* kKeyringToken = "AT-keyring-0123456789";
constexpr const char* kKeyringMasked = "AT-k...6789";
constexpr const char* kFileToken = "AT-file-00000000abcd";
constexpr const char* kFileMasked = "AT-f...abcd";
constexpr const char* kLibsecret = "libsecret-1.so.0";

std::string credential_json(const std::string& token) {
    return "{\"access_token\":\"" + token +
           "\",\"refresh_token\":null,\"token_type\":\"Bearer\",\"expires_at\":18446744073709551615,"
           "\"plan\":\"pro\",\"email\":\"ann@example.com\"}";
}

struct Runner {
    Sandbox& box;
    std::optional<KeyringService> service;  // none: no bus is named at all

    platform::CaptureResult operator()(const std::vector<std::string>& args,
                                       std::vector<platform::EnvOverride> extra = {},
                                       const std::optional<std::string>& input = std::string()) const {
        JailLimits limits;
        if (service) limits.start = private_keyring_start(box, *service);
        std::vector<platform::EnvOverride> env = kOfflineEnv;
        env.insert(env.end(), extra.begin(), extra.end());
        return run_brenwick_in_sandbox(box, args, env, input, limits);
    }
};

stdfs::path default_credentials(const Sandbox& box) { return box.home() / ".config" / "brenwick" / "credentials"; }

void write_file(const stdfs::path& p, const std::string& text) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    hand_to_sandbox_user(p.parent_path());
}

bool has(const platform::CaptureResult& r, const std::string& text) {
    return r.stdout_text.find(text) != std::string::npos;
}

// Every run's output, checked once at the end: the full token never shows.
void expect_token_never_printed(const std::vector<platform::CaptureResult>& runs) {
    for (const auto& r : runs) {
        EXPECT_EQ(r.stdout_text.find(kKeyringToken), std::string::npos) << r.stdout_text;
        EXPECT_EQ(r.stderr_text.find(kKeyringToken), std::string::npos) << r.stderr_text;
    }
}

TEST(KeyringStore, LoginWhoamiAndLogoutGoThroughTheKeyring) {
    if (std::string why = private_keyring_problem(); !why.empty()) GTEST_SKIP() << why;
    Sandbox box;
    const Runner run{box, KeyringService::Keyring};
    const stdfs::path file = default_credentials(box);
    std::vector<platform::CaptureResult> runs;

    // The keyring library is mapped when the store is first consulted, not
    // at start-up (the loader's own log names every library it opens).
    const platform::EnvOverride loader_log{"LD_DEBUG", "files"};
    EXPECT_EQ(run({"--version"}, {loader_log}).stderr_text.find(kLibsecret), std::string::npos);
    EXPECT_NE(run({"whoami"}, {loader_log}).stderr_text.find(kLibsecret), std::string::npos);

    // Saving writes both: the card names the keyring and the file.
    runs.push_back(run({"login"}, {}, credential_json(kKeyringToken) + "\n"));
    const auto& login = runs.back();
    ASSERT_EQ(login.exit_code, 0) << login.stdout_text << login.stderr_text;
    // (The path itself may be wrapped over two rows of the card.)
    EXPECT_TRUE(has(login, "Storage:  OS Keyring +")) << login.stdout_text << login.stderr_text;
    EXPECT_TRUE(has(login, " (0600)")) << login.stdout_text;
    ASSERT_TRUE(stdfs::exists(file));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // With the file gone the keyring alone still signs in.
    stdfs::remove(file);
    runs.push_back(run({"whoami"}));
    EXPECT_TRUE(has(runs.back(), "Authenticated")) << runs.back().stdout_text << runs.back().stderr_text;
    EXPECT_TRUE(has(runs.back(), "ann@example.com")) << runs.back().stdout_text;
    EXPECT_TRUE(has(runs.back(), kKeyringMasked)) << runs.back().stdout_text;
    EXPECT_TRUE(has(runs.back(), "Keyring Only")) << runs.back().stdout_text;
    // BRENWICK_TOKEN comes before the keyring, and the card does not claim
    // the keyring for a token it does not hold.
    runs.push_back(run({"whoami"}, {{"BRENWICK_TOKEN", kFileToken}}));
    EXPECT_TRUE(has(runs.back(), kFileMasked)) << runs.back().stdout_text;
    EXPECT_TRUE(has(runs.back(), "Not saved (environment token)")) << runs.back().stdout_text;

    // Without BRENWICK_CONFIG_DIR the keyring comes before the file; a folder
    // named on purpose comes before the keyring.
    write_file(file, credential_json(kFileToken));
    runs.push_back(run({"whoami"}));
    EXPECT_TRUE(has(runs.back(), kKeyringMasked)) << runs.back().stdout_text;
    const stdfs::path named = box.root / "named";
    write_file(named / "credentials", credential_json(kFileToken));
    runs.push_back(run({"whoami"}, {{"BRENWICK_CONFIG_DIR", named.string()}}));
    EXPECT_TRUE(has(runs.back(), kFileMasked)) << runs.back().stdout_text;
    EXPECT_TRUE(has(runs.back(), "Present (0600)")) << runs.back().stdout_text;
    // The named folder without a file falls to the keyring.
    stdfs::remove(named / "credentials");
    runs.push_back(run({"whoami"}, {{"BRENWICK_CONFIG_DIR", named.string()}}));
    EXPECT_TRUE(has(runs.back(), kKeyringMasked)) << runs.back().stdout_text;
    EXPECT_TRUE(has(runs.back(), "Keyring Only")) << runs.back().stdout_text;

    // A file that cannot be written does not fail a save the keyring took.
    const stdfs::path blocked = box.root / "not-a-folder";
    write_file(blocked, "a file where the folder would be");
    const platform::EnvOverride unwritable{"BRENWICK_CONFIG_DIR", (blocked / "config").string()};
    runs.push_back(run({"login"}, {unwritable}, credential_json(kKeyringToken)));
    EXPECT_EQ(runs.back().exit_code, 0) << runs.back().stdout_text << runs.back().stderr_text;
    EXPECT_TRUE(has(runs.back(), " OS Keyring\n")) << runs.back().stdout_text;

    // Signing out removes both: nothing is left to bring the login back.
    runs.push_back(run({"logout", "--yes"}));
    EXPECT_TRUE(has(runs.back(), "Signed out.")) << runs.back().stdout_text << runs.back().stderr_text;
    EXPECT_FALSE(stdfs::exists(file));
    runs.push_back(run({"whoami"}));
    EXPECT_TRUE(has(runs.back(), "[ANONYMOUS] Not authenticated.")) << runs.back().stdout_text;
    expect_token_never_printed(runs);
}

// With no bus named (`service` none) or a bus on which no keyring answers.
void expect_the_file_alone_carries_the_login(std::optional<KeyringService> service) {
    Sandbox box;
    const Runner run{box, service};
    const stdfs::path file = default_credentials(box);
    std::vector<platform::CaptureResult> runs;

    runs.push_back(run({"login"}, {}, credential_json(kKeyringToken)));
    ASSERT_EQ(runs.back().exit_code, 0) << runs.back().stdout_text << runs.back().stderr_text;
    EXPECT_TRUE(has(runs.back(), "Storage:  /")) << runs.back().stdout_text;
    EXPECT_TRUE(has(runs.back(), " (0600)")) << runs.back().stdout_text;
    EXPECT_TRUE(stdfs::exists(file));
    EXPECT_FALSE(has(runs.back(), "Keyring")) << runs.back().stdout_text;
    // Silently: the keyring's absence is not news.
    EXPECT_EQ(runs.back().stderr_text, "");

    runs.push_back(run({"whoami"}));
    EXPECT_TRUE(has(runs.back(), kKeyringMasked)) << runs.back().stdout_text;
    EXPECT_TRUE(has(runs.back(), "Present (0600)")) << runs.back().stdout_text;
    EXPECT_EQ(runs.back().stderr_text, "");

    // Without a bus the keyring library is never even loaded.
    if (!service) {
        const auto traced = run({"whoami"}, {{"LD_DEBUG", "files"}});
        EXPECT_NE(traced.stderr_text.find("file="), std::string::npos) << "the loader's log is not on";
        EXPECT_EQ(traced.stderr_text.find(kLibsecret), std::string::npos);
    }

    // A token from the environment is saved nowhere, and the card says so.
    stdfs::remove(file);
    runs.push_back(run({"whoami"}, {{"BRENWICK_TOKEN", kFileToken}}));
    EXPECT_TRUE(has(runs.back(), "Not saved (environment token)")) << runs.back().stdout_text;

    // With neither store taking it, the save fails with the file's error.
    const stdfs::path blocked = box.root / "not-a-folder";
    write_file(blocked, "a file where the folder would be");
    runs.push_back(run({"login"}, {{"BRENWICK_CONFIG_DIR", (blocked / "config").string()}},
                       credential_json(kKeyringToken)));
    EXPECT_NE(runs.back().exit_code, 0);
    EXPECT_FALSE(has(runs.back(), "Authentication Succeeded")) << runs.back().stdout_text;
    EXPECT_NE(runs.back().stderr_text.find("Error: "), std::string::npos) << runs.back().stderr_text;

    write_file(file, credential_json(kKeyringToken));
    runs.push_back(run({"logout", "--yes"}));
    EXPECT_TRUE(has(runs.back(), "Signed out.")) << runs.back().stdout_text << runs.back().stderr_text;
    EXPECT_FALSE(stdfs::exists(file));
    expect_token_never_printed(runs);
}

TEST(KeyringStore, WithoutABusTheFileAloneCarriesTheLogin) {
    BRENWICK_SKIP_WITHOUT_SANDBOX();
    expect_the_file_alone_carries_the_login(std::nullopt);
}

TEST(KeyringStore, WithoutAKeyringOnTheBusTheFileAloneCarriesTheLogin) {
    if (std::string why = private_keyring_problem(); !why.empty()) GTEST_SKIP() << why;
    expect_the_file_alone_carries_the_login(KeyringService::BusOnly);
}

}  // namespace
}  // namespace brenwick::testing
