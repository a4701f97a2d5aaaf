// Fetches through the gate against loopback fakes on public addresses inside
// a private network namespace.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "support/private_network/private_network.hpp"
#include "support/scoped_env.hpp"
#include "support/wait.hpp"
#include "crystal/crystal_table.hpp"
#include "tools/crystal_lookup.hpp"
#include "tools/url_gate.hpp"
#include "util/fs.hpp"

namespace brenwick::tools {
namespace {

// Consent that is always given; the lookup test swaps in a refusing callback to see what is asked
// and what is sent.
const GatewayConsent kAllowGateway = [](std::string_view) { return true; };

// The gate refuses loopback, so the fakes need addresses it regards as public. Inside the
// namespace these belong to the test. Two are needed so that a redirect can really change host.
constexpr const char* kWebAddress = "93.184.216.34";
constexpr const char* kOtherAddress = "93.184.216.35";

// Owns one listening server and its thread. Construction binds first and starts the thread only on
// success, so ok() must be checked before a test relies on the server.
class FakeServer {
public:
    FakeServer(const char* address, int port, const std::function<void(httplib::Server&)>& routes) {
        // Routes go in before the socket is bound, so no request can meet a server without its
        // handlers.
        routes(server_);
        ok_ = server_.bind_to_port(address, port);
        if (ok_) {
            // A stop() that came before the accept loop started would be lost.
            thread_ = brenwick::testing::listen_in_background(server_);
        }
    }
    ~FakeServer() {
        // Stop has to come before join, since the accept loop ends only when told to. After a
        // failed bind there is no thread and the join is passed over; destroying a joinable
        // std::thread would terminate the program.
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    httplib::Server& server() { return server_; }
    bool ok() const { return ok_; }

private:
    httplib::Server server_;
    std::thread thread_;
    bool ok_ = false;
};

// Outer half of the pair: starts the UrlGateInNamespace tests in a namespace where the fake
// addresses exist and the names resolve through the given host lines. One of those names points at
// 127.0.0.1.
TEST(UrlGateNetwork, RunsInsideAPrivateNetworkNamespace) {
    if (testing::inside_private_network()) GTEST_SKIP() << "outer half only";
    auto run = testing::run_in_private_network(
        "UrlGateInNamespace.*", {kWebAddress, kOtherAddress},
        {std::string(kWebAddress) + " web.fakepublic.net", std::string(kOtherAddress) + " other.fakepublic.net",
         "127.0.0.1 rebind.fakepublic.net"});
    // Systems that forbid namespaces skip instead of failing.
    if (!run.permitted) GTEST_SKIP() << "unshare --net --mount is not permitted here; network gate tests skipped";
    EXPECT_EQ(run.exit_code, 0) << run.output;
    // An exit code of 0 is not enough: GoogleTest also returns 0 when tests skip themselves or the
    // filter matches none. The output must therefore show passes, no skip, and a count other than
    // zero.
    EXPECT_NE(run.output.find("[  PASSED  ]"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("SKIPPED"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("[  PASSED  ] 0 tests"), std::string::npos) << run.output;
}

// Each test gets fresh servers and a fresh client, so the gateway counter starts at zero. The
// handlers capture the fixture and record what the gateway was sent.
class UrlGateInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so it never meets the null
        // server pointers.
        if (!testing::inside_private_network()) GTEST_SKIP() << "runs only inside the private network namespace";
        web_ = std::make_unique<FakeServer>(kWebAddress, 80, [this](httplib::Server& s) {
        s.Get("/page", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/html"); });
        s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            // Has to be longer than kFetchBodyCap, or the cap test would prove nothing.
            res.set_content(std::string(600000, 'b'), "text/plain");
        });
        s.Get("/binary", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("ok \xff\xfe end", "text/plain");
        });
        s.Get("/to-loopback", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("http://127.0.0.1:8081/secret");
        });
        s.Get("/to-rebind", [](const httplib::Request&, httplib::Response& res) {
            // The host in this redirect looks public as text; only the address it resolves to
            // gives it away.
            res.set_redirect("http://rebind.fakepublic.net:8081/secret");
        });
        s.Get("/to-other", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("http://other.fakepublic.net/auth");
        });
        // A relative target, which the fetcher must resolve against the current host.
        s.Get("/to-same", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/auth"); });
        s.Get("/auth", [](const httplib::Request& req, httplib::Response& res) {
            // Echoes the credential that arrived. A missing header reads as an empty string, so
            // "auth=" alone means none was sent.
            res.set_content("auth=" + req.get_header_value("Authorization"), "text/plain");
        });
        s.Get("/api/knowledge/query", [this](const httplib::Request& req, httplib::Response& res) {
            ++gateway_requests_;
            // The plain strings are filled before the reply goes out, and the tests read them
            // after the lookup has returned.
            gateway_target_ = req.target;
            gateway_user_agent_ = req.get_header_value("User-Agent");
            Crystal c = crystallize_text("net", "Remote entry", std::nullopt, "from the cloud");
            KnowledgeEntry entry{c.first, c.second, std::nullopt};
            json::Json reply = {{"entries", json::Json::array({json::Json(entry_to_json(entry))})}};
            res.status = 500;  // the status is not examined
            res.set_content(reply.dump(), "application/json");
        });
        s.Get(R"(/chain/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            // Counts down one redirect at a time: /chain/4 goes to 3, 2, 1 and 0, so the number in
            // the path is the number of redirects.
            int n = std::stoi(req.matches[1]);
            if (n == 0)
                res.set_content("end of chain", "text/plain");
            else
                res.set_redirect("/chain/" + std::to_string(n - 1));
        });
        });
        other_ = std::make_unique<FakeServer>(kOtherAddress, 80, [](httplib::Server& s) {
            s.Get("/auth", [](const httplib::Request& req, httplib::Response& res) {
                res.set_content("auth=" + req.get_header_value("Authorization"), "text/plain");
            });
        });
        // Something really answers on loopback, so a gate that let a request through would return
        // this text and not a mere connection error.
        loopback_ = std::make_unique<FakeServer>("127.0.0.1", 8081, [](httplib::Server& s) {
            s.Get("/secret", [](const httplib::Request&, httplib::Response& res) {
                res.set_content("internal secret", "text/plain");
            });
        });
        // A failed bind must stop here, since a missing server could later pass for a refusal by
        // the gate.
        ASSERT_TRUE(web_->ok() && other_->ok() && loopback_->ok());
    }

    std::unique_ptr<FakeServer> web_, other_, loopback_;
    std::atomic<int> gateway_requests_{0};
    std::string gateway_target_, gateway_user_agent_;
    http::HttpClient client_ = build_http_client(15);
};

