/*
 * Reads hits from the search gateway and from Wikipedia, and merges two hit lists into one ranked
 * list. The readers turn JSON into results and skip entries that lack what a link needs. The
 * ranking then gates each link, drops repeats, scores what is left and sorts it. Source labels tie
 * the parts together: the weight and the trust test both match the start of a lower-cased label,
 * so a reader's label text affects the order.
 */
#include "tools/web_search/ranking.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <unordered_set>

#include "quillstrip/redact.hpp"
#include "tools/query_text.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::tools {
namespace {

constexpr std::size_t kWikipediaHits = 3;

struct Weight {
    std::string_view prefix;
    double weight;
};
// Prefixes must be lower case, because labels are lowered before the comparison, and the first
// match wins. `Live News • Acme` gets 1.6, while `Wikipedia (EN)` matches nothing and gets the
// default 0.6.
constexpr Weight kSourceWeights[] = {
    {"brenwick first-party", 3.0}, {"direct url", 3.0}, {"web search", 2.4},        {"stackoverflow", 2.4},
    {"github", 2.4},               {"live news", 1.6},  {"instant knowledge", 1.6}, {"hackernews", 0.9},
};
constexpr double kDefaultWeight = 0.6;

// This list is separate from the weights: `mdn` and `npm` are trusted here yet carry only the
// default weight. A new source may need an entry in both tables.
constexpr std::string_view kTrustedPrefixes[] = {
    "web search", "live news",     "stackoverflow", "github",        "mdn",      "npm",
    "direct url", "brenwick first-party", "instant knowledge", "web knowledge", "pypi.org",
};

std::string normalized_label(std::string_view label) { return text::ascii_lower(utf8::trim(label)); }

double source_weight(std::string_view label) {
    std::string l = normalized_label(label);
    for (const auto& w : kSourceWeights)
        if (l.starts_with(w.prefix)) return w.weight;
    return kDefaultWeight;
}

// Letter case and trailing slashes do not make a link distinct, so `/Docs/` and `/docs` on one
// host share a key. The key is used only for comparison; the result keeps its link as given.
std::string dedupe_key(std::string_view link) {
    std::string_view t = utf8::trim(link);
    while (t.ends_with('/')) t.remove_suffix(1);
    return text::ascii_lower(t);
}

std::string wikipedia_host(std::string_view edition) {
    return fmt::format("{}.{}", edition, search_hosts::kWikipediaDomain);
}

}  // namespace

bool is_trusted_source_label(std::string_view label) {
    std::string l = normalized_label(label);
    if (l.empty()) return false;
    for (auto p : kTrustedPrefixes)
        if (l.starts_with(p)) return true;
    return false;
}

GatewaySearchOutcome parse_gateway_search_response(std::uint16_t status, std::string_view body) {
    // Status 451 has its own outcome and must be tested first, or the range check below would
    // report it as an ordinary failure.
    if (status == 451) return GatewaySearchBlocked{};
    if (status < 200 || status > 299) {
        std::string_view reason = http::status_reason(status);
        return GatewaySearchFailed{fmt::format("Search engine gateway returned HTTP {}: {}", status,
                                               reason.empty() ? "Unknown" : reason)};
    }
    auto doc = json::parse(body);
    if (!doc) return GatewaySearchFailed{"Failed to parse search engine response: " + doc.error().message()};
    SearchResults out;
    // Valid JSON of an unexpected shape counts as a successful search with no hits; only text that
    // does not parse is a failure.
    if (!doc->is_object()) return out;
    auto results = doc->find("results");
    if (results == doc->end() || !results->is_array()) return out;
    for (const auto& e : *results) {
        // Gives none for a missing key, a value that is not a string, or an entry that is not an
        // object. Such an entry therefore ends up with an empty link and is skipped below.
        auto str = [&](const char* key) -> std::optional<std::string> {
            if (!e.is_object()) return std::nullopt;
            auto it = e.find(key);
            if (it == e.end() || !it->is_string()) return std::nullopt;
            return it->get<std::string>();
        };
        std::string link(utf8::trim(str("url").value_or("")));
        if (link.empty() || !validate_outbound_url(link).allowed) continue;
        out.push_back(SearchResult{quillstrip::redacted(str("title").value_or("Untitled")), std::move(link),
                                   quillstrip::redacted(str("snippet").value_or("")), str("source").value_or("Web")});
    }
    return out;
}

