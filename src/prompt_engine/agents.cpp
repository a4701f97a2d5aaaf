/*
 * Finds the AGENTS.md files that apply to a workspace and joins them into one block of prompt
 * text. Loading takes the user's global file first, then climbs from the workspace to the nearest
 * folder holding a .git entry and walks back down, so more specific instructions follow broader
 * ones. A candidate that cannot be used is dropped without an error. The formatter keeps the
 * loader's order; the truncation and home-folder helpers stand on their own.
 */
#include "prompt_engine/agents.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"

namespace brenwick {

namespace stdfs = std::filesystem;

namespace {

std::optional<stdfs::path> home_folder() {
    if (auto h = env::get_nonblank("HOME")) return stdfs::path(*h);
    // With HOME unset or blank, the password database gives the folder. The entry belongs to the C
    // library, so its text is copied into a path at once.
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0')
        return stdfs::path(pw->pw_dir);
    return std::nullopt;
}

// The per-user configuration folder ($XDG_CONFIG_HOME, else ~/.config).
std::optional<stdfs::path> user_config_folder() {
    // A relative XDG_CONFIG_HOME is ignored, as its meaning would depend on the current folder.
    if (auto x = env::get_nonblank("XDG_CONFIG_HOME"); x && stdfs::path(*x).is_absolute()) return stdfs::path(*x);
    if (auto home = home_folder()) return *home / ".config";
    return std::nullopt;
}

// A candidate file's trimmed text, or none when it must be skipped.
std::optional<std::string> read_candidate(const stdfs::path& file) {
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link is refused even when its target is a
    // regular file.
    auto st = stdfs::symlink_status(file, ec);
    if (ec || !stdfs::exists(st) || stdfs::is_directory(st) || stdfs::is_symlink(st)) return std::nullopt;
    auto bytes = fs::read_regular_file(file, fs::kSettingsFileCap);
    if (!bytes || !utf8::is_valid(*bytes)) return std::nullopt;
    std::string_view trimmed = utf8::trim(*bytes);
    if (trimmed.empty()) return std::nullopt;
    // A copy, as the trimmed view points into `bytes`, which ends here.
    return std::string(trimmed);
}

bool entry_exists(const stdfs::path& p) {
    std::error_code ec;
    auto st = stdfs::symlink_status(p, ec);
    return !ec && stdfs::exists(st);
}

// `inner` is `outer` or lies below it, comparing whole components.
bool is_within(const stdfs::path& inner, const stdfs::path& outer) {
    // For example, /a/bc fails against /a/b, which a plain string prefix test would accept.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty() && std::next(o) == outer.end()) break;  // trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

}  // namespace

std::optional<stdfs::path> global_agents_path() {
    // An empty override would point at the current folder and read a project
    // file as if it were the user's own, so it counts as unset.
    if (auto dir = env::get("BRENWICK_CONFIG_DIR"); dir && !dir->empty()) return stdfs::path(*dir) / "AGENTS.md";
    if (auto cfg = user_config_folder()) return *cfg / "brenwick" / "AGENTS.md";
    return std::nullopt;
}

std::vector<AgentsInstruction> load_agents_instructions(const stdfs::path& workspace, bool include_project) {
    std::vector<AgentsInstruction> out;
    if (auto global = global_agents_path()) {
        if (auto text = read_candidate(*global)) out.push_back({*global, std::move(*text), AgentsScopeKind::Global, {}});
    }
    if (!include_project) return out;

    std::error_code ec;
    stdfs::path ws = stdfs::canonical(workspace, ec);
    if (ec) ws = workspace;

    stdfs::path start = ws;
    auto st = stdfs::symlink_status(ws, ec);
    bool is_file = !ec && stdfs::exists(st) && !stdfs::is_directory(st) && !stdfs::is_symlink(st);
    // Without a .git entry at or above the start, the root stays the workspace itself and no
    // parent folder is read.
    stdfs::path root = ws;
    bool have_start = true;
    if (is_file) {
        if (ws.has_parent_path() && ws.parent_path() != ws) {
            start = ws.parent_path();
        } else {
            have_start = false;
        }
    }
    if (have_start) {
        for (stdfs::path dir = start;; dir = dir.parent_path()) {
            // Any kind of entry counts, so a .git file, as in a linked worktree, marks the root
            // too.
            if (entry_exists(dir / ".git")) {
                root = dir;
                break;
            }
            if (!dir.has_parent_path() || dir.parent_path() == dir) break;
        }
    }

    std::vector<stdfs::path> dirs;
    // Collected upwards, then reversed: for workspace /r/a/b with /r/.git this gives /r, /r/a,
    // /r/a/b. Index 0 is the root, and the nested folders are reported as `a` and `a/b`.
    for (stdfs::path dir = ws;; dir = dir.parent_path()) {
        if (!is_within(dir, root)) break;
        dirs.push_back(dir);
        if (dir == root || !dir.has_parent_path() || dir.parent_path() == dir) break;
    }
    std::reverse(dirs.begin(), dirs.end());

    for (size_t i = 0; i < dirs.size(); ++i) {
        stdfs::path file = dirs[i] / "AGENTS.md";
        auto text = read_candidate(file);
        if (!text) continue;
        if (i == 0) {
            out.push_back({file, std::move(*text), AgentsScopeKind::ProjectRoot, {}});
        } else {
            stdfs::path rel = is_within(dirs[i], dirs[0]) ? dirs[i].lexically_relative(dirs[0]) : dirs[i];
            out.push_back({file, std::move(*text), AgentsScopeKind::Nested, utf8::lossy(rel.string())});
        }
    }
    return out;
}

std::optional<std::string> format_agents_sections(const std::vector<AgentsInstruction>& instructions) {
    std::string out;
    for (const auto& ins : instructions) {
        switch (ins.scope) {
            case AgentsScopeKind::Global: out += "=== GLOBAL INSTRUCTIONS (~/.config/brenwick/AGENTS.md) ==="; break;
            case AgentsScopeKind::ProjectRoot: out += "=== PROJECT INSTRUCTIONS (Repository Root AGENTS.md) ==="; break;
            case AgentsScopeKind::Nested:
                out += "=== NESTED INSTRUCTIONS (" + ins.nested_dir + "/AGENTS.md) ===";
                break;
        }
        out += "\n";
        out += ins.content;
        out += "\n\n";
    }
    // Trimming drops the blank lines after the last section; with no instructions nothing is left,
    // hence no value.
    std::string_view trimmed = utf8::trim(out);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string truncate_with_marker(std::string_view text, size_t max_bytes, std::string_view marker) {
    if (text.size() <= max_bytes) return std::string(text);
    // The marker's bytes come out of the limit: with max_bytes 10 and a 3-byte marker at most 7
    // bytes of text stay, fewer when that cut falls inside a character.
    size_t keep = marker.size() >= max_bytes ? 0 : max_bytes - marker.size();
    keep = utf8::floor_boundary(text, keep);
    std::string out(text.substr(0, keep));
    out += marker;
    return out;
}

bool is_home_directory(const stdfs::path& path) {
    auto home = env::get("HOME");
    if (!home) home = env::get("USERPROFILE");
    if (!home) return false;
    stdfs::path h(*home);
    if (path == h) return true;
    std::error_code e1, e2;
    // Canonical paths settle symbolic links and `..`; when either path cannot be resolved the
    // answer is false.
    stdfs::path a = stdfs::canonical(path, e1);
    stdfs::path b = stdfs::canonical(h, e2);
    if (e1 || e2) return false;
    return a == b;
}

}  // namespace brenwick
