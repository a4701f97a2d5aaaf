/*
 * Turns the sets held by a `ToolCallTracker` into short, bounded pieces of message text. Each list
 * is cut to a few entries picked by a fixed ranking, so a large tracker still gives a short
 * message. `unverified_claims_notice` embeds the text of `verified_observations_summary`, whereas
 * `append_inspection_hints` extends a message the caller has already begun. The helpers work with
 * pointers into the tracker's sets, which therefore must not change during a call.
 */
#include "grounding/notices.hpp"

#include <algorithm>
#include <array>
#include <tuple>

#include "code_facts/paths.hpp"
#include "kernel/suite_code.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::grounding {
namespace {

using code_facts::is_source_code_path;
using code_facts::parent_dir_or_dot;

// The `n` smallest distinct texts of the sets, in order: the head of their
// sorted union without sorting the whole of it (trackers hold thousands).
std::vector<std::string> smallest(std::initializer_list<const TextSet*> sets, size_t n) {
    // Kept sorted, free of duplicates and at most `n` long between steps. With n = 2 and the
    // entries b, d, a, b, it goes from [b, d] to [a, b, d], drops d, and then skips the second b.
    std::vector<const std::string*> head;
    // Needed before the loop: with `n` zero the empty head would count as full and `back()` would
    // be called on it.
    if (n == 0) return {};
    for (const TextSet* set : sets) {
        for (const std::string& e : *set) {
            // Once the head is full, an entry not below its largest cannot belong to the result,
            // so most of a big set costs one comparison each.
            if (head.size() == n && !(e < *head.back())) continue;
            auto at = std::ranges::lower_bound(head, e, {}, [](const std::string* p) -> const std::string& { return *p; });
            if (at != head.end() && **at == e) continue;
            head.insert(at, &e);
            if (head.size() > n) head.pop_back();
        }
    }
    std::vector<std::string> out;
    for (const std::string* e : head) out.push_back(*e);
    return out;
}

// Writes only the backticks between entries, as in a`, `b; the caller supplies the outer pair.
std::string first_joined(const std::vector<std::string>& v, size_t n) {
    std::vector<std::string> head(v.begin(), v.begin() + std::min(n, v.size()));
    return text::join(head, "`, `");
}

bool parent_listed(const ToolCallTracker& t, const std::string& p) {
    return t.listed_dirs.contains(parent_dir_or_dot(p));
}

}  // namespace

std::optional<std::string> verified_observations_summary(const ToolCallTracker& t) {
    std::vector<std::string> parts;
    if (!t.known_paths.empty()) {
        // Listed parent first, then source files, then bytes; the keys are
        // worked out once per path, not once per comparison.
        struct Keyed {
            // Both flags are stated in the negative because false sorts before true, which puts
            // the preferred paths first.
            bool unlisted_parent;
            bool not_source;
            const std::string* path;
        };
        std::vector<Keyed> keyed;
        keyed.reserve(t.known_paths.size());
        for (const auto& p : t.known_paths) keyed.push_back({!parent_listed(t, p), !is_source_code_path(p), &p});
        const size_t shown = std::min<size_t>(keyed.size(), 12);
        // Only the first `shown` entries end up in order; the rest stay unsorted and are used just
        // for the count that decides on the ellipsis.
        std::ranges::partial_sort(keyed, keyed.begin() + static_cast<std::ptrdiff_t>(shown), [](const Keyed& a, const Keyed& b) {
            return std::tie(a.unlisted_parent, a.not_source, *a.path) < std::tie(b.unlisted_parent, b.not_source, *b.path);
        });
        std::vector<std::string> known;
        for (size_t i = 0; i < shown; ++i) known.push_back(*keyed[i].path);
        parts.push_back("verified existing: `" + first_joined(known, 12) + "`" + (keyed.size() > 12 ? ", ..." : ""));
    }
    if (!t.inspected_files.empty() || !t.search_hit_files.empty()) {
        size_t read = t.inspected_files.size();
        // Counts the union of the two sets, so a file both inspected and hit by a search counts
        // once. Five inspected files and three hits with one in common give 7, so six are shown
        // with an ellipsis.
        for (const auto& f : t.search_hit_files) read += t.inspected_files.contains(f) ? 0 : 1;
        parts.push_back("verified source-read: `" + text::join(smallest({&t.inspected_files, &t.search_hit_files}, 6), "`, `") +
                        "`" + (read > 6 ? ", ..." : ""));
    }
    if (!t.listed_dirs.empty()) parts.push_back("verified complete directories: `" + text::join(smallest({&t.listed_dirs}, 4), "`, `") + "`");
    if (!t.absent_paths.empty()) parts.push_back("verified absent: `" + text::join(smallest({&t.absent_paths}, 4), "`, `") + "`");
    if (!t.absent_patterns.empty()) {
        std::vector<std::string> shown;
        for (const auto& [dir, pattern] : t.absent_patterns) {
            if (shown.size() == 4) break;
            shown.push_back("`" + pattern + "` in `" + dir + "`");
        }
        // Sorts the finished texts, which start with the pattern, so the order goes by pattern
        // first and directory second.
        std::ranges::sort(shown);
        parts.push_back("verified absent find_files patterns: " + text::join(shown, ", "));
    }
    if (!t.empty_dirs.empty()) parts.push_back("verified empty: `" + text::join(smallest({&t.empty_dirs}, 4), "`, `") + "`");
    // Returning nothing, not an empty string, lets the caller leave out its heading as well.
    if (parts.empty()) return std::nullopt;
    return text::join(parts, "; ");
}

