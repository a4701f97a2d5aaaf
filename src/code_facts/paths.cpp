/*
 * Works on paths and shell commands purely as text; the file system is not consulted. One group
 * brings the spellings of a path to a common form with "/" separators, which the directory and
 * join helpers build on. A second group answers yes or no from constant word tables, where the
 * extension tests share one in-place, lower-casing reader. The last group reads tool traffic: it
 * splits commands into words, recognises commands that only look at files, and takes search hits
 * apart.
 */
#include "code_facts/paths.hpp"

#include <array>

#include "code_facts/internal.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::code_facts {

namespace {

using detail::in_table;
using detail::last_component;

// Reached through Extension, which lower-cases the text and ignores more than four characters, so
// a longer or capitalised entry here would never match.
constexpr std::array<std::string_view, 36> kKnownFileExtensions = {
    "c",    "h",    "rs",   "py",   "ts",   "js",   "md",   "sh",   "go",   "sk",   "cc",   "kt",
    "rb",   "pyi",  "tsx",  "jsx",  "mjs",  "cjs",  "yml",  "sql",  "cpp",  "hpp",  "php",  "css",
    "txt",  "cfg",  "ini",  "toml", "yaml", "json", "bash", "java", "lock", "html", "scss", "conf"};

constexpr std::array<std::string_view, 24> kSourceCodeExtensions = {
    "c",   "h",   "rs",  "py",  "ts",  "js",  "sh",  "go",  "sk",  "cc",   "kt",   "rb",
    "pyi", "tsx", "jsx", "mjs", "cjs", "sql", "cpp", "hpp", "php", "toml", "bash", "java"};

constexpr std::array<std::string_view, 23> kSymbolSourceExtensions = {
    "c",   "h",   "rs",  "py",  "ts",  "js",  "go",  "sk",  "cc",  "hh",  "kt",  "rb",
    "pyi", "tsx", "jsx", "mjs", "cjs", "cpp", "hpp", "hxx", "kts", "php", "java"};

// Looked up with the word itself and not through Extension, so entries longer than four
// characters, such as "sqlite", do match. The word must already be lower case.
constexpr std::array<std::string_view, 65> kFileExtensionWords = {
    "c",    "h",    "rs",   "py",   "ts",   "js",   "md",   "sh",    "go",    "sk",    "cc",   "hh",   "kt",
    "rb",   "so",   "gz",   "db",   "pyi",  "tsx",  "jsx",  "mjs",   "cjs",   "yml",   "sql",  "cpp",  "hpp",
    "hxx",  "kts",  "php",  "css",  "txt",  "cfg",  "ini",  "env",   "xml",   "csv",   "log",  "exe",  "dll",
    "zip",  "tar",  "png",  "svg",  "jpg",  "pdf",  "map",  "mod",   "sum",   "toml",  "yaml", "json", "bash",
    "java", "lock", "html", "scss", "sass", "less", "conf", "wasm",  "jpeg",  "test",  "spec", "dylib", "sqlite"};

constexpr std::array<std::string_view, 20> kTrackedToolNames = {
    "glob",       "grep",       "bash",          "list_dir",       "subagent",
    "view_file",  "read_file",  "edit_file",     "write_file",     "list_files",
    "find_files", "git_action", "web_search",    "apply_patch",    "search_code",
    "run_command", "list_directory", "fetch_web_page", "scan_blast_radius", "lookup_crystal_memory"};

// Also steers the path reading of prose: with "src" listed, an unflagged "src/util" counts as a
// path. A new entry makes more word pairs pass there and may call for new prose phrases.
constexpr std::array<std::string_view, 35> kCommonTopDirs = {
    "src",     "lib",     "bin",     "cmd",      "pkg",      "api",      "tui",      "web",     "mcp",
    "apps",    "docs",    "auth",    "dist",     "tools",    "tests",    "agent",    "crates",  "config",
    "worker",  "server",  "kernel",  "doctor",   "agents",   "target",   "engines",  "scripts", "backend",
    "gateway", "crystal", "packages", "frontend", "internal", "research", "vestrel", "local-overlays"};

constexpr std::array<std::string_view, 9> kMissingPathPhrases = {
    "does not exist", "doesn't exist",  "no such file",     "not found",         "cannot access",
    "failed to read", "failed to open", "no matches found", "no files matching"};

// Compared with the last component of a segment's first word, so "/usr/bin/ls" counts as "ls".
constexpr std::array<std::string_view, 17> kInspectionCommands = {
    "ls", "fd", "rg", "ag", "wc", "nl", "du", "cat", "tree", "find", "grep", "head", "tail", "less", "more", "stat",
    "file"};

constexpr std::array<std::string_view, 6> kInspectionGitVerbs = {"log", "diff", "show", "grep", "status", "ls-files"};

constexpr bool is_wrapping_char(char c) {
    switch (c) {
        case '<': case '>': case '"': case '\'': case '(': case ')':
        case '[': case ']': case '{': case '}': case '`':
            return true;
        default:
            return false;
    }
}

// Extensions longer than this never count.
constexpr std::size_t kMaxExtensionSize = 4;

// The lower-cased extension of the last component, or none. A "." at the
// start of the component begins an extension only when `leading_dot_counts`.
// Held in place: the path tests ask this of every path they see.
class Extension {
public:
    Extension(std::string_view path, bool leading_dot_counts) {
        std::string_view name = last_component(path);
        auto dot = name.rfind('.');
        // Returning early leaves size_ at 0, which stands for no extension. For ".bash" the dot is
        // at index 0, so the answer depends on the flag: is_source_code_path accepts it,
        // has_known_file_extension does not.
        if (dot == std::string_view::npos || (dot == 0 && !leading_dot_counts)) return;
        std::string_view ext = name.substr(dot + 1);
        if (ext.empty() || ext.size() > kMaxExtensionSize) return;
        size_ = ext.size();
        std::ranges::transform(ext, bytes_.begin(), text::ascii_lower_byte);
    }
    // Empty when there is none.
    std::string_view text() const { return {bytes_.data(), size_}; }

private:
    std::array<char, kMaxExtensionSize> bytes_{};
    std::size_t size_ = 0;
};

template <std::size_t N>
bool extension_in(std::string_view path, bool leading_dot_counts, const std::array<std::string_view, N>& table) {
    // Kept in a local because text() views the bytes inside the object.
    const Extension ext(path, leading_dot_counts);
    return !ext.text().empty() && in_table(table, ext.text());
}

}  // namespace

