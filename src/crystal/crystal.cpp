/*
 * Turns a text into a seed and a payload, and converts both to and from JSON. crystallize_text
 * cleans the text, picks out fact lines, hashes the topic, title, address and cleaned content
 * together, and derives the coordinates and the identifier from that hash. The payload has to be
 * complete before the manifold is packed from it. The readers mirror the writers member by member
 * and stop at the first error, so a change to one side needs the same change on the other. Nothing
 * is shared between calls.
 */
#include "crystal/crystal.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

#include "crystal/text_extract.hpp"
#include "session_store/json_record.hpp"
#include "util/hash.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick {
namespace {

constexpr size_t kMaxFacts = 16;
// The spaces around each word are part of the match, so a word that opens or closes the trimmed
// line does not count. Matching is case-sensitive.
constexpr std::array<std::string_view, 10> kFactWords = {" provides ", " implements ", " supports ", " version ",
                                                        " requires ",  " prevents ",   " invariant ", " returns ",
                                                        " error: ",    " fixed "};

// A number counts only with a single digit: "3. Parse" is a bullet, "12. Parse" is not. The round
// bullet takes three bytes in UTF-8, hence the minimum of four with its space.
bool is_bullet(std::string_view line) {
    if (line.size() >= 2 && (text::starts_with(line, "- ") || text::starts_with(line, "* "))) return true;
    if (line.size() >= 4 && text::starts_with(line, "\u2022 ")) return true;
    return line.size() >= 3 && line[0] >= '0' && line[0] <= '9' && line[1] == '.' && line[2] == ' ';
}

// Marks are removed repeatedly and in any mix, so "- 1. Parses input" becomes "Parses input". The
// round bullet is tested first because it must go as three whole bytes; removing fewer would leave
// broken UTF-8.
std::string_view strip_bullet_marks(std::string_view s) {
    while (!s.empty()) {
        if (text::starts_with(s, "\u2022")) {
            s.remove_prefix(3);
            continue;
        }
        char c = s.front();
        if (c == '*' || c == '-' || c == '.' || c == ' ' || (c >= '0' && c <= '9')) {
            s.remove_prefix(1);
            continue;
        }
        break;
    }
    return utf8::trim(s);
}

// Keeps up to kMaxFacts lines in their order of appearance. A line qualifies by being a bullet or
// by containing one of kFactWords.
std::vector<std::string> extract_facts(std::string_view content) {
    std::vector<std::string> facts;
    size_t start = 0;
    while (start < content.size() && facts.size() < kMaxFacts) {
        size_t nl = content.find('\n', start);
        std::string_view line = content.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        // Moved on before any `continue`, so a skipped line cannot stall the loop. Without a
        // further newline it jumps to the end, which finishes the loop after this line.
        start = nl == std::string_view::npos ? content.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string_view t = utf8::trim(line);
        if (t.empty()) continue;
        bool qualifies = is_bullet(t);
        for (auto w : kFactWords) qualifies = qualifies || t.find(w) != std::string_view::npos;
        if (!qualifies) continue;
        std::string_view fact = strip_bullet_marks(t);
        // Measured in bytes after the marks are gone: "- Fast" leaves 4 and is dropped.
        if (fact.size() < 10) continue;
        // Duplicates are compared without their marks, so "- X supports Y" and "* X supports Y"
        // give one fact.
        if (std::find(facts.begin(), facts.end(), fact) != facts.end()) continue;
        facts.emplace_back(fact);
    }
    return facts;
}

// Entropy in bits per byte, from 0 for a single repeated byte to 8 for an even spread over all 256
// values. "aabb" has two bytes at p = 0.5, each adding 0.5, so it scores 1.0. Empty content
// returns early, which avoids dividing by zero.
double shannon_entropy(std::string_view content) {
    if (content.empty()) return 0.0;
    std::array<size_t, 256> counts{};
    for (unsigned char c : content) ++counts[c];
    double sum = 0.0;
    const double n = static_cast<double>(content.size());
    for (size_t c : counts) {
        // A count of zero must be skipped: log2(0) is minus infinity, and zero times that is not a
        // number.
        if (c == 0) continue;
        double p = static_cast<double>(c) / n;
        sum -= p * std::log2(p);
    }
    return sum;
}

// The first byte becomes the most significant: six zero bytes followed by 01 02 give 0x0102, or
// 258. The caller must keep at + 8 within the digest's 32 bytes.
uint64_t read_be64(const Digest& d, size_t at) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = (v << 8) | d[at + i];
    return v;
}

