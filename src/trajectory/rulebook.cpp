/*
 * Reads, checks and writes the rulebook of procedural seeds as JSON, and derives crystal seeds
 * from single procedural seeds. Loading runs from the file through a UTF-8 check and strict
 * parsing into typed, range-checked fields; one bad field fails the whole parse. Loading hides
 * such a failure behind a default rulebook, whereas saving first reads the file already there and
 * refuses to replace one it can't parse. Enum values double as table indexes throughout, so the
 * name tables must follow the order of the enums.
 */
#include "trajectory/rulebook.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <limits>
#include <system_error>

#include "platform/folders.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace brenwick::trajectory {
namespace {

namespace sfs = std::filesystem;

// Indexed by the ProceduralDomain value; domain_from_word casts the matching position straight
// back to the enum.
constexpr std::array<std::string_view, 9> kDomainWords = {
    "defensive", "boundary", "numerical", "resource", "memory", "financial", "concurrency", "async", "redos"};
// Used both to write rule types and to read them back, so changing a spelling makes files saved
// with the old one fail to parse.
constexpr std::array<std::string_view, 7> kRuleNames = {
    "DefensiveNullWrap",           "BoundaryShiftStrictToInclusive", "ZeroDivisionGuard", "ResourceDeferClose",
    "ZeroTrappedBalanceInvariant", "ReDosQuantifierCap",             "AsyncAwaitInjection"};
// The manifold opcode of each rule type.
constexpr std::array<uint8_t, 7> kRuleOpcodes = {1, 3, 4, 7, 9, 9, 9};

Error invalid(std::string message) { return Error(ErrorKind::InvalidData, std::move(message)); }

// Two names a and b give "`a`, `b`"; the separator is put before each name but the first.
template <size_t N>
std::string expected_names(const std::array<std::string_view, N>& names) {
    std::string out;
    for (size_t i = 0; i < N; ++i) out += fmt::format("{}`{}`", i ? ", " : "", names[i]);
    return out;
}

// Taken from the kernel's own names, the same source procedural_seed_to_json writes from, so a
// saved domain name is found again on reading.
std::array<std::string_view, 9> domain_names() {
    std::array<std::string_view, 9> out{};
    for (size_t i = 0; i < out.size(); ++i) out[i] = kernel::domain_name(static_cast<ProceduralDomain>(i));
    return out;
}

// A variant written as "Name" or {"Name": null}.
template <size_t N>
Result<size_t> read_variant(const json::Json& v, const std::array<std::string_view, N>& names, const char* what) {
    std::string name;
    if (v.is_string()) {
        name = v.get<std::string>();
    } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
        name = v.begin().key();
    } else {
        return std::unexpected(invalid(fmt::format("invalid type for {}: expected a variant name", what)));
    }
    // The match is case-sensitive, and the returned position is what read_seed casts to the enum.
    for (size_t i = 0; i < N; ++i)
        if (names[i] == name) return i;
    return std::unexpected(
        invalid(fmt::format("unknown variant `{}`, expected one of {}", name, expected_names(names))));
}

// Accepts integers from zero up to the maximum of T. A value such as 3.0 is a float in JSON and is
// refused.
template <typename T>
Result<T> read_unsigned(const json::Json& v, const char* field) {
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0))
        return std::unexpected(invalid(fmt::format("`{}` must be an unsigned integer", field)));
    // Read at full width before the range check, so 70000 for a 16-bit field is refused instead of
    // wrapping to 4464.
    const uint64_t n = v.get<uint64_t>();
    if (n > std::numeric_limits<T>::max()) return std::unexpected(invalid(fmt::format("`{}` is out of range", field)));
    return static_cast<T>(n);
}

// The fields of a record in declaration order, from an object (unknown keys
// ignored, missing ones refused) or from an array of exactly that many values.
template <size_t N>
Result<std::array<const json::Json*, N>> record_fields(const json::Json& v, const std::array<const char*, N>& names,
                                                       const char* record) {
    // The pointers refer into `v` and nothing is copied, so `v` must outlive the returned array.
    std::array<const json::Json*, N> out{};
    if (v.is_array()) {
        if (v.size() != N)
            return std::unexpected(invalid(fmt::format("invalid length {}, expected {} fields of {}", v.size(), N, record)));
        for (size_t i = 0; i < N; ++i) out[i] = &v[i];
        return out;
    }
    if (!v.is_object()) return std::unexpected(invalid(fmt::format("invalid type: expected {}", record)));
    for (size_t i = 0; i < N; ++i) {
        auto it = v.find(names[i]);
        if (it == v.end()) return std::unexpected(invalid(fmt::format("missing field `{}`", names[i])));
        out[i] = &*it;
    }
    return out;
}