// Splits at white space only; quotes have no effect. The words are views into `command`, which
// must outlive them.
std::vector<std::string_view> split_command_words(std::string_view command) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    auto word_start = std::string_view::npos;
    auto flush = [&](std::size_t end) {
        if (word_start == std::string_view::npos) return;
        std::string_view w = command.substr(word_start, end - word_start);
        word_start = std::string_view::npos;
        // Leaves out assignments, so "LEVEL=debug rg foo" gives "rg" and "foo" and the program
        // comes first. An option such as "--color=never" is kept for its leading dash.
        if (w.find('=') != std::string_view::npos && !w.starts_with('-')) return;
        words.push_back(w);
    };
    while (pos < command.size()) {
        std::size_t at = pos;
        char32_t cp = utf8::decode(command, pos);
        if (utf8::is_whitespace(cp)) {
            flush(at);
        } else if (word_start == std::string_view::npos) {
            word_start = at;
        }
    }
    flush(command.size());
    return words;
}

// Each step prepares the next: wrapping marks go first, then backslashes become slashes, and only
// then can a leading "./" be recognised. ".\src\a.rs" in backquotes ends as "src/a.rs". Inner ".."
// and doubled slashes stay, and "/" alone gives an empty text.
std::string normalize_path_text(std::string_view path) {
    std::string_view trimmed = utf8::trim(path);
    std::string_view s = trimmed;
    while (!s.empty() && is_wrapping_char(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_wrapping_char(s.back())) s.remove_suffix(1);
    std::string out(s);
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    std::size_t skip = 0;
    while (out.size() - skip >= 2 && out[skip] == '.' && out[skip + 1] == '/') skip += 2;
    out.erase(0, skip);
    while (!out.empty() && out.back() == '/') out.pop_back();
    if (out.empty() && (trimmed == "." || trimmed == "./")) return ".";
    return out;
}

std::string_view normalize_path_text(std::string_view path, std::string& storage) {
    // Printable ASCII at both ends: no white space to trim there.
    auto plain_end = [](char c) { return c > ' ' && c < '\x7F' && !is_wrapping_char(c); };
    // Must be false for any text the full version would change. Non-ASCII end bytes fail plain_end
    // whether char is signed or not, so a possible Unicode space takes the slow way. The result
    // views `path` or `storage` and lives no longer than that one.
    const bool normal = !path.empty() && plain_end(path.front()) && plain_end(path.back()) && path.back() != '/' &&
                        !path.starts_with("./") && path.find('\\') == std::string_view::npos;
    if (normal) return path;
    storage = normalize_path_text(path);
    return storage;
}

std::string normalize_dir_arg(std::string_view dir) {
    std::string_view t = utf8::trim(dir);
    if (t.empty() || t == "." || t == "./") return ".";
    std::string n = normalize_path_text(t);
    // Text that normalises to nothing, such as "/", also means the current directory, so the
    // result is never empty.
    return n.empty() ? "." : n;
}

std::vector<std::string> normalize_relative_paths(std::span<const std::string> paths) {
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const auto& p : paths) out.push_back(normalize_dir_arg(p));
    return out;
}

