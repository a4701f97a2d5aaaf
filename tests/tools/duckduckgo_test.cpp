#include "tools/web_search/duckduckgo.hpp"

#include <gtest/gtest.h>

namespace brenwick::tools {
namespace {

std::string anchor(const std::string& href, const std::string& title, const std::string& snippet = "") {
    std::string a = "<div><a rel=\"nofollow\" class=\"result__a\" href=\"" + href + "\">" + title + "</a>";
    if (!snippet.empty()) a += "<a class=\"result__snippet\" href=\"x\">" + snippet + "</a>";
    return a + "</div>\n";
}

TEST(DuckDuckGoPage, UnwrapsRedirectsDropsAdsAndDuplicates) {
    std::string page =
        anchor("//duckduckgo.com/l/?uddg=https%3A%2F%2Fsite.example.com%2Fpage%3Fa%3D1&amp;rut=abc", "<b>First</b>",
               "first <b>snippet</b>") +
        anchor("https://duckduckgo.com/y.js?ad=1", "Ad") + anchor("https://x.example.com/aclick?x", "Ad two") +
        anchor("https://site.example.com/page?a=1", "Duplicate") +
        anchor("//duckduckgo.com/l/?uddg=https%3A%2F%2Fz.example.com%2F%zz+b", "Odd escapes") +
        anchor("http://10.0.0.1/", "Private") + anchor("ftp://files.example.com/", "Ftp") +
        "<a class='result-link' href='https://lite.example.com/'>Lite</a>";
    SearchResults r = parse_duckduckgo_results(page);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0], (SearchResult{"First", "https://site.example.com/page?a=1", "first snippet", "Web Search"}));
    EXPECT_EQ(r[1].link, "https://z.example.com/%zz+b");
    EXPECT_EQ(r[1].snippet, "Odd escapes");  // no snippet before the next anchor
    EXPECT_EQ(r[2].link, "https://lite.example.com/");
}

TEST(DuckDuckGoPage, StopsAtSixResults) {
    std::string page;
    for (int i = 0; i < 8; ++i) page += anchor("https://r" + std::to_string(i) + ".example.com/", "R" + std::to_string(i));
    SearchResults r = parse_duckduckgo_results(page);
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(r[5].title, "R5");
}

TEST(DuckDuckGoPage, ChallengesByStatusOrPhrase) {
    for (std::uint16_t s : {202, 403, 429}) EXPECT_TRUE(is_search_challenge(s, "ok"));
    EXPECT_TRUE(is_search_challenge(200, "<div class=\"G-RECAPTCHA\">"));
    EXPECT_FALSE(is_search_challenge(500, "server error"));
}

TEST(DuckDuckGoInstant, AbstractAndTwoRelatedResults) {
    std::string related = std::string(200, 'w');
    FetchedText answer{200, R"({"Heading":"  ","AbstractText":"An <b>abstract</b>","AbstractURL":" https://en.example.org/A ",
        "Results":[{"Text":")" + related + R"(","FirstURL":"https://r1.example.com"},
                   {"Text":"second","FirstURL":"http://127.0.0.1/"},
                   {"Text":"third","FirstURL":"https://r3.example.com"}]})"};
    SearchResults r;
    append_instant_answers(r, "the query", answer);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], (SearchResult{"the query", "https://en.example.org/A", "An abstract", "Instant Knowledge Graph"}));
    EXPECT_EQ(r[1].title, std::string(90, 'w'));
    EXPECT_EQ(r[1].snippet, related);
    SearchResults none;
    append_instant_answers(none, "q", FetchedText{200, R"({"AbstractText":"x","AbstractURL":""})"});
    EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace brenwick::tools