SearchResults rank_search_results(std::string_view query, SearchResults first, SearchResults second) {
    const std::vector<std::string> terms = extract_query_keywords(query);
    struct Scored {
        double score;
        std::size_t position;
        SearchResult result;
    };
    std::vector<Scored> scored;
    std::unordered_set<std::string> seen;
    std::size_t position = 0;
    auto take = [&](SearchResults& list) {
        for (auto& r : list) {
            std::size_t pos = position++;
            if (utf8::trim(r.link).empty() || !validate_outbound_url(r.link).allowed) continue;
            // Links enter the set only after passing the gate. The first holder of a key wins even
            // if a later one would score higher, so the order of the two lists matters.
            if (!seen.insert(dedupe_key(r.link)).second) continue;
            // The lowered copies are taken before the result is moved into the scored list.
            std::string title = text::ascii_lower(r.title), link = text::ascii_lower(r.link),
                        snippet = text::ascii_lower(r.snippet);
            // Each term adds up to 5.5 to the source weight. With one term, a `Web Search` hit
            // matching in title and link scores 2.4 + 3.0 + 1.5 = 6.9, ahead of a default source
            // matching in all three fields with 0.6 + 5.5 = 6.1.
            double score = source_weight(r.source);
            for (const auto& t : terms) {
                if (text::contains(title, t)) score += 3.0;
                if (text::contains(link, t)) score += 1.5;
                if (text::contains(snippet, t)) score += 1.0;
            }
            scored.push_back({score, pos, std::move(r)});
        }
    };
    take(first);
    take(second);
    // Equal scores keep their arrival order, which puts hits from the first list ahead of those
    // from the second.
    std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
    SearchResults out;
    out.reserve(scored.size());
    for (auto& s : scored) out.push_back(std::move(s.result));
    return out;
}

std::string wikipedia_search_url(std::string_view edition, std::string_view query) {
    // The `srlimit=3` in the URL matches kWikipediaHits; raising only one of them gives no more
    // hits.
    return fmt::format("https://{}/w/api.php?action=query&list=search&srsearch={}&utf8=1&format=json&srlimit=3",
                       wikipedia_host(edition), encode_query_component(query));
}

SearchResults parse_wikipedia_search(std::string_view edition, const std::optional<FetchedText>& answer) {
    SearchResults out;
    if (!answer || answer->status < 200 || answer->status > 299) return out;
    auto doc = json::parse(answer->text);
    if (!doc) return out;
    // This points into `doc`, so the parsed document must outlive the loop. It stays null unless
    // `query` is an object holding a `search` array.
    const json::Json* search = nullptr;
    if (doc->is_object())
        if (auto q = doc->find("query"); q != doc->end() && q->is_object())
            if (auto s = q->find("search"); s != q->end() && s->is_array()) search = &*s;
    if (!search) return out;
    const std::string label = fmt::format("Wikipedia ({})", text::ascii_upper(edition));
    // The index counts entries looked at, not hits kept, so a malformed entry uses up one of the
    // three places.
    for (std::size_t i = 0; i < search->size() && i < kWikipediaHits; ++i) {
        const json::Json& e = (*search)[i];
        if (!e.is_object()) continue;
        auto t = e.find("title");
        if (t == e.end() || !t->is_string()) continue;
        std::string title = t->get<std::string>();
        std::string snippet;
        if (auto s = e.find("snippet"); s != e.end() && s->is_string()) snippet = clean_html_text(s->get<std::string>());
        if (snippet.empty()) snippet = title;
        // Spaces become underscores before encoding, as in Wikipedia page addresses: `Binary tree`
        // turns into `Binary_tree`.
        std::string link = fmt::format("https://{}/wiki/{}", wikipedia_host(edition),
                                       encode_query_component(text::replace_all(title, " ", "_")));
        out.push_back(SearchResult{fmt::format("{} ({})", title, label), std::move(link), std::move(snippet), label});
    }
    return out;
}

SearchResults search_wikipedia(const http::HttpClient& client, std::string_view edition, std::string_view query) {
    std::string agent = fmt::format("{} ({})", kSearchUserAgent, search_hosts::kMakerSite);
    return parse_wikipedia_search(edition,
                                  fetch_capped_text(client, wikipedia_search_url(edition, query), {{"User-Agent", agent}}));
}

SearchResults search_wikipedia_branch(const http::HttpClient& client, std::string_view query) {
    if (!looks_indonesian_query(query)) return search_wikipedia(client, "en", query);
    SearchResults indonesian;
    // The thread writes `indonesian` by reference, so nothing may touch that list before the join.
    // Both searches use the same client at the same time, which the client has to allow.
    std::thread id_thread([&] { indonesian = search_wikipedia(client, "id", query); });
    SearchResults english = search_wikipedia(client, "en", query);
    id_thread.join();
    // English hits go behind the Indonesian ones, an order that the ranking keeps for equal
    // scores.
    for (auto& r : english) indonesian.push_back(std::move(r));
    return indonesian;
}

}  // namespace brenwick::tools
