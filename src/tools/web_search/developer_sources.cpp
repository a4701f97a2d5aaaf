/*
 * Turns one query into three service URLs, fetches them together and reduces the JSON answers to
 * one list of SearchResult values. Each parser names the array that holds its service's hits, and
 * answer_array and first_entries do the shared work of checking, limiting and looping. The parser
 * itself supplies only a function that maps one entry to a result, or to none when the entry is
 * unusable. A failed fetch, a bad status or unexpected JSON becomes an empty list, so the other
 * services' results still come through.
 */
#include "tools/web_search/developer_sources.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "tools/query_text.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace brenwick::tools {
namespace {

// The request URLs below ask for 3 entries as a literal of their own, so raising this constant
// alone does not bring in more results.
constexpr std::size_t kEntriesPerService = 3;
constexpr std::size_t kGitHubKeywords = 4;

// The named top-level array of a successful JSON answer.
std::optional<json::Json> answer_array(const std::optional<FetchedText>& answer, const char* member) {
    // A missing answer, a status outside 200 to 299, text that is not a JSON object and a missing
    // or non-array member all end as none, which first_entries turns into an empty list.
    if (!answer || answer->status < 200 || answer->status > 299) return std::nullopt;
    auto doc = json::parse(answer->text);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto it = doc->find(member);
    if (it == doc->end() || !it->is_array()) return std::nullopt;
    // Copied out, since the parsed document ends with this call.
    return *it;
}

// A missing member and one of another type both give an empty string, so callers need a single
// emptiness test.
std::string string_member(const json::Json& entry, const char* name) {
    auto it = entry.find(name);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A counter: an integer from 0 to 2^64-1, otherwise 0.
std::uint64_t counter_member(const json::Json& entry, const char* name) {
    auto it = entry.find(name);
    if (it == entry.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // The sign is tested before the cast, because -1 would otherwise turn into 2^64-1.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return 0;
}

// For values that may be negative, such as a question's score: -3 stays -3. An unsigned value is
// taken only up to INT64_MAX, so 2^63 gives 0 instead of wrapping to a negative number.
std::int64_t signed_member(const json::Json& entry, const char* name) {
    auto it = entry.find(name);
    if (it == entry.end()) return 0;
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(it->get<std::uint64_t>());
    return 0;
}

// The limit counts positions in the array, not accepted results: if the first of five entries is
// refused by make, at most two results come back, since the fourth is never looked at. Order is
// kept as the service ranked it.
template <typename Fn>
SearchResults first_entries(const std::optional<json::Json>& array, Fn&& make) {
    SearchResults out;
    if (!array) return out;
    for (std::size_t i = 0; i < array->size() && i < kEntriesPerService; ++i) {
        const json::Json& entry = (*array)[i];
        if (!entry.is_object()) continue;
        if (auto r = make(entry)) out.push_back(std::move(*r));
    }
    return out;
}

}  // namespace

DeveloperSourceUrls developer_source_urls(std::string_view query) {
    std::string full = encode_query_component(query);
    std::vector<std::string> keywords = extract_query_keywords(query);
    if (keywords.size() > kGitHubKeywords) keywords.resize(kGitHubKeywords);
    std::string keyword_query = text::join(keywords, " ");
    // A query that yields no keywords is sent to GitHub whole, so the search term is empty only
    // when the query is.
    if (keyword_query.empty()) keyword_query = std::string(query);
    // The values fill DeveloperSourceUrls by position: Stack Exchange, Hacker News, GitHub. All
    // three are strings, so a swapped order would still compile.
    return {
        fmt::format("https://{}/2.3/search/advanced?order=desc&sort=relevance&q={}&site=stackoverflow&pagesize=3",
                    search_hosts::kStackExchangeApi, full),
        fmt::format("https://{}/api/v1/search?query={}&hitsPerPage=3", search_hosts::kHackerNewsApi, full),
        fmt::format("https://{}/search/repositories?q={}&per_page=3", search_hosts::kGitHubApi,
                    encode_query_component(keyword_query)),
    };
}

SearchResults parse_stack_exchange(const std::optional<FetchedText>& answer) {
    return first_entries(answer_array(answer, "items"), [](const json::Json& e) -> std::optional<SearchResult> {
        std::string title = clean_html_text(string_member(e, "title"));
        std::string link = string_member(e, "link");
        if (title.empty() || !validate_outbound_url(link).allowed) return std::nullopt;
        // The snippet is formatted before the return below moves title away. The score goes
        // through signed_member as it can be negative, the answer count through counter_member.
        std::string snippet = fmt::format("{} [Answers: {} | Score: {}]", title, counter_member(e, "answer_count"),
                                          signed_member(e, "score"));
        return SearchResult{std::move(title), std::move(link), std::move(snippet), "StackOverflow Index"};
    });
}

SearchResults parse_github(const std::optional<FetchedText>& answer) {
    return first_entries(answer_array(answer, "items"), [](const json::Json& e) -> std::optional<SearchResult> {
        std::string name = string_member(e, "full_name");
        std::string link = string_member(e, "html_url");
        // Name and an allowed link are required; a description is not, and without one the snippet
        // holds just the bracketed language and stars.
        if (name.empty() || !validate_outbound_url(link).allowed) return std::nullopt;
        std::string description = clean_html_text(string_member(e, "description"));
        auto lang = e.find("language");
        // A language that is absent or null is shown as "Code".
        std::string language = lang != e.end() && lang->is_string() ? lang->get<std::string>() : "Code";
        std::string snippet =
            fmt::format("{} [Lang: {} | Stars: {}]", description, language, counter_member(e, "stargazers_count"));
        return SearchResult{"GitHub: " + name, std::move(link), std::move(snippet), "GitHub Repository"};
    });
}

SearchResults parse_hacker_news(const std::optional<FetchedText>& answer) {
    return first_entries(answer_array(answer, "hits"), [](const json::Json& e) -> std::optional<SearchResult> {
        // Presence decides, not type: the second name is tried only when the first is missing from
        // the entry, so a null under the first name is still what gets picked.
        auto pick = [&](const char* first, const char* second) {
            auto it = e.find(first);
            return it != e.end() ? it : e.find(second);
        };
        auto t = pick("title", "story_title");
        std::string title = t != e.end() && t->is_string() ? clean_html_text(t->get<std::string>()) : "";
        auto u = pick("url", "story_url");
        std::string link;
        if (u != e.end() && u->is_string()) {
            link = u->get<std::string>();
        } else if (auto id = e.find("objectID"); id != e.end() && id->is_string()) {
            link = fmt::format("https://{}/item?id={}", search_hosts::kHackerNewsSite, id->get<std::string>());
        }
        if (title.empty() || !validate_outbound_url(link).allowed) return std::nullopt;
        std::string snippet = fmt::format("{} (Points: {}, Comments: {})", title, counter_member(e, "points"),
                                          counter_member(e, "num_comments"));
        return SearchResult{std::move(title), std::move(link), std::move(snippet), "HackerNews Index"};
    });
}

SearchResults search_developer_sources_branch(std::string_view query, const http::HttpClient& client) {
    DeveloperSourceUrls urls = developer_source_urls(query);
    const http::Headers json_headers{{"User-Agent", std::string(kSearchUserAgent)}, {"Accept", "application/json"}};
    const http::Headers github_headers{{"User-Agent", std::string(kSearchUserAgent)},
                                       {"Accept", "application/vnd.github+json"}};
    // The answers come back in the order of these functions, so index 1 is Hacker News and index 2
    // is GitHub, while the output below puts GitHub before Hacker News.
    auto answers = join_developer_source_fetches(
        [&] { return fetch_capped_text(client, urls.stack_exchange, json_headers); },
        [&] { return fetch_capped_text(client, urls.hacker_news, json_headers); },
        [&] { return fetch_capped_text(client, urls.github, github_headers); });
    SearchResults out = parse_stack_exchange(answers[0]);
    for (auto& r : parse_github(answers[2])) out.push_back(std::move(r));
    for (auto& r : parse_hacker_news(answers[1])) out.push_back(std::move(r));
    return out;
}

}  // namespace brenwick::tools
