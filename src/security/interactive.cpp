#include "security/interactive.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <unordered_set>

#include "security/command_reading.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::security {

namespace stdfs = std::filesystem;

namespace {

// Files larger than this count as absent: a command that names a big data
// file must not cost its whole size in memory.
constexpr std::uintmax_t kMaxSourceBytes = 4u << 20;

constexpr std::array<std::string_view, 37> kNeverInteractive = {
    "cat",  "head",   "tail",   "less",    "more",     "nl",   "sed",      "awk",  "grep", "rg",
    "wc",   "stat",   "file",   "ls",      "dir",      "type", "find",     "chmod", "chown", "git",
    "diff", "ruff",   "flake8", "pylint",  "mypy",     "pyright", "black", "isort", "autopep8", "eslint",
    "prettier", "tsc", "rustc", "gcc",     "g++",      "clang", "pytest"};

constexpr std::array<std::string_view, 9> kQuietModules = {
    "pip", "venv", "pytest", "unittest", "json.tool", "ensurepip", "py_compile", "compileall", "http.server"};

constexpr std::array<std::string_view, 17> kStdinMarkers = {
    "input(",   "sys.stdin",       "getpass(", "fileinput.input(", "cmd.Cmd",    "msvcrt.getch",
    "readline(", "createInterface(", "process.stdin", "prompt(",    "io::stdin",  "stdin().read_line",
    "os.Stdin", "fmt.Scan",        "scanf(",   "std::cin",         "getchar("};

template <size_t N>
bool in(const std::array<std::string_view, N>& table, std::string_view w) {
    return std::find(table.begin(), table.end(), w) != table.end();
}

std::string_view trim_set(std::string_view w, std::string_view set) {
    while (!w.empty() && set.find(w.front()) != std::string_view::npos) w.remove_prefix(1);
    while (!w.empty() && set.find(w.back()) != std::string_view::npos) w.remove_suffix(1);
    return w;
}

constexpr std::string_view kWordTrim = "\"&'(),;`|";
constexpr std::string_view kModuleTrim = "\"&';|";
constexpr std::string_view kQuoteTrim = "\"'";

// The whole content of a regular UTF-8 file of bounded size, else nothing.
std::optional<std::string> read_text_file(const stdfs::path& p) {
    std::error_code ec;
    if (!stdfs::is_regular_file(p, ec) || ec) return std::nullopt;
    auto size = stdfs::file_size(p, ec);
    if (ec || size > kMaxSourceBytes) return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || data.size() > kMaxSourceBytes || !utf8::is_valid(data)) return std::nullopt;
    return data;
}

bool file_reads_stdin(const stdfs::path& p) {
    auto content = read_text_file(p);
    return content && source_reads_stdin(*content);
}

bool script_line_reads(std::string_view content) {
    for (auto line : text::split(content, '\n')) {
        std::string_view l = line;
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        l = utf8::trim_start(l);
        if (l.empty() || l[0] == '#') continue;
        if (l == "read" || text::starts_with(l, "read ") || text::starts_with(l, "read\t") ||
            text::starts_with(l, "select "))
            return true;
    }
    return false;
}

std::string command_name(std::string_view word) {
    std::string_view name = word;
    size_t s = word.find_last_of("/\\");
    if (s != std::string_view::npos) {
        std::string_view last = word.substr(s + 1);
        if (!last.empty() && utf8::is_valid(last)) name = last;
    }
    return text::ascii_lower(trim_set(name, kQuoteTrim));
}

bool early_no(const std::string& name, const std::vector<std::string>& args) {
    if (in(kNeverInteractive, name)) return true;
    auto has = [&](std::string_view a) { return std::find(args.begin(), args.end(), a) != args.end(); };
    if ((name == "sh" || name == "zsh" || name == "bash") && has("-n")) return true;
    if (name == "node" && (has("-c") || has("--check"))) return true;
    if (name == "cargo" && !args.empty() &&
        (args[0] == "test" || args[0] == "check" || args[0] == "build" || args[0] == "clippy" || args[0] == "fmt"))
        return true;
    if (name.find("python") != std::string::npos) {
        auto m = std::find(args.begin(), args.end(), "-m");
        if (m != args.end() && m + 1 != args.end() && in(kQuietModules, *(m + 1))) return true;
    }
    return false;
}

