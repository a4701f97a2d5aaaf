/*
 * Turns a query into a short list of news hits. The query becomes a feed URL, the reply is
 * fetched, and the feed text is then cut into items, each of which is checked, filtered by keyword
 * and turned into one result. The parser works on views into the fetched text, so that text must
 * stay alive until parsing ends. A failed fetch and an unusable item are dropped without an error,
 * so a caller sees a shorter or empty list.
 */
#include "tools/web_search/news.hpp"

#include <re2/re2.h>

#include "tools/query_text.hpp"
#include "tools/url_gate.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::tools {
namespace {

constexpr std::size_t kNewsResults = 4;

const RE2& rss_item_regex() {
    // RE2's \s is ASCII-only; the item body is matched by [\s\S], which is any byte either way.
    static const RE2 re(R"((?is)<item\b[^>]*>([\s\S]*?)</item>)");
    return re;
}

}  // namespace

std::optional<std::string_view> extract_xml_element(std::string_view fragment, std::string_view tag) {
    std::string open = "<" + std::string(tag);
    std::string close = "</" + std::string(tag) + ">";
    std::size_t at = fragment.find(open);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t after = at + open.size();
    // `<title` would also match the start of `<titlebar>`, so the character after the name must be
    // `>` or white space. For `<source url="x">Acme</source>` it is a space, the search for `>`
    // then passes the attribute, and the result is `Acme`.
    if (after < fragment.size()) {
        std::size_t pos = after;
        char32_t cp = utf8::decode(fragment, pos);
        if (cp != '>' && !utf8::is_whitespace(cp)) return std::nullopt;
    }
    std::size_t gt = fragment.find('>', after);
    if (gt == std::string_view::npos) return std::nullopt;
    std::size_t content = gt + 1;
    std::size_t end = fragment.find(close, content);
    if (end == std::string_view::npos) return std::nullopt;
    return fragment.substr(content, end - content);
}

SearchResults parse_news_feed(std::string_view feed, std::string_view query, std::size_t max_results) {
    SearchResults out;
    // The limit is tested after a result is added, so without this return a limit of 0 would still
    // give one hit.
    if (max_results == 0) return out;
    const std::vector<std::string> keywords = extract_query_keywords(query);
    re2::StringPiece input(feed.data(), feed.size());
    re2::StringPiece item;
    while (RE2::FindAndConsume(&input, rss_item_regex(), &item)) {
        std::string_view body(item.data(), item.size());
        auto raw_title = extract_xml_element(body, "title");
        if (!raw_title) continue;
        auto raw_link = extract_xml_element(body, "link");
        if (!raw_link) continue;
        std::string_view link_view = utf8::trim(*raw_link);
        // The CDATA markers take 9 bytes in front and 3 behind. The minimum of 12 keeps the
        // subtraction from wrapping; a 30-byte link keeps 18 bytes from offset 9.
        if (link_view.size() >= 12 && link_view.starts_with("<![CDATA[") && link_view.ends_with("]]>"))
            link_view = link_view.substr(9, link_view.size() - 12);
        // Entities are decoded before the gate runs, so the gate judges the same text that is
        // stored in the result.
        std::string link = decode_html_entities(utf8::trim(link_view));
        if (!validate_outbound_url(link).allowed) continue;
        std::string title = clean_html_text(*raw_title);
        if (title.empty()) continue;
        auto date_el = extract_xml_element(body, "pubDate");
        auto source_el = extract_xml_element(body, "source");
        std::string date = date_el ? clean_html_text(*date_el) : "";
        std::string publisher = source_el ? clean_html_text(*source_el) : "";
        // A query that yields no keywords switches the filter off, and items then pass on their
        // link and title alone.
        if (!keywords.empty()) {
            std::string lower = text::ascii_lower(title);
            bool hit = false;
            for (const auto& k : keywords) hit = hit || text::contains(lower, k);
            if (!hit) continue;
        }
        SearchResult r;
        r.source = publisher.empty() ? "Live News" : "Live News \u2022 " + publisher;
        // The snippet copies the title, so it must be built before the title is moved away.
        r.snippet = date.empty() ? title : title + " (" + date + ")";
        r.title = std::move(title);
        r.link = std::move(link);
        out.push_back(std::move(r));
        if (out.size() >= max_results) break;
    }
    return out;
}

std::string news_feed_url(std::string_view query) {
    std::string q = encode_query_component(query);
    std::string locale = looks_indonesian_query(query) ? "&hl=id&gl=ID&ceid=ID:id" : "&hl=en-US&gl=US&ceid=US:en";
    return "https://" + std::string(search_hosts::kGoogleNews) + "/rss/search?q=" + q + locale;
}

SearchResults search_news_branch(std::string_view query, const http::HttpClient& client) {
    auto fetched = fetch_capped_text(client, news_feed_url(query), {{"User-Agent", std::string(kSearchUserAgent)}});
    if (!fetched || fetched->status < 200 || fetched->status > 299) return {};
    return parse_news_feed(fetched->text, query, kNewsResults);
}

}  // namespace brenwick::tools
