/*
 * Builds, seals, stores and reads back the record of a repair that passed its tests. Storing
 * derives the repository's scope from its path and the signature from the error text, redacts the
 * summary and hunks, seals the result with a key kept on this machine, and writes it as JSON
 * inside a fact of a crystal. Reading parses that JSON strictly, and the seal can then be
 * recomputed from the parsed record and compared. The order redact, seal, serialise must hold, or
 * the stored seal would not fit the stored hunks.
 */
#include "fix_crystal/fix_record.hpp"


#include <algorithm>
#include <fmt/format.h>

#include "crystal/crystal.hpp"
#include "crystal/crystal_table.hpp"
#include "fix_crystal/error_signature.hpp"
#include "session_store/json_record.hpp"
#include "session_store/redact_secrets.hpp"
#include "session_store/state.hpp"
#include "util/fs.hpp"
#include "util/hash.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick {
namespace stdfs = std::filesystem;

namespace {

// A key file of another length counts as absent, so it is replaced by a new key.
constexpr size_t kKeyBytes = 32;

// The machine's replay key: created once, 0600, never leaves the state folder.
std::optional<std::string> local_key() {
    stdfs::path dir = state_dir();
    if (!ensure_private_dir(dir)) return std::nullopt;
    stdfs::path path = dir / "fix_replay.key";
    auto read_key = [&]() -> std::optional<std::string> {
        auto existing = fs::read_regular_file(path, fs::kStateFileCap);
        if (existing && existing->size() == kKeyBytes) return *existing;
        return std::nullopt;
    };
    if (auto key = read_key()) return key;
    // Reached only when no usable key exists. Seals made with an earlier key stop verifying once a
    // new one is written.
    if (!fs::atomic_write(path, hash::random_bytes(kKeyBytes), fs::kPrivateMode)) return std::nullopt;
    // Two processes may create the key at once; both then use whichever file
    // won, so their seals agree.
    return read_key();
}

// Builds the sealed bytes from the scope and the hunks in order; other fields, such as the
// summary, can change without breaking the seal. Any change to this layout makes every stored seal
// invalid.
std::string seal_message(const VerifiedFixRecord& r) {
    std::string msg = "brenwick-fix-seal-v1";
    auto put = [&](std::string_view s) {
        // The byte length marks where a field ends: "a", "bc" gives "\n1:a\n2:bc" while "ab", "c"
        // gives "\n2:ab\n1:c". Plain joining would make the two equal.
        msg += fmt::format("\n{}:", s.size());
        msg += s;
    };
    put(r.repo_scope);
    for (const auto& h : r.hunks) {
        put(h.rel_path);
        put(h.original);
        put(h.replacement);
    }
    return msg;
}

// HMAC-SHA256 gives 32 bytes, hence the 64 hex digits that has_valid_local_seal expects.
std::string hmac_hex(const std::string& key, const std::string& msg) {
    return hash::to_hex(hash::hmac_sha256_raw(key, msg));
}

// Appends keywords not yet in the list. The size is tested before each one, so the list can grow
// to max_before_add + 1 entries.
void add_keywords(std::vector<std::string>& keywords, std::string_view text, size_t max_before_add) {
    for (auto& k : extract_error_keywords(text)) {
        if (keywords.size() > max_before_add) return;
        if (std::find(keywords.begin(), keywords.end(), k) == keywords.end()) keywords.push_back(std::move(k));
    }
}

Result<FixHunkRecord> read_hunk(const json::Json& v) {
    auto r = record::Reader::open(v, "FixHunkRecord", {"rel_path", "original", "replacement"});
    if (!r) return fail(r.error());
    FixHunkRecord h;
    auto p = r->string("rel_path");
    if (!p) return fail(p.error());
    auto o = r->string("original");
    if (!o) return fail(o.error());
    auto rep = r->string("replacement");
    if (!rep) return fail(rep.error());
    return FixHunkRecord{std::move(*p), std::move(*o), std::move(*rep)};
}

}  // namespace

