#include "grounding/tracker_indexes.hpp"

#include <functional>
#include <string_view>

#include "code_facts/symbol_claims.hpp"

namespace brenwick::grounding {

namespace {

template <class Map>
size_t inner_total(const Map& m) {
    size_t n = 0;
    for (const auto& [key, inner] : m) n += inner.size();
    return n;
}

// One text's share of the digest: its bytes and the addresses of the
// string and its bytes (the indexes hold views and pointers into both).
uint64_t text_share(const std::string& s, uint64_t set_tag) {
    uint64_t h = std::hash<std::string_view>{}(s) ^ set_tag;
    h ^= reinterpret_cast<uintptr_t>(&s) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= reinterpret_cast<uintptr_t>(s.data()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    // A final mix so that a sum of shares does not cancel structure out.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
}

}  // namespace

EvidenceStamp evidence_stamp(const ToolCallTracker& t) {
    EvidenceStamp stamp;
    stamp.sizes = {t.known_paths.size(),
                   t.inspected_files.size(),
                   t.created_files.size(),
                   t.pinpointed_files.size(),
                   t.listed_dirs.size(),
                   t.search_hit_files.size(),
                   t.searched_patterns.size(),
                   t.search_scopes.size(),
                   t.absent_patterns.size(),
                   t.absent_paths.size(),
                   t.empty_dirs.size(),
                   t.module_candidates.size(),
                   inner_total(t.module_candidates),
                   t.code_identifiers.size(),
                   inner_total(t.code_identifiers),
                   t.referenced_names.size(),
                   inner_total(t.referenced_names),
                   t.fact_files.size(),
                   t.outlined_files.size(),
                   t.fully_read_files.size()};
    // The sets the indexes are built from: a sum of per-text shares, so the
    // sets' iteration order does not matter.
    uint64_t digest = 0;
    uint64_t tag = 0;
    for (const TextSet* set : {&t.known_paths, &t.inspected_files, &t.created_files, &t.pinpointed_files,
                               &t.listed_dirs, &t.search_hit_files, &t.absent_paths, &t.empty_dirs}) {
        ++tag;
        for (const std::string& s : *set) digest += text_share(s, tag);
    }
    ++tag;
    for (const auto& [dir, pattern] : t.absent_patterns) digest += text_share(dir, tag);
    ++tag;
    for (const auto& [key, paths] : t.module_candidates) digest += text_share(key, tag);
    stamp.digest = digest;
    return stamp;
}

TrackerIndexes::TrackerIndexes(const ToolCallTracker& t, const EvidenceStamp& current)
    : stamp(current), paths(t), symbols(t), module_names(code_facts::collect_evidence_module_names(t)) {}

std::shared_ptr<const TrackerIndexes> tracker_indexes(const ToolCallTracker& t) {
    TrackerIndexCache& cache = t.indexes;
    const EvidenceStamp stamp = evidence_stamp(t);
    std::lock_guard lock(cache.mu_);
    if (!cache.built_ || cache.built_->stamp != stamp) cache.built_ = std::make_shared<const TrackerIndexes>(t, stamp);
    return cache.built_;
}

}  // namespace brenwick::grounding