TEST_F(UrlGateInNamespace, FetchesPublicPagesWithTheBodyCapped) {
    auto page = fetch_gated(client_, "http://web.fakepublic.net/page", {});
    ASSERT_TRUE(page.has_value()) << page.error().message();
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->text, "hello");
    auto big = fetch_capped_text(client_, "http://web.fakepublic.net/big", {});
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->text.size(), kFetchBodyCap);
    auto binary = fetch_capped_text(client_, "http://web.fakepublic.net/binary", {});
    ASSERT_TRUE(binary.has_value());
    // Each of the two invalid bytes becomes its own U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(binary->text, "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
}

TEST_F(UrlGateInNamespace, PublicNameResolvingToLoopbackIsRefused) {
    auto direct = fetch_gated(client_, "http://rebind.fakepublic.net:8081/secret", {});
    ASSERT_FALSE(direct.has_value());
    // This is the wording of the check at connect time. The URL text had passed, and the message
    // names the address the host resolved to.
    EXPECT_EQ(direct.error().message(),
              "Security Gate: Connection to 127.0.0.1 is blocked (the host resolves to a private, loopback, or "
              "reserved address).");
    EXPECT_TRUE(direct.error().is(ErrorKind::Refused));
    auto via_redirect = fetch_gated(client_, "http://web.fakepublic.net/to-rebind", {});
    ASSERT_FALSE(via_redirect.has_value());
    EXPECT_TRUE(via_redirect.error().message().starts_with("Security Gate: ")) << via_redirect.error().message();
    // The capped fetch reports only the absence of a result, so no message is compared.
    EXPECT_FALSE(fetch_capped_text(client_, "http://rebind.fakepublic.net:8081/secret", {}).has_value());
}

TEST_F(UrlGateInNamespace, RedirectToLoopbackIsRefusedHopByHop) {
    auto r = fetch_gated(client_, "http://web.fakepublic.net/to-loopback", {});
    ASSERT_FALSE(r.has_value());
    // Here the redirect target already shows the address, so the refusal carries the wording of
    // the URL check, unlike the connect-time one.
    EXPECT_EQ(r.error().message(),
              "Security Gate: Host '127.0.0.1' (resolved IPv4 127.0.0.1) is blocked (private, loopback, or reserved "
              "address).");
}

TEST_F(UrlGateInNamespace, BearerTokenStaysWithItsHost) {
    http::Headers auth{{"Authorization", "Bearer sekrit"}};
    auto same = fetch_gated(client_, "http://web.fakepublic.net/to-same", auth);
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->text, "auth=Bearer sekrit");
    auto other = fetch_gated(client_, "http://web.fakepublic.net/to-other", auth);
    ASSERT_TRUE(other.has_value()) << other.error().message();
    // The redirected request still succeeds; only the Authorization header is dropped when the
    // host changes.
    EXPECT_EQ(other->text, "auth=");
}

