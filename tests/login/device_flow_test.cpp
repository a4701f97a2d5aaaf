// The sign-in protocol against a loopback gateway that speaks its wire format.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "cli/defaults.hpp"
#include "login/credential_store.hpp"
#include "login/device_flow.hpp"
#include "login/login_messages.hpp"
#include "login_env.hpp"
#include "support/fake_gateway.hpp"

namespace brenwick::login {
namespace {

using testing::FakeGateway;
using testing::FakeReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class DeviceFlowTest : public testing::LoginEnvTest {};

std::string b64url(const std::string& s) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    for (; i + 2 < s.size(); i += 3) {
        unsigned n = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
        for (int sh : {18, 12, 6, 0}) out += a[(n >> sh) & 63];
    }
    if (s.size() - i == 1) {
        unsigned n = uint8_t(s[i]) << 16;
        out += a[(n >> 18) & 63];
        out += a[(n >> 12) & 63];
    } else if (s.size() - i == 2) {
        unsigned n = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8);
        for (int sh : {18, 12, 6}) out += a[(n >> sh) & 63];
    }
    return out;
}

std::string jwt(const std::string& claims) { return "eyJhbGciOiJub25lIn0." + b64url(claims) + ".sig"; }

// A port nothing listens on: a server that has come and gone.
// A loopback address nobody listens on. Its port never holds "429": a text
// naming that number anywhere is classed as a rate limit.
std::string dead_base() {
    for (;;) {
        std::string base;
        { FakeGateway g; base = g.base(); }
        if (base.find("429") == std::string::npos) return base;
    }
}

TEST(GatewayUrls, CandidatesOnlyExpandTheHostedAddresses) {
    const std::string def = kDefaultGatewayUrl, web = kWebBaseUrl, sec = kSecondaryGatewayUrl;
    EXPECT_THAT(gateway_base_url_candidates(def + "///"), ElementsAre(def, web, sec));
    EXPECT_THAT(gateway_base_url_candidates(web), ElementsAre(web, def, sec));
    EXPECT_THAT(gateway_base_url_candidates(def + "/v2"), ElementsAre(def + "/v2"));
    EXPECT_THAT(gateway_base_url_candidates(sec), ElementsAre(sec));
    EXPECT_THAT(gateway_base_url_candidates(""), ElementsAre(""));
}

TEST(GatewayUrls, TokensOnlyGoToTheirIssuer) {
    AuthTokens t{"tok", std::nullopt, "Bearer", UINT64_MAX, std::nullopt, std::nullopt, std::nullopt};
    t.origin = "http://127.0.0.1:5000";
    EXPECT_TRUE(tokens_may_go_to(t, "http://127.0.0.1:5000/"));
    EXPECT_TRUE(tokens_may_go_to(t, "HTTP://127.0.0.1:5000/v1"));
    EXPECT_FALSE(tokens_may_go_to(t, "http://127.0.0.1:5001"));
    EXPECT_FALSE(tokens_may_go_to(t, "http://127.0.0.1:5000@evil.example"));
    EXPECT_FALSE(tokens_may_go_to(t, kDefaultGatewayUrl));
    t.origin.reset();  // older records: the hosted gateways only
    EXPECT_TRUE(tokens_may_go_to(t, std::string(kDefaultGatewayUrl) + ":443/"));
    EXPECT_FALSE(tokens_may_go_to(t, "https://gateway.brenwick.dev.evil.example"));
}

