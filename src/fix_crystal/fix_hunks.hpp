#pragma once
// What a verified repair changed since its checkpoint: the changed files and
// up to six replayable hunks with two lines of context. Never fails; an
// unreadable workspace gives two empty lists.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fix_crystal/fix_record.hpp"
#include "patch_engine/checkpoint.hpp"

namespace brenwick {

struct LineRegion {
    size_t old_start, old_end, new_start, new_end;  // half-open line ranges
};

// (hunks, changed files) — files '/'-separated, in path order.
std::pair<std::vector<FixHunkRecord>, std::vector<std::string>> collect_fix_hunks(const FileMap& before,
                                                                                 const std::filesystem::path& workspace);

// The region with two lines of context on each side, or none when the
// original is blank, both sides are equal, or a side exceeds 8,192 bytes.
std::optional<std::pair<std::string, std::string>> make_context_hunk(const std::vector<std::string_view>& old_lines,
                                                                     const std::vector<std::string_view>& new_lines,
                                                                     const LineRegion& region);

}  // namespace brenwick
