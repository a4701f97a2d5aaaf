#include "tools/web_search/ranking.hpp"

#include <gtest/gtest.h>

namespace brenwick::tools {
namespace {

TEST(GatewaySearchResponse, StatusesAndElements) {
    EXPECT_TRUE(std::holds_alternative<GatewaySearchBlocked>(parse_gateway_search_response(451, "{}")));
    EXPECT_EQ(std::get<GatewaySearchFailed>(parse_gateway_search_response(503, "")).message,
              "Search engine gateway returned HTTP 503: Service Unavailable");
    EXPECT_EQ(std::get<GatewaySearchFailed>(parse_gateway_search_response(599, "")).message,
              "Search engine gateway returned HTTP 599: Unknown");
    EXPECT_TRUE(std::get<GatewaySearchFailed>(parse_gateway_search_response(200, "{oops"))
                    .message.starts_with("Failed to parse search engine response: "));
    EXPECT_TRUE(std::get<SearchResults>(parse_gateway_search_response(200, R"({"results":5})")).empty());
    auto hits = std::get<SearchResults>(parse_gateway_search_response(200, R"({"results":[
        {"url":" https://a.example.com/x ","snippet":"s"},
        {"title":"key sk-proj-abcdefghijklmnopqrstuvwxyz0123456789ABCD","url":"https://b.example.com","source":"GitHub"},
        {"title":"blank","url":"   "},
        {"title":"private","url":"http://192.168.0.1/"}]})"));
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0], (SearchResult{"Untitled", "https://a.example.com/x", "s", "Web"}));
    EXPECT_EQ(hits[1].title.find("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << hits[1].title;
}

TEST(TrustedSource, PrefixesOfKnownLabels) {
    for (auto l : {"GitHub Repository", "  web knowledge graph", "Live News • X", "pypi.org"})
        EXPECT_TRUE(is_trusted_source_label(l)) << l;
    for (auto l : {"", "HackerNews Index", "Web", "Wikipedia (EN)"}) EXPECT_FALSE(is_trusted_source_label(l)) << l;
}

TEST(RankSearchResults, ScoresDedupesAndKeepsInputOrderForTies) {
    SearchResults first = {
        {"Other", "https://x.example.com/a", "", ""},
        {"Socket Timeout Errors", "https://so.example.com/socket-timeout", "a socket timeout", "StackOverflow Index"},
        {"Dup", "https://x.example.com/A//", "", "Web Search"},
        {"Bad", "http://127.0.0.1/", "", "Web Search"},
    };
    SearchResults second = {
        {"Other two", "https://y.example.com/", "", ""},
        {"Same", "https://SO.example.com/socket-timeout/", "", "GitHub"},
    };
    SearchResults ranked = rank_search_results("socket timeout", first, second);
    ASSERT_EQ(ranked.size(), 3u);
    EXPECT_EQ(ranked[0].title, "Socket Timeout Errors");
    EXPECT_EQ(ranked[1].title, "Other");
    EXPECT_EQ(ranked[2].title, "Other two");
}

TEST(Wikipedia, ParsesTheFirstThreeSearchHits) {
    FetchedText answer{200, R"({"query":{"search":[
        {"title":"Jakarta","snippet":"<span class=\"searchmatch\">Jakarta</span> is the capital"},
        {"notitle":1},
        {"title":"Greater Jakarta"},
        {"title":"Fourth"}]}})"};
    auto hits = parse_wikipedia_search("en", answer);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0], (SearchResult{"Jakarta (Wikipedia (EN))", "https://en.wikipedia.org/wiki/Jakarta",
                                     "Jakarta is the capital", "Wikipedia (EN)"}));
    EXPECT_EQ(hits[1].link, "https://en.wikipedia.org/wiki/Greater_Jakarta");
    EXPECT_EQ(hits[1].snippet, "Greater Jakarta");
    EXPECT_TRUE(parse_wikipedia_search("en", FetchedText{500, "{}"}).empty());
    EXPECT_TRUE(wikipedia_search_url("id", "a b").ends_with("srsearch=a+b&utf8=1&format=json&srlimit=3"));
}

}  // namespace
}  // namespace brenwick::tools
