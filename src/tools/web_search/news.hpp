#pragma once
// The news back end of the web search: the Google News RSS search, at most
// four items whose titles carry a query keyword. Never fails; every failure
// gives fewer results. Thread-safe (the item pattern is compiled once).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "tools/web_search/search_result.hpp"

namespace brenwick::tools {

SearchResults search_news_branch(std::string_view query, const http::HttpClient& client);
// The feed URL for a query (Indonesian edition for Indonesian queries).
std::string news_feed_url(std::string_view query);
SearchResults parse_news_feed(std::string_view feed, std::string_view query, std::size_t max_results);
// Raw text of the first element `tag` (case-sensitive), attributes skipped.
std::optional<std::string_view> extract_xml_element(std::string_view fragment, std::string_view tag);

}  // namespace brenwick::tools
