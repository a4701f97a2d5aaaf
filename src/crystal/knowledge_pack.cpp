/*
 * Converts knowledge packs to and from JSON and ties their content to a SHA-256 checksum.
 * entry_to_json feeds both the written pack and the checksum, so the two agree on how an entry
 * looks. A new pack is stamped and then hashed; a pack read from text is only parsed, and the
 * caller must then verify it, since parsing does not compare the checksum.
 */
#include "crystal/knowledge_pack.hpp"

#include <fmt/format.h>

#include "session_store/json_record.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"

namespace brenwick {

json::OrderedJson entry_to_json(const KnowledgeEntry& entry) {
    json::OrderedJson j;
    j["seed"] = seed_to_json(entry.seed);
    j["payload"] = payload_to_json(entry.payload);
    // An absent value leaves the key out instead of writing null. The checksum hashes this output,
    // so changing that would break the checksums of existing packs.
    if (entry.skb_bytecode_hex) j["skb_bytecode_hex"] = *entry.skb_bytecode_hex;
    return j;
}

Result<KnowledgeEntry> entry_from_json(const json::Json& value) {
    auto r = record::Reader::open(value, "KnowledgeEntry", {"seed", "payload", "skb_bytecode_hex"}, 2);
    if (!r) return fail(r.error());
    KnowledgeEntry e;
    auto seed_json = r->require("seed");
    if (!seed_json) return fail(seed_json.error());
    auto seed = seed_from_json(**seed_json);
    if (!seed) return fail(seed.error());
    e.seed = std::move(*seed);
    auto payload_json = r->require("payload");
    if (!payload_json) return fail(payload_json.error());
    auto payload = payload_from_json(**payload_json);
    if (!payload) return fail(payload.error());
    e.payload = std::move(*payload);
    auto code = r->optional_string("skb_bytecode_hex");
    if (!code) return fail(code.error());
    e.skb_bytecode_hex = std::move(*code);
    return e;
}

Result<std::vector<KnowledgeEntry>> entries_from_json(const json::Json& value) {
    if (!value.is_array()) return fail(record::invalid_type(value, "a sequence"));
    std::vector<KnowledgeEntry> out;
    out.reserve(value.size());
    for (const auto& e : value) {
        // One bad entry fails the whole list, so callers never get a partial one.
        auto entry = entry_from_json(e);
        if (!entry) return fail(entry.error());
        out.push_back(std::move(*entry));
    }
    return out;
}

std::string compute_knowledge_pack_checksum(const KnowledgePack& pack) {
    std::string bytes;
    // Both numbers go in least significant byte first, by shifts, so the hash does not depend on
    // the host's byte order: version 1 gives 01 00 00 00. These 12 bytes are followed by the
    // entries as JSON.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((pack.version >> (8 * i)) & 0xFF));
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((pack.created_at >> (8 * i)) & 0xFF));
    json::OrderedJson entries = json::OrderedJson::array();
    for (const auto& e : pack.entries) entries.push_back(entry_to_json(e));
    bytes += json::dump(entries);
    return hash::sha256_hex(bytes);
}

KnowledgePack new_knowledge_pack(std::vector<KnowledgeEntry> entries) {
    KnowledgePack pack;
    pack.version = 1;
    pack.created_at = unix_now();
    pack.entries = std::move(entries);
    // Must come last, as it covers the version, the time and the entries set above.
    pack.checksum_sha256 = compute_knowledge_pack_checksum(pack);
    return pack;
}

bool verify_knowledge_pack_checksum(const KnowledgePack& pack) {
    // An empty checksum fails at once, without hashing.
    return !pack.checksum_sha256.empty() && pack.checksum_sha256 == compute_knowledge_pack_checksum(pack);
}

std::string knowledge_pack_to_json(const KnowledgePack& pack) {
    json::OrderedJson j;
    j["version"] = pack.version;
    j["created_at"] = pack.created_at;
    j["checksum_sha256"] = pack.checksum_sha256;
    j["entries"] = json::OrderedJson::array();
    for (const auto& e : pack.entries) j["entries"].push_back(entry_to_json(e));
    // Indentation does not affect the checksum, which is computed from the entries themselves and
    // not from this text.
    return json::dump_pretty(j);
}

Result<KnowledgePack> parse_knowledge_pack(std::string_view text) {
    auto doc = json::parse_strict(text);
    if (!doc) return fail(doc.error());
    auto r = record::Reader::open(*doc, "KnowledgePack", {"version", "created_at", "checksum_sha256", "entries"});
    if (!r) return fail(r.error());
    KnowledgePack pack;
    // The UINT32_MAX bound keeps the cast below from losing bits.
    auto version = r->u64("version", UINT32_MAX, "u32");
    if (!version) return fail(version.error());
    pack.version = static_cast<uint32_t>(*version);
    auto created = r->u64("created_at");
    if (!created) return fail(created.error());
    pack.created_at = *created;
    auto checksum = r->string("checksum_sha256");
    if (!checksum) return fail(checksum.error());
    pack.checksum_sha256 = std::move(*checksum);
    auto entries_json = r->require("entries");
    if (!entries_json) return fail(entries_json.error());
    auto entries = entries_from_json(**entries_json);
    if (!entries) return fail(entries.error());
    pack.entries = std::move(*entries);
    return pack;
}

}  // namespace brenwick
