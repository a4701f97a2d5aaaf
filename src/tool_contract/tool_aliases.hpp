#pragma once
// Every tool name a model may write for a built-in tool, in one table. The
// parser resolves names through it, the example suppression recognises bare
// tool names by it, the live display hides JSON calls whose name it lists and
// a plain-string argument lands under the key it names. Keeping one row per
// name means a new alias cannot reach one of those places and miss another.
//
// The table is constant data; reading it from any thread is safe.
#include <array>
#include <cstdint>
#include <string_view>

namespace brenwick::tools {

// What an alias means beyond its canonical tool.
enum class AliasImplies : uint8_t {
    None, BgStatus, BgLogs, BgKill, Outline, Subagent, GitStatus, GitDiff, GitCommit, GitBranch, GitPush
};

// Where a call's argument goes when the model gave a plain string instead of
// an object.
enum class DefaultArgKey : uint8_t { Path, Command, Pattern, Query, Url, Symbol };

std::string_view default_arg_key_name(DefaultArgKey key);

// Places besides the parser that know a name.
enum AliasUse : uint16_t {
    // A bare word in front of an arguments object is taken as this tool.
    kBareName = 1 << 0,
    // The live display hides a JSON object that opens with this name under
    // the key "name", "tool" or "action" ...
    kShownAsName = 1 << 1,
    kShownAsTool = 1 << 2,
    kShownAsAction = 1 << 3,
    // ... under "call", "function" or "tool_name" ...
    kShownAsCall = 1 << 4,
    // ... or in the broken forms {"name:<tool> and {name:<tool>.
    kShownBrokenQuoted = 1 << 5,
    kShownBrokenBare = 1 << 6,
};

struct ToolAlias {
    std::string_view name;       // lower case, as a model writes it
    std::string_view canonical;  // the built-in tool it stands for
    AliasImplies implies = AliasImplies::None;
    DefaultArgKey default_key = DefaultArgKey::Path;
    uint16_t uses = 0;  // AliasUse bits

