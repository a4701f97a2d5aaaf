// The search back ends against HTTPS fakes of the real services, on a public
// address inside a private network namespace, trusted through a test CA.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/private_network/private_network.hpp"
#include "support/wait.hpp"
#include "tools/url_gate.hpp"
#include "tools/web_search/developer_sources.hpp"
#include "tools/web_search/duckduckgo.hpp"
#include "tools/web_search/news.hpp"
#include "tools/web_search/ranking.hpp"
#include "util/fs.hpp"

namespace brenwick::tools {
namespace {

constexpr const char* kServicesAddress = "93.184.216.40";
constexpr const char* kTlsDirVariable = "TOOLS_TEST_TLS_DIR";
const std::vector<std::string>& kServiceNames = testing::search_service_hosts();

TEST(SearchNetwork, RunsAgainstHttpsFakesInAPrivateNetwork) {
    if (testing::inside_private_network()) GTEST_SKIP() << "outer half only";
    auto dir = fs::make_private_temp_dir("search_tls");
    ASSERT_TRUE(dir.has_value());
    if (!testing::make_test_tls(*dir, kServiceNames)) GTEST_SKIP() << "openssl could not make a test CA";
    std::vector<std::string> hosts;
    for (const auto& n : kServiceNames) hosts.push_back(std::string(kServicesAddress) + " " + n);
    auto run = testing::run_in_private_network("SearchInNamespace.*", {kServicesAddress}, hosts, *dir / "ca.pem",
                                               {{kTlsDirVariable, dir->string()}});
    std::filesystem::remove_all(*dir);
    if (!run.permitted) GTEST_SKIP() << "unshare --net --mount is not permitted here; search back-end tests skipped";
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ]"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("SKIPPED"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("[  PASSED  ] 0 tests"), std::string::npos) << run.output;
}

class SearchInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::inside_private_network()) GTEST_SKIP() << "runs only inside the private network namespace";
        std::filesystem::path tls = std::getenv(kTlsDirVariable);
        server_ = std::make_unique<httplib::SSLServer>((tls / "server.pem").c_str(), (tls / "server.key").c_str());
        auto& s = *server_;
        s.Get("/rss/search", [this](const httplib::Request& req, httplib::Response& res) {
            news_target_ = req.target;
            news_agent_ = req.get_header_value("User-Agent");
            res.set_content(
                "<rss><channel><item><title>Docker 27 released</title><link>https://news.example.com/d</link>"
                "<source>Ledger</source></item><item><title>Weather</title><link>https://news.example.com/w</link>"
                "</item></channel></rss>",
                "application/rss+xml");
        });
        s.Get("/html/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<a class=\"result__a\" href=\"https://only.example.com/\">Only hit</a>", "text/html");
        });
        s.Get("/lite/", [this](const httplib::Request&, httplib::Response& res) {
            ++lite_requests_;
            res.set_content("", "text/html");
        });
        s.Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"Heading":"Docker","AbstractText":"A tool","AbstractURL":"https://docker.example.com"})",
                            "application/json");
        });
        s.Get("/2.3/search/advanced", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"items":[{"title":"Q","link":"https://stackoverflow.com/q/1","answer_count":1,"score":2}]})",
                            "application/json");
        });
        s.Get("/api/v1/search", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"hits":[{"title":"Story","url":"https://story.example.com","points":5}]})",
                            "application/json");
        });
        s.Get("/search/repositories", [](const httplib::Request&, httplib::Response& res) {
            res.status = 403;
            res.set_content(R"({"message":"rate limited"})", "application/json");
        });
        s.Get("/w/api.php", [](const httplib::Request& req, httplib::Response& res) {
            std::string edition = req.get_header_value("Host").substr(0, 2);
            res.set_content(R"({"query":{"search":[{"title":"Jakarta )" + edition + R"("}]}})", "application/json");
        });
        ASSERT_TRUE(server_->bind_to_port(kServicesAddress, 443));
        thread_ = brenwick::testing::listen_in_background(*server_);
    }
    void TearDown() override {
        if (server_) server_->stop();
        if (thread_.joinable()) thread_.join();
    }

    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    std::string news_target_, news_agent_;
    std::atomic<int> lite_requests_{0};
    http::HttpClient client_ = build_http_client(6);
};

TEST_F(SearchInNamespace, NewsBranchReadsTheFeed) {
    SearchResults r = search_news_branch("docker release", client_);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].source, "Live News \u2022 Ledger");
    EXPECT_EQ(news_target_, "/rss/search?q=docker+release&hl=en-US&gl=US&ceid=US:en");
    EXPECT_EQ(news_agent_, "Brenwick-CLI-Search/1.3");
}

TEST_F(SearchInNamespace, DuckDuckGoTopsUpASingleHitWithInstantAnswers) {
    SearchResults r = search_duckduckgo_branch("docker", client_);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].link, "https://only.example.com/");
    EXPECT_EQ(r[1].source, "Instant Knowledge Graph");
    EXPECT_EQ(lite_requests_.load(), 0);
}

TEST_F(SearchInNamespace, DeveloperSourcesSurviveOneFailingService) {
    SearchResults r = search_developer_sources_branch("parse json", client_);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].source, "StackOverflow Index");
    EXPECT_EQ(r[1].source, "HackerNews Index");
}

TEST_F(SearchInNamespace, WikipediaAsksBothEditionsForIndonesianQueries) {
    SearchResults id = search_wikipedia_branch(client_, "cuaca jakarta hari ini");
    ASSERT_EQ(id.size(), 2u);
    EXPECT_EQ(id[0].title, "Jakarta id (Wikipedia (ID))");
    EXPECT_EQ(id[1].title, "Jakarta en (Wikipedia (EN))");
    EXPECT_EQ(search_wikipedia_branch(client_, "sqlite pool").size(), 1u);
}

}  // namespace
}  // namespace brenwick::tools
