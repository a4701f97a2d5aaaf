#pragma once
// The list forms of `apply_patch` arguments turned into edit pairs, and the
// name of a missing module picked out of a failed command's output.
// Pure functions; they never fail.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "patch_engine/edit_match.hpp"
#include "util/json.hpp"

namespace brenwick {

// One pair per element, in order; a non-object element or a missing or
// non-string member gives empty text (the pair then fails as EmptyOriginal).
std::vector<EditPair> collect_edit_pairs(const json::Json& elements);

// One pair per hunk that changes something. Hunks are placed by text search,
// so their line ranges are ignored.
std::vector<EditPair> parse_unified_diff_hunks(std::string_view patch);

// "yaml" from "ModuleNotFoundError: No module named 'yaml'", "lodash" from
// "Cannot find module 'lodash'"; relative names and paths give none.
std::optional<std::string> find_missing_module_name(std::string_view output);

}  // namespace brenwick
