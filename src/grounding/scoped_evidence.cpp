/*
 * Answers symbol claims without walking every evidence path for each name. The constructor indexes
 * the tracker's four evidence path sets by file stem, directory name, parent directory and
 * extension-less path. check then collects the paths that can matter for one name, wraps the full
 * evidence in a NarrowedEvidence over them and hands that to check_symbol_claims. The indexes hold
 * pointers to and views of the tracker's own strings, so changing those sets while the object
 * lives would leave them dangling.
 */
#include "grounding/scoped_evidence.hpp"

#include <algorithm>
#include <unordered_set>

#include "code_facts/paths.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::grounding {
namespace {

namespace cf = code_facts;

// These must be the same four sets the SymbolEvidence constructor indexes. A set named here but
// not indexed there would lose paths when a verdict enumerates it.
bool is_evidence_path_set(cf::EvidenceSet set) {
    return set == cf::EvidenceSet::KnownPaths || set == cf::EvidenceSet::InspectedFiles ||
           set == cf::EvidenceSet::SearchHitFiles || set == cf::EvidenceSet::CreatedFiles;
}

std::string_view last_component(std::string_view p) {
    size_t k = p.rfind('/');
    return k == std::string_view::npos ? p : p.substr(k + 1);
}

// A dot in a directory name is no extension: in `v1.2/readme` the last dot stands before the last
// slash, so the path comes back whole.
std::string_view without_extension(std::string_view p) {
    size_t slash = p.rfind('/');
    size_t dot = p.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return p;
    return p.substr(0, dot);
}

// parent_dir_or_dot as a view.
std::string_view parent_view(std::string_view p) {
    // A path without a directory, and one directly under `/`, both have the parent `.`.
    size_t slash = p.rfind('/');
    return slash == std::string_view::npos || slash == 0 ? std::string_view(".") : p.substr(0, slash);
}

// The tracker, but its four evidence path sets enumerated only over `paths`.
class NarrowedEvidence final : public cf::EvidenceView {
public:
    // Keeps references to both arguments, so they have to outlive the view; check holds the path
    // list in a local for that reason.
    NarrowedEvidence(const cf::EvidenceView& full, const std::vector<const std::string*>& paths)
        : full_(full), paths_(paths) {}
    // Membership is asked of the full evidence, so a path outside the narrowed list is still found
    // when it is asked for by name.
    bool holds(cf::EvidenceSet set, const std::string& path) const override { return full_.holds(set, path); }
    void each(cf::EvidenceSet set, const cf::TextVisitor& visit) const override {
        if (!is_evidence_path_set(set)) return full_.each(set, visit);
        // The list mixes paths of all four sets, so each one is tested against the set being
        // enumerated.
        for (const std::string* p : paths_) {
            if (full_.holds(set, *p)) visit(*p);
        }
    }
    bool has_path_evidence(const std::string& path) const override { return full_.has_path_evidence(path); }
    bool has_module_entry(const std::string& key) const override { return full_.has_module_entry(key); }
    void each_module_candidate(const std::string& key, const cf::TextVisitor& visit) const override {
        full_.each_module_candidate(key, visit);
    }
    void each_module_key(const cf::TextVisitor& visit) const override { full_.each_module_key(visit); }
    bool has_referenced_names() const override { return full_.has_referenced_names(); }
    void each_referenced_file(const cf::TextVisitor& visit) const override { full_.each_referenced_file(visit); }
    void each_referenced_name(const std::string& path, const cf::TextVisitor& visit) const override {
        full_.each_referenced_name(path, visit);
    }
    bool code_identifiers_hold(const std::string& path, const std::string& name) const override {
        return full_.code_identifiers_hold(path, name);
    }

private:
    const cf::EvidenceView& full_;
    const std::vector<const std::string*>& paths_;
};

}  // namespace