Result<Digest> read_digest(const json::Json& v) {
    if (!v.is_array()) return fail(record::invalid_type(v, "an array of length 32"));
    // The length is settled before the bytes are converted, so a wrong count gets its own message
    // and the copy below fits the array.
    if (v.size() != 32) return fail(fmt::format("invalid length {}, expected an array of length 32", v.size()));
    auto bytes = record::as_bytes(v);
    if (!bytes) return fail(bytes.error());
    Digest d{};
    std::copy(bytes->begin(), bytes->end(), d.begin());
    return d;
}

// Requires exactly three unsigned 64-bit numbers; the first one that fails to convert ends the
// read with its error.
Result<Coordinates> read_coordinates(const json::Json& v) {
    if (!v.is_array()) return fail(record::invalid_type(v, "an array of length 3"));
    if (v.size() != 3) return fail(fmt::format("invalid length {}, expected an array of length 3", v.size()));
    Coordinates c{};
    for (size_t i = 0; i < 3; ++i) {
        auto n = record::as_u64(v[i]);
        if (!n) return fail(n.error());
        c[i] = *n;
    }
    return c;
}

}  // namespace

uint64_t unix_now() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, which would wrap to a huge number in the
    // cast; it reads as 0 instead.
    return s < 0 ? 0 : static_cast<uint64_t>(s);
}

Crystal crystallize_text(std::string_view topic, std::string_view title, std::optional<std::string_view> url,
                         std::string_view text) {
    InvariantPayload payload;
    payload.content = html_to_text(text);
    payload.verified_facts = extract_facts(payload.content);

    // The hashed text is topic:title:url:content, so "t", "a", no address and "x" give "t:a::x";
    // an empty address gives the same. Topic, title and address enter untrimmed, unlike in the
    // payload, so an extra space alters the hash. The content enters after html_to_text, so
    // sources that reduce to the same text share a hash. The time is not included.
    std::string identity;
    identity.reserve(topic.size() + title.size() + payload.content.size() + 8);
    identity.append(topic).append(":").append(title).append(":");
    if (url) identity.append(*url);
    identity.append(":").append(payload.content);
    std::string raw = hash::sha256_raw(identity);
    Digest digest{};
    std::copy(raw.begin(), raw.end(), digest.begin());

    CrystalSeed seed;
    seed.hash = digest;
    uint64_t len = payload.content.size();
    // Bytes 0 to 23 of the digest fill the three coordinates. The length product wraps modulo
    // 2^64, which is well defined for unsigned numbers. For empty content it is 0 and leaves the
    // first coordinate equal to the first eight digest bytes.
    seed.coordinates = {read_be64(digest, 0) ^ (len * 0x517CC1B727220A95ULL), read_be64(digest, 8),
                        read_be64(digest, 16)};
    // Zero padding fixes the identifier at 36 characters: the prefix and 16 hex digits for each of
    // the first two coordinates. Without it, different pairs could run together into the same
    // text.
    seed.seed_id = fmt::format("cst_{:016x}{:016x}", seed.coordinates[0], seed.coordinates[1]);
    seed.entropy_score = shannon_entropy(payload.content);

    payload.title = std::string(utf8::trim(title));
    if (url) payload.url = std::string(utf8::trim(*url));
    payload.topic = std::string(utf8::trim(topic));
    payload.raw_size_bytes = text.size();
    // Counts bytes of the trimmed fields and the content, not the facts or any JSON syntax. A
    // 5-byte title, no address, a 3-byte topic and 40 bytes of content give 48. The raw size above
    // is that of the input before cleaning.
    payload.crystallized_size_bytes =
        payload.title.size() + (payload.url ? payload.url->size() : 0) + payload.topic.size() + payload.content.size();

    // Must follow the payload fields and the coordinates, since it is handed both.
    seed.packed_manifold = pack_manifold(digest, seed.coordinates, payload);
    seed.created_at = unix_now();
    seed.dimension = 3;
    // Copied, not moved, because the payload still needs its topic when both are returned.
    seed.topic = payload.topic;
    return {std::move(seed), std::move(payload)};
}

json::OrderedJson seed_to_json(const CrystalSeed& seed) {
    json::OrderedJson j;
    j["seed_id"] = seed.seed_id;
    // Bytes are written as an array of numbers, the form read_digest takes back.
    j["hash"] = json::OrderedJson::array();
    for (uint8_t b : seed.hash) j["hash"].push_back(b);
    j["coordinates"] = json::OrderedJson::array();
    for (uint64_t c : seed.coordinates) j["coordinates"].push_back(c);
    j["dimension"] = seed.dimension;
    // A non-finite score is written as null.
    if (std::isfinite(seed.entropy_score))
        j["entropy_score"] = seed.entropy_score;
    else
        j["entropy_score"] = nullptr;
    j["topic"] = seed.topic;
    j["packed_manifold"] = json::OrderedJson::array();
    for (uint8_t b : seed.packed_manifold) j["packed_manifold"].push_back(b);
    j["created_at"] = seed.created_at;
    return j;
}