RepoIdentity derive_repo_identity(const stdfs::path& workspace) {
    std::error_code ec;
    // Resolving links and relative parts gives one scope to different spellings of the same
    // folder. If that fails, the path is used as given. Since the scope is a hash of the path, a
    // moved repository gets a new one.
    stdfs::path path = stdfs::canonical(workspace, ec);
    if (ec) path = workspace;
    std::string text = utf8::lossy(path.string());
    std::replace(text.begin(), text.end(), '\\', '/');
    while (!text.empty() && text.back() == '/') text.pop_back();
    RepoIdentity id;
    id.repo_scope = hash::sha256_hex(text).substr(0, 12);
    // The last component, ignoring trailing separators.
    std::string raw = path.string();
    while (raw.size() > 1 && raw.back() == '/') raw.pop_back();
    std::string name = stdfs::path(raw).filename().string();
    // The root folder, for one, has no last component and gets the fallback name.
    id.repo_name = (!name.empty() && name != "." && name != ".." && utf8::is_valid(name)) ? name : "workspace";
    return id;
}

std::string fix_record_to_json(const VerifiedFixRecord& r) {
    json::OrderedJson j;
    j["version"] = r.version;
    j["repo_scope"] = r.repo_scope;
    j["repo_name"] = r.repo_name;
    j["source_mode"] = r.source_mode;
    j["error_kind"] = r.error_kind;
    j["error_sig_hash"] = r.error_sig_hash;
    j["normalized_error"] = r.normalized_error;
    j["keywords"] = r.keywords;
    j["summary"] = r.summary;
    // Set even without hunks, because parse_fix_record refuses a value that is not an array.
    j["hunks"] = json::OrderedJson::array();
    for (const auto& h : r.hunks) {
        json::OrderedJson hj;
        hj["rel_path"] = h.rel_path;
        hj["original"] = h.original;
        hj["replacement"] = h.replacement;
        j["hunks"].push_back(std::move(hj));
    }
    j["files_modified"] = r.files_modified;
    j["verified_test_cmd"] = r.verified_test_cmd;
    j["created_at"] = r.created_at;
    // Left out when there is no seal, rather than written as null.
    if (r.local_seal) j["local_seal"] = *r.local_seal;
    return json::dump(j);
}

Result<VerifiedFixRecord> parse_fix_record(std::string_view text) {
    auto doc = json::parse_strict(text);
    if (!doc) return fail(doc.error());
    auto r = record::Reader::open(*doc, "VerifiedFixRecord",
                                  {"version", "repo_scope", "repo_name", "source_mode", "error_kind", "error_sig_hash",
                                   "normalized_error", "keywords", "summary", "hunks", "files_modified",
                                   "verified_test_cmd", "created_at", "local_seal"},
                                  13, 13);
    if (!r) return fail(r.error());
    VerifiedFixRecord rec;
    // The limit of 255 keeps the cast to uint8_t below from losing bits.
    auto version = r->u64("version", 255, "u8");
    if (!version) return fail(version.error());
    rec.version = static_cast<uint8_t>(*version);
    struct Field {
        const char* name;
        std::string* out;
    };
    // Pairs each key with its destination in rec, so the plain strings share one error path. The
    // first one that fails ends the parse.
    for (auto [name, out] : {Field{"repo_scope", &rec.repo_scope}, Field{"repo_name", &rec.repo_name},
                             Field{"source_mode", &rec.source_mode}, Field{"error_kind", &rec.error_kind},
                             Field{"error_sig_hash", &rec.error_sig_hash},
                             Field{"normalized_error", &rec.normalized_error}, Field{"summary", &rec.summary},
                             Field{"verified_test_cmd", &rec.verified_test_cmd}}) {
        auto s = r->string(name);
        if (!s) return fail(s.error());
        *out = std::move(*s);
    }
    auto keywords = r->strings("keywords");
    if (!keywords) return fail(keywords.error());
    rec.keywords = std::move(*keywords);
    auto hunks = r->require("hunks");
    if (!hunks) return fail(hunks.error());
    if (!(*hunks)->is_array()) return fail(record::invalid_type(**hunks, "a sequence"));
    // One malformed hunk refuses the whole record, so a caller never gets a partial list.
    for (const auto& h : **hunks) {
        auto hunk = read_hunk(h);
        if (!hunk) return fail(hunk.error());
        rec.hunks.push_back(std::move(*hunk));
    }
    auto files = r->strings("files_modified");
    if (!files) return fail(files.error());
    rec.files_modified = std::move(*files);
    auto created = r->u64("created_at");
    if (!created) return fail(created.error());
    rec.created_at = *created;
    // A record without a seal still parses; it just fails has_valid_local_seal later.
    auto seal = r->optional_string("local_seal");
    if (!seal) return fail(seal.error());
    rec.local_seal = std::move(*seal);
    return rec;
}

// May create the key file as a side effect, through local_key.
std::optional<std::string> compute_local_seal(const VerifiedFixRecord& record) {
    auto key = local_key();
    if (!key) return std::nullopt;
    return hmac_hex(*key, seal_message(record));
}

