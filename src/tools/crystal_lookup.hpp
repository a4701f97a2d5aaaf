#pragma once
// The crystal-memory lookup: the local crystal store first and, only when it
// has nothing, the gateway's knowledge query (whose entries are then stored
// locally), formatted as one text for the model.
//
// The gateway is asked only when not offline and BRENWICK_GATEWAY_URL names a
// URL the gate accepts; the request carries no credentials, connects only to
// public addresses, and is bounded by 3 seconds and a reply cap. Everything
// that goes wrong on that path reads as "nothing found". Blocking; safe from
// any thread (each call opens its own database connection and client).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crystal/knowledge_pack.hpp"
#include "util/error.hpp"

namespace brenwick::tools {

inline constexpr std::uint64_t kDefaultCrystalLimit = 5;
inline constexpr std::uint64_t kWebSearchMemoryLimit = 4;
// Prefix of a failed lookup as the tool reports it.
inline constexpr std::string_view kCrystalLookupErrorPrefix = "Error querying crystallized memory: ";

// The gateway's knowledge query; none on any failure. `base_url` has no
// trailing "/". The reply's status is not examined.
std::optional<std::vector<KnowledgeEntry>> query_gateway_knowledge_blocking(std::string base_url, std::string query,
                                                                           std::optional<std::string> topic,
                                                                           std::uint64_t limit);

// Asked just before the gateway's knowledge query would be sent, with the
// query as it would leave the machine (secrets masked); false skips the
// gateway, which then reads as "nothing found".
using GatewayConsent = std::function<bool(std::string_view outgoing_query)>;

// The result text, or the error (open failure of both stores, failed query).
Result<std::string> run_crystal_lookup(std::string_view query, const std::optional<std::string>& topic,
                                       std::uint64_t limit, const GatewayConsent& consent);

// BRENWICK_GATEWAY_URL, else BRENWICK_CF_URL (trimmed, non-blank), else the
// built-in gateway address (a deployment setting in cli/defaults.hpp).
std::string resolve_gateway_base_url();

}  // namespace brenwick::tools
