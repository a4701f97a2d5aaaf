/*
 * Recognises a launch that failed because the program is missing, looks for a substitute on disk,
 * labels file extensions with a language, and reports whether work must stay on this machine. The
 * search goes from workspace virtualenvs to the home directory and then to known aliases on PATH,
 * and the first regular file wins. The offline answer combines environment variables with one
 * process-wide flag, which each back-end choice overwrites.
 */
#include "tools/fallback.hpp"

#include <fmt/format.h>

#include <atomic>
#include <system_error>
#include <vector>

#include "util/env.hpp"
#include "util/text.hpp"

namespace brenwick::tools {
namespace {

namespace fs = std::filesystem;

// The substitutes in tried are searched in order, and the first one found on PATH is used.
struct Alias {
    std::string_view missing;
    std::vector<std::string_view> tried;
};
const std::vector<Alias>& alias_table() {
    static const std::vector<Alias> table = {
        {"node", {"nodejs"}}, {"bat", {"batcat"}},  {"batcat", {"bat"}},          {"fd", {"fdfind"}},
        {"fdfind", {"fd"}},   {"pip", {"pip3"}},    {"pip3", {"pip"}},            {"python", {"python3", "py"}},
        {"python3", {"python", "py"}},
    };
    return table;
}

struct Language {
    std::string_view extension;
    std::string_view name;
};
constexpr Language kLanguages[] = {
    {"sk", "selkra"}, {"skb", "selkra"},    {"py", "python"},     {"rs", "rust"},      {"go", "go"},
    {"ts", "typescript"}, {"js", "javascript"}, {"mjs", "javascript"}, {"cjs", "javascript"}, {"sh", "bash"},
    {"bash", "bash"}, {"cs", "csharp"},     {"rb", "ruby"},       {"c", "c"},          {"h", "c"},
    {"cc", "cpp"},    {"cpp", "cpp"},       {"cxx", "cpp"},       {"hpp", "cpp"},      {"php", "php"},
    {"lua", "lua"},   {"sql", "sql"},       {"java", "java"},
};

bool is_file(const fs::path& p) {
    // With the error_code overload, a path that cannot be examined counts as no file instead of
    // throwing.
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::string quoted_if_spaced(const std::string& location) {
    return location.find(' ') != std::string::npos ? fmt::format("\"{}\"", location) : location;
}

bool env_flag(const char* name) {
    auto v = env::get(name);
    // Only "1" and "true" in any case switch a flag on; an unset variable, "0" or "yes" leaves it
    // off.
    return v && (*v == "1" || text::ascii_lower(*v) == "true");
}

bool is_local_backend(std::string_view backend) { return text::ascii_lower(backend) == "ollama"; }

// Set when the run's back end is a local model: a code upload or a gateway
// query would send the workspace off a machine the person chose to keep local.
std::atomic<bool> local_backend_chosen{false};

}  // namespace

bool is_command_not_found(std::optional<std::int32_t> exit_code, std::string_view output) {
    // Either code settles the question without looking at the output. Any other code, or none,
    // leaves it to the phrases below.
    if (exit_code && (*exit_code == 127 || *exit_code == 9009)) return true;
    std::string lower = text::ascii_lower(output);
    // The last phrase is Windows offering to install a missing interpreter.
    if (text::contains(lower, "command not found") ||
        text::contains(lower, "is not recognized as an internal or external command") ||
        text::contains(lower, "run without arguments to install from the microsoft store"))
        return true;
    // Programs report missing files of their own with this phrase too; only a
    // shell's 127 makes it a missing program (handled above).
    return false;
}

std::optional<MissingToolMatch> locate_missing_tool(std::string_view program, const fs::path& workspace,
                                                    bool workspace_trusted) {
    // Only a bare name can be looked up. One with a separator, such as ../x, would lead out of the
    // directories it is joined to, and one with a quote is not a plain name.
    if (program.empty() || program.find_first_of("/\\'\"") != std::string_view::npos) return std::nullopt;
    std::vector<std::string> candidates{std::string(program)};
    // "ruff" is tried as ruff, ruff.exe and ruff.cmd, while "ruff.EXE" is tried only as it stands.
    if (!text::ascii_lower(program).ends_with(".exe")) {
        candidates.push_back(fmt::format("{}.exe", program));
        candidates.push_back(fmt::format("{}.cmd", program));
    }
    // Without trust this step is skipped, so files that came with the workspace are not picked
    // from its virtualenvs.
    if (workspace_trusted) {
        for (std::string_view dir : {".venv/bin", "venv/bin", ".venv/Scripts", "venv/Scripts"}) {
            for (const auto& name : candidates) {
                fs::path p = workspace / dir / name;
                if (!is_file(p)) continue;
                fs::path rel = p.lexically_relative(workspace);
                // The shorter relative form holds only when run from the workspace. If no relative
                // form exists or it would climb out, the full path is used.
                std::string location = rel.empty() || rel.native().starts_with("..") ? p.string() : rel.string();
                // The first value is quoted for use in a command, the second is the plain
                // location; they differ only when the path has a space.
                return MissingToolMatch{quoted_if_spaced(location), location};
            }
        }
    }
    auto home = env::get("HOME");
    if (!home) home = env::get("USERPROFILE");
    if (home) {
        for (const auto& name : candidates) {
            fs::path p = fs::path(*home) / ".local/bin" / name;
            if (is_file(p)) return MissingToolMatch{quoted_if_spaced(p.string()), p.string()};
        }
    }
    for (const auto& alias : alias_table()) {
        if (alias.missing != program) continue;
        // Each substitute is searched through the whole PATH before the next: for python, a
        // python3 in the last directory beats a py in the first. The bare name is returned, as the
        // directory is already on PATH.
        for (std::string_view name : alias.tried) {
            auto path = env::get("PATH");
            if (!path) continue;
            for (const auto& dir : text::split(*path, ':')) {
                // In PATH an empty entry means the current directory, which is not searched here.
                if (dir.empty()) continue;
                for (const auto& file : {std::string(name), fmt::format("{}.exe", name)})
                    if (is_file(fs::path(dir) / file)) return MissingToolMatch{std::string(name), std::string(name)};
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string_view> language_for_extension(std::string_view extension) {
    // Extensions are compared exactly, without a dot and in lower case, so "py" matches but ".py"
    // and "PY" do not. The returned view points at a string literal and stays valid.
    for (const auto& l : kLanguages)
        if (l.extension == extension) return l.name;
    return std::nullopt;
}

bool is_air_gapped_mode() {
    if (env_flag("BRENWICK_AIR_GAPPED") || env_flag("BRENWICK_OFFLINE")) return true;
    // Relaxed order is enough because the flag stands alone and no other data is published through
    // it.
    if (local_backend_chosen.load(std::memory_order_relaxed)) return true;
    auto backend = env::get("BRENWICK_BACKEND");
    return backend && is_local_backend(*backend);
}

void note_backend_choice(std::string_view backend) {
    // The latest choice replaces the earlier one, so moving from a local back end to another
    // clears the flag. The environment variables can still keep the mode on.
    local_backend_chosen.store(is_local_backend(backend), std::memory_order_relaxed);
}

}  // namespace brenwick::tools
