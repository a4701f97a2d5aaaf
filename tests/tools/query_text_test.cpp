#include "tools/query_text.hpp"

#include <gtest/gtest.h>

namespace brenwick::tools {
namespace {

using Words = std::vector<std::string>;

TEST(QueryKeywords, DropStopWordsAndTrimEdges) {
    const std::pair<std::string, Words> cases[] = {
        {"How to install g++ on Ubuntu 24.04?", {"install", "g++", "ubuntu", "24.04"}},
        {"Apa itu API?", {"api"}},
        {"(node.js)", {"node.js"}},
        {"!!! docker", {"docker"}},
        {"What is a", {"what is a"}},
        {"   ", {}},
        {"how do I parse json in go", {"do", "parse", "json", "go"}},
    };
    for (const auto& [q, words] : cases) EXPECT_EQ(extract_query_keywords(q), words) << q;
}

TEST(IndonesianQuery, MarkersNeedSpacesOnBothSides) {
    EXPECT_TRUE(looks_indonesian_query("Cuaca Jakarta hari ini"));
    EXPECT_TRUE(looks_indonesian_query("jakarta"));
    EXPECT_TRUE(looks_indonesian_query("berita terbaru jakarta"));
    EXPECT_FALSE(looks_indonesian_query("harga?"));
    EXPECT_FALSE(looks_indonesian_query("apa?"));
    EXPECT_FALSE(looks_indonesian_query("hari  ini"));
    EXPECT_FALSE(looks_indonesian_query("sqlite connection pool"));
}

TEST(CleanHtmlText, StripsTagsThenDecodesAndCollapses) {
    const std::pair<std::string, std::string> cases[] = {
        {"<![CDATA[Breaking &amp; news]]>", "Breaking & news"},
        {"<b>Hello</b>   world", "Hello world"},
        {"1 > 0", "1 0"},
        {"a < b", "a"},
        {"&lt;b&gt;", "<b>"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(clean_html_text(in), out) << in;
}

TEST(DecodeHtmlEntities, DecodesKnownAndNumericReferencesOnce) {
    const std::pair<std::string, std::string> cases[] = {
        {"&#65;&#x42;", "AB"},
        {"&#x1F600;", "\xF0\x9F\x98\x80"},
        {"&AMP; &copy; AT&T &#xD800;", "&AMP; &copy; AT&T &#xD800;"},
        {"&abcdefghijk;", "&abcdefghijk;"},
        {"&amp;lt;", "&lt;"},
        {"a&nbsp;b", "a b"},
        {"&mdash;&#8230;", "\u2014\u2026"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(decode_html_entities(in), out) << in;
}

}  // namespace
}  // namespace brenwick::tools
