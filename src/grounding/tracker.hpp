#pragma once
// The evidence one agent turn has gathered about the workspace: what its tool
// calls showed (files read, listed, found, searched, written or changed), what
// they reported missing, which directories were listed completely or found
// empty, the code facts of the files seen, and how often each call failed.
//
// Ownership: a plain record owned by the task that runs the turn (or the
// healing run); created empty, filled by the replay of the earlier
// conversation and by the recording operations (grounding/recording.hpp),
// dropped with the turn. It is never shared between threads and needs no
// lock, except that its index cache (below) may be filled by concurrent
// readers. Nothing is persisted.
//
// Paths held here are normalised path texts (forward slashes, no leading
// "./", no trailing "/", case kept); every comparison is an exact byte
// comparison. No query touches the file system and none fails.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace brenwick::grounding {

struct TextPairHash {
    size_t operator()(const std::pair<std::string, std::string>& p) const noexcept {
        size_t a = std::hash<std::string>{}(p.first);
        size_t b = std::hash<std::string>{}(p.second);
        return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};

using TextSet = std::unordered_set<std::string>;
using TextPair = std::pair<std::string, std::string>;
using TextPairSet = std::unordered_set<TextPair, TextPairHash>;

// Window sizes of the breakers' memory and the per-file fact caps.
inline constexpr size_t kMaxCallHistory = 50;
inline constexpr size_t kMaxRecentCalls = 15;
inline constexpr size_t kMaxFactFiles = 64;
inline constexpr size_t kMaxNamesPerFile = 4096;

struct ToolCallTracker;
struct TrackerIndexes;  // grounding/tracker_indexes.hpp

// The lookup indexes a reader of many questions builds over a tracker (the
// claim detector), kept for the next reader while the evidence stays as it
// is. Every recording operation calls invalidate(); an edit of the evidence
// sets made directly, without one, is caught by the sizes and a digest of
// the texts the indexes read (grounding/tracker_indexes.hpp). A copy starts
// empty: the indexes view the strings of the tracker that built them.
// Readers may ask from several threads at once.
class TrackerIndexCache {
public:
    TrackerIndexCache() = default;
    TrackerIndexCache(const TrackerIndexCache&) noexcept {}
    TrackerIndexCache& operator=(const TrackerIndexCache&) noexcept {
        invalidate();
        return *this;
    }
    void invalidate() noexcept {
        std::lock_guard lock(mu_);
        built_.reset();
    }

private:
    friend std::shared_ptr<const TrackerIndexes> tracker_indexes(const ToolCallTracker& t);
    mutable std::mutex mu_;
    std::shared_ptr<const TrackerIndexes> built_;
};

struct ToolCallTracker {
    std::vector<TextPair> call_history;   // (label, signature), oldest first, <= 50
    std::vector<TextPair> recent_calls;   // (tool name, call key), oldest first, <= 15
    std::unordered_map<std::string, uint32_t> edit_failures;  // path -> consecutive failed edits
    std::unordered_map<std::string, uint32_t> call_failures;  // call key -> consecutive failures
    TextSet blocked_calls;      // call keys whose last failure was a gate refusal
    TextSet inspected_files;    // contents seen
    TextSet created_files;      // written by a successful write_file
    TextSet pinpointed_files;   // named by a pinpointed-source-frame cue
    TextSet listed_dirs;        // listed completely
    TextSet known_paths;        // confirmed to exist
    TextSet search_hit_files;   // hits of a content search
    TextSet searched_patterns;  // trimmed, lower-cased find/search patterns
    TextPairSet search_scopes;  // (dir, lower-cased pattern) of successful content searches
    TextPairSet absent_patterns;  // (dir, pattern without wildcards) of finds that matched nothing
    TextSet absent_paths;       // reported missing
    TextSet empty_dirs;         // listed as empty
    std::unordered_map<std::string, std::vector<std::string>> module_candidates;  // lower module key -> paths
    std::unordered_map<std::string, TextSet> code_identifiers;  // path -> identifiers, case kept
    std::unordered_map<std::string, TextSet> referenced_names;  // path -> lower-cased referenced names
    std::vector<std::string> fact_files;  // paths holding code facts, oldest first, <= 64
    TextSet outlined_files;     // seen only as a symbol outline
    TextSet fully_read_files;   // whole text seen
    TextSet blast_paths;        // audited blast targets and symbols (normalised)
    TextSet blast_symbols;      // audited or intercepted symbols
    std::unordered_map<std::string, std::vector<std::string>> downstream_callers;  // symbol -> caller files
    TextSet touched_files;      // changed in the turn
    uint32_t repeat_streak = 0;
    uint32_t evidence_events = 0;
    mutable TrackerIndexCache indexes;
};

ToolCallTracker new_tool_call_tracker();

// Answers the suffix and prefix questions of the queries below by lookup
// instead of by scanning whole sets: for a caller that asks many questions
// of one tracker at once (the claim detector). It holds views of the
// tracker's strings, so it is valid only while that tracker is unchanged.
class PathLookup {
public:
    explicit PathLookup(const ToolCallTracker& t);
    // Some entry of known_paths, inspected_files, listed_dirs or
    // created_files ends with "/" + p / starts with p + "/".
    bool existing_ends_with_component(std::string_view p) const { return existing_suffixes_.contains(p); }
    bool existing_starts_with_component(std::string_view p) const { return existing_prefixes_.contains(p); }
    // Some entry of inspected_files, search_hit_files or created_files ends with "/" + p.
    bool content_ends_with_component(std::string_view p) const { return content_suffixes_.contains(p); }
    // The texts before a "/" that is followed by the component `c` (up to the
    // next "/" or the end), over every path entry the evidence of a path can
    // come from: the sets of known, inspected, listed, created, pinpointed,
    // absent and empty paths and the directories of failed finds. A scope
    // directory d can give d + "/" + p evidence only if d is such a text or
    // ends one after a "/", for c the first component of p; the scoped
    // queries test only those directories instead of every scope directory.
    const std::vector<std::string_view>& heads_before(std::string_view c) const;

private:
    std::unordered_set<std::string_view> existing_suffixes_;
    std::unordered_set<std::string_view> existing_prefixes_;
    std::unordered_set<std::string_view> content_suffixes_;
    std::unordered_map<std::string_view, std::vector<std::string_view>> heads_by_next_;
};

// The scope directories of a claim, sorted out once for many path queries:
// each entry in its directory form ("." left out), and which of them the
// tracker knows. A scope may extend another by a few entries (the base must
// outlive it); the queries see the union. Duplicates and order never
// matter to a query. Valid only while the tracker is unchanged.
class ScopeDirs {
public:
    ScopeDirs(const ToolCallTracker& t, const std::vector<std::string>& entries, const PathLookup* lookup,
              const ScopeDirs* base = nullptr);
    ScopeDirs(const ScopeDirs&) = delete;
    ScopeDirs& operator=(const ScopeDirs&) = delete;

