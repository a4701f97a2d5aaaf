#pragma once
// Knowledge packs (.kpack): a versioned, time-stamped list of crystals with a
// SHA-256 checksum over its content, for moving crystals between stores.
//
// Checksum: SHA-256 of version (u32 LE), created_at (u64 LE) and the compact
// canonical JSON of `entries`, as 64 lower-case hex digits. Layout, key order
// and number spelling of the file do not matter, only the values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crystal/crystal.hpp"

namespace brenwick {

struct KnowledgeEntry {
    CrystalSeed seed;
    InvariantPayload payload;
    std::optional<std::string> skb_bytecode_hex;  // never created here; dropped on import
};

struct KnowledgePack {
    uint32_t version = 1;
    uint64_t created_at = 0;
    std::string checksum_sha256;
    std::vector<KnowledgeEntry> entries;
};

KnowledgePack new_knowledge_pack(std::vector<KnowledgeEntry> entries);
std::string compute_knowledge_pack_checksum(const KnowledgePack& pack);
bool verify_knowledge_pack_checksum(const KnowledgePack& pack);
Result<KnowledgePack> parse_knowledge_pack(std::string_view text);

// The .kpack text: pretty JSON, two-space indent, no final newline.
std::string knowledge_pack_to_json(const KnowledgePack& pack);

json::OrderedJson entry_to_json(const KnowledgeEntry& entry);
Result<KnowledgeEntry> entry_from_json(const json::Json& value);
// A JSON list of entries (the gateway's "entries" member).
Result<std::vector<KnowledgeEntry>> entries_from_json(const json::Json& value);

}  // namespace brenwick