TEST_F(UrlGateInNamespace, FollowsFourRedirectsAndRefusesTheFifth) {
    auto four = fetch_gated(client_, "http://web.fakepublic.net/chain/4", {});
    ASSERT_TRUE(four.has_value()) << four.error().message();
    EXPECT_EQ(four->text, "end of chain");
    auto five = fetch_gated(client_, "http://web.fakepublic.net/chain/5", {});
    ASSERT_FALSE(five.has_value());
    EXPECT_EQ(five.error().message(), "Too many HTTP redirects");
}

TEST_F(UrlGateInNamespace, CrystalLookupAsksTheGatewayOnceThenAnswersLocally) {
    // The steps depend on each other: an empty private store, an offline miss, a cloud hit that is
    // imported, a local hit, then the consent cases. The request counter carries through all of
    // them.
    auto dir = fs::make_private_temp_dir("gateway_lookup");
    ASSERT_TRUE(dir.has_value());
    ::brenwick::testing::ScopedEnv state_env("BRENWICK_STATE_DIR", dir->string());
    ::setenv("BRENWICK_OFFLINE", "1", 1);
    ::setenv("BRENWICK_GATEWAY_URL", "http://web.fakepublic.net//", 1);
    EXPECT_EQ(run_crystal_lookup("a b/\xC3\xA9", std::nullopt, 5, kAllowGateway).value_or(""),
              "No crystallized memory entries found for query: 'a b/\xC3\xA9'");
    EXPECT_EQ(gateway_requests_.load(), 0);  // offline: no request at all
    ::unsetenv("BRENWICK_OFFLINE");

    auto cloud = run_crystal_lookup("a b/\xC3\xA9", std::string(""), 5, kAllowGateway);
    ASSERT_TRUE(cloud.has_value()) << cloud.error().message();
    // The entry is accepted although the fake answers with status 500.
    EXPECT_TRUE(cloud->starts_with("Procedural Crystal Memory Lookup (L3 Cloud) for 'a b/\xC3\xA9' (1 results):\n\n[1] "
                                   "Remote entry [Seed: "))
        << *cloud;
    EXPECT_EQ(cloud->find("Verified Facts"), std::string::npos);
    // The two trailing slashes of the base address collapse into one separator. In the query the
    // space becomes +, the slash %2F and the two bytes of é %C3%A9. The empty topic is still sent
    // as an empty parameter.
    EXPECT_EQ(gateway_target_, "/api/knowledge/query?q=a+b%2F%C3%A9&limit=5&topic=");
    EXPECT_EQ(gateway_user_agent_, "");

    // The imported entry now answers from the local store.
    auto local = run_crystal_lookup("Remote", std::nullopt, 5, kAllowGateway);
    ASSERT_TRUE(local.has_value());
    // The heading without "(L3 Cloud)" shows that the local store answered, and the counter below
    // stays at 1.
    EXPECT_TRUE(local->starts_with("Procedural Crystal Memory Lookup for 'Remote' (1 results):")) << *local;
    EXPECT_NE(local->find("Verified Facts"), std::string::npos);
    EXPECT_EQ(gateway_requests_.load(), 1);

    // The gateway step asks first and sends only the masked query; a refusal
    // sends nothing and reads as nothing found.
    const std::string key = "sk-proj-" + std::string(40, 'Q');
    std::string asked;
    auto refused = run_crystal_lookup("nomatch " + key, std::nullopt, 5, [&](std::string_view q) {
        asked = q;
        return false;
    });
    // The message shown to the caller repeats the query unmasked; masking applies to the consent
    // question and to the request.
    EXPECT_EQ(refused.value_or(""), "No crystallized memory entries found for query: 'nomatch " + key + "'");
    EXPECT_EQ(gateway_requests_.load(), 1);
    EXPECT_EQ(asked.find(key), std::string::npos) << asked;
    (void)run_crystal_lookup("nomatch " + key, std::nullopt, 5, kAllowGateway);
    // With consent the same miss does reach the gateway, which proves that the refusal above was
    // what held it back.
    EXPECT_EQ(gateway_requests_.load(), 2);
    // A run of eight Q is enough to catch a key that was only partly masked, while "nomatch" must
    // survive so that the query stays useful.
    EXPECT_EQ(gateway_target_.find("QQQQQQQQ"), std::string::npos) << gateway_target_;
    EXPECT_NE(gateway_target_.find("nomatch"), std::string::npos) << gateway_target_;
    ::unsetenv("BRENWICK_GATEWAY_URL");
    std::filesystem::remove_all(*dir);
}

}  // namespace
}  // namespace brenwick::tools
