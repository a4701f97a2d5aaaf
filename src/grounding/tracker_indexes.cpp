#include "grounding/tracker_indexes.hpp"

#include "code_facts/symbol_claims.hpp"

namespace brenwick::grounding {

namespace {

template <class Map>
size_t inner_total(const Map& m) {
    size_t n = 0;
    for (const auto& [key, inner] : m) n += inner.size();
    return n;
}

}  // namespace

EvidenceSizes evidence_sizes(const ToolCallTracker& t) {
    return {t.known_paths.size(),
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
}

TrackerIndexes::TrackerIndexes(const ToolCallTracker& t)
    : sizes(evidence_sizes(t)), paths(t), symbols(t), module_names(code_facts::collect_evidence_module_names(t)) {}

std::shared_ptr<const TrackerIndexes> tracker_indexes(const ToolCallTracker& t) {
    TrackerIndexCache& cache = t.indexes;
    const EvidenceSizes sizes = evidence_sizes(t);
    std::lock_guard lock(cache.mu_);
    if (!cache.built_ || cache.built_->sizes != sizes) cache.built_ = std::make_shared<const TrackerIndexes>(t);
    return cache.built_;
}

}  // namespace brenwick::grounding
