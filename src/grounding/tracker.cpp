#include "grounding/tracker.hpp"

#include <algorithm>
#include <array>

#include "code_facts/paths.hpp"
#include "util/text.hpp"

namespace brenwick::grounding {
namespace {

using code_facts::normalize_dir_arg;
using code_facts::normalize_path_text;
using code_facts::parent_dir_or_dot;

bool has(const TextSet& s, const std::string& v) { return s.find(v) != s.end(); }

bool any_ends_with(const TextSet& s, std::string_view suffix) {
    return std::ranges::any_of(s, [&](const std::string& e) { return e.ends_with(suffix); });
}

// Whether some proper component prefix of p (the text before one of its
// "/") is in the set: p lies under one of the set's entries.
bool under_entry_of(const TextSet& s, std::string_view p) {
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
    std::string first = text::ascii_lower(first_component(p));
    if (first.empty()) return false;
    return std::ranges::find(kContainers, first) != kContainers.end();
}

std::string last_component(std::string_view p) {
    size_t k = p.rfind('/');
    return std::string(k == std::string_view::npos ? p : p.substr(k + 1));
}

bool under_or_at(std::string_view p, std::string_view dir) {
    return p == dir || (p.size() > dir.size() && p.starts_with(dir) && p[dir.size()] == '/');
}

// The scope entries that name real, known directories.
std::vector<std::string> known_dirs(const ToolCallTracker& t, const std::vector<std::string>& entries,
                                    const PathLookup* lookup) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        std::string d = normalize_dir_arg(e);
        if (d == "." || !path_directly_known(t, d, lookup)) continue;
        out.push_back(std::move(d));
    }
    return out;
}

bool absent_covered_by(std::string_view absent, const std::vector<std::string>& known) {
    if (known.empty()) return true;
    return std::ranges::any_of(known, [&](const std::string& d) { return under_or_at(absent, d); });
}

}  // namespace

ToolCallTracker new_tool_call_tracker() { return ToolCallTracker{}; }

PathLookup::PathLookup(const ToolCallTracker& t) {
    auto add_components = [](const TextSet& set, std::unordered_set<std::string_view>* suffixes,
                             std::unordered_set<std::string_view>* prefixes) {
        for (const std::string& e : set) {
            const std::string_view v = e;
            for (size_t k = v.find('/'); k != std::string_view::npos; k = v.find('/', k + 1)) {
                if (suffixes) suffixes->insert(v.substr(k + 1));
                if (prefixes) prefixes->insert(v.substr(0, k));
            }
        }
    };
    for (const TextSet* s : {&t.known_paths, &t.inspected_files, &t.listed_dirs, &t.created_files}) {
        add_components(*s, &existing_suffixes_, &existing_prefixes_);
    }
    for (const TextSet* s : {&t.inspected_files, &t.search_hit_files, &t.created_files}) {
        add_components(*s, &content_suffixes_, nullptr);
    }
}

