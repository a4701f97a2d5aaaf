/*
 * Turns an edit call's arguments into line ranges of the file's current text, and a finished
 * coupling report into the words shown for it. The first half gathers original/replacement pairs,
 * finds each original block and narrows the match to the lines that differ; the second renders
 * entries as a short note or a longer notice. Ranges count lines as they stand before the edit, so
 * the text passed in must not contain the change yet.
 */
#include "blast_scanner/edit_guard.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "blast_scanner/symbols.hpp"
#include "patch_engine/patch_args.hpp"
#include "util/json_args.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::blast {

namespace {

constexpr size_t kEntryCallers = 5;
constexpr size_t kInterceptCallers = 12;
constexpr size_t kHintLines = 3;

// The first position where `needle` lines equal `hay` lines, compared by `eq`.
template <class Eq>
std::optional<size_t> find_block(const std::vector<std::string_view>& hay, const std::vector<std::string_view>& needle,
                                 Eq eq) {
    if (needle.size() > hay.size()) return std::nullopt;
    for (size_t q = 0; q + needle.size() <= hay.size(); ++q) {
        bool all = true;
        for (size_t k = 0; k < needle.size() && all; ++k) all = eq(hay[q + k], needle[k]);
        if (all) return q;
    }
    return std::nullopt;
}

// Gives the 1-based lines one pair changes, or none when its original is blank, is not found, or
// has the same lines as the replacement. The first match wins. Original A B C and replacement A X
// C, found at index 10, share one line at each end, so the range is 12 to 12.
std::optional<LineRange> range_of_pair(const std::vector<std::string_view>& text_lines, const EditPair& pair) {
    if (utf8::trim(pair.original).empty()) return std::nullopt;
    const auto original = source_lines(pair.original);
    const auto replacement = source_lines(pair.replacement);
    const uint64_t p = text_lines.size();
    const uint64_t v = original.size();
    auto q = find_block(text_lines, original, [](std::string_view a, std::string_view b) { return a == b; });
    if (!q) {
        // Tried only when no exact match exists, so an exact block further down still wins over
        // one that differs in indentation higher up.
        q = find_block(text_lines, original,
                       [](std::string_view a, std::string_view b) { return utf8::trim(a) == utf8::trim(b); });
    }
    if (!q) return std::nullopt;
    const uint64_t u = replacement.size();
    const uint64_t shorter = std::min(u, v);
    uint64_t i = 0;
    while (i < shorter && original[i] == replacement[i]) ++i;
    // The tail may use only what the head left of the shorter side, so no line counts twice: for
    // original A A and replacement A, i is 1, c stays 0 and the second line is the changed one.
    uint64_t c = 0;
    while (c < shorter - i && original[v - 1 - c] == replacement[u - 1 - c]) ++c;
    if (i + c >= v && i + c >= u) return std::nullopt;
    const uint64_t base = *q;
    // Every original line survives, so lines were only added: A B becoming A X B at index 10 gives
    // start 12 and end 11.
    if (i + c >= v) return LineRange{base + i + 1, base + i};
    const uint64_t start = base + i + 1;
    const uint64_t end = std::max(base + v - c, start);
    return LineRange{std::min(start, p), std::min(end, p)};
}

// With 7 callers and 5 shown the list ends in "+2 more", or "(+2 more)" without plus_form; a list
// that fits gets no suffix.
std::string caller_text(const std::vector<std::string>& callers, size_t shown, bool plus_form) {
    std::vector<std::string> head(callers.begin(), callers.begin() + std::min(shown, callers.size()));
    std::string joined = text::join(head, ", ");
    if (callers.size() <= shown) return joined;
    const size_t more = callers.size() - shown;
    return plus_form ? fmt::format("{} +{} more", joined, more) : fmt::format("{} (+{} more)", joined, more);
}

}  // namespace

std::vector<EditPair> edit_pairs_from_json_array(const json::Json& edits) { return collect_edit_pairs(edits); }

// An empty "edits" array falls through to the next source, but a replacement without an original
// still counts as a pair and keeps "patch" from being read.
std::vector<LineRange> edit_pairs_from_patch_args(std::string_view text, const json::Json& args) {
    std::vector<EditPair> pairs;
    if (args.is_object()) {
        const std::string original = json::string_member(args, "original").value_or("");
        const std::string replacement = json::string_member(args, "replacement").value_or("");
        auto edits = args.find("edits");
        auto patch = args.find("patch");
        if (edits != args.end() && edits->is_array() && !edits->empty()) {
            pairs = edit_pairs_from_json_array(*edits);
        } else if (!original.empty() || !replacement.empty()) {
            pairs.push_back({original, replacement});
        } else if (patch != args.end() && patch->is_string()) {
            pairs = parse_unified_diff_hunks(patch->get<std::string>());
        }
    }
    const auto text_lines = source_lines(text);
    std::vector<LineRange> ranges;
    // Each pair is looked up in the same unedited text, so a pair whose original appears only
    // after an earlier one is applied gives no range.
    for (const auto& pair : pairs) {
        if (auto r = range_of_pair(text_lines, pair)) ranges.push_back(*r);
    }
    return ranges;
}

std::vector<std::string> format_blast_entries(const std::vector<SymbolBlastEntry>& entries) {
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const auto& e : entries) {
        out.push_back(fmt::format("[{}] `{}` ({} files; callers: {})", e.risk_level, e.symbol_name,
                                  e.affected_files_count, caller_text(e.caller_files, kEntryCallers, true)));
    }
    return out;
}

std::string format_blast_guard_note(const CouplingReport& report) {
    if (report.entries.empty()) return {};
    return fmt::format("\n[BLAST GUARD] Downstream callers impacted by `{}`: {}", report.target_file,
                       text::join(format_blast_entries(report.entries), " | "));
}

std::string blast_guard_intercept_message(const CouplingReport& report, std::string_view tool_name) {
    std::vector<std::string> lines;
    lines.push_back(fmt::format("BLAST-RADIUS GUARD INTERCEPTED `{}` ON `{}` ({} high-coupling symbol(s) impacted):",
                                tool_name, report.target_file, report.entries.size()));
    for (const auto& e : report.entries) {
        lines.push_back(fmt::format("- [{}] {} `{}` referenced across {} files ({} occurrences). Caller files: {}",
                                    e.risk_level, e.symbol_kind, e.symbol_name, e.affected_files_count,
                                    e.total_occurrences, caller_text(e.caller_files, kInterceptCallers, false)));
        if (!utf8::trim(e.bridge_hint).empty()) {
            auto hint = text::split(e.bridge_hint, '\n');
            // Only ever shrinks: resizing a shorter hint would add empty parts and leave stray
            // separators in the joined line.
            if (hint.size() > kHintLines) hint.resize(kHintLines);
            lines.push_back(fmt::format("  Parallel-Bridge hint: {}", text::join(hint, " | ")));
        }
    }
    lines.push_back(
        "Action required: inspect the caller files above (or call `scan_blast_radius`) to ensure all callers stay "
        "compatible or use a Parallel-Bridge shim. Retry your edit once downstream callers are accounted for, and "
        "update callers as needed.");
    return text::join(lines, "\n");
}

}  // namespace brenwick::blast
