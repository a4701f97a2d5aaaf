#pragma once
// Merging web search hits: the gateway's reply reader, the Wikipedia back
// end, the trusted-source test, and the ranking that de-duplicates hits by
// link and orders them by keyword matches and source weight (stable for equal
// scores). Every link passes the URL gate; gateway titles and snippets are
// redacted. Pure apart from the Wikipedia fetches.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "http/client.hpp"
#include "tools/url_gate.hpp"
#include "tools/web_search/search_result.hpp"

namespace brenwick::tools {

struct GatewaySearchBlocked {};
struct GatewaySearchFailed {
    std::string message;
};
using GatewaySearchOutcome = std::variant<GatewaySearchBlocked, SearchResults, GatewaySearchFailed>;

GatewaySearchOutcome parse_gateway_search_response(std::uint16_t status, std::string_view body);
SearchResults rank_search_results(std::string_view query, SearchResults first, SearchResults second);
bool is_trusted_source_label(std::string_view label);

std::string wikipedia_search_url(std::string_view edition, std::string_view query);
SearchResults parse_wikipedia_search(std::string_view edition, const std::optional<FetchedText>& answer);
SearchResults search_wikipedia(const http::HttpClient& client, std::string_view edition, std::string_view query);
SearchResults search_wikipedia_branch(const http::HttpClient& client, std::string_view query);

}  // namespace brenwick::tools
