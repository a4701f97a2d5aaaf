#pragma once
// The general web source of the web search: DuckDuckGo's HTML result page,
// its lite page when the first yields nothing (and was no bot challenge), and
// the instant-answer API to top up thin results. Never fails; at most six
// page results and three instant results. Thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "tools/url_gate.hpp"
#include "tools/web_search/search_result.hpp"

namespace brenwick::tools {

bool is_search_challenge(std::uint16_t status, std::string_view page);
SearchResults parse_duckduckgo_results(std::string_view page);
// Appends the abstract and up to two related results of an instant answer.
void append_instant_answers(SearchResults& results, std::string_view query, const std::optional<FetchedText>& answer);
SearchResults search_duckduckgo_branch(std::string_view query, const http::HttpClient& client);

}  // namespace brenwick::tools
