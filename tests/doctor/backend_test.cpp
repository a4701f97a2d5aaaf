/*
 * Checks how a back end's answer becomes a status word, a detail text, a latency and an optional
 * notice. A table of HTTP codes and bodies drives read_gateway_health directly; the other tests
 * send real requests through check_backend_connectivity to a LoopbackServer. Where latency or
 * retries matter, FakeClock supplies the time and records the pauses, so a latency can be compared
 * exactly and the number of pauses shows how many retries took place.
 */
#include "doctor/backend.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "doctor/loopback_server.hpp"

namespace brenwick::doctor {
namespace {

using testing_support::LoopbackServer;

struct HealthCase {
    // Becomes part of the test's name, so GoogleTest needs it unique and made of letters, digits
    // and underscores.
    const char* name;
    int status;
    const char* body;
    // The braces in the table give the detail text first, then the status word, then the notice;
    // BackendCheck further down starts with the status instead.
    GatewayHealth expected;
};

class GatewayHealthTest : public ::testing::TestWithParam<HealthCase> {};

TEST_P(GatewayHealthTest, ReadsStatusNoticeAndMaintenance) {
    const auto& c = GetParam();
    // The third argument is the address to show: it comes back as the detail when the verdict is
    // online.
    EXPECT_EQ(read_gateway_health(static_cast<std::uint16_t>(c.status), c.body, "https://gw"), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GatewayHealthTest,
    ::testing::Values(
        HealthCase{"Ok", 200, R"({"status":"ok"})", {"https://gw", "online", std::nullopt}},
        HealthCase{"DegradedCapitals", 200, R"({"status":"DEGRADED"})",
                   {"Gateway reported status: degraded", "degraded", std::nullopt}},
        HealthCase{"MaintenanceStatusAnyCase", 200, R"({"status":"MainTenance"})",
                   {"Gateway returned HTTP 200 (maintenance)", "maintenance", std::nullopt}},
        HealthCase{"MaintenanceFlagWithNotice", 200, R"({"maintenance":true,"notice":"  back at 5  "})",
                   {"back at 5", "maintenance", "back at 5"}},
        HealthCase{"MaintenanceStringDoesNotCount", 200, R"({"maintenance":"true"})", {"https://gw", "online", std::nullopt}},
        HealthCase{"Html503", 503, "<html>down</html>",
                   {"Gateway returned HTTP 503 (maintenance)", "maintenance", std::nullopt}},
        HealthCase{"ServerErrorWithMessage", 500, R"({"message":"db down"})", {"HTTP 500", "degraded", "db down"}},
        HealthCase{"BlankNoticeHidesMessage", 200, R"({"notice":"  ","message":"hello"})",
                   {"https://gw", "online", std::nullopt}},
        HealthCase{"UnhealthyWithNotice", 200, R"({"status":"unhealthy","notice":"queue"})",
                   {"queue", "degraded", "queue"}},
        HealthCase{"TrailingGarbageIsNotJson", 200, R"({"status":"error"} x)", {"https://gw", "online", std::nullopt}},
        HealthCase{"EmptyBody", 200, "", {"https://gw", "online", std::nullopt}}),
    [](const auto& info) { return std::string(info.param.name); });

// A clock that advances by a fixed step on every reading, and a pause that
// records its length instead of sleeping.
struct FakeClock {
    std::chrono::steady_clock::time_point t{};
    std::vector<std::chrono::milliseconds> pauses;
    // Both functions capture this, so the FakeClock has to outlive the check that uses the
    // returned clock.
    CheckClock clock() {
        CheckClock c;
        // One reading before a request and one after it differ by exactly 7 ms, however long the
        // request really takes.
        c.now = [this] { return t += std::chrono::milliseconds(7); };
        c.pause = [this](std::chrono::milliseconds d, std::stop_token) {
            pauses.push_back(d);
            return true;
        };
        return c;
    }
};

Cli settings_for(std::string backend) {
    Cli s;
    s.backend = std::move(backend);
    return s;
}

TEST(BackendCheck, GatewayHealthyUsesConfiguredBaseWithoutTrailingSlashes) {
    LoopbackServer server;
    server.server().Get("/health", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"status":"ok","notice":"hi"})", "application/json");
    });
    Cli s = settings_for("cloudflare");
    // If the slashes were kept, the request would ask for "///health" and miss the route. The
    // detail still shows the address as it was configured.
    s.cf_url = server.base() + "//";
    FakeClock fc;
    BackendCheck c = check_backend_connectivity(http::HttpClient{}, s, {}, fc.clock());
    EXPECT_EQ(c, (BackendCheck{"online", server.base() + "//", 7, "hi"}));
    EXPECT_TRUE(fc.pauses.empty());
}

