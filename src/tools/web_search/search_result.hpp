#pragma once
// One web search hit and the service endpoints of the direct back ends.
#include <string>
#include <string_view>
#include <vector>

namespace brenwick::tools {

struct SearchResult {
    std::string title;
    std::string link;
    std::string snippet;
    std::string source;
    bool operator==(const SearchResult&) const = default;
};
using SearchResults = std::vector<SearchResult>;

// Host names of the public services: deployment settings, kept in one place.
namespace search_hosts {
inline constexpr std::string_view kGoogleNews = "news.google.com";
inline constexpr std::string_view kStackExchangeApi = "api.stackexchange.com";
inline constexpr std::string_view kHackerNewsApi = "hn.algolia.com";
inline constexpr std::string_view kHackerNewsSite = "news.ycombinator.com";
inline constexpr std::string_view kGitHubApi = "api.github.com";
inline constexpr std::string_view kDuckDuckGoHtml = "html.duckduckgo.com";
inline constexpr std::string_view kDuckDuckGoLite = "lite.duckduckgo.com";
inline constexpr std::string_view kDuckDuckGoApi = "api.duckduckgo.com";
// Sponsored links point at "<main domain>/y.js".
inline constexpr std::string_view kDuckDuckGoMainDomain = "duckduckgo.com";
// The edition code goes in front: "en.wikipedia.org".
inline constexpr std::string_view kWikipediaDomain = "wikipedia.org";
// Named in the Wikipedia user agent, as its API etiquette asks.
inline constexpr std::string_view kMakerSite = "https://brenwick.dev";
}  // namespace search_hosts

inline constexpr std::string_view kSearchUserAgent = "Brenwick-CLI-Search/1.3";
// The direct back ends' client time-out.
inline constexpr unsigned kDirectSearchTimeoutSeconds = 6;

}  // namespace brenwick::tools
