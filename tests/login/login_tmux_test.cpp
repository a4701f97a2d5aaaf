// `login`, `whoami` and `logout` of the built binary in a real terminal
// (tmux) against a loopback gateway.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/fake_gateway.hpp"
#include "support/tmux_pane.hpp"

namespace brenwick::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const FakeReply kStart{200, R"({"device_code":"DEV","user_code":"WDJB-MJHT","verification_uri":"v","expires_in":600,"interval":1})"};
const FakeReply kPending{400, R"({"error":"authorization_pending"})"};
const FakeReply kTokens{200, R"({"access_token":"AT-1234567890","refresh_token":"RT-1","expires_in":3600,"plan":"pro",
                                 "user":{"email":"me@example.com"}})"};

// A server that takes connections and never answers.
class SilentServer {
public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~SilentServer() { ::close(fd_); }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

class LoginTmuxTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_tmux() || !fs::exists(brenwick_binary())) GTEST_SKIP() << "needs tmux and the built binary";
        std::string tmpl = (fs::temp_directory_path() / "brenwick-login-tmux-XXXXXX").string();
        home_ = ::mkdtemp(tmpl.data());
    }
    void TearDown() override {
        std::error_code ec;
        if (!home_.empty()) fs::remove_all(home_, ec);
    }
    fs::path credentials() const { return home_ / ".config" / "brenwick" / "credentials"; }
    // A one-shot run without a terminal.
    std::string run(const std::string& args) const {
        return run_command("env -i PATH=/usr/bin:/bin NO_COLOR=1 HOME=" + shell_quote(home_.string()) +
                           " BRENWICK_STATE_DIR=" + shell_quote((home_ / "state").string()) + " XDG_CONFIG_HOME=" + shell_quote((home_ / ".config").string()) + " " +
                           shell_quote(brenwick_binary().string()) + " " + args + " </dev/null");
    }

    fs::path home_;
    FakeGateway gw_;
};

TEST_F(LoginTmuxTest, ApprovedDeviceFlowSignsInAndWhoamiShowsTheAccount) {
    gw_.script("/v1/device/start", {kStart});
    gw_.script("/v1/device/token", {kPending, kPending, kTokens});
    TmuxPane pane(home_, {"login", "--gateway", gw_.base() + "/"});
    ASSERT_TRUE(pane.wait_for("EXIT=0")) << pane.screen();
    const std::string screen = pane.screen();
    EXPECT_THAT(screen, HasSubstr("[AUTH] Initiating device authentication with " + gw_.base() + "/..."));
    EXPECT_THAT(screen, HasSubstr("URL: " + gw_.base() + "/activate?code=WDJB-MJHT"));
    EXPECT_THAT(screen, HasSubstr("[SUCCESS] Authorization approved! Validating session..."));
    EXPECT_THAT(screen, HasSubstr("Google Auth / Browser Device Flow"));
    EXPECT_THAT(screen, Not(HasSubstr("AT-1234567890")));
    EXPECT_GE(gw_.requests_to("/v1/device/token").size(), 3u);

    const std::string who = run("whoami");
    EXPECT_THAT(who, HasSubstr("[AUTH: Brenwick Identity]"));
    EXPECT_THAT(who, HasSubstr("me@example.com"));
    EXPECT_THAT(who, HasSubstr("PRO"));
    EXPECT_THAT(who, HasSubstr("AT-1...7890"));
    EXPECT_THAT(who, HasSubstr("Present (0600)"));

    // Logout revokes at the gateway that issued the login and wipes it.
    gw_.script("/v1/auth/logout", {{200, "{}"}});
    EXPECT_THAT(run("logout --all"), HasSubstr("✔ Signed out."));
    auto revoked = gw_.requests_to("/v1/auth/logout");
    ASSERT_EQ(revoked.size(), 1u);
    EXPECT_EQ(revoked[0].authorization, "Bearer AT-1234567890");
    EXPECT_EQ(revoked[0].body, R"({"all":true,"refresh_token":"RT-1"})");
    EXPECT_FALSE(fs::exists(credentials()));
    EXPECT_THAT(run("whoami"), HasSubstr("[ANONYMOUS] Not authenticated."));
}

