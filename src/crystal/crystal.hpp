#pragma once
// Knowledge crystals: a content-addressed record of a text worth remembering
// (a search result, a fetched page, a verified fix): `CrystalSeed` (identity,
// digest, coordinates, entropy, signature) and `InvariantPayload` (readable
// text and fact sentences), their JSON form, and crystallize_text.
//
// Promises: crystallize_text is pure apart from the clock (`created_at`); the
// JSON writer is canonical (fixed key order, exact 64-bit integers, shortest
// round-trip doubles), so write -> read -> write gives the same bytes.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace brenwick {

using Digest = std::array<uint8_t, 32>;
using Coordinates = std::array<uint64_t, 3>;

struct CrystalSeed {
    std::string seed_id;       // "cst_" + 32 hex digits (fix crystals: "fix_...")
    Digest hash{};             // SHA-256 of topic:title:url:content
    Coordinates coordinates{};
    uint32_t dimension = 3;
    double entropy_score = 0.0;  // bits per byte of the content
    std::string topic;
    std::vector<uint8_t> packed_manifold;  // 64 bytes, see pack_manifold
    uint64_t created_at = 0;
};

struct InvariantPayload {
    std::string title;
    std::optional<std::string> url;
    std::string topic;
    std::string content;
    std::vector<std::string> verified_facts;
    uint64_t raw_size_bytes = 0;
    uint64_t crystallized_size_bytes = 0;
};

using Crystal = std::pair<CrystalSeed, InvariantPayload>;

Crystal crystallize_text(std::string_view topic, std::string_view title, std::optional<std::string_view> url,
                         std::string_view text);

// JSON form, fields in declaration order.
json::OrderedJson seed_to_json(const CrystalSeed& seed);
json::OrderedJson payload_to_json(const InvariantPayload& payload);
// Readers accept an object (keys in any order) or an array of the fields.
Result<CrystalSeed> seed_from_json(const json::Json& value);
Result<InvariantPayload> payload_from_json(const json::Json& value);
// Compact JSON text of a payload, and its strict reader (duplicate keys refused).
std::string payload_to_compact_json(const InvariantPayload& payload);
Result<InvariantPayload> parse_payload_json(std::string_view text);

// Seconds since the Unix epoch (0 before it).
uint64_t unix_now();

}  // namespace brenwick
