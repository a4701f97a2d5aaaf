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
#include <unordered_map>
#include <unordered_set>

#include "security/command_reading.hpp"
#include "shell/word_set.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::security {

namespace stdfs = std::filesystem;

namespace {

// Files larger than this count as absent: a command that names a big data
// file must not cost its whole size in memory.
constexpr std::uintmax_t kMaxSourceBytes = 4u << 20;

// Programs that never wait for the keyboard, whatever their words.
const WordSet& never_interactive() {
    static const WordSet set = {"cat",  "head",   "tail",   "less",    "more",     "nl",   "sed",      "awk",  "grep", "rg",
                                "wc",   "stat",   "file",   "ls",      "dir",      "type", "find",     "chmod", "chown", "git",
                                "diff", "ruff",   "flake8", "pylint",  "mypy",     "pyright", "black", "isort", "autopep8",
                                "eslint", "prettier", "tsc", "rustc", "gcc",     "g++",      "clang", "pytest"};
    return set;
}

// Programs that move, make or print the names they are given and never
// run one nor wait for the keyboard: opening each operand as a possible
// script (`rm -rf build/*` names every file of the folder) would cost the
// files' size, not the line's.
const WordSet& never_runs_operands() {
    static const WordSet set = {"rm",    "rmdir", "mv",       "cp",     "ln",       "mkdir",    "touch",
                                "unlink", "truncate", "echo", "printf", "basename", "dirname", "realpath",
                                "readlink", "du"};
    return set;
}

const WordSet& quiet_modules() {
    static const WordSet set = {"pip",        "venv",       "pytest",     "unittest",   "json.tool",
                                "ensurepip",  "py_compile", "compileall", "http.server"};
    return set;
}

constexpr std::array<std::string_view, 17> kStdinMarkers = {
    "input(",   "sys.stdin",       "getpass(", "fileinput.input(", "cmd.Cmd",    "msvcrt.getch",
    "readline(", "createInterface(", "process.stdin", "prompt(",    "io::stdin",  "stdin().read_line",
    "os.Stdin", "fmt.Scan",        "scanf(",   "std::cin",         "getchar("};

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

// `words`: the program's arguments as it receives them. Only the few
// programs whose arguments decide have them lower-cased (into `args`, a
// buffer kept across commands).
bool early_no(const std::string& name, std::span<const std::string_view> words, std::vector<std::string>& args) {
    if (never_interactive().contains(name) || never_runs_operands().contains(name)) return true;
    const bool shell = name == "sh" || name == "zsh" || name == "bash";
    const bool python = name.find("python") != std::string::npos;
    if (!shell && !python && name != "node" && name != "cargo") return false;
    args.resize(words.size());
    for (size_t k = 0; k < words.size(); ++k) {
        args[k].assign(trim_set(words[k], kQuoteTrim));
        text::ascii_lower_in_place(args[k]);
    }
    auto has = [&](std::string_view a) { return std::find(args.begin(), args.end(), a) != args.end(); };
    if (shell && has("-n")) return true;
    if (name == "node" && (has("-c") || has("--check"))) return true;
    if (name == "cargo" && !args.empty() &&
        (args[0] == "test" || args[0] == "check" || args[0] == "build" || args[0] == "clippy" || args[0] == "fmt"))
        return true;
    if (python) {
        auto m = std::find(args.begin(), args.end(), "-m");
        if (m != args.end() && m + 1 != args.end() && quiet_modules().contains(*(m + 1))) return true;
    }
    return false;
}

// Programs that draw on a terminal and read its keys until the user quits:
// without one they wait (or fail only after a long while). vim's silent
// batch mode and its headless mode read no keys.
bool is_terminal_program(std::string_view name, std::span<const std::string_view> args) {
    static const WordSet vi_family = {"vi", "vim", "nvim", "view", "vimdiff", "ex"};
    static const WordSet others = {"nano", "pico", "micro", "joe", "mcedit", "top", "htop", "btop", "tig"};
    const bool vi = vi_family.contains(name), emacs = name == "emacs";
    if (!vi && !emacs && !others.contains(name)) return false;
    auto has = [&](std::initializer_list<std::string_view> set) {
        return std::any_of(args.begin(), args.end(), [&](std::string_view a) {
            return std::find(set.begin(), set.end(), a) != set.end();
        });
    };
    if (has({"--version", "--help", "-h"})) return false;
    if (vi) return !has({"-es", "-Es", "-e", "-s", "--headless", "--not-a-term"});
    if (emacs) return !has({"--batch", "-batch", "--script", "--daemon"});
    return true;
}

// git subcommands that open the editor or ask about each change: a commit
// given no message (nor told to keep one), `rebase -i`, `add -p`/`add -i`.
// An editor set on the line (GIT_EDITOR=true, `-c core.editor=`) answers.
bool git_waits_for_terminal(std::span<const std::string_view> words, const std::vector<std::string>& assignments) {
    for (const auto& a : assignments) {
        if (a.starts_with("GIT_EDITOR=") || a.starts_with("EDITOR=") || a.starts_with("VISUAL=") ||
            a.starts_with("GIT_SEQUENCE_EDITOR="))
            return false;
    }
    size_t k = 1;
    while (k < words.size() && words[k].starts_with("-")) {
        const std::string_view g = words[k];
        if (g == "-c" && k + 1 < words.size() && words[k + 1].starts_with("core.editor=")) return false;
        k += (g == "-C" || g == "-c") ? 2 : 1;
    }
    if (k >= words.size()) return false;
    const std::string_view sub = words[k];
    auto any = [&](auto pred) { return std::any_of(words.begin() + static_cast<long>(k) + 1, words.end(), pred); };
    if (sub == "commit") {
        return !any([](std::string_view a) {
            return a.starts_with("-m") || a.starts_with("--message") || a.starts_with("-F") || a.starts_with("--file") ||
                   a.starts_with("-C") || a.starts_with("--reuse-message") || a == "--no-edit" ||
                   a.starts_with("--fixup") || a == "--dry-run" || a == "-h" || a == "--help" ||
                   (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('m') != std::string::npos);
        });
    }
    if (sub == "rebase") return any([](std::string_view a) { return a == "-i" || a == "--interactive"; });
    if (sub == "add") {
        return any([](std::string_view a) {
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
    return text::contains_any_case(text, "read-host");
}

namespace {

// The files one test has already looked at and found to need no terminal:
// every command of a line looks in the same folders, so a word or module
// named again (a long line repeats its programs and options) is not looked
// up again. The words and texts are views into the reading, which outlives
// the test.
struct LookedAt {
    std::unordered_set<std::string_view> words;
    // Texts already read for a program of their own, by their own copies
    // (a command's text is made when asked for).
    std::unordered_set<std::string, text::TextHash, std::equal_to<>> segments;
    std::unordered_set<std::string> modules;
    bool cargo = false, go = false;
    // Buffers kept across commands.
    std::vector<std::string> args;
    std::string spoken;
};

// The test of one command: `words` as the command receives them, `segment`
// its text as written (where an inline program shows); its words joined
// are where "cargo run" and "go run ." are looked for.
bool command_needs_interactive_terminal(std::span<const std::string_view> words, std::string_view segment,
                                        const std::vector<stdfs::path>& dirs, LookedAt& looked) {
    if (words.empty()) return false;
    size_t cmd = 0;
    while (cmd < words.size() && words[cmd].find('=') != std::string_view::npos && words[cmd][0] != '-') ++cmd;
    if (cmd < words.size() && early_no(command_name(words[cmd]), words.subspan(cmd + 1), looked.args)) return false;

    // A long line repeats its commands' texts: each is read once.
    if (!looked.segments.contains(segment)) {
        looked.segments.emplace(segment);
        if (source_reads_stdin(segment)) return true;
    }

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
        if (!looked.words.insert(trimmed).second) continue;  // looked up before
        const bool is_script = text::ends_with(trimmed, ".sh") || text::ends_with(trimmed, ".bash") ||
                               text::ends_with(trimmed, ".zsh");
        for (const auto& dir : dirs) {
            auto content = read_text_file(dir / stdfs::path(std::string(trimmed)));
            if (!content) continue;
            if (source_reads_stdin(*content)) return true;
            if (is_script && script_line_reads(*content)) return true;
        }
    }

    if (looked.cargo && looked.go) return false;
    std::string& spoken = looked.spoken;
    spoken.clear();
    for (std::string_view w : words) {
        if (!spoken.empty()) spoken += ' ';
        spoken += w;
    }
    if (!looked.cargo && text::contains_any_case(spoken, "cargo run")) {
        looked.cargo = true;
        for (const auto& dir : dirs) {
            if (file_reads_stdin(dir / "src" / "main.rs")) return true;
        }
    }
    if (!looked.go && text::contains_any_case(spoken, "go run .")) {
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

namespace {

// Whether the command's standard input is the previous stage of a pipeline,
// a file or text the line gives (`<`, `<<`, `<<<`), other than the terminal.
bool input_given(const ReadCommand& c) {
    if (c.input_piped) return true;
    for (const auto& r : c.redirects) {
        if (r.fd != "" && r.fd != "0") continue;
        if (r.op == "<<" || r.op == "<<-" || r.op == "<<<") return true;
        if (r.op == "<" && !r.target.empty() && r.target != "/dev/tty") return true;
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
    // One buffer for every command's words: views into the reading, no copies.
    std::vector<std::string_view> words;
    LookedAt looked;
    // A command met again with the same words, name, assignments and text
    // was found to need no terminal, and everything its test reads is the
    // same again (the files it named are looked at once anyway): it is
    // passed over. Commands are filed by a hash of their words and the length
    // of their written text: the words are short where the text (holding
    // nested substitutions) is not.
    std::unordered_map<size_t, const ReadCommand*> first_with_words;
    const auto same_command = [](const ReadCommand& a, const ReadCommand& b) {
        return a.program == b.program && a.assignments == b.assignments &&
               std::equal(a.words.begin(), a.words.end(), b.words.begin(), b.words.end(),
                          [](const ShellWord& x, const ShellWord& y) { return x.text() == y.text(); }) &&
               a.fields.size() == b.fields.size() &&
               std::equal(a.fields.begin(), a.fields.end(), b.fields.begin(),
                          [](const ReadField& x, const ReadField& y) { return x.value == y.value; });
    };
    for (const auto& c : reading.commands()) {
        size_t key = c.written_size() * 1000003u + c.fields.size();
        for (const auto& f : c.fields) key = key * 1000003u ^ std::hash<std::string_view>{}(f.value);
        if (const auto [it, first] = first_with_words.try_emplace(key, &c); !first && same_command(*it->second, c))
            continue;
        words.clear();
        for (const auto& f : c.fields) words.push_back(f.value);
        if (!words.empty()) {
            if (is_terminal_program(c.program, std::span<const std::string_view>(words).subspan(1))) return true;
            if (c.program == "git" && git_waits_for_terminal(words, c.assignments)) return true;
        }
        // A program that reads standard input reads the pipe or the file the
        // line hands it there, not the keyboard.
        if (!input_given(c) && command_needs_interactive_terminal(words, c.written(), dirs, looked)) return true;
    }
    return false;
}

bool needs_interactive_terminal(std::string_view command, const stdfs::path& workspace_root) {
    return needs_interactive_terminal(read_command_line(command), workspace_root);
}

}  // namespace brenwick::security