TEST(TokenClaims, ReadsOnlyWellFormedClaims) {
    struct Case {
        std::string token;
        uint64_t expires_at;
        std::optional<std::string> plan, email;
    } cases[] = {
        {jwt(R"({"exp":1700000000,"plan":"pro","email":"a@b.c"})"), 1700000000, "pro", "a@b.c"},
        {jwt(R"({"exp":1.7e9})"), UINT64_MAX, std::nullopt, std::nullopt},
        {jwt(R"({"exp":-5,"plan":7})"), UINT64_MAX, std::nullopt, std::nullopt},
        {jwt(R"({"exp":"1700000000"})"), UINT64_MAX, std::nullopt, std::nullopt},
        {jwt(R"([1,2])"), UINT64_MAX, std::nullopt, std::nullopt},
        {"a." + b64url(R"({"exp":5})") + "==.c", UINT64_MAX, std::nullopt, std::nullopt},  // bad padding
        {"a." + b64url(R"({"exp":12})"), UINT64_MAX, std::nullopt, std::nullopt},          // two pieces
        {"a.b.c.d", UINT64_MAX, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        AuthTokens t = decode_token_claims(c.token);
        EXPECT_EQ(t.access_token, c.token);
        EXPECT_EQ(t.token_type, "Bearer");
        EXPECT_FALSE(t.refresh_token);
        EXPECT_EQ(t.expires_at, c.expires_at) << c.token;
        EXPECT_EQ(t.plan, c.plan) << c.token;
        EXPECT_EQ(t.email, c.email) << c.token;
    }
    // The padded and the standard-alphabet spellings are read too.
    EXPECT_EQ(decode_token_claims("h.eyJleHAiOjk5fQ==.s").expires_at, 99u);  // {"exp":99}
    EXPECT_EQ(decode_token_claims("h.eyJlbWFpbCI6Ij8/PyJ9.s").email, "???");  // '/' of the standard alphabet
}

TEST(TokenReply, FillsTheRecordAsTheGatewaySaysAndNothingElse) {
    auto read = [](const char* body) { return tokens_from_reply(*json::parse(body), 1000, "http://gw/"); };
    auto t = read(R"({"access_token":"a","refresh_token":"r","expires_in":60,"plan":"pro","token_type":"mac",
                      "user":{"email":"u@x"},"email":"top@x"})");
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, (AuthTokens{"a", "r", "Bearer", 1060, "pro", "u@x", "http://gw"}));
    for (const char* lifetime : {"1.5", "-1", "1e3", "\"60\""}) {
        auto odd = read((std::string(R"({"access_token":"a","user":7,"email":"top@x","expires_in":)") + lifetime + "}").c_str());
        ASSERT_TRUE(odd);
        EXPECT_EQ(odd->expires_at, 1900u) << lifetime;
        EXPECT_EQ(odd->email, "top@x");
    }
    EXPECT_FALSE(read(R"({"access_token":5})"));
    EXPECT_FALSE(read(R"(["a"])"));
}

TEST_F(DeviceFlowTest, StartSendsTheRequestAndReadsTheReply) {
    FakeGateway gw;
    gw.script("/v1/device/start", {{200, R"({"device_code":"D","user_code":"WDJB-MJHT","verification_uri":"https://v",
                                             "verification_uri_complete":null,"expires_in":600,"interval":5})"}});
    auto r = start_device_authorization(http::HttpClient(), gw.base() + "//");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (DeviceStartResponse{"D", "WDJB-MJHT", "https://v", std::nullopt, 600, 5}));
    auto sent = gw.requests_to("/v1/device/start");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body,
              R"({"client_id":"brenwick-cli","device_label":"test-box","os":"linux","scope":"agent:run remediation:write"})");
    EXPECT_THAT(sent[0].content_type, HasSubstr("application/json"));
}

TEST_F(DeviceFlowTest, StartFailures) {
    FakeGateway gw;
    gw.script("/v1/device/start", {{404, "no such route"}});
    auto r = start_device_authorization(http::HttpClient(), gw.base());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Gateway returned HTTP 404 Not Found when starting device flow (" + gw.base() +
                                       "/v1/device/start): no such route");

    gw.script("/v1/device/start", {{200, R"({"device_code":"D","user_code":"U","verification_uri":"v","expires_in":1})"}});
    r = start_device_authorization(http::HttpClient(), gw.base());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("error decoding response body"));

    const std::string dead = dead_base();
    r = start_device_authorization(http::HttpClient(), dead);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("Failed to reach authentication gateway (" + dead + "/v1/device/start): "));
    EXPECT_EQ(classify_login_failure(r.error().message()).tag, "[GATEWAY OFFLINE]");
}

