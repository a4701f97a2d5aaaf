#pragma once
// Finding a stored verified fix for the current failure in the same
// repository, and the prompt block that offers it to the model.
// Nothing here reports errors: an unavailable store or unreadable records
// simply give no match (or a count of 0).
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fix_crystal/fix_record.hpp"

namespace brenwick {

struct FixCrystalMatch {
    std::string seed_id;
    VerifiedFixRecord record;
    double score = 0.0;  // 0 to 1
    bool exact = false;  // same error signature hash
};

std::optional<FixCrystalMatch> find_matching_fix_crystal(const std::filesystem::path& workspace,
                                                         std::string_view failing_output);
std::string format_crystal_reuse_block(const FixCrystalMatch& match);
// Fix crystals of the workspace's repository (0 to 500).
size_t list_fix_crystals(const std::filesystem::path& workspace);

// The record carried by a crystal's facts, if any.
std::optional<VerifiedFixRecord> record_from_facts(const std::vector<std::string>& facts);

}  // namespace brenwick
