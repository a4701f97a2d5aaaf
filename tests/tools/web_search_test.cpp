/*
 * Feeds literal search URLs, XML and JSON to the news and developer source helpers and compares
 * what comes back field by field. A parser turns one response body into SearchResult values
 * holding title, link, snippet and a source label. The news parser takes plain text, which `item`
 * assembles, while the developer parsers take a FetchedText, so the status counts as well as the
 * body. No state is shared, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include "tools/web_search/developer_sources.hpp"
#include "tools/web_search/news.hpp"

namespace brenwick::tools {
namespace {

std::string item(const std::string& title, const std::string& link, const std::string& extra = "") {
    return "<item><title>" + title + "</title><link>" + link + "</link>" + extra + "</item>";
}

TEST(NewsFeed, UrlPicksTheEditionByLanguage) {
    // Indonesian words select the Indonesian edition, and the spaces between them are sent as plus
    // signs.
    EXPECT_TRUE(news_feed_url("berita terbaru jakarta").ends_with("q=berita+terbaru+jakarta&hl=id&gl=ID&ceid=ID:id"));
    EXPECT_TRUE(news_feed_url("sqlite connection pool").ends_with("&hl=en-US&gl=US&ceid=US:en"));
    // A lone Indonesian word with a question mark attached still gets the US edition.
    EXPECT_TRUE(news_feed_url("apa?").ends_with("&hl=en-US&gl=US&ceid=US:en"));
}

TEST(NewsFeed, ParsesItemsFiltersAndLabels) {
    // Each item exercises one rule: a CDATA link is unwrapped, "Weather today" shares no word with
    // the query, the loopback link is dropped although its title matches, and `&amp;` is decoded
    // in title and link. The last item has only a self-closing title, and `titlex` must not be
    // taken for one. The maximum of 4 is not reached, so the two results come from filtering
    // alone.
    std::string feed = "<rss><channel>" +
                       item("Docker 27 released", "<![CDATA[https://news.example.com/a?x=1]]>",
                            "<pubDate>Mon, 02 Jun 2025 10:00:00 GMT</pubDate><source url=\"x\">The Morning "
                            "Ledger</source>") +
                       item("Weather today", "https://news.example.com/w") +
                       item("Docker on loopback", "http://127.0.0.1/x") +
                       item("Docker &amp; friends", "https://news.example.com/b?a=1&amp;b=2") +
                       "<ITEM><title/><titlex>no</titlex><link>https://news.example.com/c</link></ITEM>" +
                       "</channel></rss>";
    SearchResults results = parse_news_feed(feed, "how to use docker", 4);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0], (SearchResult{"Docker 27 released", "https://news.example.com/a?x=1",
                                        "Docker 27 released (Mon, 02 Jun 2025 10:00:00 GMT)",
                                        "Live News \u2022 The Morning Ledger"}));
    // With no date and no source element, the snippet is the bare title and the label has no
    // publisher after it.
    EXPECT_EQ(results[1], (SearchResult{"Docker & friends", "https://news.example.com/b?a=1&b=2", "Docker & friends",
                                        "Live News"}));
}

TEST(NewsFeed, StopsAtTheMaximum) {
    std::string feed;
    for (int i = 0; i < 10; ++i) feed += item("match " + std::to_string(i), "https://n.example.com/" + std::to_string(i));
    // All ten items match, so only the maximum cuts the list, and the first four are kept in feed
    // order.
    SearchResults results = parse_news_feed(feed, "match", 4);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[3].title, "match 3");
}

TEST(XmlElement, MatchesTheExactTagOnly) {
    EXPECT_EQ(extract_xml_element("<title a=\"1\">x</title>", "title"), "x");
    EXPECT_FALSE(extract_xml_element("<titlex>x</titlex>", "title").has_value());
    EXPECT_FALSE(extract_xml_element("<TITLE>x</TITLE>", "title").has_value());
    // A self-closing element gives no value, even though a full element of the same name follows
    // it.
    EXPECT_FALSE(extract_xml_element("<title/><title>x</title>", "title").has_value());
    // The CDATA wrapper is returned untouched here; removing it is a later step of the feed
    // parser.
    EXPECT_EQ(extract_xml_element("<link><![CDATA[u]]></link>", "link"), "<![CDATA[u]]>");
}

FetchedText ok(std::string body) { return FetchedText{200, std::move(body)}; }

TEST(DeveloperSources, UrlsUseTheKeywordQueryForGitHubOnly) {
    auto urls = developer_source_urls("best way to parse json files in go quickly");
    // "to" is dropped and the query stops after four keywords, so "files", "go" and "quickly" are
    // not sent to GitHub. The other two sites get the full sentence.
    EXPECT_TRUE(urls.github.ends_with("/search/repositories?q=best+way+parse+json&per_page=3")) << urls.github;
    EXPECT_NE(urls.stack_exchange.find("q=best+way+to+parse+json+files+in+go+quickly&site=stackoverflow&pagesize=3"),
              std::string::npos);
    EXPECT_TRUE(urls.hacker_news.ends_with("query=best+way+to+parse+json+files+in+go+quickly&hitsPerPage=3"));
    // A query made up of filler words is sent whole, so the search is not left empty.
    EXPECT_TRUE(developer_source_urls("what is a").github.ends_with("q=what+is+a&per_page=3"));
}

TEST(DeveloperSources, StackExchangeEntries) {
    auto r = parse_stack_exchange(ok(R"({"items":[
        {"title":"It&#39;s &quot;fine&quot;","link":"https://stackoverflow.com/q/1","answer_count":2,"score":-3},
        {"title":"no counts","link":"https://stackoverflow.com/q/2","score":1.5},
        {"title":"private","link":"http://10.0.0.1/q"},
        {"title":"fourth","link":"https://stackoverflow.com/q/4"}]})"));
    // The third entry points at a private address. The fourth is a valid public link and is still
    // absent, so the limit of three counts entries read, not entries accepted.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], (SearchResult{"It's \"fine\"", "https://stackoverflow.com/q/1",
                                  "It's \"fine\" [Answers: 2 | Score: -3]", "StackOverflow Index"}));
    // A missing answer count becomes 0, and so does the fractional score 1.5, whereas the negative
    // integer -3 above is kept.
    EXPECT_EQ(r[1].snippet, "no counts [Answers: 0 | Score: 0]");
    EXPECT_TRUE(parse_stack_exchange(FetchedText{503, "{}"}).empty());
    EXPECT_TRUE(parse_stack_exchange(ok("not json")).empty());
}

TEST(DeveloperSources, GitHubEntries) {
    auto r = parse_github(ok(R"({"items":[
        {"full_name":"a/b","html_url":"https://github.com/a/b","description":null,"language":null,"stargazers_count":5},
        {"full_name":"c/d","html_url":"https://github.com/c/d","description":"<b>Fast</b>","language":"Go"}]})"));
    ASSERT_EQ(r.size(), 2u);
    // A null description becomes empty text, which is why the snippet starts with a space, and a
    // null language is shown as "Code".
    EXPECT_EQ(r[0], (SearchResult{"GitHub: a/b", "https://github.com/a/b", " [Lang: Code | Stars: 5]",
                                  "GitHub Repository"}));
    EXPECT_EQ(r[1].snippet, "Fast [Lang: Go | Stars: 0]");
}

TEST(DeveloperSources, HackerNewsEntries) {
    auto r = parse_hacker_news(ok(R"({"hits":[
        {"title":null,"story_title":"comment","url":null,"story_url":"https://x.example.com"},
        {"title":"Ask HN: tips","url":null,"objectID":"42","points":10,"num_comments":3},
        {"story_title":"Story","story_url":"https://s.example.com/a","points":1}]})"));
    // The first hit has null for title and url and is dropped although its story fields are
    // filled. The third lacks both keys and is kept through those fields. The second has no link
    // of its own, so one is built from its objectID.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], (SearchResult{"Ask HN: tips", "https://news.ycombinator.com/item?id=42",
                                  "Ask HN: tips (Points: 10, Comments: 3)", "HackerNews Index"}));
    EXPECT_EQ(r[1].link, "https://s.example.com/a");
}

}  // namespace
}  // namespace brenwick::tools