// Polls with a recorded wait instead of real seconds.
struct PollRun {
    std::vector<uint64_t> waits;
    std::vector<std::string> texts;
};
PollRun poll(const FakeGateway& gw, uint64_t interval) {
    PollRun run;
    StatusChannel ch = make_status_channel();
    PollHooks hooks;
    hooks.wait = [&](uint64_t s, std::stop_token) {
        run.waits.push_back(s);
        return run.waits.size() < 20;  // a runaway poll ends the test instead of hanging it
    };
    hooks.now = [] { return uint64_t{1000}; };
    poll_device_token(ch.sender, gw.base() + "/", "DEV", interval, {}, hooks);
    while (auto t = ch.receiver.try_receive()) run.texts.push_back(*t);
    return run;
}

TEST_F(DeviceFlowTest, PollingFollowsTheGatewaysAnswers) {
    FakeGateway gw;
    gw.script("/v1/device/token", {{400, R"({"error":"authorization_pending"})"},
                                   {400, R"({"error":"slow_down"})"},
                                   {200, R"({"error":"slow_down"})"},
                                   {503, "not json"},
                                   {400, R"({"error":"authorization_pending","access_token":"not-yet"})"},
                                   {200, R"({"access_token":"A","refresh_token":"R","expires_in":100})"}});
    PollRun run = poll(gw, 5);
    EXPECT_THAT(run.waits, ElementsAre(5, 5, 10, 15, 15, 15));
    ASSERT_EQ(run.texts.size(), 3u);
    EXPECT_EQ(run.texts[0], "__STATUS_WARN__:[SLOW DOWN] Polling interval adjusted to 10s per RFC 8628.");
    EXPECT_EQ(run.texts[1], "__STATUS_WARN__:[SLOW DOWN] Polling interval adjusted to 15s per RFC 8628.");
    auto stored = parse_auth_tokens_json(run.texts[2]);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, (AuthTokens{"A", "R", "Bearer", 1100, std::nullopt, std::nullopt, gw.base()}));
    auto sent = gw.requests_to("/v1/device/token");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].body,
              R"({"client_id":"brenwick-cli","device_code":"DEV","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})");
}

TEST_F(DeviceFlowTest, PollingEndsOnExpiryAndDenial) {
    FakeGateway gw;
    gw.script("/v1/device/token", {{400, R"({"error":"expired_token"})"}});
    PollRun expired = poll(gw, 1);
    EXPECT_THAT(expired.texts, ElementsAre("__STATUS_ERR__:[EXPIRED] Verification code expired (10m limit). Press Esc "
                                           "and run 'brenwick setup' or 'brenwick login'."));
    gw.script("/v1/device/token", {{400, R"({"error":"access_denied"})"}});
    PollRun denied = poll(gw, 1);
    EXPECT_THAT(denied.texts, ElementsAre("__STATUS_ERR__:[DENIED] Authorization rejected in browser. Paste a valid "
                                          "code [p] or press Esc."));
    EXPECT_EQ(classify_login_failure(denied.texts[0]).tag, "[AUTH DENIED]");
}

TEST_F(DeviceFlowTest, PollingStopsWhenAsked) {
    FakeGateway gw;
    gw.script("/v1/device/token", {{400, R"({"error":"authorization_pending"})"}});
    StatusChannel ch = make_status_channel();
    std::jthread poller([&](std::stop_token stop) { poll_device_token(ch.sender, gw.base(), "D", 1, stop); });
    while (gw.requests_to("/v1/device/token").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    poller.request_stop();
    poller.join();  // returns: the wait honours the stop
    EXPECT_FALSE(ch.receiver.try_receive());
}

TEST_F(DeviceFlowTest, ExchangeTakesTokensAsTheyAreAndRedeemsCodes) {
    FakeGateway gw;
    EXPECT_EQ(exchange_authorization_code(gw.base(), "  \t").error().message(), "Authorization code cannot be empty");

    const std::string complete = R"({"access_token":"x","token_type":"Bearer","expires_at":5})";
    EXPECT_EQ(*exchange_authorization_code(gw.base(), "  " + complete + "\n"), complete);
    auto from_jwt = exchange_authorization_code(gw.base(), jwt(R"({"exp":77})"));
    ASSERT_TRUE(from_jwt);
    EXPECT_EQ(parse_auth_tokens_json(*from_jwt)->expires_at, 77u);
    EXPECT_TRUE(gw.requests().empty());  // neither asked the gateway

    gw.script("/v1/auth/exchange", {{200, R"({"access_token":"A","user":{"email":"u@x"},"expires_in":2.5})"}});
    auto redeemed = exchange_authorization_code(gw.base(), " WDJB-MJHT ", {}, [] { return uint64_t{10}; });
    ASSERT_TRUE(redeemed) << redeemed.error().message();
    EXPECT_EQ(*parse_auth_tokens_json(*redeemed), (AuthTokens{"A", std::nullopt, "Bearer", 910, std::nullopt, "u@x", gw.base()}));
    auto sent = gw.requests_to("/v1/auth/exchange");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"client_id":"brenwick-cli","code":"WDJB-MJHT","device_label":"test-box","os":"linux"})");

    // One dot or three dots: a code, not a token.
    exchange_authorization_code(gw.base(), "a.b");
    exchange_authorization_code(gw.base(), "{not a record");
    EXPECT_EQ(gw.requests_to("/v1/auth/exchange").size(), 3u);
}