json::OrderedJson payload_to_json(const InvariantPayload& p) {
    json::OrderedJson j;
    j["title"] = p.title;
    // A missing address is written as null, so the member is present either way.
    j["url"] = p.url ? json::OrderedJson(*p.url) : json::OrderedJson(nullptr);
    j["topic"] = p.topic;
    j["content"] = p.content;
    j["verified_facts"] = json::OrderedJson::array();
    for (const auto& f : p.verified_facts) j["verified_facts"].push_back(f);
    j["raw_size_bytes"] = p.raw_size_bytes;
    j["crystallized_size_bytes"] = p.crystallized_size_bytes;
    return j;
}

std::string payload_to_compact_json(const InvariantPayload& payload) { return json::dump(payload_to_json(payload)); }

// Members are read one by one, and the first failure is returned without a partial seed. Values
// are taken as stored; the identifier and coordinates are not derived again from the hash.
Result<CrystalSeed> seed_from_json(const json::Json& value) {
    auto r = record::Reader::open(value, "CrystalSeed",
                                  {"seed_id", "hash", "coordinates", "dimension", "entropy_score", "topic",
                                   "packed_manifold", "created_at"});
    if (!r) return fail(r.error());
    CrystalSeed s;
    auto id = r->string("seed_id");
    if (!id) return fail(id.error());
    s.seed_id = std::move(*id);
    auto h = r->require("hash");
    if (!h) return fail(h.error());
    // The first star opens the result, the second follows the pointer it holds to the JSON value.
    auto digest = read_digest(**h);
    if (!digest) return fail(digest.error());
    s.hash = *digest;
    auto c = r->require("coordinates");
    if (!c) return fail(c.error());
    auto coords = read_coordinates(**c);
    if (!coords) return fail(coords.error());
    s.coordinates = *coords;
    // The narrowing cast below relies on the UINT32_MAX bound passed here.
    auto dim = r->u64("dimension", UINT32_MAX, "u32");
    if (!dim) return fail(dim.error());
    s.dimension = static_cast<uint32_t>(*dim);
    auto e = r->f64("entropy_score");
    if (!e) return fail(e.error());
    s.entropy_score = *e;
    auto topic = r->string("topic");
    if (!topic) return fail(topic.error());
    s.topic = std::move(*topic);
    auto m = r->require("packed_manifold");
    if (!m) return fail(m.error());
    auto manifold = record::as_bytes(**m);
    if (!manifold) return fail(manifold.error());
    s.packed_manifold = std::move(*manifold);
    auto created = r->u64("created_at");
    if (!created) return fail(created.error());
    s.created_at = *created;
    return s;
}

Result<InvariantPayload> payload_from_json(const json::Json& value) {
    auto r = record::Reader::open(value, "InvariantPayload",
                                  {"title", "url", "topic", "content", "verified_facts", "raw_size_bytes",
                                   "crystallized_size_bytes"});
    if (!r) return fail(r.error());
    InvariantPayload p;
    auto title = r->string("title");
    if (!title) return fail(title.error());
    p.title = std::move(*title);
    // The only member read as optional, to match the null that payload_to_json writes for a
    // missing address.
    auto url = r->optional_string("url");
    if (!url) return fail(url.error());
    p.url = std::move(*url);
    auto topic = r->string("topic");
    if (!topic) return fail(topic.error());
    p.topic = std::move(*topic);
    auto content = r->string("content");
    if (!content) return fail(content.error());
    p.content = std::move(*content);
    auto facts = r->strings("verified_facts");
    if (!facts) return fail(facts.error());
    p.verified_facts = std::move(*facts);
    auto raw = r->u64("raw_size_bytes", UINT64_MAX, "usize");
    if (!raw) return fail(raw.error());
    p.raw_size_bytes = *raw;
    auto crystallized = r->u64("crystallized_size_bytes", UINT64_MAX, "usize");
    if (!crystallized) return fail(crystallized.error());
    p.crystallized_size_bytes = *crystallized;
    return p;
}

// Syntax errors and errors in the record's shape come back through the same result, so a caller
// has one failure to handle.
Result<InvariantPayload> parse_payload_json(std::string_view text) {
    auto doc = json::parse_strict(text);
    if (!doc) return fail(doc.error());
    return payload_from_json(*doc);
}

}  // namespace brenwick