    // Some entry at all / some entry the tracker knows.
    bool has_entries() const { return !all_.empty() || (base_ && base_->has_entries()); }
    bool has_known() const { return !known_.empty() || (base_ && base_->has_known()); }
    bool contains(std::string_view dir) const { return all_set_.contains(dir) || (base_ && base_->contains(dir)); }
    bool contains_known(std::string_view dir) const {
        return known_set_.contains(dir) || (base_ && base_->contains_known(dir));
    }
    // Some known entry is a component prefix of `path` / is `path` or one.
    bool contains_ancestor_of(std::string_view path) const;
    bool covers(std::string_view path) const { return contains_known(path) || contains_ancestor_of(path); }
    template <class F>
    bool any_entry(F&& f) const {
        for (const std::string& d : all_) {
            if (f(std::string_view(d))) return true;
        }
        return base_ && base_->any_entry(f);
    }
    template <class F>
    bool any_known(F&& f) const {
        for (std::string_view d : known_) {
            if (f(d)) return true;
        }
        return base_ && base_->any_known(f);
    }
    // Known entries under which any path may have evidence, whatever it is
    // (they lie at or under an absent or empty path or a failed find's
    // directory, or do not join to a path in normal form).
    template <class F>
    bool any_always_checked(F&& f) const {
        for (std::string_view d : always_checked_) {
            if (f(d)) return true;
        }
        return base_ && base_->any_always_checked(f);
    }
    // Some known entry in normal form was listed completely or found empty.
    bool has_listed_known() const { return listed_known_ || (base_ && base_->has_listed_known()); }

private:
    const ScopeDirs* base_;
    std::vector<std::string> all_;  // reserved once: the views below point into it
    std::unordered_set<std::string_view> all_set_;
    std::vector<std::string_view> known_;
    std::unordered_set<std::string_view> known_set_;
    std::vector<std::string_view> always_checked_;
    bool listed_known_ = false;
};

// A directory list as the scoped queries take it: the plain list, or the
// same list prepared once (ScopeDirs) by a caller that asks about many
// paths with it. Either form converts; it only views what it is given.
class DirList {
public:
    DirList(const std::vector<std::string>& plain) : plain_(&plain) {}
    DirList(const ScopeDirs& prepared) : prepared_(&prepared) {}
    const std::vector<std::string>* plain() const { return plain_; }
    const ScopeDirs* prepared() const { return prepared_; }

private:
    const std::vector<std::string>* plain_ = nullptr;
    const ScopeDirs* prepared_ = nullptr;
};

// Whether the tracker knows the path (or a path that ends with it, or lies
// under it) to exist.
bool path_directly_known(const ToolCallTracker& t, std::string_view path, const PathLookup* lookup = nullptr);
// Whether the tracker knows anything about the path: its existence or its
// absence (under a missing or empty directory, not shown by a complete
// listing of its parent, covered by a find that matched nothing).
bool path_has_evidence(const ToolCallTracker& t, std::string_view path, const PathLookup* lookup = nullptr);
bool is_empty_dir(const ToolCallTracker& t, std::string_view path);
// Whether the contents of the file itself were seen; `scope_dirs` are the
// directories the claim is about.
bool file_has_content_evidence(const ToolCallTracker& t, std::string_view path,
                               const std::vector<std::string>& scope_dirs, const PathLookup* lookup = nullptr);
bool file_has_content_evidence_unscoped(const ToolCallTracker& t, std::string_view path);
// The same over a prepared scope, for a caller that asks about many paths
// with the same scope (the claim detector).
bool file_has_content_evidence(const ToolCallTracker& t, std::string_view path, const ScopeDirs& scope,
                               const PathLookup* lookup);
// Whether the evidence accounts for a path that is not known to exist: the
// directories the claim is about (`scope_dirs`), those the search for the
// path may have covered (`search_dirs`), and whether only an exact match
// counts. `lookup` and prepared lists answer the same, faster.
bool path_absence_is_evidenced(const ToolCallTracker& t, std::string_view path, DirList scope_dirs,
                               DirList search_dirs, bool exact_only, const PathLookup* lookup = nullptr);
// The same with one list as both.
bool path_absence_is_evidenced_in(const ToolCallTracker& t, std::string_view path, DirList dirs, bool exact_only,
                                  const PathLookup* lookup = nullptr);

void replace_touched_files(ToolCallTracker& t, TextSet files);
TextSet touched_files_snapshot(const ToolCallTracker& t);

}  // namespace brenwick::grounding