void append_inspection_hints(std::string& message, const ToolCallTracker& t) {
    if (!t.absent_patterns.empty() || !t.absent_paths.empty()) {
        // "Above" points at text already in `message`, so the absences must be written before this
        // call. This hint is added even when the return below skips the second one.
        message += "\nDo NOT re-probe or run `find_files` again on paths/patterns already confirmed absent above.";
    }
    // One source file read, hit by a search or created in the turn is enough to drop the advice,
    // whose text says that none has been read.
    for (const TextSet* s : {&t.inspected_files, &t.search_hit_files, &t.created_files}) {
        if (std::ranges::any_of(*s, [](const std::string& p) { return is_source_code_path(p); })) return;
    }
    std::vector<std::string> candidates;
    for (const auto& p : t.known_paths) {
        // A path can be in both sets; one recorded as absent must not be offered as a file to
        // open.
        if (is_source_code_path(p) && !t.absent_paths.contains(p)) candidates.push_back(p);
    }
    if (candidates.empty()) return;
    std::ranges::sort(candidates);
    // Ranks by listed parent, then non-test files, then depth, then bytes. With the earlier keys
    // equal, "src/b.cpp" with one slash comes before "src/a/a.cpp" with two. The last key leaves
    // no ties between different paths, so the six shown do not depend on the order of the set.
    std::ranges::stable_sort(candidates, [&](const std::string& a, const std::string& b) {
        const bool la = parent_listed(t, a), lb = parent_listed(t, b);
        if (la != lb) return la;
        const bool ta = kernel::is_test_path(a), tb = kernel::is_test_path(b);
        if (ta != tb) return !ta;
        const auto sa = std::ranges::count(a, '/'), sb = std::ranges::count(b, '/');
        if (sa != sb) return sa < sb;
        return a < b;
    });
    message += "\nNo source files have been read yet. To analyze codebase architecture or behavior, call `view_file` "
               "(using `start_line`/`end_line` for large files) on actual existing files observed in `list_files` "
               "such as `" +
               first_joined(candidates, 6) +
               "` \xE2\x80\x94 OR revise your answer to strictly report only observed filenames and verified absent "
               "paths without describing uninspected internals.";
}

std::string unverified_claims_notice(std::string_view prompt, const ToolCallTracker& t) {
    static constexpr std::array<std::string_view, 12> kIndonesianMarkers = {
        "apakah", "yang", "belum", "sudah", "tidak", "kosong", "cek", "bandingkan", "modul", "direktori", "jelaskan", "isi"};
    // Lower-cased first because the markers are lower-case. They match as substrings and one is
    // enough, so "Dicek" counts through `cek`.
    const std::string lower = utf8::to_lower(prompt);
    const bool indonesian =
        std::ranges::any_of(kIndonesianMarkers, [&](std::string_view m) { return text::contains(lower, m); });
    std::string out =
        indonesian
            ? "Tidak dapat memastikan klaim path/direktori/modul yang belum diverifikasi karena inspeksi workspace "
              "(`list_files`, `find_files`, `search_code`, atau `view_file`) tidak diselesaikan pada batas percobaan."
            : "Cannot confirm unverified repository path, directory, or module claims because required workspace tool "
              "inspection (`list_files`, `find_files`, `search_code`, or `view_file`) was not completed within the "
              "retry limit.";
    // With nothing verified the notice ends after its first sentence, without an empty
    // observations line.
    if (auto summary = verified_observations_summary(t)) {
        out += indonesian ? "\nObservasi tool yang terverifikasi sejauh ini: " : "\nTool observations verified so far: ";
        out += *summary + ".";
    }
    return out;
}

}  // namespace brenwick::grounding