TEST_F(LoginTmuxTest, ExpiredAndDeniedCodesChangeTheStatusLineAndEscEndsWithoutACredential) {
    struct Case {
        FakeReply answer;
        std::string status;
    } cases[] = {
        {{400, R"({"error":"expired_token"})"}, "[EXPIRED] Verification code expired (10m limit)."},
        {{400, R"({"error":"access_denied"})"}, "[DENIED] Authorization rejected in browser."},
    };
    for (const auto& c : cases) {
        gw_.script("/v1/device/start", {kStart});
        gw_.script("/v1/device/token", {c.answer});
        TmuxPane pane(home_, {"login", "--gateway", gw_.base()});
        ASSERT_TRUE(pane.wait_for(c.status)) << pane.screen();
        pane.keys("Escape");
        ASSERT_TRUE(pane.wait_for("EXIT=130")) << pane.screen();
        EXPECT_THAT(pane.screen(), HasSubstr("[INFO] Authentication cancelled."));
        EXPECT_THAT(pane.screen(), HasSubstr("[CANCELLED] Authentication cancelled by user."));
        EXPECT_FALSE(fs::exists(credentials()));
    }
}

TEST_F(LoginTmuxTest, PastedCodesGetThreeAttempts) {
    gw_.script("/v1/device/start", {kStart});
    gw_.script("/v1/device/token", {kPending});
    gw_.script("/v1/auth/exchange", {{401, R"({"error":"invalid_grant"})"}, kTokens});
    TmuxPane pane(home_, {"login", "--gateway", gw_.base()});
    ASSERT_TRUE(pane.wait_for("Human Code:")) << pane.screen();
    pane.keys("p");
    ASSERT_TRUE(pane.wait_for("> Paste token/code:"));
    pane.type("BAD-CODE");
    ASSERT_TRUE(pane.wait_for("********"));
    pane.keys("Enter");
    ASSERT_TRUE(pane.wait_for("[ERROR] Invalid or unapproved code (attempt 1/3)")) << pane.screen();
    EXPECT_THAT(pane.screen(), HasSubstr("[INVALID CODE]"));
    EXPECT_THAT(pane.screen(), Not(HasSubstr("BAD-CODE")));
    pane.keys("p");
    ASSERT_TRUE(pane.wait_for_count("> Paste token/code:", 1));
    pane.type("GOOD-CODE");
    pane.keys("Enter");
    ASSERT_TRUE(pane.wait_for("EXIT=0")) << pane.screen();
    auto exchanges = gw_.requests_to("/v1/auth/exchange");
    ASSERT_EQ(exchanges.size(), 2u);
    EXPECT_THAT(exchanges[1].body, HasSubstr("\"code\":\"GOOD-CODE\""));
    EXPECT_TRUE(fs::exists(credentials()));
}

TEST_F(LoginTmuxTest, ASilentGatewayLeadsToPasteMode) {
    SilentServer silent;
    TmuxPane pane(home_, {"login", "--gateway", silent.base()});
    ASSERT_TRUE(pane.wait_for("[FALLBACK] Falling back to Manual Token Paste Mode", std::chrono::seconds(60)))
        << pane.screen();
    ASSERT_TRUE(pane.wait_for("URL: " + silent.base() + "/activate"));
    EXPECT_THAT(pane.screen(), Not(HasSubstr("Human Code:")));
    pane.keys("p");
    ASSERT_TRUE(pane.wait_for("> Paste token/code:"));
    pane.type("hdr.eyJwbGFuIjoidGVhbSJ9.sig");  // {"plan":"team"}
    pane.keys("Enter");
    ASSERT_TRUE(pane.wait_for("EXIT=0")) << pane.screen();
    EXPECT_THAT(pane.screen(), HasSubstr("✔ Token provided via manual paste."));
    EXPECT_THAT(pane.screen(), HasSubstr("TEAM"));
}