// Gives "src" for "src/a.rs", and "." for both "a.rs" and "/a.rs". The path is not normalised
// first.
std::string parent_dir_or_dot(std::string_view path) {
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return ".";
    return std::string(path.substr(0, slash));
}

// Resolves `relative` on a stack that starts with the pieces of `base`: "src/x" with "../y/a.rs"
// drops "x" and gives "src/y/a.rs". A leading "/" in `relative` has no effect, as empty pieces are
// skipped.
std::optional<std::string> join_relative_path(std::string_view base, std::string_view relative) {
    std::vector<std::string> stack;
    std::string b = normalize_dir_arg(base);
    if (b != ".") {
        for (auto& piece : text::split(b, '/')) {
            if (!piece.empty()) stack.push_back(std::move(piece));
        }
    }
    std::string rel(utf8::trim(relative));
    for (char& c : rel) {
        if (c == '\\') c = '/';
    }
    for (auto& piece : text::split(rel, '/')) {
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            // Climbing above the starting point gives no path instead of stopping at the top.
            if (stack.empty()) return std::nullopt;
            stack.pop_back();
            continue;
        }
        stack.push_back(std::move(piece));
    }
    if (stack.empty()) return std::nullopt;
    return text::join(stack, "/");
}

bool is_tracked_tool_name(std::string_view name) { return in_table(kTrackedToolNames, name); }
bool is_file_extension_word(std::string_view word) { return in_table(kFileExtensionWords, word); }
bool has_known_file_extension(std::string_view path) { return extension_in(path, false, kKnownFileExtensions); }
bool is_source_code_path(std::string_view path) { return extension_in(path, true, kSourceCodeExtensions); }
bool is_symbol_source_path(std::string_view path) { return extension_in(path, false, kSymbolSourceExtensions); }
bool is_common_top_dir(std::string_view word) { return in_table(kCommonTopDirs, word); }

// The phrases are lower case and searched as written, so the caller must pass lower-cased output.
bool reports_missing_path(std::string_view lowered_output) {
    for (std::string_view phrase : kMissingPathPhrases) {
        if (lowered_output.find(phrase) != std::string_view::npos) return true;
    }
    return false;
}

// Looks for the first colon followed by digits and then ":", a space or the line's end.
// "src/a.rs:12:  fn x()" gives "src/a.rs" and "fn x()"; the number is not returned. In
// "C:\a.rs:12:x" the first colon has no digits after it, so the search goes on to the second.
std::optional<std::pair<std::string_view, std::string_view>> parse_search_hit_line(std::string_view line) {
    for (std::size_t colon = line.find(':'); colon != std::string_view::npos; colon = line.find(':', colon + 1)) {
        if (colon == 0) continue;
        std::size_t digits_end = colon + 1;
        while (digits_end < line.size() && detail::is_ascii_digit(line[digits_end])) ++digits_end;
        if (digits_end == colon + 1) continue;
        if (digits_end < line.size() && line[digits_end] != ':' && line[digits_end] != ' ') continue;
        std::string_view path = utf8::trim(line.substr(0, colon));
        // Paths with a space are not taken, which keeps a sentence such as "see line:12" from
        // reading as a hit.
        if (path.empty() || path.find(' ') != std::string_view::npos) continue;
        std::string_view rest = line.substr(digits_end);
        if (rest.starts_with(':')) rest.remove_prefix(1);
        return std::pair{path, utf8::trim_start(rest)};
    }
    return std::nullopt;
}

bool has_inspection_segment(std::string_view command) {
    std::size_t start = 0;
    // The bound includes size() so that an empty last segment is still a valid substr. "&&" yields
    // an empty segment between its two bytes, which has no words and is passed over.
    while (start <= command.size()) {
        std::size_t end = command.find_first_of("\n&;|", start);
        if (end == std::string_view::npos) end = command.size();
        auto words = split_command_words(command.substr(start, end - start));
        if (!words.empty()) {
            std::string_view program = last_component(words[0]);
            if (in_table(kInspectionCommands, program)) return true;
            // The verb must come directly after "git": "git log" counts, "git -C dir log" does
            // not.
            if (program == "git" && words.size() >= 2 && in_table(kInspectionGitVerbs, words[1])) return true;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace brenwick::code_facts
