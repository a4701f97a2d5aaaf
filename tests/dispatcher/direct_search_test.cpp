// web_search without a usable gateway: the direct back ends run, each against
// an HTTPS fake of its service on a public address inside a private network
// namespace, trusted through a throw-away test CA.
#include <httplib.h>

#include <cstdlib>
#include <thread>

#include "dispatcher/fixture.hpp"
#include "support/private_network/private_network.hpp"
#include "support/wait.hpp"
#include "util/text.hpp"

namespace brenwick::dispatcher::testing {
namespace {

// Runs the web_search tool against an HTTPS server of the test's own, in two halves. The outer
// test makes the certificates, maps the search services' host names to one address and starts the
// second half in a private network namespace, handing it the certificate folder through an
// environment variable. There the fixture binds that address on port 443 and records the queries
// that reach the Wikipedia path, and the test checks the answer and the record. Each half skips
// itself on the wrong side of the namespace, so both can sit in one binary.
constexpr const char* kServicesAddress = "93.184.216.60";
// Nothing listens there: the gateway request fails and the direct back ends answer.
constexpr const char* kGatewayAddress = "93.184.216.61";
constexpr const char* kTlsDirVariable = "DISPATCH_TEST_TLS_DIR";
const std::vector<std::string>& kServiceNames = brenwick::testing::search_service_hosts();

TEST(DirectSearchNetwork, RunsAgainstHttpsFakesInAPrivateNetwork) {
    if (brenwick::testing::inside_private_network()) GTEST_SKIP() << "outer half only";
    auto dir = fs::make_private_temp_dir("direct_search_tls");
    ASSERT_TRUE(dir.has_value());
    if (!brenwick::testing::make_test_tls(*dir, kServiceNames)) GTEST_SKIP() << "openssl could not make a test CA";
    std::vector<std::string> hosts;
    for (const auto& n : kServiceNames) hosts.push_back(std::string(kServicesAddress) + " " + n);
    auto run = brenwick::testing::run_in_private_network(
        "DirectSearchInNamespace.*", {kServicesAddress, kGatewayAddress}, hosts, *dir / "ca.pem",
        {{kTlsDirVariable, dir->string()},
         {"BRENWICK_GATEWAY_URL", std::string("http://") + kGatewayAddress + "/"},
         {"BRENWICK_STATE_DIR", (*dir / "state").string()}});
    // The folder goes before the verdict is looked at, because the skip below returns from the
    // test.
    std::filesystem::remove_all(*dir);
    if (!run.permitted) GTEST_SKIP() << "unshare --net --mount is not permitted here; direct search tests skipped";
    EXPECT_EQ(run.exit_code, 0) << run.output;
    // GoogleTest exits with 0 when its tests skip or when the filter matches none, so the exit
    // code alone would let an inner half that tested nothing pass.
    EXPECT_EQ(run.output.find("SKIPPED"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("[  PASSED  ] 0 tests"), std::string::npos) << run.output;
}

class DirectSearchInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        if (!brenwick::testing::inside_private_network()) GTEST_SKIP() << "runs only inside the private network";
        std::filesystem::path tls = std::getenv(kTlsDirVariable);
        server_ = std::make_unique<httplib::SSLServer>((tls / "server.pem").c_str(), (tls / "server.key").c_str());
        // Only Wikipedia knows the answer; every other service has nothing.
        server_->Get("/w/api.php", [this](const httplib::Request& req, httplib::Response& res) {
            // Keeps the host beside the search text, so the test can tell which name was asked for
            // as well as what was searched.
            wikipedia_queries_.push_back(req.get_header_value("Host") + " " + req.get_param_value("srsearch"));
            res.set_content(R"({"query":{"search":[{"title":"Write-ahead logging","snippet":"a <b>WAL</b> log"}]}})",
                            "application/json");
        });
        ASSERT_TRUE(server_->bind_to_port(kServicesAddress, 443));
        thread_ = brenwick::testing::listen_in_background(*server_);
    }
    void TearDown() override {
        // GoogleTest calls TearDown even after SetUp skipped or failed, so the server may be null
        // and the thread not started. The stop must precede the join, since the listening thread
        // ends only once the server stops.
        if (server_) server_->stop();
        if (thread_.joinable()) thread_.join();
    }

    Harness h;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    std::vector<std::string> wikipedia_queries_;
};

TEST_F(DirectSearchInNamespace, WikipediaIsOneOfTheDirectBackEnds) {
    std::string out = h.run("web_search", args({{"query", "sqlite wal"}}));
    EXPECT_NE(out.find("Write-ahead logging (Wikipedia (EN))"), std::string::npos) << out;
    EXPECT_NE(out.find("URL: https://en.wikipedia.org/wiki/Write-ahead_logging"), std::string::npos) << out;
    // Comparing the whole vector also proves that the tool asked exactly once.
    EXPECT_EQ(wikipedia_queries_, std::vector<std::string>{"en.wikipedia.org sqlite wal"});
}

}  // namespace
}  // namespace brenwick::dispatcher::testing
