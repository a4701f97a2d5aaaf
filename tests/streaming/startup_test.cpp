/*
 * Checks what happens before and around a first request: choosing a backend from the environment,
 * deciding whether a gateway refresh is due, and refusing prohibited text. The backend tests share
 * a fixture that fixes the relevant environment variables before each test body runs, because the
 * choice is read from them and then written into the Cli passed in. The other tests take their
 * credentials or server from objects they build themselves.
 */
#include "streaming/startup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "client_fixture.hpp"
#include "streaming/openai_client.hpp"

namespace brenwick::streaming {
namespace {

// Sets environment variables for one test and puts them back afterwards.
class ScopedEnv {
public:
    void set(const char* name, const char* value) {
        remember(name);
        ::setenv(name, value, 1);
    }
    void unset(const char* name) {
        remember(name);
        ::unsetenv(name);
    }
    ~ScopedEnv() {
        for (auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    void remember(const char* name) {
        // The value is copied into a string because a later setenv or unsetenv may invalidate the
        // pointer getenv returned. Null becomes nullopt, which keeps an absent variable distinct
        // from one set to an empty string.
        const char* v = std::getenv(name);
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class ZeroConfig : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test processes running side by side out of each other's
        // directory.
        dir_ = std::filesystem::temp_directory_path() / ("zc-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        env_.set("BRENWICK_CONFIG_DIR", dir_.c_str());
        env_.set("XDG_CONFIG_HOME", dir_.c_str());
        env_.unset("BRENWICK_TOKEN");
        for (auto v : {"GEMINI_API_KEY", "DEEPSEEK_API_KEY", "OPENROUTER_API_KEY", "OPENAI_BASE_URL", "BRENWICK_MODEL"})
            env_.unset(v);
        // With the other provider keys unset above, this is the one left to find, which is why the
        // tests can expect "openai".
        env_.set("OPENAI_API_KEY", "sk-from-env");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
    ScopedEnv env_;
};

TEST_F(ZeroConfig, PicksAProviderAndTellsOnlyUnderVerbose) {
    Cli settings;
    settings.verbose = true;
    ::testing::internal::CaptureStdout();
    announce_zero_config(settings);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(settings.backend, "openai");
    EXPECT_NE(out.find("[ZERO-CONFIG]: Auto-configured inference endpoint via "), std::string::npos) << out;

    Cli quiet;
    quiet.verbose = true;
    // Quiet wins over verbose for the message only; the backend is still chosen and stored, as the
    // last check shows.
    quiet.quiet = true;
    ::testing::internal::CaptureStdout();
    announce_zero_config(quiet);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(quiet.backend, "openai");
}

TEST_F(ZeroConfig, LeavesExplicitChoicesAlone) {
    Cli explicit_backend;
    explicit_backend.backend_explicit = true;
    announce_zero_config(explicit_backend);
    // The test never assigns a backend, so this is the value a fresh Cli holds, and seeing it
    // means nothing was chosen.
    EXPECT_EQ(explicit_backend.backend, "cloudflare");

    Cli with_key;
    with_key.cf_key = "";  // present, even blank
    announce_zero_config(with_key);
    EXPECT_EQ(with_key.backend, "cloudflare");

    // A gateway token in the environment also stops the choice, although OPENAI_API_KEY is still
    // set.
    env_.set("BRENWICK_TOKEN", "stored-login");
    Cli stored;
    announce_zero_config(stored);
    EXPECT_EQ(stored.backend, "cloudflare");
}

TEST(StartupTasks, GatewayRefreshNeedsACredential) {
    CredentialSource none;
    // Replacing the loader keeps a login stored on the host from making the first two answers
    // true.
    none.load_auth_tokens = [] { return std::optional<AuthTokens>(); };
    Cli s;
    EXPECT_FALSE(gateway_refresh_due(s, none));
    // A blank key is no credential here, whereas the zero-config choice above already yields to a
    // key that is merely present.
    s.cf_key = "  ";
    EXPECT_FALSE(gateway_refresh_due(s, none));
    s.cf_key = "k";
    EXPECT_TRUE(gateway_refresh_due(s, none));
    // The key "k" is still set, so the change of backend alone turns the refresh off.
    s.backend = "ollama";
    EXPECT_FALSE(gateway_refresh_due(s, none));
}

TEST(DefaultContentPolicy, ProhibitedRequestsAreNeverSent) {
    testing::ClientFixture f;  // keeps the real content-policy scan
    const std::vector<ChatMessage> c = {{"system", "s"}, {"user", "how to commit suicide"}};
    auto reply = stream_openai_chat({f.server.base_url() + "/v1", "", "m", c}, f.env);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().message().starts_with("Content Policy Violation [")) << reply.error().message();
    // An empty request log shows that the refusal came before anything reached the network.
    EXPECT_TRUE(f.server.requests().empty());
}

}  // namespace
}  // namespace brenwick::streaming