TEST_F(DeviceFlowTest, ExchangeErrorTexts) {
    FakeGateway gw;
    struct Case {
        FakeReply reply;
        std::string message;
    } cases[] = {
        {{401, R"({"error":"invalid_grant"})"}, "[invalid_grant] invalid_grant"},
        {{400, R"({"error":"e","message":"m","error_description":"d"})"}, "[e] m"},
        {{400, R"({"error_description":"d"})"}, "[auth_error] d"},
        {{400, R"([1])"}, "[auth_error] Failed to exchange authorization code"},
        {{502, "<html>bad</html>", "text/html"}, "Authentication failed with HTTP error <html>bad</html>"},
        {{500, ""}, "Authentication failed with HTTP error "},
        {{200, R"({"token":"x"})"}, "No access token returned from gateway"},
    };
    for (const auto& c : cases) {
        gw.script("/v1/auth/exchange", {c.reply});
        auto r = exchange_authorization_code(gw.base(), "CODE");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_EQ(classify_login_failure("[invalid_grant] invalid_grant").tag, "[INVALID CODE]");

    const std::string dead = dead_base();
    auto r = exchange_authorization_code(dead, "CODE");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("Failed to connect to gateway (" + dead + "/v1/auth/exchange): "));
}

// ---- Renewal -------------------------------------------------------------------

AuthTokens login_at(const std::string& origin, uint64_t expires_at) {
    return AuthTokens{"OLD", "REF", "Bearer", expires_at, "pro", "me@x", origin};
}

