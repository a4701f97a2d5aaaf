#pragma once
// Text functions of the web search: query keywords (English and Indonesian
// stop words), the Indonesian-query test, and markup cleaning for titles and
// snippets taken from HTML, RSS or JSON. Pure, single pass, thread-safe.
#include <string>
#include <string_view>
#include <vector>

namespace brenwick::tools {

std::vector<std::string> extract_query_keywords(std::string_view query);
bool looks_indonesian_query(std::string_view query);
// Plain one-line text: tags stripped, entities decoded, white space collapsed.
std::string clean_html_text(std::string_view fragment);
std::string decode_html_entities(std::string_view text);

}  // namespace brenwick::tools
