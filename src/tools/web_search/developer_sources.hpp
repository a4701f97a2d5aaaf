#pragma once
// The developer-source back end of the web search: Stack Exchange questions,
// GitHub repositories and Hacker News stories, fetched concurrently, at most
// three results each, in that order. Never fails; each service that fails
// only removes its own results.
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "tools/url_gate.hpp"
#include "tools/web_search/search_result.hpp"

namespace brenwick::tools {

struct DeveloperSourceUrls {
    std::string stack_exchange;
    std::string hacker_news;
    std::string github;
};
DeveloperSourceUrls developer_source_urls(std::string_view query);

SearchResults parse_stack_exchange(const std::optional<FetchedText>& answer);
SearchResults parse_github(const std::optional<FetchedText>& answer);
SearchResults parse_hacker_news(const std::optional<FetchedText>& answer);

SearchResults search_developer_sources_branch(std::string_view query, const http::HttpClient& client);

}  // namespace brenwick::tools
