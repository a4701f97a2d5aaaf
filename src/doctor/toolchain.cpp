/*
 * Finds a program by starting it and keeping the first line it prints. probe_toolchain tries its
 * places in a fixed order and returns at the first that answers, so the alternative held by the
 * ToolProbe tells where the tool was found; probe_listed_tool can repeat that search under a
 * second name. The two formatting functions turn the same result into text for a summary or a JSON
 * value.
 */
#include "doctor/toolchain.hpp"

#include <fmt/format.h>

#include "doctor/project.hpp"
#include "util/env.hpp"

namespace brenwick::doctor {

namespace {

// The error_code overload makes a missing or unreadable path count as no file instead of throwing.
bool is_regular(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
}

struct UserBin {
    std::string_view sub1, sub2, label;
};
constexpr std::array<UserBin, 2> kUserBins{{{".local", "bin", "~/.local/bin"}, {".cargo", "bin", "~/.cargo/bin"}}};

}  // namespace

ToolProbe probe_toolchain(const std::filesystem::path& workspace, std::string_view program,
                          const std::vector<std::string>& args, bool venv_lookup, bool allow_workspace_programs) {
    if (auto line = run_first_output_line(program, args)) return probe::Found{*line};
    // Reached only when the bare name gave no line, so "npm" can still be found as "npm.cmd".
    for (std::string_view ext : {".cmd", ".exe", ".bat"}) {
        if (auto line = run_first_output_line(std::string(program) + std::string(ext), args)) return probe::Found{*line};
    }
    // Both flags must hold before the lookup, because the next step starts a program that belongs
    // to the workspace.
    if (venv_lookup && allow_workspace_programs) {
        if (auto tool = find_venv_tool(workspace, program)) {
            if (auto line = run_first_output_line(tool->path.string(), args))
                return probe::FoundInVenv{*line, tool->command};
        }
    }
    auto home = env::get("HOME");
    if (!home) home = env::get("USERPROFILE");
    if (!home) return probe::Missing{};
    for (const auto& bin : kUserBins) {
        std::filesystem::path folder = std::filesystem::path(*home) / bin.sub1 / bin.sub2;
        const std::string p(program);
        // A file that exists but prints no line does not end the search: the next name, then the
        // next folder, is tried.
        for (const std::string& name : {p + ".exe", p + ".cmd", p + ".bat", p}) {
            std::filesystem::path candidate = folder / name;
            if (!is_regular(candidate)) continue;
            if (auto line = run_first_output_line(candidate.string(), args))
                return probe::FoundOffPath{*line, std::string(bin.label)};
        }
    }
    return probe::Missing{};
}

ToolProbe probe_listed_tool(const std::filesystem::path& workspace, const ProbedTool& tool,
                            bool allow_workspace_programs) {
    const std::vector<std::string> args{"--version"};
    ToolProbe result = probe_toolchain(workspace, tool.program, args, tool.venv_lookup, allow_workspace_programs);
    // Only Missing leads to the fallback. A python3 found off PATH is kept, even if "python" would
    // start from PATH.
    if (std::holds_alternative<probe::Missing>(result) && !tool.fallback_program.empty())
        result = probe_toolchain(workspace, tool.fallback_program, args, tool.venv_lookup, allow_workspace_programs);
    return result;
}

std::string toolchain_summary_entry(std::string_view name, const ToolProbe& probe) {
    return std::visit(
        [&](const auto& p) -> std::string {
            using T = std::decay_t<decltype(p)>;
            // The last branch takes whatever is not named above it, so an alternative added to
            // ToolProbe would be reported as MISSING until it gets its own branch here.
            if constexpr (std::is_same_v<T, probe::Found>) return fmt::format("{}=OK({})", name, p.version);
            else if constexpr (std::is_same_v<T, probe::FoundInVenv>)
                return fmt::format("{}=OK({}, {})", name, p.version, p.command);
            else if constexpr (std::is_same_v<T, probe::FoundOffPath>)
                return fmt::format("{}=WARN({}, {}; add to PATH)", name, p.version, p.dir_label);
            else return fmt::format("{}=MISSING", name);
        },
        probe);
}

std::optional<std::string> toolchain_json_value(const ToolProbe& probe) {
    return std::visit(
        [](const auto& p) -> std::optional<std::string> {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, probe::Found>) return p.version;
            else if constexpr (std::is_same_v<T, probe::FoundInVenv>) return fmt::format("{} ({})", p.version, p.command);
            else if constexpr (std::is_same_v<T, probe::FoundOffPath>)
                return fmt::format("{} (in {}; not in PATH)", p.version, p.dir_label);
            else return std::nullopt;
        },
        probe);
}

}  // namespace brenwick::doctor
