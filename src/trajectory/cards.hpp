#pragma once
// The two rulebook routes of the command line: `--procedural-stats` shows the
// rulebook's path, seed count, capacity and stored size; `--harvest-diff`
// learns seeds from the added lines of a unified diff file and saves the
// rulebook. Both print a card on standard output.
#include <cstdint>
#include <filesystem>

#include "trajectory/rulebook.hpp"
#include "util/error.hpp"

namespace brenwick::trajectory {

inline constexpr size_t kMaxDiffBytes = 64u << 20;

// 32 bytes per seed plus a 32-byte header.
uint64_t rulebook_footprint_bytes(const ProceduralRulebook& book);

Status run_procedural_stats();
// Errors: "Failed to read diff file {path}: {cause}", "Failed to persist
// procedural seeds: {cause}".
Status run_harvest_diff(const std::filesystem::path& diff_file);

}  // namespace brenwick::trajectory
