/*
 * Finds Markdown files in up to two commands folders and turns them into named prompts.
 * `load_custom_commands` walks the workspace folder and then the global one into a single list;
 * `walk` derives a name from the file's path, drops names already in the list and hands the rest
 * to `parse_custom_command_file`. Since the first file to claim a name keeps it, the order of the
 * two walks lets a workspace command replace a global one. `expand_custom_command` later merges
 * the typed arguments into the stored prompt.
 */
#include "session/custom_commands.hpp"

#include <sys/stat.h>

#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/folders.hpp"
#include "session/commands.hpp"
#include "tui/console_lines.hpp"
#include "util/fs.hpp"
#include "util/terminal_text.hpp"
#include "util/utf8.hpp"

namespace brenwick::session {

namespace stdfs = std::filesystem;

namespace {

// File names and paths may hold control characters, so the text goes through `terminal_safe`
// before it is printed.
void warn(std::string_view text) {
    tui::print_tag_line("", tui::Style{}, text::terminal_safe(text), tui::Stream::Stderr);
}

using Visited = std::set<std::pair<dev_t, ino_t>>;

// Compares whole path components, so /a/commands-old is not inside /a/commands, and a path counts
// as inside itself. It does not resolve links; `walk` passes canonical paths.
bool is_inside(const stdfs::path& inner, const stdfs::path& outer) {
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

std::string strip_md(std::string s) {
    if (s.ends_with(".md")) s.resize(s.size() - 3);
    return s;
}

bool is_builtin(std::span<const std::string_view> builtins, std::string_view name) {
    for (std::string_view b : builtins) {
        if (b.size() > 1 && b.substr(1) == name) return true;
    }
    return false;
}

void walk(const stdfs::path& dir, const stdfs::path& root, const stdfs::path& root_canon, bool project,
          std::span<const std::string_view> builtins, std::vector<CustomCommand>& out, Visited& visited) {
    struct stat st {};
    // `stat` follows links, so the device and inode are those of the target folder, and a link
    // back to a folder already walked ends the recursion here.
    if (::stat(dir.c_str(), &st) != 0 || !visited.insert({st.st_dev, st.st_ino}).second) return;
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec);
    if (ec) return;
    for (const stdfs::directory_entry& entry : it) {
        const stdfs::path& p = entry.path();
        std::error_code e1;
        stdfs::path canon = stdfs::canonical(p, e1);
        // Tested before the folder and file branches, so a link found to lead outside is neither
        // entered nor read.
        if (!e1 && !root_canon.empty() && !is_inside(canon, root_canon)) {
            warn(fmt::format("  [SECURITY] Custom command `{}` ignored: points outside commands directory.", p.string()));
            continue;
        }
        if (entry.is_directory(e1)) {
            walk(p, root, root_canon, project, builtins, out, visited);
            continue;
        }
        std::string file = p.filename().string();
        // A file called just ".md" would have an empty name.
        if (!entry.is_regular_file(e1) || !file.ends_with(".md") || file.size() <= 3) continue;
        // On failure `file_size` returns the largest value of its type, so such a file is refused
        // as well.
        if (entry.file_size(e1) > kCustomCommandMaxBytes) {
            warn(fmt::format("  ▲ Custom command `{}` ignored: exceeds 64 KiB size limit.", p.string()));
            continue;
        }
        std::string name;
        bool bad = false;
        // Folders become name parts: git/commit.md under the root gives "git:commit".
        for (const stdfs::path& part : p.lexically_relative(root)) {
            std::string text = part.string();
            if (text.find("..") != std::string::npos || text.find('/') != std::string::npos ||
                text.find('\\') != std::string::npos || text.empty() || text == ".") {
                bad = true;
                break;
            }
            if (!name.empty()) name += ':';
            name += strip_md(text);
        }
        if (bad || name.empty()) continue;
        if (is_builtin(builtins, name)) {
            warn(fmt::format("  ▲ Custom command `/{}` ignored: collisions with built-in command.", name));
            continue;
        }
        if (find_custom_command(out, name)) continue;
        if (auto cmd = parse_custom_command_file(p, name, project)) out.push_back(std::move(*cmd));
    }
}

std::string unquote(std::string_view v) {
    v = utf8::trim(v);
    // The length test stops a single quote mark from counting as both ends. One pair of double
    // quotes goes first, then one pair of single quotes, so "'x'" gives x.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
    return std::string(utf8::trim(v));
}

}  // namespace

std::optional<stdfs::path> global_commands_dir() {
    if (const char* dir = std::getenv("BRENWICK_CONFIG_DIR"); dir && *dir && utf8::is_valid(dir)) {
        return stdfs::path(dir) / "commands";
    }
    auto roaming = platform::roaming_app_data_dir();
    if (!roaming) return std::nullopt;
    return *roaming / "brenwick" / "commands";
}

void walk_custom_commands_dir(const stdfs::path& root, bool project, std::span<const std::string_view> builtin_names,
                              std::vector<CustomCommand>& out) {
    std::error_code ec;
    if (!stdfs::is_directory(root, ec)) return;
    stdfs::path canon = stdfs::canonical(root, ec);
    if (ec) canon.clear();
    // The set of visited folders starts empty for each root; names already taken are still
    // skipped, because `out` is shared.
    Visited visited;
    walk(root, root, canon, project, builtin_names, out, visited);
}

std::vector<CustomCommand> load_custom_commands(const stdfs::path& workspace, std::span<const std::string_view> builtin_names,
                                                bool trusted) {
    std::vector<CustomCommand> out;
    if (trusted) walk_custom_commands_dir(workspace / ".brenwick" / "commands", true, builtin_names, out);
    if (auto global = global_commands_dir()) walk_custom_commands_dir(*global, false, builtin_names, out);
    return out;
}

std::optional<CustomCommand> parse_custom_command_file(const stdfs::path& path, std::string_view name, bool project) {
    auto bytes = brenwick::fs::read_regular_file(path, kCustomCommandMaxBytes);
    if (!bytes || !utf8::is_valid(*bytes)) return std::nullopt;
    std::string_view text = utf8::trim(*bytes);
    // The result for a file without frontmatter: the whole trimmed text is the prompt. An unclosed
    // header returns this same value.
    CustomCommand cmd{std::string(name), "Custom command prompt", std::string(text), path, project};
    if (text.size() < 3 || !text.starts_with("---")) return cmd;
    size_t close = text.find("---", 3);
    if (close == std::string_view::npos) {
        warn(fmt::format("  ▲ Custom command `{}`: malformed frontmatter delimiter; treating as pure prompt.", name));
        return cmd;
    }
    std::string_view front = text.substr(3, close - 3);
    cmd.prompt = std::string(utf8::trim(text.substr(close + 3)));
    cmd.description = fmt::format("Custom {} command", name);
    size_t pos = 0;
    while (pos <= front.size()) {
        size_t nl = front.find('\n', pos);
        std::string_view line = utf8::trim(front.substr(pos, nl == std::string_view::npos ? front.npos : nl - pos));
        // The prefix is 12 characters long, so `substr(12)` stays in range even when nothing
        // follows the colon. An empty value keeps the default description, and a later non-empty
        // line replaces an earlier one.
        if (line.size() > 11 && line.starts_with("description:")) {
            std::string value = unquote(line.substr(12));
            if (!value.empty()) cmd.description = std::move(value);
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return cmd;
}

// The pointer refers to an element of `list` and dangles once the vector reallocates or is
// destroyed.
const CustomCommand* find_custom_command(const std::vector<CustomCommand>& list, std::string_view name) {
    for (const CustomCommand& c : list) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

std::string expand_custom_command(const CustomCommand& command, std::string_view args) {
    std::string_view a = utf8::trim(args);
    constexpr std::string_view kPlaceholder = "$ARGUMENTS";
    if (command.prompt.find(kPlaceholder) != std::string::npos) {
        std::string out;
        std::string_view rest = command.prompt;
        // The search goes on after each placeholder in the prompt, not in the inserted text, so
        // arguments that contain "$ARGUMENTS" cannot start another round. "Check $ARGUMENTS now"
        // with "a.cpp" gives "Check a.cpp now"; empty arguments just remove the placeholder.
        for (size_t at; (at = rest.find(kPlaceholder)) != std::string_view::npos; rest = rest.substr(at + kPlaceholder.size())) {
            out += rest.substr(0, at);
            out += a;
        }
        out += rest;
        return out;
    }
    std::string prompt(utf8::trim(command.prompt));
    if (a.empty()) return prompt;
    return fmt::format("{}\n\n{}", prompt, a);
}

std::vector<std::string_view> builtin_command_names() {
    std::vector<std::string_view> names;
    for (const auto& c : kSlashCommands) names.push_back(c.name);
    return names;
}

}  // namespace brenwick::session