TEST(BackendCheck, OpenAiWrongKeyIsDegradedAndNotRetried) {
    LoopbackServer server;
    std::atomic<int> hits{0};
    // Written by the handler on a server thread and read by the test after the check has returned
    // with its answer.
    std::string auth;
    server.server().Get("/v1/models", [&](const httplib::Request& req, httplib::Response& res) {
        ++hits;
        auth = req.get_header_value("Authorization");
        res.status = 401;
    });
    Cli s = settings_for("openai");
    s.openai_url = server.base() + "/v1/";
    s.openai_key = "sk-wrong";
    FakeClock fc;
    BackendCheck c = check_backend_connectivity(http::HttpClient{}, s, {}, fc.clock());
    EXPECT_EQ(c.status, "degraded");
    EXPECT_EQ(c.detail, "HTTP 401");
    // An HTTP answer, even a refusal, settles the check; the retry is for attempts that get no
    // answer, as in the two Ollama tests.
    EXPECT_EQ(hits.load(), 1);
    EXPECT_EQ(auth, "Bearer sk-wrong");
}

TEST(BackendCheck, ProvidersOfTheSameProtocolAreProbedThroughModels) {
    LoopbackServer server;
    server.server().Get("/api/v1/models", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    for (const char* backend : {"openrouter", "gemini", "deepseek"}) {
        Cli s = settings_for(backend);
        s.openai_url = server.base() + "/api/v1";
        BackendCheck c = check_backend_connectivity(http::HttpClient{}, s);
        EXPECT_EQ(c.status, "online") << backend;
        EXPECT_EQ(c.detail, s.openai_url) << backend;
    }
    BackendCheck other = check_backend_connectivity(http::HttpClient{}, settings_for("mystery"));
    EXPECT_EQ(other, (BackendCheck{"unknown", "Unknown backend", 0, std::nullopt}));
}

TEST(BackendCheck, UnreachableOllamaIsOfflineAfterOneRetry) {
    std::string dead;
    {
        // Binding a server and destroying it at the end of the block yields a real port number on
        // which it no longer listens.
        LoopbackServer closed;
        dead = closed.base();
    }
    Cli s = settings_for("ollama");
    s.ollama_host = dead;
    FakeClock fc;
    BackendCheck c = check_backend_connectivity(http::HttpClient{}, s, {}, fc.clock());
    EXPECT_EQ(c.status, "offline");
    EXPECT_TRUE(c.detail.starts_with("Error: ")) << c.detail;
    // Offline reports zero although the fake clock moved during the attempts, since there was no
    // answer to time.
    EXPECT_EQ(c.latency_ms, 0u);
    EXPECT_EQ(fc.pauses, (std::vector<std::chrono::milliseconds>{kRetryPause}));
}

TEST(BackendCheck, SecondAttemptLatencyOnly) {
    LoopbackServer server;
    std::atomic<int> hits{0};
    server.server().Get("/api/tags", [&](const httplib::Request&, httplib::Response& res) {
        // The sleep must outlast the client's time limit, or the first attempt would succeed
        // without a pause. The second request can arrive while this handler still sleeps, which
        // the server's thread pool allows.
        if (++hits == 1) {
            // The first attempt times out on the client side.
            std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        }
        res.status = 200;
    });
    Cli s = settings_for("ollama");
    s.ollama_host = server.base();
    FakeClock fc;
    BackendCheck c = check_backend_connectivity(http::HttpClient{}, s, {}, fc.clock());
    EXPECT_EQ(c.status, "online");
    EXPECT_EQ(c.latency_ms, 7u);  // one clock step: the second attempt alone
    EXPECT_EQ(fc.pauses.size(), 1u);
}

}  // namespace
}  // namespace brenwick::doctor