bool path_directly_known(const ToolCallTracker& t, std::string_view path, const PathLookup* lookup) {
    const std::string p = normalize_path_text(path);
    if (p.empty()) return false;
    if (has(t.known_paths, p) || has(t.inspected_files, p) || has(t.listed_dirs, p) || has(t.created_files, p) ||
        has(t.pinpointed_files, p)) {
        return true;
    }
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

bool path_has_evidence(const ToolCallTracker& t, std::string_view path, const PathLookup* lookup) {
    const std::string p = normalize_path_text(path);
    if (p.empty()) return false;
    if (path_directly_known(t, p, lookup)) return true;
    if (has(t.absent_paths, p) || under_entry_of(t.absent_paths, p)) return true;
    const std::string parent = parent_dir_or_dot(p);
    if (has(t.listed_dirs, parent) || has(t.empty_dirs, parent)) return true;
    if (under_entry_of(t.empty_dirs, p)) return true;  // "." never matches: it is no component prefix
    const std::string lower = text::ascii_lower(p);
    const std::string base = text::ascii_lower(last_component(p));
    for (const auto& [dir, pattern] : t.absent_patterns) {
        if (!(dir == "." || under_or_at(p, dir))) continue;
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
    return !p.empty() && has(t.empty_dirs, p);
}

bool file_has_content_evidence(const ToolCallTracker& t, std::string_view path,
                               const std::vector<std::string>& scope_dirs, const PathLookup* lookup) {
    const std::string p = normalize_path_text(path);
    if (p.empty()) return false;
    if (has(t.inspected_files, p) || has(t.search_hit_files, p) || has(t.created_files, p) ||
        has(t.pinpointed_files, p)) {
        return true;
    }
    if (!starts_with_container_dir(p) && !scope_dirs.empty()) {
        bool found = false;
        for (const auto& entry : scope_dirs) {
            const std::string d = normalize_dir_arg(entry);
            if (d == ".") continue;
            const std::string j = d + "/" + p;
            if (!(has(t.known_paths, j) || has(t.inspected_files, j) || has(t.created_files, j))) continue;
            if (has(t.inspected_files, j)) continue;
            found = true;
            // The file exists under that directory, but its contents were never seen.
            if (!has(t.search_hit_files, j) && !has(t.created_files, j)) return false;
        }
        if (found) return true;
    }
    if (lookup) return lookup->content_ends_with_component(p);
    const std::string suffix = "/" + p;
    return any_ends_with(t.inspected_files, suffix) || any_ends_with(t.search_hit_files, suffix) ||
           any_ends_with(t.created_files, suffix);
}

bool file_has_content_evidence_unscoped(const ToolCallTracker& t, std::string_view path) {
    return file_has_content_evidence(t, path, {});
}

bool path_absence_is_evidenced(const ToolCallTracker& t, std::string_view path,
                               const std::vector<std::string>& scope_dirs,
                               const std::vector<std::string>& search_dirs, bool exact_only,
                               const PathLookup* lookup) {
    if (path_has_evidence(t, path, lookup)) return true;
    const std::string p = normalize_path_text(path);
    if (p.empty()) return false;
    const std::string suffix = "/" + p;
    const bool container = starts_with_container_dir(p);

    auto loose_tail = [&] {
        if (!text::contains(p, "/")) return false;
        return any_ends_with(t.absent_paths, suffix);
    };

    bool r = false;
    if (scope_dirs.empty()) {
        r = container ? false : loose_tail();
    } else {
        const std::vector<std::string> scopes = known_dirs(t, scope_dirs, lookup);
        bool decided = false;
        for (const auto& d : scopes) {
            const std::string head = d + "/";
            if (std::ranges::any_of(t.absent_paths,
                                    [&](const std::string& a) { return a.starts_with(head) && a.ends_with(suffix); })) {
                r = true;
                decided = true;
                break;
            }
        }
        if (!decided) {
            if (container) {
                r = false;
            } else {
                bool any = false;
                for (const auto& d : scopes) {
                    if (path_has_evidence(t, d + "/" + p, lookup)) {
                        any = true;
                        break;
                    }
                }
                if (any) {
                    r = true;
                } else {
                    bool some_known = false;
                    for (const auto& e : scope_dirs) {
                        std::string d = normalize_dir_arg(e);
                        if (d != "." && path_directly_known(t, d, lookup)) some_known = true;
                    }
                    r = some_known ? false : loose_tail();
                }
            }
        }
    }
    if (exact_only || r) return r;

    if (path_directly_known(t, p, lookup)) return false;
    const std::vector<std::string> known = known_dirs(t, search_dirs, lookup);
    for (const auto& a : t.absent_paths) {
        if ((a == p || a.ends_with(suffix)) && absent_covered_by(a, known)) return true;
    }
    const std::string lower = text::ascii_lower(p);
    for (const auto& [dir, pattern] : t.absent_patterns) {
        if (dir == "." || pattern != lower || !path_directly_known(t, dir, lookup)) continue;
        if (absent_covered_by(dir, known)) return true;
    }
    return false;
}

bool path_absence_is_evidenced_in(const ToolCallTracker& t, std::string_view path,
                                  const std::vector<std::string>& dirs, bool exact_only) {
    return path_absence_is_evidenced(t, path, dirs, dirs, exact_only);
}

void replace_touched_files(ToolCallTracker& t, TextSet files) { t.touched_files = std::move(files); }
TextSet touched_files_snapshot(const ToolCallTracker& t) { return t.touched_files; }

}  // namespace brenwick::grounding