SymbolEvidence::SymbolEvidence(const ToolCallTracker& t) : t_(t), full_(t) {
    // A lower-cased key: the view itself when it has no capital.
    auto lowered = [this](std::string_view v) -> std::string_view {
        if (std::ranges::none_of(v, [](char c) { return c >= 'A' && c <= 'Z'; })) return v;
        // A deque does not move its elements when it grows at the end, so views of earlier entries
        // stay valid as map keys. In a vector, short strings would move with the buffer.
        return lowered_.emplace_back(text::ascii_lower(v));
    };
    const size_t paths = t.known_paths.size() + t.inspected_files.size() + t.search_hit_files.size() +
                         t.created_files.size();
    // A path in several sets is indexed once. known_paths holds most of
    // them, and its entries are distinct already: only paths outside it
    // need a set of their own to be told apart.
    std::unordered_set<std::string_view> seen_elsewhere;
    // Each path is filed under two tokens, but under one parent and one key.
    by_token_.reserve(2 * paths);
    by_parent_.reserve(paths);
    by_key_.reserve(paths);
    for (const TextSet* set : {&t.known_paths, &t.inspected_files, &t.search_hit_files, &t.created_files}) {
        for (const std::string& p : *set) {
            if (set != &t.known_paths && (t.known_paths.contains(p) || !seen_elsewhere.insert(p).second)) continue;
            const std::string_view name = last_component(p);
            const std::string_view parent = parent_view(p);
            // `src/Auth/Login.cpp` is filed under the tokens `login` and `auth`, the parent
            // `src/Auth` and the key `src/Auth/Login`. A name without a dot is its own stem.
            by_token_[lowered(name.substr(0, name.rfind('.')))].push_back(&p);
            // `auth/auth.cpp` lands twice under the same token; relevant_paths drops the repeat.
            by_token_[lowered(last_component(parent))].push_back(&p);
            by_parent_[parent].push_back(&p);
            by_key_[without_extension(p)].push_back(&p);
        }
    }
}

// The name has to be lower-cased by the caller, as the token keys are. The result holds each path
// once, in the order found, and is empty when nothing matches.
std::vector<const std::string*> SymbolEvidence::relevant_paths(std::string_view lower_name) const {
    std::vector<const std::string*> out;
    std::unordered_set<std::string_view> taken;
    auto take = [&](const std::unordered_map<std::string_view, PathRefs>& map, std::string_view key) {
        auto it = map.find(key);
        if (it == map.end()) return;
        for (const std::string* p : it->second) {
            if (taken.insert(*p).second) out.push_back(p);
        }
    };
    take(by_token_, lower_name);
    // Paths the module index lists for the name make their directories and
    // extension-less keys count for further evidence paths.
    if (auto it = t_.module_candidates.find(std::string(lower_name)); it != t_.module_candidates.end()) {
        for (const std::string& raw : it->second) {
            // The tracker's paths are in normal form, so the candidate has to be as well before
            // its parts can serve as keys.
            const std::string n = cf::normalize_path_text(raw);
            // Both anchors are looked up in both maps. For `src/auth/mod.rs` the parent `src/auth`
            // finds the files beside it and also `src/auth.rs`, while `src/auth/mod` finds the
            // file itself and anything in a directory of that name.
            for (std::string_view anchor : {parent_view(n), without_extension(n)}) {
                take(by_parent_, anchor);
                take(by_key_, anchor);
            }
        }
    }
    return out;
}

std::vector<cf::SymbolVerdict> SymbolEvidence::check(std::string_view name, std::span<const std::string> claim_paths) const {
    // Only the index lookup uses the trimmed, lower-cased form; the verdict gets the name as
    // claimed.
    const std::string lower = text::ascii_lower(utf8::trim(name));
    const std::vector<const std::string*> paths = relevant_paths(lower);
    const NarrowedEvidence narrowed(full_, paths);
    return cf::check_symbol_claims(name, narrowed, claim_paths);
}

}  // namespace brenwick::grounding
