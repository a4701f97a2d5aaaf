/*
 * Collects general web results in up to three steps, stopping as soon as two are in hand: the HTML
 * result page, the lite page, then the instant-answer API. Both pages go through the same parser,
 * which finds result anchors by regular expression, unwraps and filters their links and looks for
 * a snippet in the text that follows each one. A page recognised as a bot challenge is never
 * parsed, and one from the first page also rules out the lite request. Links are checked with
 * validate_outbound_url before they enter the list.
 */
#include "tools/web_search/duckduckgo.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <vector>

#include "tools/query_text.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::tools {
namespace {

constexpr std::size_t kPageResults = 6;
// In bytes, counted from the end of a result's anchor, whereas the title limit below counts
// characters.
constexpr std::size_t kSnippetWindow = 2400;
constexpr std::size_t kRelatedTitleChars = 90;

// Kept in lower case, because is_search_challenge compares them with a lower-cased page.
constexpr std::string_view kChallengePhrases[] = {
    "anomaly-modal", "challenge-form", "cc=bot", "g-recaptcha", "hcaptcha", "bots use duckduckgo",
    "if this persists, please email us",
};

// Matches a whole link element whose class holds one of the two result names, in double or single
// quotes, and captures its inner HTML up to the first closing tag. The expression is compiled
// once, on first use.
const RE2& anchor_regex() {
    static const RE2 re(
        R"RE((?is)<a\b[^>]*class\s*=\s*(?:"[^"]*\b(?:result__a|result-link)\b[^"]*"|'[^']*\b(?:result__a|result-link)\b[^']*')[^>]*>([\s\S]*?)</a>)RE");
    return re;
}
// Looks for the class attribute on any element, so it serves both page layouts; the capture ends
// at the first closing a, td, div or span.
const RE2& snippet_regex() {
    static const RE2 re(
        R"RE((?is)class\s*=\s*(?:"[^"]*\b(?:result__snippet|result-snippet)\b[^"]*"|'[^']*\b(?:result__snippet|result-snippet)\b[^']*')[^>]*>([\s\S]*?)</(?:a|td|div|span)>)RE");
    return re;
}
// Only one of the two groups takes part in a match, depending on the quote style; the other stays
// null.
const RE2& href_regex() {
    static const RE2 re(R"RE((?is)\bhref\s*=\s*(?:"([^"]+)"|'([^']+)'))RE");
    return re;
}

http::Headers browser_headers() {
    return {{"User-Agent",
             "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
             "Safari/537.36"},
            {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
            {"Accept-Language", "en-US,en;q=0.9,id;q=0.8"}};
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An escape that is cut short or not hexadecimal is kept as it stands: "a%2Fb%zz" gives "a/b%zz".
// The bytes are gathered first and checked as UTF-8 only at the end, since one character may span
// several escapes, as in "%C3%A9".
std::string percent_decode_lossy(std::string_view s) {
    std::string bytes;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
            i += 2;
        } else {
            bytes.push_back(s[i]);
        }
    }
    return utf8::lossy(bytes);
}

// The target of a result link, unwrapped from DuckDuckGo's redirect.
std::string unwrap_link(std::string value) {
    std::size_t at = value.find("uddg=");
    if (at != std::string::npos) {
        std::string_view rest = std::string_view(value).substr(at + 5);
        // Cut at the next "&" before decoding, so an escaped "%26" inside the target survives:
        // "uddg=a%2Fb%26c&x=1" gives "a/b&c".
        value = percent_decode_lossy(rest.substr(0, rest.find('&')));
    }
    // A scheme-relative link gets https, as the caller drops anything without an http or https
    // scheme.
    if (value.starts_with("//")) value = "https:" + value;
    return value;
}

std::string str_member(const json::Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool ok_status(const std::optional<FetchedText>& f) { return f && f->status >= 200 && f->status <= 299; }

}  // namespace

// These three statuses count as a challenge whatever the body says; for others, one known phrase
// anywhere in the page is enough.
bool is_search_challenge(std::uint16_t status, std::string_view page) {
    if (status == 202 || status == 403 || status == 429) return true;
    std::string lower = text::ascii_lower(page);
    for (auto phrase : kChallengePhrases)
        if (text::contains(lower, phrase)) return true;
    return false;
}

// All anchors are gathered before any is judged, because the snippet search for one result must
// know where the next begins. The stored views point into page, which has to outlive them.
SearchResults parse_duckduckgo_results(std::string_view page) {
    struct Anchor {
        std::size_t start, end;
        std::string_view inner;
    };
    std::vector<Anchor> anchors;
    {
        re2::StringPiece input(page.data(), page.size());
        re2::StringPiece groups[2];
        std::size_t pos = 0;
        while (pos <= page.size() &&
               anchor_regex().Match(input, pos, page.size(), RE2::UNANCHORED, groups, 2)) {
            std::size_t start = static_cast<std::size_t>(groups[0].data() - page.data());
            std::size_t end = start + groups[0].size();
            anchors.push_back({start, end, std::string_view(groups[1].data(), groups[1].size())});
            // Moves past the match, and by at least one byte, so the loop always ends.
            pos = end > start ? end : end + 1;
        }
    }
    SearchResults out;
    std::set<std::string> taken;
    const std::string ad_marker = fmt::format("{}/y.js", search_hosts::kDuckDuckGoMainDomain);
    for (std::size_t i = 0; i < anchors.size() && out.size() < kPageResults; ++i) {
        std::string_view whole = page.substr(anchors[i].start, anchors[i].end - anchors[i].start);
        std::string_view open = whole.substr(0, whole.find('>'));
        re2::StringPiece dq, sq;
        if (!RE2::PartialMatch(re2::StringPiece(open.data(), open.size()), href_regex(), &dq, &sq)) continue;
        std::string_view raw = dq.data() ? std::string_view(dq.data(), dq.size()) : std::string_view(sq.data(), sq.size());
        std::string link = unwrap_link(decode_html_entities(utf8::trim(raw)));
        // The lower-cased copy serves only the comparisons; the link itself keeps its case, since
        // paths may depend on it.
        std::string lower = text::ascii_lower(link);
        if (text::contains(lower, ad_marker) || text::contains(lower, "/aclick?")) continue;
        if (!lower.starts_with("http://") && !lower.starts_with("https://")) continue;
        if (!validate_outbound_url(link).allowed) continue;
        // The first occurrence of a link wins; a later anchor to the same target is skipped.
        if (!taken.insert(link).second) continue;
        std::string title = clean_html_text(anchors[i].inner);
        if (title.empty()) continue;
        // The window runs 2400 bytes past the anchor, is clipped to the page and a character
        // boundary, and stops at the next anchor, so a result without a snippet cannot borrow its
        // neighbour's. With an anchor ending at 1000 and the next starting at 1800, bytes 1000 to
        // 1799 are searched.
        std::size_t window_end = std::min(page.size(), anchors[i].end + kSnippetWindow);
        window_end = utf8::floor_boundary(page, window_end);
        if (i + 1 < anchors.size()) window_end = std::min(window_end, anchors[i + 1].start);
        std::string snippet;
        if (window_end > anchors[i].end) {
            std::string_view window = page.substr(anchors[i].end, window_end - anchors[i].end);
            re2::StringPiece inner;
            if (RE2::PartialMatch(re2::StringPiece(window.data(), window.size()), snippet_regex(), &inner))
                snippet = clean_html_text(std::string_view(inner.data(), inner.size()));
        }
        // Has to come before the next line, which moves title away.
        if (snippet.empty()) snippet = title;
        out.push_back(SearchResult{std::move(title), std::move(link), std::move(snippet), "Web Search"});
    }
    return out;
}

// Adds to results and leaves those already there untouched; a failed or unreadable answer adds
// nothing. The abstract and the related entries are independent, so either may appear without the
// other.
void append_instant_answers(SearchResults& results, std::string_view query, const std::optional<FetchedText>& answer) {
    if (!ok_status(answer)) return;
    auto doc = json::parse(answer->text);
    if (!doc || !doc->is_object()) return;
    std::string abstract(utf8::trim(str_member(*doc, "AbstractText")));
    std::string abstract_url(utf8::trim(str_member(*doc, "AbstractURL")));
    // An abstract is used only with both a text and an allowed link; a missing heading is replaced
    // by the query.
    if (!abstract.empty() && !abstract_url.empty() && validate_outbound_url(abstract_url).allowed) {
        std::string heading(utf8::trim(str_member(*doc, "Heading")));
        results.push_back(SearchResult{heading.empty() ? std::string(query) : heading, abstract_url,
                                       clean_html_text(abstract), "Instant Knowledge Graph"});
    }
    auto related = doc->find("Results");
    if (related == doc->end() || !related->is_array()) return;
    for (std::size_t i = 0; i < related->size() && i < 2; ++i) {
        const json::Json& e = (*related)[i];
        if (!e.is_object()) continue;
        std::string text_value(utf8::trim(str_member(e, "Text")));
        std::string url(utf8::trim(str_member(e, "FirstURL")));
        if (text_value.empty() || !validate_outbound_url(url).allowed) continue;
        std::string cleaned = clean_html_text(text_value);
        // The title is the cleaned text cut to 90 characters, while the snippet keeps all of it.
        results.push_back(SearchResult{std::string(utf8::take_chars(cleaned, kRelatedTitleChars)), url, cleaned,
                                       "Web Knowledge Graph"});
    }
}

SearchResults search_duckduckgo_branch(std::string_view query, const http::HttpClient& client) {
    const std::string q = encode_query_component(query);
    SearchResults results;
    bool challenged = false;
    auto html = fetch_capped_text(client, "https://" + std::string(search_hosts::kDuckDuckGoHtml) + "/html/?q=" + q,
                                  browser_headers());
    // No answer at all leaves challenged false, so the lite page is still tried after a failed
    // fetch.
    if (html) {
        if (is_search_challenge(html->status, html->text))
            challenged = true;
        else if (ok_status(html))
            results = parse_duckduckgo_results(html->text);
    }
    if (results.size() >= 2) return results;
    // A single result skips the lite page and goes straight to the instant answers, as does a
    // challenge.
    if (results.empty() && !challenged) {
        auto lite = fetch_capped_text(client, "https://" + std::string(search_hosts::kDuckDuckGoLite) + "/lite/?q=" + q,
                                      browser_headers());
        if (ok_status(lite) && !is_search_challenge(lite->status, lite->text))
            results = parse_duckduckgo_results(lite->text);
        if (results.size() >= 2) return results;
    }
    auto instant = fetch_capped_text(
        client,
        "https://" + std::string(search_hosts::kDuckDuckGoApi) + "/?q=" + q + "&format=json&no_html=1&skip_disambig=1",
        {{"User-Agent", std::string(kSearchUserAgent)}});
    append_instant_answers(results, query, instant);
    return results;
}

}  // namespace brenwick::tools