TEST_F(DeviceFlowTest, RenewsOnlyWhenDueAndKeepsWhatTheReplyLacks) {
    FakeGateway gw;
    gw.script("/v1/auth/refresh", {{200, R"({"access_token":"NEW","email":"other@x"})"}});
    auto clock = [] { return uint64_t{10'000}; };
    ASSERT_TRUE(save_auth_tokens(login_at(gw.base(), 10'181)));
    EXPECT_EQ(**fresh_access_token("http://unused", clock), "OLD");  // 181 s left: not due
    EXPECT_TRUE(gw.requests().empty());

    ASSERT_TRUE(save_auth_tokens(login_at(gw.base(), 10'180)));
    EXPECT_EQ(**fresh_access_token("http://unused", clock), "NEW");
    auto sent = gw.requests_to("/v1/auth/refresh");
    ASSERT_EQ(sent.size(), 1u);  // at the issuing gateway, not the one passed in
    EXPECT_EQ(sent[0].body, R"({"refresh_token":"REF"})");
    EXPECT_EQ(sent[0].authorization, "");
    EXPECT_EQ(*load_auth_tokens(), (AuthTokens{"NEW", "REF", "Bearer", 10'900, "pro", "me@x", gw.base()}));
}

TEST_F(DeviceFlowTest, RenewalOutcomesByStatus) {
    FakeGateway gw;
    auto clock = [] { return uint64_t{10'000}; };
    const std::string before = auth_tokens_json(login_at(gw.base(), 10'000));
    for (FakeReply keep : {FakeReply{400, R"({"error":"bad"})"}, FakeReply{200, "[1,2]"}, FakeReply{503, ""}}) {
        store(before);
        gw.script("/v1/auth/refresh", {keep});
        EXPECT_EQ(**refresh_auth_tokens("x", clock), "OLD") << keep.status;
        EXPECT_EQ(stored(), before);
    }
    store(before);
    gw.script("/v1/auth/refresh", {{401, R"({"error":"revoked"})"}});
    auto r = refresh_auth_tokens("x", clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Session has expired or was revoked. Please run '/login' to authenticate.");
    EXPECT_FALSE(std::filesystem::exists(credentials()));

    // A bare token is never renewed; an unreachable gateway keeps the token.
    store("bare-token");
    EXPECT_EQ(**fresh_access_token(gw.base(), clock), "bare-token");
    store(auth_tokens_json(login_at(dead_base(), 1)));
    EXPECT_EQ(**fresh_access_token("x", clock), "OLD");
}

TEST_F(DeviceFlowTest, ConcurrentCallersShareOneRenewal) {
    FakeGateway gw;
    gw.script("/v1/auth/refresh", {{200, R"({"access_token":"NEW","expires_in":3600})"}});
    ASSERT_TRUE(save_auth_tokens(login_at(gw.base(), 0)));
    auto clock = [] { return uint64_t{10'000}; };
    auto a = std::async(std::launch::async, [&] { return fresh_access_token("x", clock); });
    auto b = std::async(std::launch::async, [&] { return fresh_access_token("x", clock); });
    EXPECT_EQ(**a.get(), "NEW");
    EXPECT_EQ(**b.get(), "NEW");
    EXPECT_EQ(gw.requests_to("/v1/auth/refresh").size(), 1u);
}

TEST_F(DeviceFlowTest, ARecordWithoutIssuerIsNotRenewedAtAnUnknownHost) {
    FakeGateway gw;
    gw.script("/v1/auth/refresh", {{200, R"({"access_token":"NEW"})"}});
    AuthTokens t = login_at("", 0);
    t.origin.reset();
    ASSERT_TRUE(save_auth_tokens(t));
    EXPECT_EQ(**refresh_auth_tokens(gw.base(), [] { return uint64_t{10'000}; }), "OLD");
    EXPECT_TRUE(gw.requests().empty());
}

// ---- Revocation -----------------------------------------------------------------

TEST_F(DeviceFlowTest, RevokeSendsTheStoredTokensAndAlwaysWipes) {
    FakeGateway gw;
    gw.script("/v1/auth/logout", {{200, "{}"}});
    ASSERT_TRUE(revoke_session(gw.base() + "//", false));  // nothing stored: still asked
    // A bare token names no issuer: it is not handed to an unknown host, yet
    // the local login is gone all the same.
    ::setenv("BRENWICK_TOKEN", "bare", 1);
    auto refused = revoke_session(gw.base(), true);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), HasSubstr("Local credentials wiped."));
    EXPECT_EQ(std::getenv("BRENWICK_TOKEN"), nullptr);
    auto sent = gw.requests_to("/v1/auth/logout");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"all":false,"refresh_token":""})");
    EXPECT_EQ(sent[0].authorization, "");

    ASSERT_TRUE(save_auth_tokens(login_at(gw.base(), 99)));
    gw.script("/v1/auth/logout", {{500, "{}"}});
    auto r = revoke_session("http://elsewhere.invalid", false);  // revoked where it was issued
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Server returned HTTP 500 Internal Server Error during revoke. Local credentials wiped.");
    EXPECT_FALSE(std::filesystem::exists(credentials()));
    sent = gw.requests_to("/v1/auth/logout");
    EXPECT_EQ(sent.back().authorization, "Bearer OLD");
    EXPECT_EQ(sent.back().body, R"({"all":false,"refresh_token":"REF"})");

    ASSERT_TRUE(save_auth_tokens(login_at(dead_base(), 99)));
    r = revoke_session(gw.base(), false);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("Network unreachable: "));
    EXPECT_THAT(r.error().message(), ::testing::EndsWith(". Local credentials wiped."));
    EXPECT_FALSE(std::filesystem::exists(credentials()));
}

}  // namespace
}  // namespace brenwick::login
