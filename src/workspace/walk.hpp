#pragma once
// The three read-only workspace walks behind the find, search and list tools.
// They share one rule set: a fixed list of names never entered or reported,
// a boundary test for the start path, links to folders never followed, every
// reported path passed through the caller's path guard, and a stable order of
// each folder's entries so results never depend on the file system.
//
// None of them fails: whatever cannot be read contributes nothing, and the
// lines appended so far remain. Each walk stops as soon as its limit is met.
#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace brenwick::workspace {

// Limits the tool dispatcher passes to the walks.
inline constexpr size_t kFindLimit = 50;
inline constexpr size_t kSearchLimit = 25;
inline constexpr size_t kListBudget = 80;
inline constexpr size_t kDefaultListDepth = 2;
inline constexpr size_t kMaxListDepth = 3;
// Files larger than this are never searched.
inline constexpr size_t kMaxSearchFileBytes = 500'000;
// Shown search lines are cut to this many bytes (plus "...").
inline constexpr size_t kSearchLineBytes = 240;
// Memory allowed to a compiled find or search expression.
inline constexpr int64_t kExpressionMemory = 1 << 20;

// Names (whole entry names, case-sensitive) that no walk enters or reports.
extern const std::array<std::string_view, 43> kWalkSkipNames;
bool is_walk_skip_name(std::string_view name);

// Dot-names the listing shows although they begin with a dot.
extern const std::array<std::string_view, 5> kListedDotNames;

// What the walks borrow from the security policy. The walks cannot know the
// policy themselves (it sits above them), so the caller hands it in. Both
// members are required: without `refuses` every entry is refused, and
// without `redact` no search line is shown.
struct WalkGuards {
    // True when the workspace path guard refuses `relative` (an entry's path
    // relative to the root, "/"-separated) for the workspace `root`.
    std::function<bool(const std::string& relative, const std::string& root)> refuses;
    // The line with secret values masked.
    std::function<std::string(std::string_view line)> redact;
};

// Files and folders below `start` whose name or relative path matches
// `pattern` ("*" and "?" make it a glob; otherwise a case-insensitive
// substring), in pre-order; folder lines end with "/".
void find_workspace_files(const std::filesystem::path& start, std::string_view pattern, size_t limit,
                          std::vector<std::string>& lines, const std::filesystem::path& root,
                          const WalkGuards& guards);

// Lines of text files under `start` (a folder or one file) that match `query`
// (an expression when it holds an operator character, else a literal; both
// case-insensitive), as "path:line: text" with secrets masked.
void search_workspace_code(const std::filesystem::path& start, std::string_view query, size_t limit,
                           std::vector<std::string>& lines, const std::filesystem::path& root,
                           const WalkGuards& guards);

struct ListOutcome {
    bool complete = false;       // every collected entry of the folder has its line
    bool nested_capped = false;  // some subfolder was cut short or left unexpanded
};

// An indented tree of `folder` ("[DIR]  name/" and "[FILE] name" lines) cut
// to `budget` lines, expanding subfolders down to `max_depth`.
ListOutcome list_workspace_tree(const std::filesystem::path& folder, size_t depth, size_t max_depth,
                                std::vector<std::string>& lines, const std::filesystem::path& root,
                                size_t budget, const WalkGuards& guards);

// The listing depth from the tool's arguments: "max_depth" when it is a
// non-negative integer (capped at 3), else 2.
size_t list_depth_from_arguments(const json::Json& arguments);

// The expression text of a file-name glob: anchored at both ends, "*" any
// run of characters, "?" one character, everything else literal.
std::string glob_to_regex(std::string_view pattern);

}  // namespace brenwick::workspace
