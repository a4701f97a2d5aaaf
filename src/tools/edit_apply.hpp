#pragma once
// Small helpers of the file and git tools: applying an edits list (exactly,
// or with the patch engine's tolerant fallback), telling test sources apart,
// the subject line of an approval prompt, and the git branch-name check.
// Pure; thread-safe.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "patch_engine/edit_match.hpp"
#include "util/json.hpp"

namespace brenwick::tools {

// The new text, or none when the list is empty, a pair fails, or nothing changed.
std::optional<std::string> apply_edits_exact(std::string_view text, const std::vector<EditPair>& edits);
// As above; a pair not found exactly is retried with whitespace-tolerant matching.
std::optional<std::string> apply_edits_with_fallback(std::string_view text, const std::vector<EditPair>& edits);

bool is_test_source_path(std::string_view path);
// The arguments as the operator may see them: the command, query and URL
// texts with their secrets masked, everything else unchanged. The approval
// prompt and the step line both show the call through it.
json::Json shown_arguments(const json::Json& arguments);
// What an approval prompt names for a tool call (from `shown_arguments`).
std::string tool_call_subject(std::string_view tool_name, const json::Json& arguments);
bool is_safe_git_branch_name(std::string_view name);
// The default language label, "unknown". Kept for a scanner that labels the
// language of what it scans; nothing in the program labels one yet.
std::string unknown_string();

}  // namespace brenwick::tools
