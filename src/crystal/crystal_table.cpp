/*
 * Stores crystals in one SQLite table and turns its rows back into crystals. Writes go through
 * upsert_crystal, which masks the text and then binds it in the order of kColumns. The list, topic
 * and search queries share read_rows, which steps the statement and hands each row to
 * read_crystal_row. That reader takes the text from payload_json and rebuilds packed_manifold,
 * which has no column. import_crystals wraps its duplicate checks and upserts in one transaction,
 * so it must not start while another is open on the same connection.
 */
#include "crystal/crystal_table.hpp"

#include <fmt/format.h>

#include "crystal/text_extract.hpp"
#include "session_store/redact_secrets.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace brenwick {
namespace {

// The order here is a contract: the ?1 to ?12 bindings in upsert_crystal and the zero-based
// indexes in read_crystal_row both follow it, so a column added or moved must change in all three
// places.
constexpr const char* kColumns =
    "seed_id, hash_hex, coord_x, coord_y, coord_z, dimension, entropy_score, topic, title, url, payload_json, "
    "created_at";

// Masks every string of a parsed record. The value came through the bounded
// parse, so its depth is capped; the walk keeps its own stack all the same so
// no record shape can exhaust the call stack.
void redact_json_strings(json::OrderedJson& root) {
    // The stack holds pointers into the tree. They stay valid because the walk replaces strings in
    // place and never adds or removes a child of an array or object.
    std::vector<json::OrderedJson*> pending{&root};
    while (!pending.empty()) {
        json::OrderedJson* v = pending.back();
        pending.pop_back();
        if (v->is_string()) {
            *v = redact_secrets(v->get_ref<const std::string&>());
        } else if (v->is_array() || v->is_object()) {
            for (auto& child : *v) pending.push_back(&child);
        }
    }
}

// A fix-record fact holds JSON; its strings are masked one by one so the
// record stays parseable after masking. A fact whose JSON does not parse
// (malformed, or nested beyond the parse limit) is masked as plain text.
std::string redact_fact(const std::string& fact) {
    // The text after the prefix must parse as a JSON object; an array or a bare string there takes
    // the plain-text path below. A masked record is serialised anew, so its spacing can differ
    // from the input.
    if (fact.rfind(kFixRecordFactPrefix, 0) == 0) {
        std::string_view rest = std::string_view(fact).substr(kFixRecordFactPrefix.size());
        if (auto doc = json::parse_ordered(rest); doc && doc->is_object()) {
            redact_json_strings(*doc);
            return std::string(kFixRecordFactPrefix) + json::dump(*doc);
        }
    }
    return redact_secrets(fact);
}

Result<std::vector<Crystal>> read_rows(Statement& st) {
    std::vector<Crystal> out;
    while (true) {
        auto row = step_statement(st);
        if (!row) return fail(row.error());
        if (!*row) break;
        auto c = read_crystal_row(st);
        if (!c) return fail(c.error());
        out.push_back(std::move(*c));
    }
    return out;
}

// SQLite integers are signed, so the 64 bits are kept and reinterpreted: UINT64_MAX is stored as
// -1, and the cast in read_crystal_row turns it back into UINT64_MAX.
int64_t as_i64(uint64_t v) { return static_cast<int64_t>(v); }

// `where` is pasted into the SQL because a column name cannot be bound; pass a literal from the
// code, as import_crystals does, and leave outside text to `key`.
Result<bool> row_exists(const MissionStore& store, const char* where, std::string_view key) {
    auto st = prepare_statement(store, fmt::format("SELECT {} FROM crystallized_seeds WHERE {} = ?1", kColumns, where));
    if (!st) return fail(st.error());
    if (auto b = bind_text(*st, 1, key); !b) return fail(b.error());
    auto row = step_statement(*st);
    if (!row) return fail(row.error());
    if (!*row) return false;
    // A stored row that cannot be read ends the import.
    if (auto c = read_crystal_row(*st); !c) return fail(c.error());
    return true;
}

// LIKE with the user's own "%" and "_" taken literally.
std::string like_pattern(std::string_view query) {
    std::string out = "%";
    for (char c : utf8::trim(query)) {
        // The backslash is escaped too, since search_crystals names it as the ESCAPE character:
        // 50%_a becomes %50\%\_a%. A blank query becomes %%, which matches any text.
        if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('%');
    return out;
}

}  // namespace

void encode_hex(const uint8_t* bytes, size_t n, std::string& out) {
    static const char* digits = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
}

Result<std::vector<uint8_t>> decode_hex_bytes(std::string_view text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (text.size() % 2 != 0) return fail("odd number of hex digits");
    std::vector<uint8_t> out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        // The position is that of the pair: 00zz fails at 2, whichever of its digits is bad.
        if (hi < 0 || lo < 0) return fail(fmt::format("invalid hex digits at {}", i));
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return out;
}

// Works on a copy, so the caller's payload stays as it was. The two size fields keep their values
// even where masking changes the length of the content.
InvariantPayload redact_payload(const InvariantPayload& payload) {
    InvariantPayload p = payload;
    p.title = redact_secrets(p.title);
    if (p.url) p.url = redact_secrets(*p.url);
    p.topic = redact_secrets(p.topic);
    p.content = redact_secrets(p.content);
    for (auto& f : p.verified_facts) f = redact_fact(f);
    return p;
}

// A known seed_id updates its row in place, created_at included, so one id has one row. The digest
// is stored as given and is not recomputed over the masked text.
Status upsert_crystal(const MissionStore& store, const CrystalSeed& seed, const InvariantPayload& payload) {
    InvariantPayload masked = redact_payload(payload);
    std::string payload_json = payload_to_compact_json(masked);
    std::string hash_hex;
    encode_hex(seed.hash.data(), seed.hash.size(), hash_hex);

    auto st = prepare_statement(
        store, fmt::format("INSERT INTO crystallized_seeds ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
                           "ON CONFLICT(seed_id) DO UPDATE SET hash_hex = excluded.hash_hex, coord_x = excluded.coord_x, "
                           "coord_y = excluded.coord_y, coord_z = excluded.coord_z, dimension = excluded.dimension, "
                           "entropy_score = excluded.entropy_score, topic = excluded.topic, title = excluded.title, "
                           "url = excluded.url, payload_json = excluded.payload_json, created_at = excluded.created_at",
                           kColumns));
    if (!st) return fail(st.error());
    Status b = bind_text(*st, 1, seed.seed_id);
    if (b) b = bind_text(*st, 2, hash_hex);
    if (b) b = bind_int64(*st, 3, as_i64(seed.coordinates[0]));
    if (b) b = bind_int64(*st, 4, as_i64(seed.coordinates[1]));
    if (b) b = bind_int64(*st, 5, as_i64(seed.coordinates[2]));
    if (b) b = bind_int64(*st, 6, seed.dimension);
    if (b) b = bind_double(*st, 7, seed.entropy_score);
    // seed.topic is a separate string from payload.topic, so it needs its own masking;
    // redact_payload does not see it.
    if (b) b = bind_text(*st, 8, redact_secrets(seed.topic));
    if (b) b = bind_text(*st, 9, masked.title);
    if (b) b = bind_optional_text(*st, 10, masked.url);
    if (b) b = bind_text(*st, 11, payload_json);
    if (b) b = bind_int64(*st, 12, as_i64(seed.created_at));
    if (!b) return b;
    auto r = step_statement(*st);
    if (!r) return fail(r.error());
    return {};
}

// Columns 8 and 9, title and url, are skipped because the payload JSON carries both. A payload
// that does not parse is the one failure reported here.
Result<Crystal> read_crystal_row(const Statement& st) {
    std::string seed_id = column_text(st, 0);
    std::string hash_hex = column_text(st, 1);
    uint64_t x = static_cast<uint64_t>(column_int64(st, 2));
    uint64_t y = static_cast<uint64_t>(column_int64(st, 3));
    uint64_t z = static_cast<uint64_t>(column_int64(st, 4));
    uint64_t dimension = static_cast<uint64_t>(column_int64(st, 5));
    double entropy = column_double(st, 6);
    std::string topic = column_text(st, 7);
    std::string payload_json = column_text(st, 10);
    uint64_t created_at = static_cast<uint64_t>(column_int64(st, 11));

    auto payload = parse_payload_json(payload_json);
    if (!payload) return fail(fmt::format("Failed to parse InvariantPayload: {}", payload.error().message()));

    CrystalSeed seed;
    // A damaged digest reads as zeros; it never fails the read.
    if (hash_hex.size() == 64) {
        auto bytes = decode_hex_bytes(hash_hex);
        if (bytes && bytes->size() == 32) std::copy(bytes->begin(), bytes->end(), seed.hash.begin());
    }
    seed.seed_id = std::move(seed_id);
    seed.coordinates = {x, y, z};
    seed.dimension = static_cast<uint32_t>(dimension & 0xFFFFFFFFu);
    seed.entropy_score = entropy;
    seed.topic = std::move(topic);
    seed.created_at = created_at;
    // Must follow the assignments of hash and coordinates, which it reads, and precede the next
    // line, which moves the payload away.
    seed.packed_manifold = pack_manifold(seed.hash, seed.coordinates, *payload);
    return Crystal{std::move(seed), std::move(*payload)};
}

Result<std::vector<Crystal>> list_recent_crystals(const MissionStore& store, const std::optional<std::string>& topic,
                                                  uint64_t limit) {
    // The test is for presence, not content: an empty topic string still filters, for rows whose
    // topic is empty.
    if (topic) return crystals_by_topic(store, *topic, limit);
    auto st = prepare_statement(
        store, fmt::format("SELECT {} FROM crystallized_seeds ORDER BY created_at DESC LIMIT ?1", kColumns));
    if (!st) return fail(st.error());
    if (auto b = bind_int64(*st, 1, as_i64(limit)); !b) return fail(b.error());
    return read_rows(*st);
}

Result<std::vector<Crystal>> crystals_by_topic(const MissionStore& store, std::string_view topic, uint64_t limit) {
    auto st = prepare_statement(
        store,
        fmt::format("SELECT {} FROM crystallized_seeds WHERE topic = ?1 ORDER BY created_at DESC LIMIT ?2", kColumns));
    if (!st) return fail(st.error());
    Status b = bind_text(*st, 1, topic);
    if (b) b = bind_int64(*st, 2, as_i64(limit));
    if (!b) return fail(b.error());
    return read_rows(*st);
}

// The pattern bound once to ?1 serves all three LIKE tests, so a hit in the title, the topic or
// anywhere in the JSON text, key names included, is enough. LIKE ignores case for ASCII letters by
// default.
Result<std::vector<Crystal>> search_crystals(const MissionStore& store, std::string_view query, uint64_t limit) {
    auto st = prepare_statement(
        store, fmt::format("SELECT {} FROM crystallized_seeds WHERE title LIKE ?1 ESCAPE '\\' OR topic LIKE ?1 ESCAPE "
                           "'\\' OR payload_json LIKE ?1 ESCAPE '\\' ORDER BY created_at DESC LIMIT ?2",
                           kColumns));
    if (!st) return fail(st.error());
    Status b = bind_text(*st, 1, like_pattern(query));
    if (b) b = bind_int64(*st, 2, as_i64(limit));
    if (!b) return fail(b.error());
    return read_rows(*st);
}

Result<std::pair<size_t, size_t>> import_crystals(const MissionStore& store, const std::vector<Crystal>& crystals,
                                                  std::stop_token stop) {
    // IMMEDIATE takes the write lock before the first duplicate check, so no other connection can
    // insert a row between a check and the insert that relies on it.
    if (auto r = exec_sql(store, "BEGIN IMMEDIATE"); !r) {
        if (stop.stop_requested()) return fail(ErrorKind::Cancelled, r.error().message());
        return fail(r.error());
    }
    size_t imported = 0, skipped = 0;
    auto run = [&]() -> Status {
        for (const auto& [seed, payload] : crystals) {
            if (stop.stop_requested()) return fail(ErrorKind::Cancelled, "Interrupted");
            std::string hash_hex;
            encode_hex(seed.hash.data(), seed.hash.size(), hash_hex);
            // Rows added earlier in this transaction are visible to the check, so a crystal listed
            // twice is imported once and skipped once.
            auto by_id = row_exists(store, "seed_id", seed.seed_id);
            if (!by_id) return fail(by_id.error());
            if (*by_id) {
                ++skipped;
                continue;
            }
            auto by_hash = row_exists(store, "hash_hex", hash_hex);
            if (!by_hash) return fail(by_hash.error());
            if (*by_hash) {
                ++skipped;
                continue;
            }
            // Neither key was found, so this upsert inserts; an import does not overwrite a stored
            // crystal.
            if (auto u = upsert_crystal(store, seed, payload); !u) return u;
            ++imported;
        }
        // The last chance to stop: after the commit the import has happened.
        if (stop.stop_requested()) return fail(ErrorKind::Cancelled, "Interrupted");
        return {};
    };
    auto rolled_back = [&](Error e) -> Result<std::pair<size_t, size_t>> {
        (void)exec_sql(store, "ROLLBACK");
        // A requested stop decides the kind even if the failure came from SQL; the original
        // message is kept.
        if (stop.stop_requested()) return fail(ErrorKind::Cancelled, e.message());
        return fail(std::move(e));
    };
    if (auto r = run(); !r) return rolled_back(std::move(r.error()));
    // SQLite can leave the transaction open when COMMIT fails, so that case is rolled back too.
    if (auto c = exec_sql(store, "COMMIT"); !c) return rolled_back(std::move(c.error()));
    return std::pair<size_t, size_t>{imported, skipped};
}

}  // namespace brenwick
