/*
 * Compares an earlier snapshot of a workspace with its files now and turns the differences into
 * snippets that can be searched for and replaced. Each new or altered file is listed by path, but
 * its text goes on to line alignment only within the size, UTF-8 and hunk-count limits. Alignment
 * gives changed line regions, close ones are merged, and each is widened with context and joined
 * into an original and a replacement.
 */
#include "fix_crystal/fix_hunks.hpp"

#include <algorithm>
#include <cstdint>

#include "patch_engine/reindent.hpp"
#include "util/utf8.hpp"

namespace brenwick {
namespace {

constexpr size_t kMaxDiffBytes = 262'144;
constexpr size_t kMaxHunks = 6;
constexpr size_t kMaxTableCells = 250'000;
constexpr size_t kMaxSideBytes = 8'192;
constexpr size_t kContext = 2;
// Twice the context: regions up to four unchanged lines apart would have touching or overlapping
// snippets, so they become one.
constexpr size_t kMergeGap = 4;

std::string join_lines(const std::vector<std::string_view>& lines, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i) {
        if (i > from) out.push_back('\n');
        out.append(lines[i]);
    }
    return out;
}

// Strips the common prefix and suffix, then aligns what is left. For A B C D against A X C D, P is
// 1 and S is 2, which leaves one line on each side and the region {1, 2, 1, 2}.
std::vector<LineRegion> changed_regions(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    size_t P = 0;
    while (P < a.size() && P < b.size() && a[P] == b[P]) ++P;
    size_t S = 0;
    // Limits the suffix to what the prefix left over, so repeated lines are not counted in both.
    size_t max_suffix = std::min(a.size() - P, b.size() - P);
    while (S < max_suffix && a[a.size() - 1 - S] == b[b.size() - 1 - S]) ++S;
    const size_t W = a.size() - S - P, D = b.size() - S - P;
    std::vector<LineRegion> regions;
    // When one middle is empty, or the table would be too large, the whole middle becomes a single
    // region.
    if (W == 0 || D == 0 || W * D > kMaxTableCells) {
        regions.push_back({P, P + W, P, P + D});
        return regions;
    }
    // Longest-common-subsequence lengths of the middles' suffixes.
    std::vector<uint32_t> T((W + 1) * (D + 1), 0);
    auto at = [&](size_t i, size_t j) -> uint32_t& { return T[i * (D + 1) + j]; };
    // Filled from the end, because a cell needs the cells after it; the extra row and column of
    // zeros are the base case.
    for (size_t i = W; i-- > 0;)
        for (size_t j = D; j-- > 0;)
            at(i, j) = a[P + i] == b[P + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    size_t i = 0, j = 0, cur_old = P, cur_new = P;
    while (i < W && j < D) {
        if (a[P + i] == b[P + j]) {
            if (cur_old < P + i || cur_new < P + j) regions.push_back({cur_old, P + i, cur_new, P + j});
            cur_old = P + i + 1;
            cur_new = P + j + 1;
            ++i;
            ++j;
        } else if (at(i + 1, j) < at(i, j + 1)) {
            ++j;
        } else {
            // On a tie the old line is passed over first.
            ++i;
        }
    }
    if (cur_old < P + W || cur_new < P + D) regions.push_back({cur_old, P + W, cur_new, P + D});
    std::vector<LineRegion> merged;
    for (const auto& r : regions) {
        if (!merged.empty() && r.old_start <= merged.back().old_end + kMergeGap &&
            r.new_start <= merged.back().new_end + kMergeGap) {
            merged.back().old_end = r.old_end;
            merged.back().new_end = r.new_end;
        } else {
            merged.push_back(r);
        }
    }
    return merged;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> make_context_hunk(const std::vector<std::string_view>& old_lines,
                                                                     const std::vector<std::string_view>& new_lines,
                                                                     const LineRegion& r) {
    size_t os = r.old_start > kContext ? r.old_start - kContext : 0;
    size_t oe = std::min(r.old_end + kContext, old_lines.size());
    size_t ns = r.new_start > kContext ? r.new_start - kContext : 0;
    size_t ne = std::min(r.new_end + kContext, new_lines.size());
    std::string original = join_lines(old_lines, os, oe);
    std::string replacement = join_lines(new_lines, ns, ne);
    // A blank original, as when text is added to an empty file, would leave a later search nothing
    // to find.
    if (utf8::trim(original).empty() || original == replacement || original.size() > kMaxSideBytes ||
        replacement.size() > kMaxSideBytes)
        return std::nullopt;
    return std::make_pair(std::move(original), std::move(replacement));
}

std::pair<std::vector<FixHunkRecord>, std::vector<std::string>> collect_fix_hunks(const FileMap& before,
                                                                                 const std::filesystem::path& workspace) {
    std::vector<FixHunkRecord> hunks;
    std::vector<std::string> changed;
    auto now = capture_workspace_files(workspace);
    if (!now) return {};
    for (const auto& [rel, content] : *now) {
        std::string rel_path = utf8::lossy(rel.string());
        std::replace(rel_path.begin(), rel_path.end(), '\\', '/');
        auto it = before.find(rel);
        if (it == before.end()) {
            changed.push_back(rel_path);
            continue;
        }
        const std::string& old = it->second;
        if (old == content) continue;
        changed.push_back(rel_path);
        if (old.size() > kMaxDiffBytes || content.size() > kMaxDiffBytes || hunks.size() > kMaxHunks - 1 ||
            !utf8::is_valid(old) || !utf8::is_valid(content))
            continue;
        auto a = split_text_lines(old);
        auto b = split_text_lines(content);
        if (a == b) continue;
        size_t per_file = 0;
        for (const auto& region : changed_regions(a, b)) {
            if (per_file > kMaxHunks - 1) break;
            auto pair = make_context_hunk(a, b, region);
            if (!pair) continue;
            ++per_file;
            // The total is checked again because one file can bring more hunks than there is room
            // for: with four stored, only two more are kept.
            if (hunks.size() <= kMaxHunks - 1) hunks.push_back({rel_path, std::move(pair->first), std::move(pair->second)});
        }
    }
    return {std::move(hunks), std::move(changed)};
}

}  // namespace brenwick
