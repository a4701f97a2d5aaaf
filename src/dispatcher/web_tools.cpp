// web_search and fetch_web_page. Every URL passes the outbound gate, every
// fetch goes through the gated client (each connection's address checked,
// redirects re-checked hop by hop, bodies capped), and every text taken from
// the web is redacted before it is shown or stored.
#include <fmt/format.h>

#include <array>
#include <thread>

#include "cli/defaults.hpp"
#include "config/credentials_probe.hpp"
#include "crystal/crystal.hpp"
#include "crystal/crystal_table.hpp"
#include "crystal/text_extract.hpp"
#include "dispatcher/arms.hpp"
#include "http/client.hpp"
#include "quillstrip/redact.hpp"
#include "security/content_policy.hpp"
#include "session_store/state.hpp"
#include "tools/crystal_lookup.hpp"
#include "tools/fallback.hpp"
#include "tools/output_cap.hpp"
#include "tools/url_gate.hpp"
#include "tools/web_search/developer_sources.hpp"
#include "tools/web_search/duckduckgo.hpp"
#include "tools/web_search/news.hpp"
#include "tools/web_search/ranking.hpp"
#include "util/env.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::dispatcher {
namespace {

// Fetches a page through the gateway's crawl service, or directly when that gives no 2xx reply,
// and searches through the gateway with four direct sources as support. Both arms settle
// arguments, air-gapped mode and the outbound gate before they build a client. Live results that
// are shown also become crystals in the state database. web_search reads that database when asked
// for memory alone, or as a last resort when the live search yields nothing.
constexpr unsigned kGatewaySearchTimeout = 8;
constexpr unsigned kFetchTimeout = 15;
constexpr std::uint64_t kDefaultMaxLength = 8000;
// Caps the live results shown and is also the limit for the memory search that replaces them.
constexpr std::size_t kShownResults = 4;
constexpr std::string_view kSearchAgent = "Brenwick-CLI-Search/1.3.0";
constexpr std::string_view kReaderAgent = "Brenwick-CLI-WebReader/1.3.0";
constexpr std::string_view kDirectAgent = "Mozilla/5.0 (compatible; BrenwickWebReader/1.0)";

// The callers append "/api/...", so a base ending in "/" would otherwise give a double slash. All
// trailing slashes go, not just one.
std::string trim_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// The access token is added only here, for requests to the gateway; the direct page request builds
// its own headers and does not carry it. Without a stored token the request goes out with no
// Authorization header.
http::Headers gateway_headers(std::string_view agent) {
    http::Headers h{{"User-Agent", std::string(agent)}};
    if (auto token = load_access_token()) h.emplace_back("Authorization", "Bearer " + *token);
    return h;
}

// Stores one crystal; a store that does not open, or a failed write, only
// means nothing is remembered.
void remember(const Crystal& crystal) {
    auto store = open_state_db();
    if (store) (void)upsert_crystal(*store, crystal.first, crystal.second);
}

std::string coordinates(const CrystalSeed& seed) {
    return fmt::format("{}, {}, {}", seed.coordinates[0], seed.coordinates[1], seed.coordinates[2]);
}

// The text cut to `max` bytes at a character start, with the notice.
std::string cut_to_length(const std::string& textv, std::uint64_t max) {
    if (textv.size() <= max) return textv;
    // If the limit is 8000 and a three-byte character starts at 7999, 7999 bytes are kept and the
    // notice says 7999. The cast loses nothing, since max is below the text's size at this point.
    std::size_t keep = utf8::floor_boundary(textv, static_cast<std::size_t>(max));
    return fmt::format("{}\n\n[...Content truncated to {} characters...]", textv.substr(0, keep), keep);
}

std::string body_cap_note(const tools::FetchedText& fetched) {
    // A body that reaches the cap is taken as cut short, so one of exactly that size gets the note
    // as well.
    if (fetched.text.size() < tools::kFetchBodyCap) return {};
    return fmt::format("\n\n[Vestrel Fetch Cap: only the first {} bytes of the page were read.]", tools::kFetchBodyCap);
}

bool fallback_disabled() {
    auto v = env::get("BRENWICK_DISABLE_DIRECT_SEARCH_FALLBACK");
    if (!v) return false;
    // Only "1" and "true" in any letter case switch the fallback off; other values, such as "yes"
    // or "true" with a blank after it, leave it on.
    return *v == "1" || (v->size() == 4 && text::ascii_lower(*v) == "true");
}

tools::SearchResults direct_search(const std::string& query) {
    // Keeps this function off the network by itself, even though web_search_arm has already tested
    // the mode.
    if (tools::is_air_gapped_mode()) return {};
    http::HttpClient client = tools::build_http_client(tools::kDirectSearchTimeoutSeconds);
    // Joined in this order; it breaks ties of equal rank.
    std::array<tools::SearchResults, 4> lists;
    {
        // Each thread writes only its own slot, so the lists need no lock. The threads share one
        // client, which must therefore allow concurrent use. Leaving the block joins all four, and
        // the merge below must stay outside it or it would read unfinished lists.
        std::jthread ddg([&] { lists[0] = tools::search_duckduckgo_branch(query, client); });
        std::jthread news([&] { lists[1] = tools::search_news_branch(query, client); });
        std::jthread dev([&] { lists[2] = tools::search_developer_sources_branch(query, client); });
        std::jthread wiki([&] { lists[3] = tools::search_wikipedia_branch(client, query); });
    }
    tools::SearchResults all;
    for (auto& l : lists) all.insert(all.end(), l.begin(), l.end());
    return all;
}

}  // namespace

