#pragma once
// What the symbol checks read of one turn's evidence.
//
// The evidence record itself (the grounding tracker) lives in a module above
// this one, so the checks read it through this small interface. Callers do not
// implement it by hand: every check also takes the tracker directly (see the
// template overloads in symbols.hpp and symbol_claims.hpp), wrapping it in a
// `TrackerEvidence`. A tracker qualifies when it has these members, each a set
// or map keyed by std::string with find()/end() and iteration:
//   known_paths, inspected_files, search_hit_files, created_files,
//   pinpointed_files, listed_dirs               (sets of paths)
//   module_candidates                            (key -> list of paths)
//   referenced_names, code_identifiers           (path -> set of names)
// and `path_has_evidence(tracker, path)` is found next to it (or is a member).
//
// Ownership: a view borrows the tracker and must not outlive it. Read only;
// not thread-safe beyond what the tracker is (one turn, one task).
#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>

namespace brenwick::code_facts {

enum class EvidenceSet : std::uint8_t {
    KnownPaths,
    InspectedFiles,
    SearchHitFiles,
    CreatedFiles,
    PinpointedFiles,
    ListedDirs,
};

using TextVisitor = std::function<void(const std::string&)>;

class EvidenceView {
public:
    virtual ~EvidenceView() = default;

    virtual bool holds(EvidenceSet set, const std::string& path) const = 0;
    virtual void each(EvidenceSet set, const TextVisitor& visit) const = 0;
    // The tracker's own query: anything known about the path, present or absent.
    virtual bool has_path_evidence(const std::string& path) const = 0;

    virtual bool has_module_entry(const std::string& key) const = 0;
    virtual void each_module_candidate(const std::string& key, const TextVisitor& visit) const = 0;
    virtual void each_module_key(const TextVisitor& visit) const = 0;

    virtual bool has_referenced_names() const = 0;
    virtual void each_referenced_file(const TextVisitor& visit) const = 0;
    virtual void each_referenced_name(const std::string& path, const TextVisitor& visit) const = 0;

    virtual bool code_identifiers_hold(const std::string& path, const std::string& name) const = 0;
};

template <class Tracker>
class TrackerEvidence final : public EvidenceView {
public:
    explicit TrackerEvidence(const Tracker& tracker) : t_(tracker) {}

    bool holds(EvidenceSet set, const std::string& path) const override {
        bool found = false;
        with_set(set, [&](const auto& s) { found = s.find(path) != s.end(); });
        return found;
    }
    void each(EvidenceSet set, const TextVisitor& visit) const override {
        with_set(set, [&](const auto& s) {
            for (const auto& p : s) visit(p);
        });
    }
    bool has_path_evidence(const std::string& path) const override {
        if constexpr (requires { t_.path_has_evidence(path); }) {
            return t_.path_has_evidence(path);
        } else {
            return path_has_evidence(t_, path);
        }
    }
    bool has_module_entry(const std::string& key) const override {
        return t_.module_candidates.find(key) != t_.module_candidates.end();
    }
    void each_module_candidate(const std::string& key, const TextVisitor& visit) const override {
        auto it = t_.module_candidates.find(key);
        if (it == t_.module_candidates.end()) return;
        for (const auto& p : it->second) visit(p);
    }
    void each_module_key(const TextVisitor& visit) const override {
        for (const auto& [key, paths] : t_.module_candidates) visit(key);
    }
    bool has_referenced_names() const override { return !t_.referenced_names.empty(); }
    void each_referenced_file(const TextVisitor& visit) const override {
        for (const auto& [path, names] : t_.referenced_names) visit(path);
    }
    void each_referenced_name(const std::string& path, const TextVisitor& visit) const override {
        auto it = t_.referenced_names.find(path);
        if (it == t_.referenced_names.end()) return;
        for (const auto& n : it->second) visit(n);
    }
    bool code_identifiers_hold(const std::string& path, const std::string& name) const override {
        auto it = t_.code_identifiers.find(path);
        return it != t_.code_identifiers.end() && it->second.find(name) != it->second.end();
    }

private:
    template <class F>
    void with_set(EvidenceSet set, F&& f) const {
        switch (set) {
            case EvidenceSet::KnownPaths: f(t_.known_paths); return;
            case EvidenceSet::InspectedFiles: f(t_.inspected_files); return;
            case EvidenceSet::SearchHitFiles: f(t_.search_hit_files); return;
            case EvidenceSet::CreatedFiles: f(t_.created_files); return;
            case EvidenceSet::PinpointedFiles: f(t_.pinpointed_files); return;
            case EvidenceSet::ListedDirs: f(t_.listed_dirs); return;
        }
    }

    const Tracker& t_;
};

// A tracker passed where the checks take an EvidenceView.
template <class T>
concept EvidenceTracker = !std::derived_from<std::remove_cvref_t<T>, EvidenceView> && requires(const T& t) {
    t.known_paths;
    t.inspected_files;
    t.module_candidates;
    t.referenced_names;
    t.code_identifiers;
};

}  // namespace brenwick::code_facts