bool has_valid_local_seal(const VerifiedFixRecord& record) {
    // Tested first, so an unsealed record is refused without reading or creating the key.
    if (!record.local_seal || record.local_seal->size() != 64) return false;
    auto expected = compute_local_seal(record);
    if (!expected) return false;
    return hash::constant_time_equal(*expected, *record.local_seal);
}

std::optional<std::string> store_fix_crystal(const stdfs::path& workspace, std::string_view error_text,
                                             std::vector<FixHunkRecord> hunks,
                                             const std::vector<std::string>& changed_files,
                                             std::string_view verified_test_cmd, std::string_view source_mode) {
    auto db = open_state_db();
    if (!db) return std::nullopt;
    if (changed_files.empty() && hunks.empty()) return std::nullopt;
    RepoIdentity id = derive_repo_identity(workspace);
    ErrorSignature sig = build_error_signature(error_text);

    std::vector<std::string> keywords = sig.keywords;
    // File names may fill the list to 24 entries and the hunks below to 28, which leaves the hunks
    // at least four places.
    for (const auto& f : changed_files) add_keywords(keywords, f, 23);
    for (const auto& h : hunks) add_keywords(keywords, h.original, 27);

    std::vector<std::string> files = changed_files;
    // Without a list of changed files, the hunks supply the names for the title, summary and hash;
    // files_modified still stores the caller's list.
    if (files.empty())
        for (const auto& h : hunks) files.push_back(h.rel_path);
    std::string files_text = text::join(files, ", ");
    // Sorting and removing repeats makes the hash depend on the set of files, not on their order,
    // while files_text keeps the given order.
    std::vector<std::string> sorted = files;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::string files_bytes;
    // The newline keeps the names apart: "ab", "c" and "a", "bc" would otherwise hash the same.
    for (const auto& f : sorted) files_bytes += f + "\n";
    std::string files_hash = hash::sha256_hex(files_bytes).substr(0, 4);

    std::string summary = fmt::format("Verified `{}` fix in `{}` ({}): {}", sig.error_kind, id.repo_name, files_text,
                                      sig.preview);
    VerifiedFixRecord rec;
    rec.version = 1;
    rec.repo_scope = id.repo_scope;
    rec.repo_name = id.repo_name;
    rec.source_mode = std::string(source_mode);
    rec.error_kind = sig.error_kind;
    rec.error_sig_hash = sig.error_sig_hash;
    rec.normalized_error = sig.normalized_error;
    rec.keywords = std::move(keywords);
    rec.summary = redact_secrets(summary);
    // Must come before compute_local_seal: text changed after sealing would no longer match its
    // seal.
    for (auto& h : hunks) {
        h.original = redact_secrets(h.original);
        h.replacement = redact_secrets(h.replacement);
    }
    rec.hunks = std::move(hunks);
    rec.files_modified = changed_files;
    rec.verified_test_cmd = std::string(verified_test_cmd);
    rec.created_at = unix_now();
    // May be none when the key is unavailable. The record is then stored all the same, but replay
    // refuses it.
    rec.local_seal = compute_local_seal(rec);
    std::string record_json = fix_record_to_json(rec);

    std::string topic = "repo_fix:" + id.repo_scope;
    std::string title = fmt::format("[FIX CRYSTAL] {} in {} ({})", sig.error_kind, id.repo_name, files_text);
    std::string url = fmt::format("crystal://repo/{}/sig/{}/{}", id.repo_scope, sig.error_sig_hash, files_hash);
    std::string content = fmt::format(
        "- Error signature ({}): {}\n- Files updated: {} ({})\n- Verification command: `{}` passed\n", sig.error_kind,
        sig.normalized_error, files_text, files_hash, verified_test_cmd);
    auto [seed, payload] = crystallize_text(topic, title, std::string_view(url), content);
    // The id depends only on scope, signature and file set, so the same failure fixed in the same
    // files gets the same id again.
    seed.seed_id = fmt::format("fix_{}_{}_{}", id.repo_scope, sig.error_sig_hash.substr(0, 8), files_hash);
    seed.created_at = rec.created_at;
    payload.content = rec.summary;
    // The JSON follows the prefix directly, which is the form record_from_facts cuts apart.
    payload.verified_facts.push_back(std::string(kFixRecordFactPrefix) + record_json);
    if (!upsert_crystal(*db, seed, payload)) return std::nullopt;
    return seed.seed_id;
}

}  // namespace brenwick