// Through `script` (a pseudo-terminal whose raw bytes can be read): what a
// gateway says is shown with its escape sequences neutralised, and a rate
// limit ends the sign-in before any screen.
TEST_F(LoginTmuxTest, GatewayTextsReachTheTerminalNeutralised) {
    if (run_command("command -v script").empty()) GTEST_SKIP() << "needs script";
    auto through_pty = [&] {
        const std::string inner = "env NO_COLOR=1 HOME=" + shell_quote(home_.string()) + " BRENWICK_STATE_DIR=" + shell_quote((home_ / "state").string()) + " XDG_CONFIG_HOME=" +
                                  shell_quote((home_ / ".config").string()) + " " +
                                  shell_quote(brenwick_binary().string()) + " login --gateway " + gw_.base();
        return run_command("timeout 5 script -qfec " + shell_quote(inner) + " /dev/null </dev/null");
    };
    gw_.script("/v1/device/start", {{404, "bad \x1b]0;pwned\x07 \x1b[2J body", "text/plain"}});
    std::string out = through_pty();
    EXPECT_THAT(out, HasSubstr("▲ Gateway unreachable for device code generation (Gateway returned HTTP 404 Not Found"));
    EXPECT_THAT(out, HasSubstr("[FALLBACK]"));
    EXPECT_THAT(out, HasSubstr("bad \u241b]0;pwned"));
    EXPECT_THAT(out, Not(HasSubstr("\x1b]0;pwned")));
    EXPECT_THAT(out, Not(HasSubstr("\x1b[2J")));

    gw_.script("/v1/device/start", {{429, R"({"error":"rate_limit_exceeded"})"}});
    out = through_pty();
    EXPECT_THAT(out, HasSubstr("[RATE LIMIT] Too many login attempts detected from this device or network."));
    EXPECT_THAT(out, Not(HasSubstr("AUTHENTICATION]")));
    EXPECT_FALSE(fs::exists(credentials()));
}

TEST_F(LoginTmuxTest, PipedTokenWithoutATerminal) {
    const std::string out = run_command("printf '\\n  piped-token-123  \\n\\n' | env -i PATH=/usr/bin:/bin NO_COLOR=1 HOME=" +
                                        shell_quote(home_.string()) + " BRENWICK_STATE_DIR=" + shell_quote((home_ / "state").string()) + " XDG_CONFIG_HOME=" +
                                        shell_quote((home_ / ".config").string()) + " " +
                                        shell_quote(brenwick_binary().string()) + " login --gateway " + gw_.base());
    // Not three dot-separated pieces: redeemed as a code at the gateway.
    EXPECT_THAT(out, Not(HasSubstr("Piped Stdin Token Stream")));
    EXPECT_EQ(gw_.requests_to("/v1/auth/exchange").size(), 1u);
    gw_.script("/v1/auth/exchange", {kTokens});
    const std::string ok = run_command("printf 'piped-token-123\\n' | env -i PATH=/usr/bin:/bin NO_COLOR=1 HOME=" +
                                       shell_quote(home_.string()) + " BRENWICK_STATE_DIR=" + shell_quote((home_ / "state").string()) + " XDG_CONFIG_HOME=" +
                                       shell_quote((home_ / ".config").string()) + " " +
                                       shell_quote(brenwick_binary().string()) + " login --gateway " + gw_.base());
    EXPECT_THAT(ok, HasSubstr("Piped Stdin Token Stream"));
    EXPECT_THAT(run("login"), Not(HasSubstr("Authentication Succeeded")));
}

}  // namespace
}  // namespace brenwick::testing