    constexpr bool has(AliasUse u) const { return (uses & u) != 0; }
};

namespace alias_detail {
using I = AliasImplies;
using K = DefaultArgKey;
inline constexpr uint16_t B = kBareName;
inline constexpr uint16_t N = kShownAsName;
inline constexpr uint16_t T = kShownAsTool;
inline constexpr uint16_t A = kShownAsAction;
inline constexpr uint16_t C = kShownAsCall;
inline constexpr uint16_t Q = kShownBrokenQuoted;
inline constexpr uint16_t U = kShownBrokenBare;
// Most names are recognised everywhere except the broken and call forms.
inline constexpr uint16_t kCommon = B | N | T | A;
}  // namespace alias_detail

// clang-format off
inline constexpr auto kToolAliases = [] {
    using namespace alias_detail;
    return std::array{
        ToolAlias{"run_command", "run_command", I::None, K::Command, kCommon | C | Q | U},
        ToolAlias{"bash", "run_command", I::None, K::Command, kCommon},
        ToolAlias{"sh", "run_command", I::None, K::Command, kCommon},
        ToolAlias{"shell", "run_command", I::None, K::Command, kCommon},
        ToolAlias{"cmd", "run_command", I::None, K::Command, kCommon},
        ToolAlias{"terminal", "run_command", I::None, K::Command, kCommon},
        ToolAlias{"exec", "run_command", I::None, K::Command, kCommon},
        ToolAlias{"execute", "run_command", I::None, K::Command, kCommon},
        ToolAlias{"execute_command", "run_command", I::None, K::Command, kCommon},
        ToolAlias{"command", "run_command", I::None, K::Command, kCommon},
        ToolAlias{"bg_status", "run_command", I::BgStatus, K::Path, B},
        ToolAlias{"background_status", "run_command", I::BgStatus, K::Path, B},
        ToolAlias{"bg_logs", "run_command", I::BgLogs, K::Path, B},
        ToolAlias{"background_logs", "run_command", I::BgLogs, K::Path, B},
        ToolAlias{"bg_kill", "run_command", I::BgKill, K::Path, B},
        ToolAlias{"background_kill", "run_command", I::BgKill, K::Path, B},

        ToolAlias{"find_files", "find_files", I::None, K::Pattern, kCommon | C | Q | U},
        ToolAlias{"find", "find_files", I::None, K::Pattern, kCommon},
        ToolAlias{"find_file", "find_files", I::None, K::Pattern, kCommon},
        ToolAlias{"locate", "find_files", I::None, K::Pattern, kCommon},
        ToolAlias{"locate_files", "find_files", I::None, K::Pattern, kCommon},
        ToolAlias{"search_files", "find_files", I::None, K::Pattern, kCommon},
        ToolAlias{"file_search", "find_files", I::None, K::Pattern, kCommon},
        ToolAlias{"glob", "find_files", I::None, K::Pattern, kCommon},
        ToolAlias{"dir_search", "find_files", I::None, K::Pattern, kCommon},

        ToolAlias{"view_file", "view_file", I::None, K::Path, kCommon | C | Q | U},
        ToolAlias{"read_file", "view_file", I::None, K::Path, kCommon | Q | U},
        ToolAlias{"open_file", "view_file", I::None, K::Path, kCommon},
        ToolAlias{"cat_file", "view_file", I::None, K::Path, kCommon},
        ToolAlias{"type", "view_file", I::None, K::Path, kCommon},
        ToolAlias{"cat", "view_file", I::None, K::Path, kCommon},
        ToolAlias{"read", "view_file", I::None, K::Path, kCommon},
        ToolAlias{"show", "view_file", I::None, K::Path, kCommon},
        ToolAlias{"show_file", "view_file", I::None, K::Path, kCommon},
        ToolAlias{"open", "view_file", I::None, K::Path, kCommon},
        ToolAlias{"outline", "view_file", I::Outline, K::Path, B},
        ToolAlias{"symbols", "view_file", I::Outline, K::Path, B},
        ToolAlias{"view_outline", "view_file", I::Outline, K::Path, B},
        ToolAlias{"file_outline", "view_file", I::Outline, K::Path, B},
        ToolAlias{"list_symbols", "view_file", I::Outline, K::Path, B},
        ToolAlias{"view_file_outline", "view_file", I::Outline, K::Path, B},

        ToolAlias{"search_code", "search_code", I::None, K::Pattern, kCommon | C | Q | U},
        ToolAlias{"grep", "search_code", I::None, K::Pattern, kCommon},
        ToolAlias{"ripgrep", "search_code", I::None, K::Pattern, kCommon},
        ToolAlias{"find_in_files", "search_code", I::None, K::Pattern, kCommon},
        ToolAlias{"search", "search_code", I::None, K::Pattern, kCommon},
        ToolAlias{"text_search", "search_code", I::None, K::Pattern, kCommon},
        ToolAlias{"subagent", "search_code", I::Subagent, K::Path, 0},
        ToolAlias{"delegate", "search_code", I::Subagent, K::Path, 0},
        ToolAlias{"delegate_task", "search_code", I::Subagent, K::Path, 0},
        ToolAlias{"research_subagent", "search_code", I::Subagent, K::Path, 0},

        ToolAlias{"write_file", "write_file", I::None, K::Path, B | N | T | A | C | Q | U},
        ToolAlias{"create_file", "write_file", I::None, K::Path, B | N | T},
        ToolAlias{"save_file", "write_file", I::None, K::Path, B | N | T},
        ToolAlias{"write_to_file", "write_file", I::None, K::Path, B | N | T},

        ToolAlias{"apply_patch", "apply_patch", I::None, K::Path, B | N | T | A | C | Q | U},
        ToolAlias{"apply_code_patch", "apply_patch", I::None, K::Path, B | N | T},
        ToolAlias{"edit_file", "apply_patch", I::None, K::Path, B | N | T | Q | U},
        ToolAlias{"replace_in_file", "apply_patch", I::None, K::Path, B | N | T},
        ToolAlias{"patch_file", "apply_patch", I::None, K::Path, B | N | T},
        ToolAlias{"multi_edit", "apply_patch", I::None, K::Path, B},
        ToolAlias{"multi_patch", "apply_patch", I::None, K::Path, B},
        ToolAlias{"multi_apply_patch", "apply_patch", I::None, K::Path, B},

        ToolAlias{"list_files", "list_files", I::None, K::Path, B | N | T | A | C | Q | U},
        ToolAlias{"ls", "list_files", I::None, K::Path, B | N | T},
        ToolAlias{"list_dir", "list_files", I::None, K::Path, B | N | T},
        ToolAlias{"list_directory", "list_files", I::None, K::Path, B | N | T},

        ToolAlias{"web_search", "web_search", I::None, K::Query, B | N | T | A | Q},
        ToolAlias{"google_search", "web_search", I::None, K::Query, B | N},
        ToolAlias{"search_web", "web_search", I::None, K::Query, B | N},
        ToolAlias{"browser_search", "web_search", I::None, K::Query, B},
        ToolAlias{"search_internet", "web_search", I::None, K::Query, B},
        ToolAlias{"websearch", "web_search", I::None, K::Query, 0},
        ToolAlias{"web-search", "web_search", I::None, K::Query, 0},
        ToolAlias{"ddg_search", "web_search", I::None, K::Query, 0},
        ToolAlias{"bing_search", "web_search", I::None, K::Query, 0},
        ToolAlias{"search_docs", "web_search", I::None, K::Query, 0},
        ToolAlias{"online_search", "web_search", I::None, K::Query, 0},
        ToolAlias{"search_online", "web_search", I::None, K::Query, 0},
        ToolAlias{"internet_search", "web_search", I::None, K::Query, 0},
        ToolAlias{"duckduckgo_search", "web_search", I::None, K::Query, 0},

        ToolAlias{"fetch_web_page", "fetch_web_page", I::None, K::Url, B | N | T | A | Q},
        ToolAlias{"fetch_url", "fetch_web_page", I::None, K::Url, B | N},
        ToolAlias{"read_url", "fetch_web_page", I::None, K::Url, B | N},
        ToolAlias{"browse_url", "fetch_web_page", I::None, K::Url, B | N},
        ToolAlias{"get_web_page", "fetch_web_page", I::None, K::Path, B},
        ToolAlias{"view_web_page", "fetch_web_page", I::None, K::Path, B},

        ToolAlias{"scan_blast_radius", "scan_blast_radius", I::None, K::Symbol, B | N | T | Q},
        ToolAlias{"blast_scan", "scan_blast_radius", I::None, K::Path, B},
        ToolAlias{"blast_radius", "scan_blast_radius", I::None, K::Path, B},
        ToolAlias{"analyze_blast_radius", "scan_blast_radius", I::None, K::Path, B},

        ToolAlias{"git_action", "git_action", I::None, K::Path, B | N | Q},
        ToolAlias{"git_status", "git_action", I::GitStatus, K::Path, B | N},
        ToolAlias{"git_diff", "git_action", I::GitDiff, K::Path, B | N},
        ToolAlias{"git_commit", "git_action", I::GitCommit, K::Path, B | N},
        ToolAlias{"git_branch", "git_action", I::GitBranch, K::Path, B | N},
        ToolAlias{"git_push", "git_action", I::GitPush, K::Path, B},

        ToolAlias{"simulate_trajectory", "simulate_trajectory", I::None, K::Path, B | N | T | A | Q},
        ToolAlias{"mcts_simulate", "simulate_trajectory", I::None, K::Path, B},
        ToolAlias{"simulate_forward", "simulate_trajectory", I::None, K::Path, B},
        ToolAlias{"forward_simulation", "simulate_trajectory", I::None, K::Path, B},
        ToolAlias{"trajectory_simulation", "simulate_trajectory", I::None, K::Path, B},

        ToolAlias{"lookup_crystal_memory", "lookup_crystal_memory", I::None, K::Path, B | N},
        ToolAlias{"memory_lookup", "lookup_crystal_memory", I::None, K::Path, B},
        ToolAlias{"crystal_memory", "lookup_crystal_memory", I::None, K::Path, B},
        ToolAlias{"crystal_lookup", "lookup_crystal_memory", I::None, K::Path, B},
        ToolAlias{"query_crystal_memory", "lookup_crystal_memory", I::None, K::Path, B},

        ToolAlias{"send_email", "send_email", I::None, K::Path, B | N},
        ToolAlias{"run_selkra", "run_selkra", I::None, K::Path, B | N},
    };
}();
// clang-format on

// The row of a lower-case name, or nullptr.
const ToolAlias* find_tool_alias(std::string_view lower_name);

// The longest name with the given use, so a scan can give up early.
constexpr size_t longest_alias_with(AliasUse use) {
    size_t n = 0;
    for (const auto& a : kToolAliases)
        if (a.has(use) && a.name.size() > n) n = a.name.size();
    return n;
}

}  // namespace brenwick::tools
