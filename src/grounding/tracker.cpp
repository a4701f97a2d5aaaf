/*
 * Answers from a turn's recorded evidence whether a path exists, was accounted for, was read, or
 * is shown to be absent. Queries normalise the path first, then try exact membership, and then
 * matches by component: an entry that ends in the path, or one that lies under it. PathLookup and
 * ScopeDirs are prepared helpers for many queries against one tracker: the first replaces scans
 * over the sets by hash lookups, the second sorts the directories a request is scoped to. Both
 * describe the tracker as it was when they were built, so they have to be rebuilt after it
 * changes.
 */
#include "grounding/tracker.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "code_facts/paths.hpp"
#include "util/text.hpp"

namespace brenwick::grounding {
namespace {

using code_facts::normalize_dir_arg;
using code_facts::normalize_path_text;
using code_facts::parent_dir_or_dot;

bool has(const TextSet& s, const std::string& v) { return s.find(v) != s.end(); }

// Callers pass a suffix that begins with `/`, which keeps the match on a component border: `/a.c`
// matches `src/a.c` but not `src/ba.c`.
bool any_ends_with(const TextSet& s, std::string_view suffix) {
    return std::ranges::any_of(s, [&](const std::string& e) { return e.ends_with(suffix); });
}

// Whether some proper component prefix of p (the text before one of its
// "/") is in the set: p lies under one of the set's entries.
bool under_entry_of(const TextSet& s, std::string_view p) {
    // For `a/b/c` this tries `a` and then `a/b`; the whole path is never tried, which is what
    // at_or_under_entry_of adds.
    for (size_t k = p.find('/'); k != std::string_view::npos; k = p.find('/', k + 1)) {
        if (s.contains(std::string(p.substr(0, k)))) return true;
    }
    return false;
}

std::string_view first_component(std::string_view p) {
    size_t k = p.find('/');
    return k == std::string_view::npos ? p : p.substr(0, k);
}

// Top-level folders that hold many projects: a path starting with one is too
// generic to be placed under a scope directory.
bool starts_with_container_dir(std::string_view p) {
    static constexpr std::array<std::string_view, 9> kContainers = {
        "apps", "docs", "tools", "crates", "engines", "scripts", "research", "packages", "local-overlays"};
    // Only the first component counts, in any case: `Docs/x.md` is too generic, `src/docs/x.md` is
    // not.
    std::string first = text::ascii_lower(first_component(p));
    if (first.empty()) return false;
    return std::ranges::find(kContainers, first) != kContainers.end();
}

std::string last_component(std::string_view p) {
    size_t k = p.rfind('/');
    return std::string(k == std::string_view::npos ? p : p.substr(k + 1));
}

bool under_or_at(std::string_view p, std::string_view dir) {
    // The character after the directory has to be a slash, so `src2/x` is not under `src`. The
    // size test comes first so that the index is in range.
    return p == dir || (p.size() > dir.size() && p.starts_with(dir) && p[dir.size()] == '/');
}

// `p` is in the set or lies under one of its entries.
bool at_or_under_entry_of(const TextSet& s, std::string_view p) {
    return s.contains(std::string(p)) || under_entry_of(s, p);
}

std::string joined(std::string_view dir, std::string_view p) {
    std::string j;
    j.reserve(dir.size() + 1 + p.size());
    j.append(dir);
    j.push_back('/');
    j.append(p);
    return j;
}

// Whether putting a directory before `p` / putting a path after `dir`
// gives a text that normalising leaves as it is. The scoped queries rule
// directories out by the texts of the tracker, which holds only such texts.
bool joins_in_normal_form_after(std::string_view p) {
    // `x` stands for an ordinary directory name. If normalising changes the joined text, ruling
    // directories out by comparing raw texts would be wrong, and scope_dir_has_evidence tries
    // every known directory instead.
    const std::string j = joined("x", p);
    return normalize_path_text(j) == j;
}
bool joins_in_normal_form_before(std::string_view dir) {
    const std::string j = joined(dir, "x");
    return normalize_path_text(j) == j;
}

bool has_root_pattern_with_slash(const ToolCallTracker& t) {
    // Such a pattern is compared with the end of the whole path, so the directory part can decide
    // the match: with the pattern `src/x.c`, the path `x.c` has evidence under `app/src`. No index
    // by the first component of the path can foresee that.
    return std::ranges::any_of(t.absent_patterns, [](const TextPair& pat) {
        return pat.first == "." && text::contains(pat.second, "/");
    });
}

// A failed find over the whole workspace matched the name of `p`: then
// every directory's `d/p` has evidence.
bool root_pattern_matches_name(const ToolCallTracker& t, std::string_view p) {
    const std::string base = text::ascii_lower(last_component(p));
    return std::ranges::any_of(t.absent_patterns, [&](const TextPair& pat) {
        const auto& [dir, pattern] = pat;
        // Has to agree with the name test in path_has_evidence. A pattern longer than two
        // characters also matches as a prefix, so `log` covers `login.c`, while `lo` covers only a
        // file named `lo`.
        return dir == "." && !text::contains(pattern, "/") &&
               (base == pattern || (pattern.size() > 2 && base.starts_with(pattern)));
    });
}

// Whether some known scope directory d gives d + "/" + p evidence. With a
// lookup, only the directories that stand before p's first component in
// some tracker entry are tried, and those under which any path has
// evidence; every other d + "/" + p is a text the tracker cannot know.
bool scope_dir_has_evidence(const ToolCallTracker& t, const ScopeDirs& scope, std::string_view p,
                            const PathLookup* lookup) {
    // Scope directories the tracker does not know to exist give no evidence, so without a known
    // one there is nothing to try.
    if (!scope.has_known()) return false;
    auto evidenced = [&](std::string_view d) { return path_has_evidence(t, joined(d, p), lookup); };
    // In these cases directories cannot be ruled out by text, so each known one gets the full
    // query.
    if (!lookup || !joins_in_normal_form_after(p) || has_root_pattern_with_slash(t) ||
        root_pattern_matches_name(t, p)) {
        return scope.any_known(evidenced);
    }
    // A complete listing (or emptiness) of d accounts for every name in it.
    if (!text::contains(p, "/") && scope.has_listed_known()) return true;
    // Under these directories a path can have evidence although no tracker entry has them right
    // before its first component, so they are tried whatever the heads say.
    if (scope.any_always_checked(evidenced)) return true;
    for (std::string_view head : lookup->heads_before(first_component(p))) {
        // Shorter tails of the head are tried too, because an entry also matches by its end. For
        // the entry `ws/app/src/x.c` and the path `src/x.c` the head is `ws/app`, and the scope
        // directory `app` fits as well as `ws/app`.
        for (std::string_view d = head;;) {
            // The head only shows that the first component fits; the full query decides on the
            // rest of the path.
            if (scope.contains_known(d) && evidenced(d)) return true;
            const size_t k = d.find('/');
            if (k == std::string_view::npos) break;
            d.remove_prefix(k + 1);
        }
    }
    return false;
}

}  // namespace

ToolCallTracker new_tool_call_tracker() { return ToolCallTracker{}; }

// Cuts every entry at its slashes and stores the pieces as views, so the tracker's strings must
// stay in place as long as the lookup is used.
PathLookup::PathLookup(const ToolCallTracker& t) {
    const size_t entries = t.known_paths.size() + t.inspected_files.size() + t.listed_dirs.size() +
                           t.created_files.size() + t.search_hit_files.size();
    // Paths are a few components deep: room for about that many per entry.
    existing_suffixes_.reserve(2 * entries);
    existing_prefixes_.reserve(2 * entries);
    content_suffixes_.reserve(2 * (t.inspected_files.size() + t.search_hit_files.size() + t.created_files.size()));
    heads_by_next_.reserve(2 * entries);
    auto add_components = [](std::string_view e, std::unordered_set<std::string_view>* suffixes,
                             std::unordered_set<std::string_view>* prefixes) {
        // `a/b/c` gives the suffixes `b/c` and `c` and the prefixes `a` and `a/b`. The whole entry
        // is in neither, since the queries test exact membership in the sets themselves.
        for (size_t k = e.find('/'); k != std::string_view::npos; k = e.find('/', k + 1)) {
            if (suffixes) suffixes->insert(e.substr(k + 1));
            if (prefixes) prefixes->insert(e.substr(0, k));
        }
    };
    // Most paths a turn reads, lists or writes it also knows to exist: an
    // entry of known_paths gives its components once, not once per set.
    auto also_known = [&t](const TextSet* s, const std::string& e) { return s != &t.known_paths && has(t.known_paths, e); };
    auto add_heads = [this](std::string_view e) {
        // `a/b/c` files the head `a` under `b` and the head `a/b` under `c`: what stands before
        // each component after the first.
        for (size_t k = e.find('/'); k != std::string_view::npos; k = e.find('/', k + 1)) {
            const size_t next = e.find('/', k + 1);
            // For the last component next is npos, which as a length means up to the end.
            const std::string_view c = e.substr(k + 1, next == std::string_view::npos ? next : next - k - 1);
            heads_by_next_[c].push_back(e.substr(0, k));
        }
    };
    // These are the sets path_directly_known scans when it has no lookup. Both lists have to stay
    // the same, or the answer would depend on whether a lookup was passed.
    for (const TextSet* s : {&t.known_paths, &t.inspected_files, &t.listed_dirs, &t.created_files}) {
        for (const std::string& e : *s) {
            if (also_known(s, e)) continue;
            add_components(e, &existing_suffixes_, &existing_prefixes_);
            add_heads(e);
        }
    }
    // known_paths is left out because knowing that a file exists is not having seen its contents.
    // These are the three sets whose ends file_has_content_evidence tests without a lookup.
    for (const TextSet* s : {&t.inspected_files, &t.search_hit_files, &t.created_files}) {
        for (const std::string& e : *s) add_components(e, &content_suffixes_, nullptr);
    }
    // These entries do not show existence by their ends or beginnings, so they give no suffixes or
    // prefixes. They can still give a scoped path evidence, so their heads must be found.
    for (const TextSet* s : {&t.pinpointed_files, &t.absent_paths, &t.empty_dirs}) {
        for (const std::string& e : *s) add_heads(e);
    }
    for (const auto& [dir, pattern] : t.absent_patterns) add_heads(dir);
}

const std::vector<std::string_view>& PathLookup::heads_before(std::string_view c) const {
    // A static empty list lets the function return a reference in every case. Found lists can
    // repeat a head, once for each entry that shares it.
    static const std::vector<std::string_view> kNone;
    auto it = heads_by_next_.find(c);
    return it == heads_by_next_.end() ? kNone : it->second;
}

// Normalises the scope entries and sorts out those the tracker knows to exist. Among these it
// marks the directories whose evidence cannot be found through heads, which scope_dir_has_evidence
// then tries one by one.
ScopeDirs::ScopeDirs(const ToolCallTracker& t, const std::vector<std::string>& entries, const PathLookup* lookup,
                     const ScopeDirs* base)
    : base_(base) {
    all_.reserve(entries.size());
    for (const auto& e : entries) {
        std::string d = normalize_dir_arg(e);
        // The workspace root narrows nothing, so it is left out of the scope.
        if (d != ".") all_.push_back(std::move(d));
    }
    TextSet pattern_dirs;
    for (const auto& [dir, pattern] : t.absent_patterns) {
        // Failed searches over the root are kept out here, as they would put no directory apart
        // from the others; scope_dir_has_evidence tests them separately.
        if (dir != ".") pattern_dirs.insert(dir);
    }
    for (const std::string& d : all_) {
        // A repeated directory is handled once, and one without evidence stays in all_ but does
        // not become known.
        if (!all_set_.insert(d).second || !path_directly_known(t, d, lookup)) continue;
        known_.push_back(d);
        known_set_.insert(d);
        // Below an absent or empty directory, or one where a search failed, any path may have
        // evidence without an entry that spells it out. A directory whose joined text changes when
        // normalised cannot be matched by text either.
        if (!joins_in_normal_form_before(d) || at_or_under_entry_of(t.absent_paths, d) ||
            at_or_under_entry_of(t.empty_dirs, d) || at_or_under_entry_of(pattern_dirs, d)) {
            always_checked_.push_back(d);
        } else if (has(t.listed_dirs, d) || has(t.empty_dirs, d)) {
            // Lets scope_dir_has_evidence answer at once for a name without a slash: its parent
            // would be this listed directory, and a listed parent is evidence.
            listed_known_ = true;
        }
    }
}

bool ScopeDirs::contains_ancestor_of(std::string_view path) const {
    // Tests each proper prefix, for `a/b/c` first `a` and then `a/b`, but not the path itself.
    for (size_t k = path.find('/'); k != std::string_view::npos; k = path.find('/', k + 1)) {
        if (contains_known(path.substr(0, k))) return true;
    }
    return false;
}

// True only for signs that the path exists; the absent and empty sets play no part. With
// `app/src/x.c` known, `src/x.c` is known by its end and `app` as a directory above it.
bool path_directly_known(const ToolCallTracker& t, std::string_view path, const PathLookup* lookup) {
    const std::string p = normalize_path_text(path);
    if (p.empty()) return false;
    if (has(t.known_paths, p) || has(t.inspected_files, p) || has(t.listed_dirs, p) || has(t.created_files, p) ||
        has(t.pinpointed_files, p)) {
        return true;
    }
    // Gives the same answer as the scan below, from the tables built beforehand.
    if (lookup) return lookup->existing_ends_with_component(p) || lookup->existing_starts_with_component(p);
    const std::string suffix = "/" + p;
    const std::string prefix = p + "/";
    for (const TextSet* s : {&t.known_paths, &t.inspected_files, &t.listed_dirs, &t.created_files}) {
        for (const auto& e : *s) {
            if (e.ends_with(suffix) || e.starts_with(prefix)) return true;
        }
    }
    return false;
}

// Asks whether the path is accounted for, not whether it exists: a listing, a failed lookup or an
// empty directory counts as much as having seen it.
bool path_has_evidence(const ToolCallTracker& t, std::string_view path, const PathLookup* lookup) {
    const std::string p = normalize_path_text(path);
    if (p.empty()) return false;
    if (path_directly_known(t, p, lookup)) return true;
    // A missing directory accounts for everything below it.
    if (has(t.absent_paths, p) || under_entry_of(t.absent_paths, p)) return true;
    // The listing of the parent shows every name in it, so a path that was not in the listing is
    // accounted for as well.
    const std::string parent = parent_dir_or_dot(p);
    if (has(t.listed_dirs, parent) || has(t.empty_dirs, parent)) return true;
    if (under_entry_of(t.empty_dirs, p)) return true;  // "." never matches: it is no component prefix
    const std::string lower = text::ascii_lower(p);
    const std::string base = text::ascii_lower(last_component(p));
    for (const auto& [dir, pattern] : t.absent_patterns) {
        // A failed search says something only about the directory it covered; `.` covers the whole
        // workspace.
        if (!(dir == "." || under_or_at(p, dir))) continue;
        // A pattern with a slash is held against the end of the path, one without against the file
        // name alone. Both sides are compared in lower case, so a pattern stored with capitals
        // would not match.
        if (text::contains(pattern, "/")) {
            if (lower == pattern || lower.ends_with("/" + pattern)) return true;
        } else if (base == pattern || (pattern.size() > 2 && base.starts_with(pattern))) {
            return true;
        }
    }
    return false;
}

bool is_empty_dir(const ToolCallTracker& t, std::string_view path) {
    const std::string p = normalize_path_text(path);
    // Only the exact entry counts; a path below an empty directory gives false here although
    // path_has_evidence accepts it.
    return !p.empty() && has(t.empty_dirs, p);
}

// Goes from the surest evidence to the loosest: the exact path, then the path placed under each
// scope directory, then a content file anywhere that ends in the path. The middle step can also
// refuse, which keeps the last one from vouching for a different file.
bool file_has_content_evidence(const ToolCallTracker& t, std::string_view path, const ScopeDirs& scope,
                               const PathLookup* lookup) {
    const std::string p = normalize_path_text(path);
    if (p.empty()) return false;
    // pinpointed_files counts for the exact path only; the match by ending further down does not
    // look at it.
    if (has(t.inspected_files, p) || has(t.search_hit_files, p) || has(t.created_files, p) ||
        has(t.pinpointed_files, p)) {
        return true;
    }
    if (!starts_with_container_dir(p) && scope.has_entries()) {
        bool found = false;
        bool unseen = false;
        // Stops at a scope directory holding the file unseen.
        auto visit = [&](std::string_view d) {
            const std::string j = joined(d, p);
            if (!(has(t.known_paths, j) || has(t.inspected_files, j) || has(t.created_files, j))) return false;
            // Does not set found, and does not need to: this entry ends in the path, so the match
            // by ending accepts it unless another scope directory holds the file unseen.
            if (has(t.inspected_files, j)) return false;
            found = true;
            // The file exists under that directory, but its contents were never seen.
            unseen = !has(t.search_hit_files, j) && !has(t.created_files, j);
            return unseen;
        };
        if (lookup) {
            // d + "/" + p is a tracker entry only where d stands before p's first component.
            for (std::string_view head : lookup->heads_before(first_component(p))) {
                if (scope.contains(head) && visit(head)) break;
            }
        } else {
            scope.any_entry(visit);
        }
        // A copy in scope that was never read outweighs one read elsewhere. With the scope `app`,
        // a known `app/src/x.c` and an inspected `lib/src/x.c`, the path `src/x.c` gives false;
        // without the scope it would match `lib/src/x.c`.
        if (unseen) return false;
        if (found) return true;
    }
    if (lookup) return lookup->content_ends_with_component(p);
    const std::string suffix = "/" + p;
    return any_ends_with(t.inspected_files, suffix) || any_ends_with(t.search_hit_files, suffix) ||
           any_ends_with(t.created_files, suffix);
}

bool file_has_content_evidence(const ToolCallTracker& t, std::string_view path,
                               const std::vector<std::string>& scope_dirs, const PathLookup* lookup) {
    // Prepares the directories anew on each call, so for many paths it is cheaper to build one
    // ScopeDirs and use the other overload.
    return file_has_content_evidence(t, path, ScopeDirs(t, scope_dirs, lookup), lookup);
}

bool file_has_content_evidence_unscoped(const ToolCallTracker& t, std::string_view path) {
    // Without scope directories the refusing step drops out, so a content file in any directory
    // that ends in the path is enough.
    return file_has_content_evidence(t, path, {});
}

// Tries evidence in widening circles: the path itself, then the path placed under the scope
// directories, and, unless exact_only is set, failed lookups and searches within the search
// directories.
bool path_absence_is_evidenced(const ToolCallTracker& t, std::string_view path, DirList scope_dirs,
                               DirList search_dirs, bool exact_only, const PathLookup* lookup) {
    // Any evidence ends the query here, including evidence that the path exists, so a caller that
    // needs it to be missing has to test for existence too.
    if (path_has_evidence(t, path, lookup)) return true;
    const std::string p = normalize_path_text(path);
    if (p.empty()) return false;
    const std::string suffix = "/" + p;
    const bool container = starts_with_container_dir(p);
    // A plain list is prepared here, once per call, and only when asked.
    std::optional<ScopeDirs> own_scope, own_search;
    // Returns a reference either to the caller's prepared object or to the optional outside the
    // lambda, which therefore has to live until the function ends. The search directories are
    // prepared only if the first two steps do not decide.
    auto prepared = [&](DirList dirs, std::optional<ScopeDirs>& own) -> const ScopeDirs& {
        if (dirs.prepared()) return *dirs.prepared();
        if (!own) own.emplace(t, *dirs.plain(), lookup);
        return *own;
    };
    const ScopeDirs& scope = prepared(scope_dirs, own_scope);

    bool r = false;
    if (!scope.has_known()) {
        // Without a known scope a failed lookup elsewhere counts only for a path with a slash,
        // because a bare file name is too common to be told apart by its ending.
        r = !container && text::contains(p, "/") && any_ends_with(t.absent_paths, suffix);
    } else if (std::ranges::any_of(t.absent_paths, [&](const std::string& a) {
                   // With the scope `app`, a failed lookup of `app/src/x.c` shows that `src/x.c`
                   // is absent. The same ending outside the scope does not count in this step.
                   return a.ends_with(suffix) && scope.contains_ancestor_of(a);
               })) {
        r = true;
    } else {
        r = !container && scope_dir_has_evidence(t, scope, p, lookup);
    }
    if (exact_only || r) return r;

    if (path_directly_known(t, p, lookup)) return false;
    const ScopeDirs& search = prepared(search_dirs, own_search);
    // Without a known search directory there is nothing to narrow by, so a matching failure
    // anywhere in the workspace is accepted.
    const bool anywhere = !search.has_known();
    for (const auto& a : t.absent_paths) {
        if ((a == p || a.ends_with(suffix)) && (anywhere || search.covers(a))) return true;
    }
    const std::string lower = text::ascii_lower(p);
    for (const auto& [dir, pattern] : t.absent_patterns) {
        // Searches over the root were already weighed by path_has_evidence. For the others the
        // directory must be known to exist, since a failed search in a missing directory proves
        // nothing about the file. The pattern has to equal the whole lower-cased path, with no
        // prefix match.
        if (dir == "." || pattern != lower || !path_directly_known(t, dir, lookup)) continue;
        if (anywhere || search.covers(dir)) return true;
    }
    return false;
}

bool path_absence_is_evidenced_in(const ToolCallTracker& t, std::string_view path, DirList dirs, bool exact_only,
                                  const PathLookup* lookup) {
    // The same directories serve as scope and as search area. A plain list is prepared separately
    // for each role, so passing a prepared one saves work.
    return path_absence_is_evidenced(t, path, dirs, dirs, exact_only, lookup);
}

void replace_touched_files(ToolCallTracker& t, TextSet files) {
    // Replacing the set has to go together with this call; assigning touched_files directly would
    // leave the tracker's indexes standing.
    t.indexes.invalidate();
    t.touched_files = std::move(files);
}
// Returns a copy, so a later replace_touched_files does not change a snapshot already taken.
TextSet touched_files_snapshot(const ToolCallTracker& t) { return t.touched_files; }

}  // namespace brenwick::grounding