// Programs that draw on a terminal and read its keys until the user quits:
// without one they wait (or fail only after a long while). vim's silent
// batch mode and its headless mode read no keys.
bool is_terminal_program(std::string_view name, std::span<const std::string> args) {
    auto has = [&](std::initializer_list<std::string_view> set) {
        return std::any_of(args.begin(), args.end(), [&](const std::string& a) {
            return std::find(set.begin(), set.end(), a) != set.end();
        });
    };
    if (has({"--version", "--help", "-h"})) return false;
    if (name == "vi" || name == "vim" || name == "nvim" || name == "view" || name == "vimdiff" || name == "ex")
        return !has({"-es", "-Es", "-e", "-s", "--headless", "--not-a-term"});
    if (name == "emacs") return !has({"--batch", "-batch", "--script", "--daemon"});
    return name == "nano" || name == "pico" || name == "micro" || name == "joe" || name == "mcedit" ||
           name == "top" || name == "htop" || name == "btop" || name == "tig";
}

// git subcommands that open the editor or ask about each change: a commit
// given no message (nor told to keep one), `rebase -i`, `add -p`/`add -i`.
// An editor set on the line (GIT_EDITOR=true, `-c core.editor=`) answers.
bool git_waits_for_terminal(const std::vector<std::string>& words, const std::vector<std::string>& assignments) {
    for (const auto& a : assignments) {
        if (a.starts_with("GIT_EDITOR=") || a.starts_with("EDITOR=") || a.starts_with("VISUAL=") ||
            a.starts_with("GIT_SEQUENCE_EDITOR="))
            return false;
    }
    size_t k = 1;
    while (k < words.size() && words[k].starts_with("-")) {
        const std::string& g = words[k];
        if (g == "-c" && k + 1 < words.size() && words[k + 1].starts_with("core.editor=")) return false;
        k += (g == "-C" || g == "-c") ? 2 : 1;
    }
    if (k >= words.size()) return false;
    const std::string& sub = words[k];
    auto any = [&](auto pred) { return std::any_of(words.begin() + static_cast<long>(k) + 1, words.end(), pred); };
    if (sub == "commit") {
        return !any([](const std::string& a) {
            return a.starts_with("-m") || a.starts_with("--message") || a.starts_with("-F") || a.starts_with("--file") ||
                   a.starts_with("-C") || a.starts_with("--reuse-message") || a == "--no-edit" ||
                   a.starts_with("--fixup") || a == "--dry-run" || a == "-h" || a == "--help" ||
                   (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('m') != std::string::npos);
        });
    }
    if (sub == "rebase") return any([](const std::string& a) { return a == "-i" || a == "--interactive"; });
    if (sub == "add") {
        return any([](const std::string& a) {
            return a == "-p" || a == "--patch" || a == "-i" || a == "--interactive" || a == "-e" || a == "--edit";
        });
    }
    return false;
}

bool has_extension_go(const stdfs::path& entry) {
    std::string name = entry.filename().string();
    if (name == "..") return false;
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    return name.substr(dot + 1) == "go";
}

}  // namespace

bool source_reads_stdin(std::string_view text) {
    for (auto marker : kStdinMarkers) {
        if (text.find(marker) != std::string_view::npos) return true;
    }
    // "read-host" in any ASCII case, found without a lowered copy of the text.
    constexpr std::string_view kReadHost = "read-host";
    const auto same = [](char a, char b) { return text::ascii_lower_byte(a) == b; };
    return std::search(text.begin(), text.end(), kReadHost.begin(), kReadHost.end(), same) != text.end();
}