// Fields are checked one after another and the first failure is returned, so a seed comes back
// complete or not at all. The order of kFields fixes both the f[...] indexes and the meaning of
// positions in the array form.
Result<ProceduralSeed> read_seed(const json::Json& v) {
    static constexpr std::array<const char*, 6> kFields = {"seed_id",      "domain", "rule_type",
                                                           "flags",        "pattern_hash", "params"};
    BW_ASSIGN_OR_RETURN(auto f, record_fields(v, kFields, "struct ProceduralSeed"));
    ProceduralSeed s;
    BW_ASSIGN_OR_RETURN(s.seed_id, read_unsigned<uint32_t>(*f[0], "seed_id"));
    BW_ASSIGN_OR_RETURN(size_t domain, read_variant(*f[1], domain_names(), "ProceduralDomain"));
    BW_ASSIGN_OR_RETURN(size_t rule, read_variant(*f[2], kRuleNames, "ProceduralRuleType"));
    s.domain = static_cast<ProceduralDomain>(domain);
    s.rule_type = static_cast<ProceduralRuleType>(rule);
    BW_ASSIGN_OR_RETURN(s.flags, read_unsigned<uint16_t>(*f[3], "flags"));
    BW_ASSIGN_OR_RETURN(s.pattern_hash, read_unsigned<uint64_t>(*f[4], "pattern_hash"));
    const json::Json& params = *f[5];
    if (!params.is_array() || params.size() != 4)
        return std::unexpected(invalid("`params` must be an array of exactly four integers"));
    for (size_t i = 0; i < 4; ++i) {
        const auto& p = params[i];
        if (!p.is_number_integer()) return std::unexpected(invalid("`params` must hold integers"));
        // Unsigned numbers are compared as unsigned first: 18446744073709551615 read as int64_t
        // would turn into -1 and pass the range test.
        if (p.is_number_unsigned() ? p.get<uint64_t>() > uint64_t(std::numeric_limits<int32_t>::max())
                                   : (p.get<int64_t>() < std::numeric_limits<int32_t>::min() ||
                                      p.get<int64_t>() > std::numeric_limits<int32_t>::max()))
            return std::unexpected(invalid("`params` value is out of the 32-bit range"));
        s.params[i] = static_cast<int32_t>(p.get<int64_t>());
    }
    return s;
}

// What the file at `path` holds: none when there is no file, an error when it
// exists but is not a rulebook.
Result<std::optional<ProceduralRulebook>> read_rulebook_file(const sfs::path& path) {
    auto read = fs::read_regular_file(path, kMaxRulebookBytes);
    std::error_code ec;
    // The existence test doesn't follow symbolic links, so a link whose target is gone counts as
    // present and its read error is returned, not "no file".
    if (!read && !sfs::exists(sfs::symlink_status(path, ec))) return std::optional<ProceduralRulebook>{};
    BW_ASSIGN_OR_RETURN(std::string text, std::move(read));
    if (!utf8::is_valid(text)) return std::unexpected(invalid("the file is not valid UTF-8"));
    BW_ASSIGN_OR_RETURN(auto book, parse_rulebook(text));
    return std::optional<ProceduralRulebook>(std::move(book));
}

// Writes the most significant byte first: 0x0102 in 4 bytes gives 00 00 01 02. `out` needs room
// for `bytes` bytes, and `bytes` must not exceed 8; higher bits of the value that don't fit are
// dropped.
void put_be(uint8_t* out, uint64_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}

}  // namespace

// The index is not checked, so the value must be one of the seven rule types in the table.
std::string_view rule_type_name(ProceduralRuleType rule) { return kRuleNames[static_cast<size_t>(rule)]; }

// Accepts the short word or the lower-cased kernel name. `word` itself is not lowered, so "Memory"
// finds nothing while "memory" matches.
std::optional<ProceduralDomain> domain_from_word(std::string_view word) {
    for (size_t i = 0; i < kDomainWords.size(); ++i) {
        const auto d = static_cast<ProceduralDomain>(i);
        if (word == kDomainWords[i] || word == utf8::to_lower(kernel::domain_name(d))) return d;
    }
    return std::nullopt;
}

// Without a usable profile folder the path is relative to the current directory, so it then
// depends on where the process runs.
sfs::path procedural_rulebook_path() {
    auto home = platform::profile_dir();
    const sfs::path base = home && !home->empty() ? *home : sfs::path(".");
    return base / ".brenwick" / "procedural_rulebook.json";
}

Result<ProceduralRulebook> parse_rulebook(std::string_view text) {
    // `doc` has to stay alive until the end of the function, because `f` holds pointers into it.
    BW_ASSIGN_OR_RETURN(json::Json doc, json::parse_strict(text, 128));
    static constexpr std::array<const char*, 2> kFields = {"seeds", "max_capacity"};
    BW_ASSIGN_OR_RETURN(auto f, record_fields(doc, kFields, "struct ProceduralRulebook"));
    if (!f[0]->is_array()) return std::unexpected(invalid("`seeds` must be an array"));
    ProceduralRulebook book;
    // Seeds keep their file order, repeated ids included, and the first invalid one rejects the
    // whole rulebook.
    for (const auto& s : *f[0]) {
        BW_ASSIGN_OR_RETURN(auto seed, read_seed(s));
        book.seeds.push_back(seed);
    }
    BW_ASSIGN_OR_RETURN(book.max_capacity, read_unsigned<uint64_t>(*f[1], "max_capacity"));
    return book;
}

