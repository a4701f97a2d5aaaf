#pragma once
// AGENTS.md instruction files: the per-user global file, the repository
// root's and nested ones between the root and the workspace. Project files
// are read only for a trusted workspace; the caller passes that decision.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenwick {

enum class AgentsScopeKind { Global, ProjectRoot, Nested };

struct AgentsInstruction {
    std::filesystem::path path;  // the file that was read
    std::string content;         // trimmed, never empty
    AgentsScopeKind scope = AgentsScopeKind::Global;
    std::string nested_dir;      // Nested only: folder relative to the repository root
};

// Global file first, then (when include_project) the repository root's and
// the nested files from the root down to the workspace. Missing, unreadable,
// non-UTF-8, blank, directory or symbolic-link candidates are skipped
// silently. Never fails.
std::vector<AgentsInstruction> load_agents_instructions(const std::filesystem::path& workspace, bool include_project);

// The global AGENTS.md: $BRENWICK_CONFIG_DIR/AGENTS.md, else the per-user
// configuration folder's brenwick/AGENTS.md; none when neither is known.
std::optional<std::filesystem::path> global_agents_path();

// Each file under its banner ("=== PROJECT INSTRUCTIONS (...) ==="), joined;
// none when there is nothing.
std::optional<std::string> format_agents_sections(const std::vector<AgentsInstruction>& instructions);

// The text cut to at most max_bytes at a character boundary, the marker
// counted in; unchanged when it already fits.
std::string truncate_with_marker(std::string_view text, size_t max_bytes, std::string_view marker);

// True when the path is the user's home folder ($HOME, else $USERPROFILE),
// also through a different spelling of it.
bool is_home_directory(const std::filesystem::path& path);

}  // namespace brenwick
