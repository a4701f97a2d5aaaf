#pragma once
// The procedural rulebook file: the per-user store of repair seeds learned
// from verified patches and harvested diffs (procedural_rulebook.json under
// <home>/.brenwick), and the crystal form of a seed.
//
// Promises:
// - Loading never fails: a missing, unreadable or malformed file gives the
//   default rulebook (no seeds, capacity 4096).
// - Saving is atomic (temporary file, fsync, rename) and never replaces a
//   file it cannot read back as a rulebook: a damaged file is left in place
//   and the save fails naming the file and the reason, so no seed is wiped.
// - Every instance works on its own loaded copy; the last save wins.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "crystal/crystal.hpp"
#include "kernel/candidate_expansion.hpp"
#include "kernel/procedural.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace brenwick::trajectory {

using kernel::ProceduralDomain;
using kernel::ProceduralRulebook;
using kernel::ProceduralRuleType;
using kernel::ProceduralSeed;

inline constexpr size_t kMaxRulebookBytes = 64u << 20;

// <home>/.brenwick/procedural_rulebook.json; "./.brenwick/..." without a home.
std::filesystem::path procedural_rulebook_path();

ProceduralRulebook load_procedural_rulebook();
Status save_procedural_rulebook(const ProceduralRulebook& book);

// The same against an explicit file (the entry points above use the user's).
ProceduralRulebook load_procedural_rulebook_at(const std::filesystem::path& path);
Status save_procedural_rulebook_at(const ProceduralRulebook& book, const std::filesystem::path& path);

// The file's text: pretty JSON, two-space indent, no final newline.
std::string rulebook_to_json_text(const ProceduralRulebook& book);
// One seed as a record (declaration order).
json::OrderedJson procedural_seed_to_json(const ProceduralSeed& seed);
// Object or array form; InvalidData with the reason otherwise.
Result<ProceduralRulebook> parse_rulebook(std::string_view text);

using kernel::domain_name;
std::string_view rule_type_name(ProceduralRuleType rule);
// The exact lower-case words the simulation accepts for a domain.
std::optional<ProceduralDomain> domain_from_word(std::string_view lower_word);

CrystalSeed crystal_seed_from_procedural_seed(const ProceduralSeed& seed, std::string_view topic);

}  // namespace brenwick::trajectory