ArmOutput fetch_web_page_arm(const ArmInput& in) {
    const std::string url(utf8::trim(json::string_member(in.args, "url").value_or("")));
    if (url.empty()) return ArmOutput::final("error: 'url' argument is required for fetch_web_page");
    if (tools::is_air_gapped_mode()) return ArmOutput::final(std::string(tools::kAirGappedFetch));
    // The page address is checked before it is passed to the gateway too, so a refused address is
    // not sent anywhere.
    if (auto gate = tools::validate_outbound_url(url); !gate.allowed) return ArmOutput::final(gate.host_or_message);
    const std::uint64_t max_length = json::count_member(in.args, "max_length").value_or(kDefaultMaxLength);
    const std::string base = env::get("BRENWICK_GATEWAY_URL").value_or(kDefaultGatewayUrl);
    // The base can come from the environment, so it passes the same gate. A refusal ends the call;
    // the direct request is not tried in its place.
    if (auto gate = tools::validate_outbound_url(base); !gate.allowed) return ArmOutput::final(gate.host_or_message);

    http::HttpClient client = tools::build_http_client(kFetchTimeout);
    // Encoding keeps a "&" or "#" in the page address from being read as part of the gateway's own
    // query.
    const std::string crawl = trim_trailing_slashes(base) + "/api/crawl?url=" + tools::encode_query_component(url);
    auto answer = tools::fetch_gated(client, crawl, gateway_headers(kReaderAgent), in.ctx.stop);
    // A failed connection or a status outside 200 to 299 is not reported; control drops to the
    // direct request below. A 2xx reply that cannot be parsed does end the call with an error.
    if (answer && answer->status >= 200 && answer->status < 300) {
        auto parsed = json::parse(answer->text);
        if (!parsed) {
            // JSON cut off at the cap fails to parse, and the parser's message would point at the
            // wrong cause, so the read limit is named in its place.
            std::string why = answer->text.size() >= tools::kFetchBodyCap
                                  ? fmt::format("the reply exceeded the {}-byte read limit", tools::kFetchBodyCap)
                                  : parsed.error().message();
            return ArmOutput::normal(fmt::format("Error parsing gateway response for '{}': {}", url, why));
        }
        // Gives a value only for a string member of an object; a missing key, a number, null or a
        // reply that is an array yields nothing, and the defaults below apply.
        auto member = [&](const char* key) -> std::optional<std::string> {
            if (!parsed->is_object()) return std::nullopt;
            auto it = parsed->find(key);
            if (it == parsed->end() || !it->is_string()) return std::nullopt;
            return it->get<std::string>();
        };
        const std::string title = quillstrip::redacted(member("title").value_or("Web Page"));
        const std::optional<std::string> published = member("published_date");
        const std::string content = quillstrip::redacted(member("content").value_or(""));
        // The crystal is made from the whole masked content, while the answer shows that content
        // cut to max_length.
        Crystal crystal = crystallize_text("fetch_web_page", title, url, content);
        remember(crystal);
        std::string published_line =
            published && !published->empty() ? fmt::format("\nPublished: {}", *published) : std::string();
        return ArmOutput::normal(fmt::format("# {}\nURL: {}{}\n\n{}\n\n[Crystallized Seed: {} @ ({}) | Entropy: {:.2f}]",
                                             title, url, published_line, cut_to_length(content, max_length),
                                             crystal.first.seed_id, coordinates(crystal.first),
                                             crystal.first.entropy_score));
    }

    auto page = tools::fetch_gated(client, url, {{"User-Agent", std::string(kDirectAgent)}}, in.ctx.stop);
    if (!page) return ArmOutput::normal(fmt::format("Failed to connect to '{}': {}", url, page.error().message()));
    // Any status outside 200 to 299 is an error here, as no further route remains after the direct
    // request.
    if (page->status < 200 || page->status >= 300) {
        std::string_view reason = http::status_reason(page->status);
        return ArmOutput::normal(fmt::format("Failed to fetch web page '{}': HTTP {} {}", url, page->status,
                                             reason.empty() ? std::string_view("<unknown status code>") : reason));
    }
    // The markup is removed and secrets are masked before the cut, so a secret lying across the
    // limit is not left as an unmasked fragment. The cap note is added after the cut so that it
    // cannot be cut away; a long page can carry both notices.
    const std::string textv = cut_to_length(quillstrip::redacted(html_to_text(page->text)), max_length) +
                              body_cap_note(*page);
    // This route extracts no title, so the address takes its place, and the crystal holds the text
    // as shown, with its notices.
    Crystal crystal = crystallize_text("fetch_web_page", url, url, textv);
    remember(crystal);
    return ArmOutput::normal(fmt::format("# Web Page Content\nURL: {}\n\n{}\n\n[Crystallized Seed: {} @ ({})]", url,
                                         textv, crystal.first.seed_id, coordinates(crystal.first)));
}

