/*
 * Decides whether a workspace is trusted by comparing a fingerprint of its instruction and
 * configuration files with the one recorded in a JSON store. Recording and checking both go
 * through build_trust_file_map and trust_fingerprint, so the two results are comparable. The
 * store's three containers share one key per workspace, made by workspace_trust_key. The decision,
 * trust and untrust functions hold the process-wide lock from loading the store to their last use
 * of it; the load and save helpers take no lock themselves.
 */
#include "config/trust.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "session_store/state.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick {
namespace {

namespace stdfs = std::filesystem;

// Serialises every access to the store within the process. It guards no
// data of its own; a holder that throws releases it on unwinding.
std::mutex g_trust_store_lock;

// These names double as map keys and so enter the fingerprint as written. Renaming one here
// changes the fingerprint of each workspace that has that file.
constexpr const char* kFixedFiles[] = {"AGENTS.md", "CLAUDE.md", ".brenwick.toml", ".brenwick/config.toml",
                                       ".brenwick/mcp.json"};
// Compared with the folder's own name at every level of the walk, so "sub/target" is skipped as
// well as "target". Other dot folders, .brenwick among them, are walked.
constexpr const char* kUnwalkedFolders[] = {".git", "target", ".cargo", "node_modules"};
constexpr int kInstructionDepth = 3;

bool is_regular_following_links(const stdfs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir_following_links(const stdfs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The digest covers the file's bytes alone, not its mode or time. A key already in the map keeps
// its first digest.
void insert_digest(TrustFileMap& map, const std::string& key, const stdfs::path& file) {
    auto bytes = fs::read_regular_file(file, fs::kSettingsFileCap);
    if (bytes) map.emplace(key, hash::sha256_hex(*bytes));
}

// The text after the last dot of a file name; a name whose only dot leads
// has none.
std::optional<std::string_view> extension_of(std::string_view name) {
    // "a.b.md" gives "md", "a." gives an empty extension, and ".md" gives none because its only
    // dot is at position 0.
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// Direct entries of a folder as (raw name, text name); unreadable gives none.
std::vector<std::pair<std::string, std::string>> list_names(const stdfs::path& folder) {
    // The raw name is needed to open the entry again; the text name goes into keys and
    // comparisons. Listing order does not matter, since callers put the results into a sorted map.
    // An error midway ends the listing with the names read so far.
    std::vector<std::pair<std::string, std::string>> out;
    std::error_code ec;
    stdfs::directory_iterator it(folder, ec), end;
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::string raw = it->path().filename().native();
        out.emplace_back(raw, utf8::lossy(raw));
    }
    return out;
}

// An empty parent means the workspace root: "" and "AGENTS.md" give "AGENTS.md", without a leading
// slash, which is the form the fixed names use.
std::string join_rel(const std::string& parent, const std::string& name) {
    return parent.empty() ? name : parent + "/" + name;
}

void collect_nested_instruction_files(const stdfs::path& folder, const std::string& rel, int depth,
                                      TrustFileMap& map) {
    // The root is depth 0, so a/b/c/AGENTS.md (depth 3) is read and a/b/c/d/AGENTS.md is not.
    // Links to folders are followed, so this limit is also what ends a walk through a link that
    // points back to a parent.
    if (depth > kInstructionDepth) return;
    for (const auto& [raw, name] : list_names(folder)) {
        stdfs::path full = folder / raw;
        std::string key = join_rel(rel, name);
        if (is_dir_following_links(full)) {
            bool skipped = false;
            for (const char* s : kUnwalkedFolders) skipped = skipped || name == s;
            if (!skipped) collect_nested_instruction_files(full, key, depth + 1, map);
        } else if ((name == "AGENTS.md" || name == "CLAUDE.md") && is_regular_following_links(full)) {
            // At the root the walk meets AGENTS.md and CLAUDE.md again after the fixed list has
            // added them; this test saves hashing them twice.
            if (!map.count(key)) insert_digest(map, key, full);
        }
    }
}

// The match is case-sensitive: "true", "1" and "10" force trust, while "True", "yes" and "0" do
// not.
bool trust_forced_by_environment() {
    auto v = env::get("BRENWICK_TRUST_WORKSPACE");
    return v && (*v == "true" || text::starts_with(*v, "1"));
}

// Reads one JSON object of strings into `out`; false on any other shape.
bool read_string_object(const json::Json& j, std::map<std::string, std::string>& out) {
    if (!j.is_object()) return false;
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (!it->is_string()) return false;
        out[it.key()] = it->get<std::string>();
    }
    return true;
}

// One wrong shape rejects the whole text, so a half-filled store is never returned. Only
// trusted_paths is required; the other two members may be absent and then stay empty.
std::optional<TrustStore> parse_trust_store(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json::Json& o = *parsed;
    TrustStore store;
    auto paths = o.find("trusted_paths");
    if (paths == o.end() || !paths->is_array()) return std::nullopt;
    for (const auto& p : *paths) {
        if (!p.is_string()) return std::nullopt;
        store.trusted_paths.insert(p.get<std::string>());
    }
    if (auto h = o.find("path_hashes"); h != o.end() && !read_string_object(*h, store.path_hashes))
        return std::nullopt;
    if (auto m = o.find("path_file_maps"); m != o.end()) {
        if (!m->is_object()) return std::nullopt;
        for (auto it = m->begin(); it != m->end(); ++it) {
            TrustFileMap files;
            if (!read_string_object(*it, files)) return std::nullopt;
            store.path_file_maps[it.key()] = std::move(files);
        }
    }
    return store;
}

// With previous {A:1, B:2} and current {B:3, C:4} the lines are "Modified: B", "Added: C" and then
// "Removed: A". Added and modified lines share one pass over the current files, so they interleave
// in key order.
std::vector<std::string> change_lines(const TrustFileMap& previous, const TrustFileMap& current) {
    std::vector<std::string> lines;
    for (const auto& [key, digest] : current) {
        auto it = previous.find(key);
        if (it == previous.end())
            lines.push_back(kTrustAdded + key);
        else if (it->second != digest)
            lines.push_back(kTrustModified + key);
    }
    for (const auto& [key, digest] : previous)
        if (!current.count(key)) lines.push_back(kTrustRemoved + key);
    return lines;
}

}  // namespace

stdfs::path trust_store_path() { return state_dir() / "trusted_workspaces.json"; }

TrustStore load_trust_store(const stdfs::path& path) {
    std::error_code ec;
    if (!stdfs::exists(path, ec)) return {};
    auto text = fs::read_regular_file(path, fs::kSettingsFileCap);
    if (!text || !utf8::is_valid(*text)) return {};
    return parse_trust_store(*text).value_or(TrustStore{});
}

// The three members are created even when empty, because parse_trust_store needs the trusted_paths
// array. Sets and maps iterate in sorted order, so equal stores give the same text.
std::string serialize_trust_store(const TrustStore& store) {
    json::OrderedJson root = json::OrderedJson::object();
    root["trusted_paths"] = json::OrderedJson::array();
    for (const auto& p : store.trusted_paths) root["trusted_paths"].push_back(p);
    root["path_hashes"] = json::OrderedJson::object();
    for (const auto& [k, v] : store.path_hashes) root["path_hashes"][k] = v;
    root["path_file_maps"] = json::OrderedJson::object();
    for (const auto& [k, files] : store.path_file_maps) {
        json::OrderedJson inner = json::OrderedJson::object();
        for (const auto& [f, d] : files) inner[f] = d;
        root["path_file_maps"][k] = std::move(inner);
    }
    return json::dump_pretty(root);
}

// Nothing is written when the folder cannot be made, and that error is returned instead.
Status save_trust_store(const stdfs::path& path, const TrustStore& store) {
    if (auto made = ensure_private_dir(path.parent_path()); !made) return made;
    return fs::atomic_write(path, serialize_trust_store(store), fs::kPrivateMode);
}

std::string workspace_trust_key(const stdfs::path& workspace) {
    // With a null buffer realpath allocates the result, so it must be released with free, not
    // delete. Resolving links makes a workspace reached through a link share the key of its
    // target.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(workspace.c_str(), nullptr), &std::free);
    return utf8::lossy(resolved ? std::string_view(resolved.get()) : std::string_view(workspace.native()));
}

TrustFileMap build_trust_file_map(const stdfs::path& w) {
    TrustFileMap map;
    for (const char* name : kFixedFiles) {
        stdfs::path p = w / name;
        if (is_regular_following_links(p)) insert_digest(map, name, p);
    }
    stdfs::path commands = w / ".brenwick" / "commands";
    if (is_dir_following_links(commands)) {
        for (const auto& [raw, name] : list_names(commands)) {
            stdfs::path p = commands / raw;
            auto ext = extension_of(name);
            // Only direct entries count, and the extension is case-sensitive: "fix.md" is taken,
            // "fix.MD" is not.
            if (!ext || *ext != "md" || !is_regular_following_links(p)) continue;
            insert_digest(map, ".brenwick/commands/" + name, p);
        }
    }
    collect_nested_instruction_files(w, "", 0, map);
    return map;
}

// {"AGENTS.md": d} is hashed as "AGENTS.md=d;". The map's key order makes the result independent
// of the order in which files were found. Changing the separators or the order would make each
// recorded fingerprint differ from a fresh one.
std::string trust_fingerprint(const TrustFileMap& files) {
    std::string input;
    for (const auto& [key, digest] : files) {
        input += key;
        input += '=';
        input += digest;
        input += ';';
    }
    return hash::sha256_hex(input);
}

bool is_workspace_trusted(const stdfs::path& workspace) {
    // Checked before the lock and the store, so a forced decision reads no files.
    if (trust_forced_by_environment()) return true;
    std::lock_guard lock(g_trust_store_lock);
    TrustStore store = load_trust_store(trust_store_path());
    std::string key = workspace_trust_key(workspace);
    // An unlisted workspace is answered here, before the costlier walk and hashing of its files.
    if (!store.trusted_paths.count(key)) return false;
    auto recorded = store.path_hashes.find(key);
    if (recorded == store.path_hashes.end()) return true;
    // The files are hashed anew on each call, so an edit after /trust shows at the next decision.
    return trust_fingerprint(build_trust_file_map(workspace)) == recorded->second;
}

Result<std::vector<std::string>> trust_workspace(const stdfs::path& workspace) {
    // Held from load to save, so two updates in this process cannot overwrite each other. The
    // mutex is not recursive: calling is_workspace_trusted or untrust_workspace from here would
    // deadlock.
    std::lock_guard lock(g_trust_store_lock);
    stdfs::path path = trust_store_path();
    TrustStore store = load_trust_store(path);
    std::string key = workspace_trust_key(workspace);
    TrustFileMap current = build_trust_file_map(workspace);
    std::string fingerprint = trust_fingerprint(current);
    auto previous = store.path_file_maps.find(key);
    // The comparison must come before the record is replaced below, as `previous` points into the
    // same store. The fingerprint is likewise taken before `current` is moved away.
    std::vector<std::string> lines =
        change_lines(previous == store.path_file_maps.end() ? TrustFileMap{} : previous->second, current);
    store.trusted_paths.insert(key);
    store.path_hashes[key] = fingerprint;
    store.path_file_maps[key] = std::move(current);
    // If saving fails the caller gets the error and no change lines; the updated store existed
    // only in this call.
    if (auto saved = save_trust_store(path, store); !saved) return fail(std::move(saved.error()));
    return lines;
}

Status untrust_workspace(const stdfs::path& workspace) {
    std::lock_guard lock(g_trust_store_lock);
    stdfs::path path = trust_store_path();
    TrustStore store = load_trust_store(path);
    std::string key = workspace_trust_key(workspace);
    // All three entries go together. A file map left behind would make the next /trust report
    // changes against a forgotten record instead of listing the files as added.
    store.trusted_paths.erase(key);
    store.path_hashes.erase(key);
    store.path_file_maps.erase(key);
    return save_trust_store(path, store);
}

}  // namespace brenwick
