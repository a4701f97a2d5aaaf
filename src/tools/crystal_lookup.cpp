/*
 * Answers a lookup from stored crystals and turns to a remote gateway only when the local search
 * succeeds with no hits. The remote path is a chain of gates: offline mode, the configured URL,
 * redaction, consent and then the bounded request. Failing a gate returns the same "not found"
 * text, so the caller cannot tell a refusal from an empty answer. Fetched entries are imported
 * into whichever store was opened, then formatted much like local ones.
 */
#include "tools/crystal_lookup.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "cli/defaults.hpp"
#include "crystal/crystal_table.hpp"
#include "http/client.hpp"
#include "quillstrip/redact.hpp"
#include "session_store/state.hpp"
#include "tools/fallback.hpp"
#include "tools/url_gate.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/text.hpp"


namespace brenwick::tools {
namespace {

constexpr auto kGatewayTimeout = std::chrono::seconds(3);
// Knowledge entries are small; a reply beyond this is not a reply we read.
constexpr std::size_t kGatewayReplyCap = 8 * 1024 * 1024;

std::string join_or_none(const std::vector<std::string>& items) {
    return items.empty() ? "none" : text::join(items, "; ");
}

// The caller adds "/api/..." to the result, so "base//" must become "base" to avoid doubled
// slashes.
std::string strip_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

std::optional<std::vector<KnowledgeEntry>> query_gateway_knowledge_blocking(std::string base_url, std::string query,
                                                                           std::optional<std::string> topic,
                                                                           std::uint64_t limit) {
    // The query is encoded so that an "&" in it stays part of q; base_url goes in as given and
    // must already be a valid prefix.
    std::string url = fmt::format("{}/api/knowledge/query?q={}&limit={}", base_url, encode_query_component(query), limit);
    if (topic) url += "&topic=" + encode_query_component(*topic);
    http::ClientOptions options;
    options.connect_timeout = kGatewayTimeout;
    options.read_timeout = kGatewayTimeout;
    // Caps the whole exchange, so slow connecting and slow reading cannot add up to more than
    // three seconds.
    options.total_timeout = kGatewayTimeout;
    // A redirect could lead to a host that validate_outbound_url has not seen.
    options.follow_redirects = false;
    http::HttpClient client(options);
    http::RequestOptions request;
    // Judges the address being connected to, which a check of the URL's host name alone cannot
    // settle.
    request.vet_address = vet_connect_address;
    // The extra byte tells a full reply from an oversized one: a body of exactly 8 MiB is parsed,
    // while one that reaches 8 MiB plus one byte is refused instead of being parsed cut short.
    request.keep_body_bytes = kGatewayReplyCap + 1;
    auto reply = client.request("GET", url, {}, {}, {}, request);
    if (!reply || reply->body.size() > kGatewayReplyCap) return std::nullopt;
    auto doc = json::parse(reply->body);
    // With the status ignored, the shape of the body decides: an error page that is not a JSON
    // object with an "entries" array gives none.
    if (!doc || !doc->is_object()) return std::nullopt;
    auto it = doc->find("entries");
    if (it == doc->end() || !it->is_array()) return std::nullopt;
    auto entries = entries_from_json(*it);
    if (!entries) return std::nullopt;
    return std::move(*entries);
}

Result<std::string> run_crystal_lookup(std::string_view query, const std::optional<std::string>& topic,
                                       std::uint64_t limit, const GatewayConsent& consent) {
    auto store = open_state_db();
    if (!store) {
        // Stands in when the normal database cannot be opened. If this fails too, its error is the
        // one reported, not the first.
        auto temp = open_state_db_at(std::filesystem::temp_directory_path() / "brenwick_temp_missions.db");
        if (!temp) return fail(fmt::format("Failed to open mission store: {}", temp.error().message()));
        store = std::move(temp);
    }
    // A topic replaces the query as the search key; the query then appears only in the heading. A
    // failed search returns its error and does not go on to the gateway.
    BW_ASSIGN_OR_RETURN(auto local, topic ? crystals_by_topic(*store, *topic, limit)
                                          : search_crystals(*store, query, limit));
    if (!local.empty()) {
        std::string out = fmt::format("Procedural Crystal Memory Lookup for '{}' ({} results):\n", query, local.size());
        for (std::size_t i = 0; i < local.size(); ++i) {
            const auto& [seed, payload] = local[i];
            out += fmt::format(
                "\n[{}] {} [Seed: {} | Coords: ({}, {}, {}) | Entropy: {:.2f}]\nURL: {}\nEssence: {}\nVerified Facts: "
                "{}\n",
                i + 1, payload.title, seed.seed_id, seed.coordinates[0], seed.coordinates[1], seed.coordinates[2],
                seed.entropy_score, payload.url.value_or("none"), payload.content, join_or_none(payload.verified_facts));
        }
        return out;
    }
    const std::string not_found = fmt::format("No crystallized memory entries found for query: '{}'", query);
    // The checks that need no user come first, so nobody is asked to approve a request that could
    // not be sent.
    if (is_air_gapped_mode()) return not_found;
    // Reads the variable directly, without the fallbacks of resolve_gateway_base_url, so nothing
    // is sent unless it is set.
    auto gateway = env::get("BRENWICK_GATEWAY_URL");
    if (!gateway || !validate_outbound_url(*gateway).allowed) return not_found;
    // Masked before consent is asked, so the query approved is the very text that is sent.
    std::string outgoing = quillstrip::redacted(query);
    std::optional<std::string> outgoing_topic;
    if (topic) outgoing_topic = quillstrip::redacted(*topic);
    // An empty callback counts as a refusal; calling it would throw.
    if (!consent || !consent(outgoing)) return not_found;
    auto entries =
        query_gateway_knowledge_blocking(strip_trailing_slashes(*gateway), std::move(outgoing), outgoing_topic, limit);
    if (!entries || entries->empty()) return not_found;
    // Stored so that later lookups can find them locally. The import result is ignored because a
    // failed write should not cost the caller an answer already in hand.
    std::vector<Crystal> crystals;
    for (const auto& e : *entries) crystals.emplace_back(e.seed, e.payload);
    (void)import_crystals(*store, crystals);
    std::string out =
        fmt::format("Procedural Crystal Memory Lookup (L3 Cloud) for '{}' ({} results):\n", query, entries->size());
    for (std::size_t i = 0; i < entries->size(); ++i) {
        const auto& e = (*entries)[i];
        // Title, URL and content come from outside, so they are redacted before they join the
        // output.
        out += fmt::format("\n[{}] {} [Seed: {} | Coords: ({}, {}, {}) | Entropy: {:.2f}]\nURL: {}\nEssence: {}\n", i + 1,
                           quillstrip::redacted(e.payload.title), e.seed.seed_id, e.seed.coordinates[0],
                           e.seed.coordinates[1], e.seed.coordinates[2], e.seed.entropy_score,
                           quillstrip::redacted(e.payload.url.value_or("none")), quillstrip::redacted(e.payload.content));
    }
    return out;
}

std::string resolve_gateway_base_url() {
    // A blank value counts as unset and falls through to the next source.
    if (auto v = env::get_nonblank("BRENWICK_GATEWAY_URL")) return *v;
    if (auto v = env::get_nonblank("BRENWICK_CF_URL")) return *v;
    return kDefaultGatewayUrl;
}

}  // namespace brenwick::tools
