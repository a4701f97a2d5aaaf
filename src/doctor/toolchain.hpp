#pragma once
// Which developer tools start on this machine, where each was found and
// which version it reports. Besides PATH, a tool is looked for in the
// workspace's virtual environment (only in a trusted workspace: those are
// the workspace's own programs) and in ~/.local/bin and ~/.cargo/bin, whose
// finds come with the advice to add the folder to PATH.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brenwick::doctor {

namespace probe {
struct Found {
    std::string version;
};
struct FoundInVenv {
    std::string version;
    std::string command;  // the VenvTool's relative path text
};
struct FoundOffPath {
    std::string version;
    std::string dir_label;  // "~/.local/bin" or "~/.cargo/bin"
};
struct Missing {};
}  // namespace probe

using ToolProbe = std::variant<probe::Found, probe::FoundInVenv, probe::FoundOffPath, probe::Missing>;

struct ProbedTool {
    std::string_view display_name;
    std::string_view program;
    std::string_view fallback_program;  // tried when `program` is missing; empty for none
    bool venv_lookup = false;
};

// The six tools, in the order of every report.
inline constexpr std::array<ProbedTool, 6> kProbedTools{{
    {"git", "git", "", false},
    {"cargo", "cargo", "", false},
    {"python3", "python3", "python", true},
    {"pytest", "pytest", "", true},
    {"npm", "npm", "", false},
    {"docker", "docker", "", false},
}};

// `allow_workspace_programs` gates the virtual-environment step.
ToolProbe probe_toolchain(const std::filesystem::path& workspace, std::string_view program,
                          const std::vector<std::string>& args, bool venv_lookup, bool allow_workspace_programs);
// One tool of the table, with the "python" fallback of python3.
ToolProbe probe_listed_tool(const std::filesystem::path& workspace, const ProbedTool& tool,
                            bool allow_workspace_programs);

std::string toolchain_summary_entry(std::string_view display_name, const ToolProbe& probe);
std::optional<std::string> toolchain_json_value(const ToolProbe& probe);

}  // namespace brenwick::doctor