// The keys must match the field names read_seed looks up, or a saved rulebook can't be loaded
// again.
json::OrderedJson procedural_seed_to_json(const ProceduralSeed& s) {
    json::OrderedJson o;
    o["seed_id"] = s.seed_id;
    o["domain"] = kernel::domain_name(s.domain);
    o["rule_type"] = rule_type_name(s.rule_type);
    o["flags"] = s.flags;
    o["pattern_hash"] = s.pattern_hash;
    o["params"] = s.params;
    return o;
}

std::string rulebook_to_json_text(const ProceduralRulebook& book) {
    json::OrderedJson seeds = json::OrderedJson::array();
    for (const auto& s : book.seeds) seeds.push_back(procedural_seed_to_json(s));
    json::OrderedJson root;
    root["seeds"] = std::move(seeds);
    root["max_capacity"] = book.max_capacity;
    return json::dump_pretty(root);
}

ProceduralRulebook load_procedural_rulebook_at(const sfs::path& path) {
    auto read = read_rulebook_file(path);
    // Two separate tests: the read succeeded, and a file was there. Failing either gives the
    // default rulebook, so a caller can't tell a missing file from a damaged one.
    if (read && *read) return std::move(**read);
    return ProceduralRulebook{};
}

// Replaces the whole file without merging. The check beforehand matters because loading turns a
// damaged file into a default rulebook; a load followed by a save would otherwise wipe out the
// damaged content.
Status save_procedural_rulebook_at(const ProceduralRulebook& book, const sfs::path& path) {
    if (auto existing = read_rulebook_file(path); !existing) {
        return std::unexpected(Error(ErrorKind::Refused,
                                     fmt::format("Refusing to overwrite the damaged procedural rulebook {}: {}",
                                                 path.string(), existing.error().message())));
    }
    // A bare file name has no parent path, so there is no folder to create.
    if (path.has_parent_path()) BW_TRY(fs::create_dirs(path.parent_path()));
    return fs::atomic_write(path, rulebook_to_json_text(book));
}

ProceduralRulebook load_procedural_rulebook() { return load_procedural_rulebook_at(procedural_rulebook_path()); }

Status save_procedural_rulebook(const ProceduralRulebook& book) {
    return save_procedural_rulebook_at(book, procedural_rulebook_path());
}

// Besides the seed and topic, the result depends on the clock through created_at, so two calls
// with equal arguments can differ there.
CrystalSeed crystal_seed_from_procedural_seed(const ProceduralSeed& s, std::string_view topic) {
    CrystalSeed c;
    const auto domain = static_cast<uint8_t>(s.domain), rule = static_cast<uint8_t>(s.rule_type);
    // Just the low 32 bits of the pattern hash enter the id: seed 7 with hash 0x1122334455667788
    // gives "cst_00000007_55667788".
    c.seed_id = fmt::format("cst_{:08x}_{:08x}", s.seed_id, static_cast<uint32_t>(s.pattern_hash));
    c.hash.fill(0);
    put_be(&c.hash[0], s.seed_id, 4);
    put_be(&c.hash[4], s.pattern_hash, 8);
    // Domain and rule are stored plus one, so the enum value 0 appears as 1; a reader has to
    // subtract one.
    c.hash[12] = domain + 1;
    c.hash[13] = rule + 1;
    // The third coordinate packs two parameters with their sign bits dropped, params[1] in the
    // upper half and params[0] in the lower. Values 5 for params[0] and 2 for params[1] give (2 <<
    // 32) | 5 = 8589934597, while -1 is kept as 0x7FFFFFFF.
    c.coordinates = {uint64_t(s.seed_id), s.pattern_hash,
                     (uint64_t(uint32_t(s.params[1]) & 0x7FFFFFFFu) << 32) | (uint32_t(s.params[0]) & 0x7FFFFFFFu)};
    // Anything below 2, negatives included, becomes 1; casting a negative value directly would
    // give a huge dimension.
    c.dimension = s.params[2] >= 2 ? static_cast<uint32_t>(s.params[2]) : 1;
    // Thousandths to a fraction: 1500 becomes 1.5. The floating-point divisor keeps the fractional
    // part.
    c.entropy_score = s.params[3] / 1000.0;
    c.topic = std::string(topic);
    // Must come before the writes below, which index into these 64 bytes; positions not written
    // stay zero.
    c.packed_manifold.assign(64, 0);
    // Three rule types share opcode 9, so this byte alone doesn't identify the rule; byte 23 does.
    c.packed_manifold[1] = kRuleOpcodes[rule];
    put_be(&c.packed_manifold[8], s.flags, 2);
    // From here the id, hash, domain and rule repeat the layout of c.hash, shifted by 10 bytes.
    put_be(&c.packed_manifold[10], s.seed_id, 4);
    put_be(&c.packed_manifold[14], s.pattern_hash, 8);
    c.packed_manifold[22] = domain + 1;
    c.packed_manifold[23] = rule + 1;
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before the epoch gives 0, since a negative count cast to unsigned would become a
    // date far in the future.
    c.created_at = since.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    return c;
}

}  // namespace brenwick::trajectory