ArmOutput web_search_arm(const ArmInput& in) {
    const std::string query(utf8::trim(json::string_member(in.args, "query").value_or("")));
    if (query.empty()) return ArmOutput::final("error: 'query' argument is required for web_search");
    // Stands ahead of the memory branch, so the content rule applies to stored results as well as
    // live ones.
    if (auto hit = security::detect_prohibited_content(query, false))
        return ArmOutput::final(security::content_search_refusal(*hit));
    if (tools::is_air_gapped_mode()) return ArmOutput::final(std::string(tools::kAirGappedWebSearch));
    // Either flag answers from stored crystals without a network request. The air-gapped test
    // comes earlier, so in that mode this branch is not reached.
    if (json::true_member(in.args, "cached_only") || json::true_member(in.args, "from_memory")) {
        auto found = tools::run_crystal_lookup(query, std::nullopt, tools::kWebSearchMemoryLimit);
        std::string textv = found ? *found : std::string(tools::kCrystalLookupErrorPrefix) + found.error().message();
        return ArmOutput::final(tools::cap_tool_output(textv, in.spec.max_output_bytes));
    }

    const std::string base = tools::resolve_gateway_base_url();
    if (auto gate = tools::validate_outbound_url(base); !gate.allowed) return ArmOutput::normal(gate.host_or_message);
    // These two tell three cases apart: results, an empty list without an error, and an error
    // text. The last two both call for the fallback but end in different messages.
    tools::SearchResults gateway;
    std::optional<std::string> gateway_error;
    {
        http::HttpClient client = tools::build_http_client(kGatewaySearchTimeout);
        const std::string url =
            trim_trailing_slashes(base) + "/api/search?query=" + tools::encode_query_component(query);
        auto answer = tools::fetch_gated(client, url, gateway_headers(kSearchAgent), in.ctx.stop);
        if (!answer) {
            gateway_error = fmt::format("Failed to connect to search engine gateway: {}", answer.error().message());
        } else {
            auto outcome = tools::parse_gateway_search_response(answer->status, answer->text);
            // A legal block ends the call at once, so neither the direct sources nor the stored
            // crystals are asked for the same query.
            if (std::holds_alternative<tools::GatewaySearchBlocked>(outcome))
                return ArmOutput::normal(
                    "Security Block [LEGAL_COMPLIANCE]: Search engine gateway blocked query (HTTP 451).");
            if (auto* failed = std::get_if<tools::GatewaySearchFailed>(&outcome)) gateway_error = failed->message;
            if (auto* results = std::get_if<tools::SearchResults>(&outcome)) gateway = std::move(*results);
        }
    }

    bool need_fallback = !fallback_disabled();
    // With the fallback enabled, it runs after an error, for an empty list, or when no result
    // carries a trusted label. Given three gateway results, one trusted label is enough to skip
    // it, and none starts it.
    if (need_fallback && !gateway_error && !gateway.empty())
        need_fallback = std::none_of(gateway.begin(), gateway.end(), [](const tools::SearchResult& r) {
            return tools::is_trusted_source_label(r.source);
        });
    tools::SearchResults fallback = need_fallback ? direct_search(query) : tools::SearchResults{};

    tools::SearchResults final_list;
    std::string label;
    // With no gateway results and five direct ones the label names the direct fallback alone; with
    // three and five it names both, and the two lists are ranked together. If the fallback brings
    // nothing, untrusted gateway results are still shown, in the gateway's order.
    if (!fallback.empty()) {
        label = gateway.empty() ? "via Direct Web Search Fallback"
                                : "via Brenwick Autonomous Search Engine + Direct Search";
        final_list = tools::rank_search_results(query, std::move(fallback), gateway);
    } else {
        final_list = std::move(gateway);
        label = "via Brenwick Autonomous Search Engine";
    }

    if (!final_list.empty()) {
        std::string out = fmt::format("Web Search Results for '{}' ({}):\n", query, label);
        for (std::size_t i = 0; i < std::min(kShownResults, final_list.size()); ++i) {
            const auto& r = final_list[i];
            // Title and snippet are masked before the crystal is made, so the stored copy and the
            // shown one hold the same text.
            std::string title = quillstrip::redacted(r.title);
            std::string snippet = quillstrip::redacted(r.snippet);
            Crystal crystal = crystallize_text("web_search", title, r.link, snippet);
            remember(crystal);
            out += fmt::format("\n[{}] {} ({})\nURL: {}\n{}\n[Crystallized Seed: {} @ ({}) | Entropy: {:.2f}]\n", i + 1,
                               title, r.source, r.link, snippet, crystal.first.seed_id, coordinates(crystal.first),
                               crystal.first.entropy_score);
        }
        return ArmOutput::normal(std::move(out));
    }

    // The last resort after an empty live search. A store that does not open, a failed lookup and
    // a lookup without hits all drop through to the closing messages.
    if (auto store = open_state_db()) {
        if (auto hits = search_crystals(*store, query, kShownResults); hits && !hits->empty()) {
            std::string out = fmt::format(
                "Search engine gateway fallback ({}), recovered {} crystallized memory entries for '{}':\n",
                gateway_error.value_or("live search returned empty"), hits->size(), query);
            for (std::size_t i = 0; i < hits->size(); ++i) {
                const auto& [seed, payload] = (*hits)[i];
                std::string facts = payload.verified_facts.empty() ? std::string("none")
                                                                   : text::join(payload.verified_facts, "; ");
                // Entries are masked again on the way out, because the store also holds crystals
                // that other calls wrote.
                out += fmt::format("\n[{}] {} [Seed: {} @ ({})]\nURL: {}\n{}\nVerified Facts: {}\n", i + 1,
                                   quillstrip::redacted(payload.title), seed.seed_id, coordinates(seed),
                                   quillstrip::redacted(payload.url.value_or("none")),
                                   quillstrip::redacted(payload.content), quillstrip::redacted(facts));
            }
            return ArmOutput::normal(std::move(out));
        }
    }
    // Separates a search that worked but found nothing from one where the gateway failed, whose
    // error text is passed on.
    if (!gateway_error) return ArmOutput::normal(fmt::format("No web search results found for '{}'.", query));
    return ArmOutput::normal(*gateway_error + " (direct search fallback returned no results)");
}

}  // namespace brenwick::dispatcher
