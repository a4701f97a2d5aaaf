#pragma once
// Verified-fix records: a test-verified repair remembered as a knowledge
// crystal of its repository (topic "repo_fix:<repo_scope>"), carrying its
// error signature and up to six replayable hunks.
//
// Promises: hunks and summary are redacted before storing; a record this
// machine writes carries a local seal (HMAC over its hunks with a key kept in
// the state folder, 0600), so that records imported from packs or pulled from
// the gateway can be read and shown but never replayed into a workspace.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace brenwick {

struct FixHunkRecord {
    std::string rel_path;  // '/'-separated, relative to the workspace
    std::string original;
    std::string replacement;
};

struct VerifiedFixRecord {
    uint8_t version = 1;
    std::string repo_scope;
    std::string repo_name;
    std::string source_mode;  // "fix" or "turn"
    std::string error_kind;
    std::string error_sig_hash;
    std::string normalized_error;
    std::vector<std::string> keywords;
    std::string summary;
    std::vector<FixHunkRecord> hunks;
    std::vector<std::string> files_modified;
    std::string verified_test_cmd;
    uint64_t created_at = 0;
    // Written after the thirteen fields; readers elsewhere ignore it.
    std::optional<std::string> local_seal;
};

struct RepoIdentity {
    std::string repo_scope;  // 12 hex digits
    std::string repo_name;
};

RepoIdentity derive_repo_identity(const std::filesystem::path& workspace);

// Returns the stored crystal's seed id, or none when nothing was stored.
std::optional<std::string> store_fix_crystal(const std::filesystem::path& workspace, std::string_view error_text,
                                             std::vector<FixHunkRecord> hunks,
                                             const std::vector<std::string>& changed_files,
                                             std::string_view verified_test_cmd, std::string_view source_mode);

// Compact JSON in the declared key order, and the strict reader.
std::string fix_record_to_json(const VerifiedFixRecord& record);
Result<VerifiedFixRecord> parse_fix_record(std::string_view text);

// The local seal over the record's scope and hunks; none when the local key
// cannot be read or created.
std::optional<std::string> compute_local_seal(const VerifiedFixRecord& record);
// True only for a record sealed on this machine (same key, same hunks).
bool has_valid_local_seal(const VerifiedFixRecord& record);

}  // namespace brenwick