namespace {

// The files one test has already looked at and found to need no terminal:
// every command of a line looks in the same folders, so a word or module
// named again (a long line repeats its programs and options) is not looked
// up again.
struct LookedAt {
    std::unordered_set<std::string> words, modules;
    std::unordered_set<std::string> segments;  // written texts already read for a program of their own
    bool cargo = false, go = false;
};

// The test of one command: `words` as the command receives them, `segment`
// its text as written (where an inline program shows), `spoken` its words
// joined (where "cargo run" and "go run ." are looked for).
bool command_needs_interactive_terminal(const std::vector<std::string>& words, std::string_view segment,
                                        std::string_view spoken, const std::vector<stdfs::path>& dirs,
                                        LookedAt& looked) {
    if (words.empty()) return false;
    size_t cmd = 0;
    while (cmd < words.size() && words[cmd].find('=') != std::string::npos && words[cmd][0] != '-') ++cmd;
    if (cmd < words.size()) {
        const std::string name = command_name(words[cmd]);
        std::vector<std::string> args;
        for (size_t k = cmd + 1; k < words.size(); ++k) args.push_back(text::ascii_lower(trim_set(words[k], kQuoteTrim)));
        if (early_no(name, args)) return false;
    }

    // A long line repeats its commands' texts: each is read once.
    if (looked.segments.emplace(segment).second && source_reads_stdin(segment)) return true;

    for (size_t idx = 0; idx < words.size(); ++idx) {
        std::string_view trimmed = trim_set(words[idx], kWordTrim);
        if (trimmed.empty()) continue;
        if (trimmed == "-m" && idx > 0 && text::ascii_lower(words[idx - 1]).find("python") != std::string::npos &&
            idx + 1 < words.size()) {
            std::string module(trim_set(words[idx + 1], kModuleTrim));
            std::replace(module.begin(), module.end(), '.', '/');
            if (looked.modules.insert(module).second) {
                for (const auto& dir : dirs) {
                    if (file_reads_stdin(dir / (module + ".py")) || file_reads_stdin(dir / module / "__main__.py"))
                        return true;
                }
            }
        }
        std::string key(trimmed);
        if (looked.words.contains(key)) continue;  // looked up before the node is made
        looked.words.insert(std::move(key));
        const bool is_script = text::ends_with(trimmed, ".sh") || text::ends_with(trimmed, ".bash") ||
                               text::ends_with(trimmed, ".zsh");
        for (const auto& dir : dirs) {
            auto content = read_text_file(dir / stdfs::path(std::string(trimmed)));
            if (!content) continue;
            if (source_reads_stdin(*content)) return true;
            if (is_script && script_line_reads(*content)) return true;
        }
    }

    const std::string lowered = text::ascii_lower(spoken);
    if (!looked.cargo && lowered.find("cargo run") != std::string::npos) {
        looked.cargo = true;
        for (const auto& dir : dirs) {
            if (file_reads_stdin(dir / "src" / "main.rs")) return true;
        }
    }
    if (!looked.go && lowered.find("go run .") != std::string::npos) {
        looked.go = true;
        for (const auto& dir : dirs) {
            std::error_code ec;
            stdfs::directory_iterator it(dir, ec), end;
            for (; !ec && it != end; it.increment(ec)) {
                if (has_extension_go(it->path()) && file_reads_stdin(it->path())) return true;
            }
        }
    }
    return false;
}

}  // namespace

bool needs_interactive_terminal(const CommandReading& reading, const stdfs::path& workspace_root) {
    // The candidate folders: the workspace root, then every existing folder a
    // `cd` of the line names, in order.
    std::vector<stdfs::path> dirs{workspace_root};
    for (const auto& c : reading.commands()) {
        if (c.name() != "cd" || c.fields.size() < 2) continue;
        std::string_view target = trim_set(c.fields[1].value, kWordTrim);
        if (target.empty() || target[0] == '-') continue;
        stdfs::path joined = workspace_root / stdfs::path(std::string(target));
        std::error_code ec;
        if (!stdfs::is_directory(joined, ec) || ec) continue;
        if (std::find(dirs.begin(), dirs.end(), joined) == dirs.end()) dirs.push_back(joined);
    }
    // One buffer for every command's words and their joined text: its
    // strings are reused, not made anew for each command.
    std::vector<std::string> words;
    std::string spoken;
    LookedAt looked;
    for (const auto& c : reading.commands()) {
        words.resize(c.fields.size());
        spoken.clear();
        for (size_t k = 0; k < c.fields.size(); ++k) {
            words[k].assign(c.fields[k].value);
            if (!spoken.empty()) spoken += ' ';
            spoken += c.fields[k].value;
        }
        if (!words.empty()) {
            if (is_terminal_program(c.program, std::span<const std::string>(words).subspan(1))) return true;
            if (std::string_view(c.program) == "git" && git_waits_for_terminal(words, c.assignments)) return true;
        }
        if (command_needs_interactive_terminal(words, c.written, spoken, dirs, looked)) return true;
    }
    return false;
}

bool needs_interactive_terminal(std::string_view command, const stdfs::path& workspace_root) {
    return needs_interactive_terminal(read_command_line(command), workspace_root);
}

}  // namespace brenwick::security
