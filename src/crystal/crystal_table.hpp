#pragma once
// The crystal table `crystallized_seeds` of missions.db: write, list, search
// and bulk-import crystals.
//
// Promises: every SQL value is bound; every string value of a crystal passes
// redact_secrets before it is stored (string by string, so the stored
// payload_json always stays valid JSON); a search treats the user's "%" and
// "_" literally; an import happens in one transaction, all or nothing.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crystal/crystal.hpp"
#include "session_store/state.hpp"

namespace brenwick {

// The fact that carries a verified-fix record inside a fix crystal.
inline constexpr std::string_view kFixRecordFactPrefix = "BRENWICK_FIX_RECORD_JSON:";

Status upsert_crystal(const MissionStore& store, const CrystalSeed& seed, const InvariantPayload& payload);
Result<std::vector<Crystal>> list_recent_crystals(const MissionStore& store, const std::optional<std::string>& topic,
                                                  uint64_t limit);
Result<std::vector<Crystal>> crystals_by_topic(const MissionStore& store, std::string_view topic, uint64_t limit);
Result<std::vector<Crystal>> search_crystals(const MissionStore& store, std::string_view query, uint64_t limit);
// (imported, skipped as duplicates by seed_id or hash). A triggered `stop`
// rolls the whole import back and fails with kind Cancelled.
Result<std::pair<size_t, size_t>> import_crystals(const MissionStore& store, const std::vector<Crystal>& crystals,
                                                  std::stop_token stop = {});

// Reads the current row of a statement selecting the twelve columns in
// table order.
Result<Crystal> read_crystal_row(const Statement& st);

void encode_hex(const uint8_t* bytes, size_t n, std::string& out);
Result<std::vector<uint8_t>> decode_hex_bytes(std::string_view text);

// The redaction applied to stored crystals: each string of the payload, and
// inside a fix-record fact each string of the embedded JSON record.
InvariantPayload redact_payload(const InvariantPayload& payload);

}  // namespace brenwick
