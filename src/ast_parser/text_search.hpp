#pragma once
// Candidate definition lines of a symbol found by plain text patterns across
// the workspace's source files, without parsing them. Bounded: at most 300
// files are searched and at most 12 hits returned.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brenwick::ast {

struct TextDefinitionHit {
    std::string symbol;  // the trimmed symbol searched
    std::string file;    // relative to the workspace root, or the full path outside it
    uint64_t line = 0;   // 1-based
    bool operator==(const TextDefinitionHit&) const = default;
};

inline constexpr size_t kTextSearchMaxFiles = 300;
inline constexpr size_t kTextSearchMaxHits = 12;
// Files larger than this are passed over like unreadable ones.
inline constexpr size_t kTextSearchMaxFileBytes = 8u << 20;

// The origin line of the origin file is never reported.
std::vector<TextDefinitionHit> find_definition_by_text(const std::filesystem::path& root,
                                                       const std::filesystem::path& origin_path, uint64_t origin_line,
                                                       std::string_view symbol);

// Depth first in listing order; skips build, dependency and VCS folders and
// never follows links to directories, so link cycles cannot loop.
void collect_text_search_files(const std::filesystem::path& dir, std::vector<std::filesystem::path>& files);

}  // namespace brenwick::ast
