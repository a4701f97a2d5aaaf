#pragma once
// The trusted-workspace store (trusted_workspaces.json in the state folder).
// A workspace's own settings, instructions, custom commands and MCP servers
// take effect only while it is trusted: recorded by /trust, and its
// instruction and configuration files unchanged since (same fingerprint).
// BRENWICK_TRUST_WORKSPACE ("true", or beginning with "1") forces trust; it
// never forces distrust.
//
// Every operation reads the store afresh under one process-wide lock; writes
// go through a temporary file (0600) and a rename.
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace brenwick {

// Relative path -> lower-case hex SHA-256 of the file, in byte order of keys.
using TrustFileMap = std::map<std::string, std::string>;

struct TrustStore {
    std::set<std::string> trusted_paths;
    std::map<std::string, std::string> path_hashes;
    std::map<std::string, TrustFileMap> path_file_maps;
    bool operator==(const TrustStore&) const = default;
};

// The change-line prefixes of /trust; callers colour lines by them.
inline constexpr const char* kTrustAdded = "Added: ";
inline constexpr const char* kTrustModified = "Modified: ";
inline constexpr const char* kTrustRemoved = "Removed: ";

// The trust decision. Never fails: unreadable state means untrusted.
bool is_workspace_trusted(const std::filesystem::path& workspace);

// /trust: records the workspace with its current files and returns the
// change lines against the previous record ("Added: ", "Modified: " lines in
// key order, then "Removed: " lines).
Result<std::vector<std::string>> trust_workspace(const std::filesystem::path& workspace);

// /untrust: forgets the workspace (the store is written in every case).
Status untrust_workspace(const std::filesystem::path& workspace);

// ---- parts of the above, exposed for their callers and tests -------------------
std::filesystem::path trust_store_path();
// Missing, unreadable, non-UTF-8 or malformed (duplicate members included)
// reads as the empty store.
TrustStore load_trust_store(const std::filesystem::path& path);
Status save_trust_store(const std::filesystem::path& path, const TrustStore& store);
std::string serialize_trust_store(const TrustStore& store);
// The canonical path's text, or the path as given when that fails.
std::string workspace_trust_key(const std::filesystem::path& workspace);
// AGENTS.md, CLAUDE.md, .brenwick.toml, .brenwick/config.toml,
// .brenwick/mcp.json, .brenwick/commands/*.md and nested AGENTS.md/CLAUDE.md
// up to three folders down.
TrustFileMap build_trust_file_map(const std::filesystem::path& workspace);
std::string trust_fingerprint(const TrustFileMap& files);

}  // namespace brenwick
