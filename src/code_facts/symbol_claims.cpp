/*
 * Sorts workspace paths into candidate modules for one claimed name, then judges each module by
 * what the evidence sets hold. check_symbol_claims feeds the index's paths through
 * add_module_candidate before the evidence paths, because the index run records keys that later
 * admit paths whose own names differ from the claim. The modules gather in a ClaimState that lives
 * for one call, and verify_symbol_claim turns each into a verdict or drops it as absent. Two or
 * more verdicts are then narrowed by the paths named with the claim. collect_evidence_module_names
 * works the other way round, from paths to the names they prove.
 */
#include "code_facts/symbol_claims.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include "code_facts/imports.hpp"
#include "code_facts/internal.hpp"
#include "code_facts/paths.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::code_facts {

namespace {

using detail::in_table;
using detail::last_component;

// A claim of one of these gets no verdict at all, and none of them enters the collected module
// names: files and directories so called say nothing about one particular module.
constexpr std::array<std::string_view, 6> kReservedNames = {"lib", "mod", "main", "build", "index", "__init__"};
// Directory names too generic to stand for a Go package in a claim.
constexpr std::array<std::string_view, 8> kGenericGoDirs = {"src",  "cmd",  "pkg",   "lib",
                                                            "main", "test", "tests", "internal"};

// Callers pass lower-cased text, which is the form the table is written in.
bool is_reserved_or_tool(std::string_view name) {
    return in_table(kReservedNames, name) || is_tracked_tool_name(name);
}

// Keeps the order of first arrival. The same file often comes once from the index and once from
// the evidence, and must be listed once.
void push_unique(std::vector<std::string>& list, std::string value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// Candidates may include guessed paths that no tool has shown, such as the other Rust form of a
// module. Whatever goes into entry_files goes into candidate_files too.
struct CandidateModule {
    std::vector<std::string> candidate_files;
    std::vector<std::string> entry_files;
};

// The working state of one check_symbol_claims call.
struct ClaimState {
    std::string claimed;
    // The key is a directory for index files and Go packages, otherwise the path without its
    // extension. That is how "src/net.rs" and "src/net/mod.rs" meet under "src/net".
    std::map<std::string, CandidateModule> modules;  // ordered by key bytes
    // Filled only by paths from the index, and consulted for evidence paths, so the index has to
    // be read first.
    std::set<std::string, std::less<>> indexed_keys;  // asked by view
    std::set<std::string> indexed_package_dirs;
};

// Cuts at the last dot only, so "a.test.ts" gives "a.test". Without a dot rfind gives npos and the
// whole name is returned.
std::string_view stem_of(std::string_view file_name) { return file_name.substr(0, file_name.rfind('.')); }

// Files one path under its module key, or turns it down. A path from the index needs no matching
// name; an evidence path must match the claim or belong to a key the index has recorded. Names are
// compared in lower case, while keys and stored files keep the case of the path.
void add_module_candidate(ClaimState& state, std::string_view path, bool from_index) {
    // Most candidates are turned down: views until one is taken.
    std::string n_storage, low_storage;
    const std::string_view n = normalize_path_text(path, n_storage);
    const std::string_view low = detail::ascii_lowered(n, low_storage);
    const std::string_view file = last_component(low);

    if (is_module_index_name(file)) {
        const std::string dir = parent_dir_or_dot(n);
        // An index file at the workspace root has no directory to take a module name from.
        if (dir == ".") return;
        const std::string dir_name = text::ascii_lower(last_component(dir));
        if (from_index) {
            state.indexed_keys.insert(dir);
        } else if (dir_name != state.claimed && !state.indexed_keys.contains(dir)) {
            return;
        }
        auto& entry = state.modules[dir];
        // Rust allows either form of a module, so "src/net/mod.rs" also offers "src/net.rs". Only
        // the directory form is recorded as an entry file.
        if (file == "mod.rs") push_unique(entry.candidate_files, dir + ".rs");
        push_unique(entry.candidate_files, std::string(n));
        push_unique(entry.entry_files, std::string(n));
        return;
    }
    if (!is_symbol_source_path(n)) return;

    const auto dot = file.rfind('.');
    const std::string_view stem = file.substr(0, dot);
    const std::string_view extension = file.substr(dot + 1);
    const std::string_view key_view = n.substr(0, n.rfind('.'));
    const bool known = from_index || state.indexed_keys.contains(key_view);
    // Turned down below unless a Go package: before the key is copied.
    if (extension != "go" && stem != state.claimed && !known) return;
    const std::string key(key_view);

    if (extension == "go") {
        // A Go package is its directory, whatever its files are called: for the claim "store",
        // "pkg/store/db.go" is filed under "pkg/store". A root file, or one in a directory that
        // does not qualify, falls through to the stem rule below.
        const std::string dir = parent_dir_or_dot(n);
        const std::string dir_name = text::ascii_lower(last_component(dir));
        if (dir != "." && (from_index || dir_name == state.claimed || state.indexed_package_dirs.contains(dir))) {
            if (from_index) state.indexed_package_dirs.insert(dir);
            push_unique(state.modules[dir].candidate_files, std::string(n));
            return;
        }
    }
    // The same test as above, needed again for Go files, which were let past it to try the package
    // rule.
    if (stem != state.claimed && !known) return;
    if (from_index) state.indexed_keys.insert(key);
    auto& entry = state.modules[key];
    push_unique(entry.candidate_files, std::string(n));
    // The mirror of the "mod.rs" case: "src/net.rs" also offers "src/net/mod.rs", so both forms
    // must be accounted for before the module can be called absent.
    if (extension == "rs") {
        push_unique(entry.candidate_files, key + "/mod.rs");
        push_unique(entry.entry_files, key + "/mod.rs");
    }
}

// Differs from contents_in_evidence in one set each way: a known path proves that a file exists
// but not that its text was seen, and pinpointed files count only for contents.
bool exists_in_evidence(const EvidenceView& ev, const std::string& p) {
    return ev.holds(EvidenceSet::KnownPaths, p) || ev.holds(EvidenceSet::InspectedFiles, p) ||
           ev.holds(EvidenceSet::SearchHitFiles, p) || ev.holds(EvidenceSet::CreatedFiles, p);
}

bool contents_in_evidence(const EvidenceView& ev, const std::string& p) {
    return ev.holds(EvidenceSet::InspectedFiles, p) || ev.holds(EvidenceSet::SearchHitFiles, p) ||
           ev.holds(EvidenceSet::CreatedFiles, p) || ev.holds(EvidenceSet::PinpointedFiles, p);
}

// Takes the module by value because its lists are moved into the verdict. No result means that the
// module is absent, not that it is unverified; an unverified one still gets a verdict, with
// contents_seen false.
std::optional<SymbolVerdict> verify_symbol_claim(const EvidenceView& ev, const std::string& key,
                                                 CandidateModule module) {
    auto& files = module.candidate_files;
    const auto& entries = module.entry_files;
    // Must come before the loops below, which keep pointers to elements: sorting moves strings
    // between places. The order also makes "first" mean best ranked, so "src/net.rs" (0) stands
    // before "src/net/mod.rs" (1).
    std::sort(files.begin(), files.end(), [&](const std::string& a, const std::string& b) {
        return candidate_file_rank(a, entries) < candidate_file_rank(b, entries);
    });
    // The key itself may be proof enough: a listed directory "src/net" makes the module present
    // even when none of its files is known.
    bool present = ev.holds(EvidenceSet::KnownPaths, key) || ev.holds(EvidenceSet::ListedDirs, key);
    bool contents_seen = false;
    const std::string* first_entry = nullptr;
    const std::string* first_plain = nullptr;
    for (const auto& f : files) {
        if (exists_in_evidence(ev, f)) {
            const bool is_entry = std::find(entries.begin(), entries.end(), f) != entries.end();
            // A reference to whichever pointer applies, so the test and the assignment below
            // change that one and keep the earliest file of its kind.
            const std::string*& slot = is_entry ? first_entry : first_plain;
            if (slot == nullptr) slot = &f;
            present = true;
        }
        if (contents_in_evidence(ev, f)) contents_seen = true;
    }
    // One candidate without path evidence is enough to keep the question of absence open.
    const std::string* unevidenced = nullptr;
    for (const auto& f : files) {
        if (!ev.has_path_evidence(f)) {
            unevidenced = &f;
            break;
        }
    }
    // Every candidate is accounted for and none exists: the module is absent.
    if (unevidenced == nullptr && !present) return std::nullopt;
    // Guards files.front() below, which needs at least one element.
    if (files.empty()) return std::nullopt;
    // An existing ordinary file wins over an existing entry file, wherever the two stand in the
    // order. With neither, the first unevidenced candidate is cited, and the front one when only
    // the key was found.
    const std::string* chosen = first_plain    ? first_plain
                                : first_entry  ? first_entry
                                : unevidenced  ? unevidenced
                                               : &files.front();
    SymbolVerdict v;
    v.module_dir = parent_dir_or_dot(key);
    v.chosen_file = *chosen;
    v.candidate_files = std::move(files);
    v.entry_files = std::move(module.entry_files);
    v.module_key = key;
    v.contents_seen = contents_seen;
    return v;
}

// The slash test keeps whole components: "src/net" lies under "src", but "src2/net" does not.
bool under_or_equal(std::string_view dir, std::string_view p) {
    return dir == p || (dir.size() > p.size() && dir.starts_with(p) && dir[p.size()] == '/');
}

}  // namespace

std::vector<SymbolVerdict> check_symbol_claims(std::string_view name, const EvidenceView& evidence,
                                               std::span<const std::string> claim_paths) {
    const std::string_view trimmed = utf8::trim(name);
    if (trimmed.empty()) return {};
    ClaimState state;
    state.claimed = text::ascii_lower(trimmed);
    if (is_reserved_or_tool(state.claimed)) return {};

    evidence.each_module_candidate(state.claimed,
                                   [&](const std::string& p) { add_module_candidate(state, p, true); });
    // Views of the evidence's own texts, which outlive this call; in byte
    // order, which fixes the order of each module's candidate files.
    std::set<std::string_view> evidence_paths;
    for (EvidenceSet set : {EvidenceSet::KnownPaths, EvidenceSet::InspectedFiles, EvidenceSet::SearchHitFiles,
                            EvidenceSet::CreatedFiles})
        evidence.each(set, [&](const std::string& p) { evidence_paths.insert(p); });
    for (const auto& p : evidence_paths) add_module_candidate(state, p, false);
    if (state.modules.empty()) return {};

    std::vector<SymbolVerdict> verdicts;
    for (auto& [key, module] : state.modules) {
        if (auto v = verify_symbol_claim(evidence, key, std::move(module))) verdicts.push_back(std::move(*v));
    }
    // Paths only choose between rival modules; a single verdict is returned even if it lies
    // elsewhere.
    if (verdicts.size() < 2 || claim_paths.empty()) return verdicts;

    const std::vector<std::string> paths = normalize_relative_paths(claim_paths);
    if (auto exact = verdicts_with_module_dir(verdicts, paths); !exact.empty()) return exact;
    // Finds the length of the most specific path with a verdict at or under it. With module
    // directories "src/net/a" and "src/ui/b" and paths "src" and "src/net", the length goes from 3
    // to 7, and only the first verdict is kept.
    std::size_t longest = 0;
    for (const auto& p : paths) {
        if (p == "." || p.size() <= longest) continue;
        for (const auto& v : verdicts) {
            if (under_or_equal(v.module_dir, p)) {
                longest = p.size();
                break;
            }
        }
    }
    if (longest > 0) {
        if (auto under = symbols_under_paths(verdicts, paths, longest); !under.empty()) return under;
    }
    // Paths that fit no verdict do not empty the result.
    return verdicts;
}

bool path_defines_module(std::string_view path, std::string_view name) {
    const std::string low = text::ascii_lower(normalize_path_text(path));
    const auto components = text::split(low, '/');
    const std::string& file = components.back();
    const std::string* before = components.size() >= 2 ? &components[components.size() - 2] : nullptr;
    // An index file stands for its directory and never for its own stem, so one at the root
    // defines nothing.
    if (is_module_index_name(file)) return before != nullptr && *before == name;
    if (!is_symbol_source_path(low)) return false;
    const auto dot = file.rfind('.');
    if (dot == std::string::npos) return false;
    if (std::string_view(file).substr(0, dot) == name) return true;
    // A Go file answers to two names: "pkg/store/db.go" defines both "db" and "store".
    return file.ends_with(".go") && before != nullptr && *before == name;
}

std::set<std::string> collect_evidence_module_names(const EvidenceView& evidence) {
    std::set<std::string> names;
    // Most names recur (a path in several sets, a stem in many
    // directories): one descent of the tree finds the name or the place
    // for its node, made only when it is new.
    std::string buffer;
    // The set compares std::string only, so the view is copied into a buffer that is reused from
    // call to call.
    auto add_name = [&](std::string_view name) {
        buffer.assign(name);
        auto at = names.lower_bound(buffer);
        if (at == names.end() || *at != buffer) names.emplace_hint(at, buffer);
    };
    evidence.each_module_key([&](const std::string& key) {
        std::string low = text::ascii_lower(key);
        if (!is_reserved_or_tool(low)) add_name(low);
    });
    auto acceptable = [](std::string_view n) { return is_identifier(n) && !is_reserved_or_tool(n); };
    // The directory of a lower-cased path, or none where parent_dir_or_dot
    // gives ".".
    auto parent_of = [](std::string_view low) -> std::optional<std::string_view> {
        const auto slash = low.rfind('/');
        if (slash == std::string_view::npos || slash == 0 || low.substr(0, slash) == ".") return std::nullopt;
        return low.substr(0, slash);
    };
    // Overwritten for each path. Views into them must not outlive one add_path call, which is why
    // add_name copies.
    std::string n_storage, low_storage;
    auto add_path = [&](const std::string& path) {
        const std::string_view n = normalize_path_text(path, n_storage);
        if (!is_symbol_source_path(n)) return;
        const std::string_view low = detail::ascii_lowered(n, low_storage);
        const std::string_view file = last_component(low);
        if (is_module_index_name(file)) {
            const auto dir = parent_of(low);
            if (!dir) return;
            const std::string_view dir_name = last_component(*dir);
            if (acceptable(dir_name)) add_name(dir_name);
            return;
        }
        const std::string_view stem = stem_of(file);
        if (acceptable(stem)) add_name(stem);
        // Adds the package name beside the stem, except for generic directories: "internal/db.go"
        // offers "db" but not "internal".
        if (file.ends_with(".go")) {
            const auto dir = parent_of(low);
            if (!dir) return;
            const std::string_view dir_name = last_component(*dir);
            if (acceptable(dir_name) && !in_table(kGenericGoDirs, dir_name)) add_name(dir_name);
        }
    };
    // A path in several sets gives the same names: taken from the first.
    constexpr std::array<EvidenceSet, 4> kSets = {EvidenceSet::KnownPaths, EvidenceSet::InspectedFiles,
                                                  EvidenceSet::SearchHitFiles, EvidenceSet::CreatedFiles};
    for (size_t k = 0; k < kSets.size(); ++k) {
        evidence.each(kSets[k], [&](const std::string& path) {
            for (size_t earlier = 0; earlier < k; ++earlier) {
                if (evidence.holds(kSets[earlier], path)) return;
            }
            add_path(path);
        });
    }
    return names;
}

// The path is looked up as given, without normalising it.
bool file_seen_in_evidence(const EvidenceView& evidence, std::string_view path) {
    return contents_in_evidence(evidence, std::string(path));
}

std::pair<int, std::string> candidate_file_rank(std::string_view path, std::span<const std::string> entry_files) {
    const std::string low = text::ascii_lower(path);
    const std::string_view file = last_component(low);
    int rank = 0;
    // Tests are checked first, so a stub named "test_x.pyi" ranks 2 and not 1. File names are
    // matched in lower case, but entry files by the exact path.
    if (file.ends_with("_test.go") || file.ends_with("_test.rs") || file.starts_with("test_") ||
        file.find(".test.") != std::string_view::npos || file.find(".spec.") != std::string_view::npos) {
        rank = 2;
    } else if (file.ends_with(".pyi") || file.ends_with(".d.ts") ||
               std::find(entry_files.begin(), entry_files.end(), path) != entry_files.end()) {
        rank = 1;
    }
    return {rank, std::string(path)};
}

std::vector<SymbolVerdict> verdicts_with_module_dir(std::span<const SymbolVerdict> verdicts,
                                                    std::span<const std::string> paths) {
    std::vector<SymbolVerdict> out;
    for (const auto& v : verdicts) {
        if (std::find(paths.begin(), paths.end(), v.module_dir) != paths.end()) out.push_back(v);
    }
    return out;
}

std::vector<SymbolVerdict> symbols_under_paths(std::span<const SymbolVerdict> verdicts,
                                               std::span<const std::string> paths, std::size_t length) {
    std::vector<SymbolVerdict> out;
    for (const auto& v : verdicts) {
        if (symbol_record_matches(v, paths, length)) out.push_back(v);
    }
    return out;
}

// Paths of another length are ignored even when they match; that is what limits the result to the
// most specific level. Several paths of equal length all count.
bool symbol_record_matches(const SymbolVerdict& verdict, std::span<const std::string> paths, std::size_t length) {
    for (const auto& p : paths) {
        if (p.size() == length && under_or_equal(verdict.module_dir, p)) return true;
    }
    return false;
}

}  // namespace brenwick::code_facts
