#include "shell/shell_names.hpp"
#include "security/command_class.hpp"

#include <algorithm>
#include <initializer_list>
#include <span>
#include <unordered_map>

#include "security/command_policy.hpp"
#include "security/command_reading.hpp"
#include "security/mutating.hpp"
#include "shell/word_set.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::security {

namespace {

bool is_one_of(std::string_view w, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), w) != set.end();
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool has_arg(const std::vector<std::string>& args, std::string_view a) {
    return std::find(args.begin(), args.end(), a) != args.end();
}

bool python_module_follows(const std::vector<std::string>& args, std::initializer_list<std::string_view> modules) {
    if (args.size() < 2) return false;
    for (size_t k = 0; k + 1 < args.size(); ++k) {
        if (args[k] == "-m" && is_one_of(args[k + 1], modules)) return true;
    }
    return false;
}

// Every program `simple_command_is_dev_server` may answer yes for: any
// other is passed over before its arguments are looked at.
bool may_serve(std::string_view program) {
    static const WordSet programs = {"uvicorn", "gunicorn", "nodemon", "live-server", "http-server",
                                     "webpack-dev-server", "npm", "yarn", "pnpm", "bun", "vite", "next", "flask",
                                     "webpack", "python", "python3", "py"};
    return programs.contains(program);
}

bool simple_command_is_dev_server(const std::string& program, const std::vector<std::string>& args) {
    const std::string a0 = args.size() > 0 ? args[0] : "";
    const std::string a1 = args.size() > 1 ? args[1] : "";
    static const WordSet servers = {"uvicorn", "gunicorn", "nodemon", "live-server", "http-server", "webpack-dev-server"};
    if (servers.contains(program)) return true;
    if (is_one_of(program, {"npm", "yarn", "pnpm", "bun"})) {
        return a0 == "start" || a0 == "dev" ||
               (a0 == "run" && (a1 == "start" || a1 == "dev" || text::starts_with(a1, "dev:")));
    }
    if (program == "vite") {
        auto first = first_positional_argument(args);
        return !first || *first == "dev" || *first == "serve" || *first == "preview";
    }
    if (program == "next") return a0 == "dev";
    if (program == "flask") return a0 == "run";
    if (program == "webpack") return a0 == "serve";
    if (is_one_of(program, {"python", "python3", "py"})) return python_module_follows(args, {"http.server"});
    return false;
}

bool tar_lists_only(const std::vector<std::string_view>& words) {
    if (words.size() < 2) return false;
    bool listing = false, writing = false;
    for (size_t k = 1; k < words.size(); ++k) {
        std::string_view w = words[k];
        if (text::starts_with(w, "--")) {
            if (w == "--list") listing = true;
            if (is_one_of(w, {"--get", "--extract", "--create", "--append", "--update", "--delete"})) writing = true;
            // Options that run a program of the line's choosing.
            if (w.starts_with("--use-compress") || w.starts_with("--to-command") || w.starts_with("--checkpoint-action") ||
                w.starts_with("--info-script") || w.starts_with("--new-volume-script"))
                writing = true;
        } else if (text::starts_with(w, "-") || k == 1) {  // the first word may be a cluster without its dash
            if (w.find('t') != std::string_view::npos) listing = true;
            if (w.find_first_of("xcruIF") != std::string_view::npos) writing = true;
        }
    }
    return listing && !writing;
}

// ---- Viewers that write only when told to --------------------------------------

// A short-option cluster ("-ni"), not a long option nor an operand.
bool is_short_cluster(std::string_view w) { return w.size() > 1 && w[0] == '-' && w[1] != '-'; }

// Whether a sed script may write a file or run a command: a `w`/`W`/`e`
// command or an `s` command with the `w` or `e` flag. The script is read
// command by command; anything this reading does not know counts as writing.
// `runs`, when given, is set when the script may run a command (`e`).
bool sed_script_writes(std::string_view s, bool* runs = nullptr) {
    size_t i = 0;
    auto skip_delimited = [&](char delim) {  // past the next unescaped `delim`
        while (i < s.size() && s[i] != delim) i += (s[i] == '\\') ? 2 : 1;
        if (i < s.size()) ++i;
        return i <= s.size();
    };
    auto skip_to_line_end = [&] {
        while (i < s.size() && s[i] != '\n') ++i;
    };
    while (i < s.size()) {
        const char c = s[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '{' || c == '}' || c == '!' || c == ',' ||
            c == '$' || c == '~' || c == '+' || (c >= '0' && c <= '9')) {
            ++i;
            continue;
        }
        if (c == '#') {
            skip_to_line_end();
            continue;
        }
        if (c == '/' || c == '\\') {  // an address: /re/ or \cREc, then its I/M flags
            char delim = '/';
            if (c == '\\') {
                if (i + 1 >= s.size()) return true;
                delim = s[i + 1];
                ++i;
            }
            ++i;
            skip_delimited(delim);
            while (i < s.size() && (s[i] == 'I' || s[i] == 'M')) ++i;
            continue;
        }
        if (c == 's' || c == 'y') {
            if (i + 1 >= s.size()) return true;
            const char delim = s[i + 1];
            if (delim == '\\' || delim == '\n') return true;
            i += 2;
            skip_delimited(delim);
            skip_delimited(delim);
            if (c == 'y') continue;
            while (i < s.size() && s[i] != ';' && s[i] != '\n' && s[i] != '}') {
                if (s[i] == 'e' && runs != nullptr) *runs = true;
                if (s[i] == 'w' || s[i] == 'W' || s[i] == 'e') return true;
                ++i;
            }
            continue;
        }
        if (c == 'a' || c == 'i' || c == 'c' || c == 'r' || c == 'R' || c == 'b' || c == 't' || c == 'T' ||
            c == ':') {
            // Text, a file read or a label: the rest of the line (a label ends at ';' too).
            ++i;
            if (c == 'b' || c == 't' || c == 'T' || c == ':') {
                while (i < s.size() && s[i] != ';' && s[i] != '\n') ++i;
            } else {
                skip_to_line_end();
            }
            continue;
        }
        if (std::string_view("pPdDnNgGhHxlqQz=F").find(c) != std::string_view::npos) {
            ++i;
            continue;
        }
        if (c == 'e' && runs != nullptr) *runs = true;
        return true;  // w, W, e, or a command this reading does not know
    }
    return false;
}

// The scripts sed is given: each -e/--expression value, else its first operand.
std::vector<std::string_view> sed_scripts(const std::vector<std::string_view>& words) {
    std::vector<std::string_view> scripts;
    bool given = false;
    for (size_t k = 1; k < words.size(); ++k) {
        std::string_view w = words[k];
        if (w == "--") {
            if (!given && k + 1 < words.size()) scripts.push_back(words[k + 1]);
            return scripts;
        }
        if (w.starts_with("--expression")) {
            if (size_t eq = w.find('='); eq != std::string_view::npos) scripts.push_back(w.substr(eq + 1));
            else if (k + 1 < words.size()) scripts.push_back(words[++k]);
            given = true;
            continue;
        }
        if (w.starts_with("--")) continue;
        if (is_short_cluster(w)) {
            for (size_t p = 1; p < w.size(); ++p) {
                if (w[p] == 'e' || w[p] == 'l' || w[p] == 'f') {
                    std::string_view value = p + 1 < w.size() ? w.substr(p + 1) : (k + 1 < words.size() ? words[++k] : "");
                    if (w[p] == 'e') {
                        scripts.push_back(value);
                        given = true;
                    }
                    break;
                }
            }
            continue;
        }
        if (!given) {
            scripts.push_back(w);
            given = true;
        }
    }
    return scripts;
}

// sed that only prints: no in-place edit, no script file, no script that writes.
bool sed_reads_only(const std::vector<std::string_view>& words) {
    for (size_t k = 1; k < words.size(); ++k) {
        std::string_view w = words[k];
        if (w == "--") break;
        if (w.starts_with("--in-place") || w.starts_with("--file") || w.starts_with("--follow-symlinks")) return false;
        if (w.starts_with("--expression")) {
            k += w.find('=') == std::string_view::npos ? 1 : 0;
            continue;
        }
        if (!is_short_cluster(w)) continue;
        for (size_t p = 1; p < w.size(); ++p) {
            const char o = w[p];
            if (o == 'e' || o == 'l') {
                if (p + 1 == w.size()) ++k;  // the value is the next word
                break;
            }
            if (std::string_view("nErsuz").find(o) == std::string_view::npos) return false;  // i, f, or unknown
        }
    }
    const auto scripts = sed_scripts(words);
    return std::none_of(scripts.begin(), scripts.end(), [](std::string_view script) { return sed_script_writes(script); });
}

// awk that only prints: no in-place edit, no program file, and a program
// without output redirection, pipes, system() or getline from a command.
bool awk_reads_only(const std::vector<std::string_view>& words) {
    for (size_t k = 1; k < words.size(); ++k) {
        std::string_view w = words[k];
        if (w.starts_with("-i") || w.starts_with("--in") || w.starts_with("-f") || w.starts_with("--file") ||
            w.starts_with("-E") || w.starts_with("--exec") || w.starts_with("-l") || w.starts_with("--load"))
            return false;
        if (w.find_first_of(">|") != std::string_view::npos || text::contains(w, "system") ||
            text::contains(w, "getline"))
            return false;
    }
    return true;
}

// find without an action that deletes, runs a program or writes a file.
bool find_reads_only(const std::vector<std::string_view>& words) {
    return std::none_of(words.begin() + 1, words.end(), [](std::string_view w) {
        return is_one_of(w, {"-delete", "-exec", "-execdir", "-ok", "-okdir", "-fls", "-fprint", "-fprint0",
                             "-fprintf"});
    });
}

// sort that writes only to standard output: no -o, --output, nor a
// compression program (which it runs).
bool sort_reads_only(const std::vector<std::string_view>& words) {
    for (size_t k = 1; k < words.size(); ++k) {
        std::string_view w = words[k];
        if (w == "--") break;
        if (w.starts_with("--")) {
            if (w.starts_with("--o") || w.starts_with("--compress")) return false;
            continue;
        }
        if (!is_short_cluster(w)) continue;
        for (size_t p = 1; p < w.size(); ++p) {
            if (w[p] == 'o') return false;
            if (std::string_view("ktST").find(w[p]) != std::string_view::npos) {
                if (p + 1 == w.size()) ++k;  // the value is the next word
                break;
            }
        }
    }
    return true;
}

// uniq with at most one operand: a second one is the file it writes.
bool uniq_reads_only(const std::vector<std::string_view>& words) {
    size_t operands = 0;
    bool options = true;
    for (size_t k = 1; k < words.size(); ++k) {
        std::string_view w = words[k];
        if (options && w == "--") {
            options = false;
            continue;
        }
        if (options && w.size() > 1 && w[0] == '-') {
            if (is_one_of(w, {"-f", "-s", "-w", "--skip-fields", "--skip-chars", "--check-chars"})) ++k;
            continue;
        }
        ++operands;
    }
    return operands <= 1;
}

// fd without an option that runs a program on what it finds.
bool fd_reads_only(const std::vector<std::string_view>& words) {
    return std::none_of(words.begin() + 1, words.end(), [](std::string_view w) {
        return is_one_of(w, {"-x", "-X"}) || w.starts_with("--exec");
    });
}

// rg without a preprocessor program.
bool rg_reads_only(const std::vector<std::string_view>& words) {
    return std::none_of(words.begin() + 1, words.end(), [](std::string_view w) { return w.starts_with("--pre"); });
}

// A pipeline of the list with a stage that holds nothing ("ls |").
bool has_empty_stage(const ShellList& list) {
    for (const auto& item : list.items) {
        for (const auto& p : item.pipelines) {
            if (p.commands.size() < 2) continue;
            for (const auto& c : p.commands) {
                if (c.kind == ShellCommand::Kind::Simple && c.words.empty() && c.assignments.empty() &&
                    c.redirects.empty())
                    return true;
            }
        }
    }
    return false;
}

// git run for a subcommand that only reads: past the global options that
// only choose the repository or the pager (`-c` and `--exec-path` may make
// git run anything), a subcommand of the read-only table, or one that
// lists when given no name to create (`git branch`, `git tag -l`, `git
// remote -v`, `git stash list`). No option may name an output file.
bool git_reads_only(const std::vector<std::string_view>& words) {
    size_t k = 1;
    while (k < words.size() && words[k].starts_with("-")) {
        std::string_view g = words[k];
        if (g == "-C") {
            k += 2;
            continue;
        }
        if (!is_one_of(g, {"--no-pager", "-P", "-p", "--paginate", "--bare", "--no-replace-objects",
                           "--literal-pathspecs", "--no-optional-locks"}) &&
            !g.starts_with("--git-dir=") && !g.starts_with("--work-tree=") && !g.starts_with("--namespace="))
            return false;
        ++k;
    }
    if (k >= words.size()) return true;  // git alone prints its usage
    const std::string_view sub = words[k];
    const std::span<const std::string_view> rest(words.begin() + static_cast<long>(k) + 1, words.end());
    for (std::string_view a : rest) {
        if (a.starts_with("--output") || a == "-o" || a.starts_with("--ext-diff") || a.starts_with("--textconv"))
            return false;
    }
    auto positionals = [&] {
        return std::count_if(rest.begin(), rest.end(), [](std::string_view a) { return !a.starts_with("-"); });
    };
    auto has_any = [&](std::initializer_list<std::string_view> set) {
        return std::any_of(rest.begin(), rest.end(), [&](std::string_view a) { return is_one_of(a, set); });
    };
    if (is_one_of(sub, {"status", "log", "diff", "show", "rev-parse", "ls-files", "ls-tree", "describe", "blame",
                        "shortlog", "cat-file", "rev-list", "grep", "version", "help", "name-rev", "merge-base",
                        "for-each-ref", "show-ref", "count-objects", "whatchanged", "check-ignore", "var",
                        "--version", "--help"}))
        // -O runs the program it is given (`-O'touch x'`, `--open-files-in-pager=…`).
        return sub != "grep" || std::none_of(rest.begin(), rest.end(), [](std::string_view a) {
                   return a.starts_with("-O") || a.starts_with("--open-files-in-pager");
               });
    const std::string_view first = rest.empty() ? std::string_view() : rest.front();
    if (sub == "branch") {
        if (has_any({"-d", "-D", "--delete", "-m", "-M", "--move", "-c", "-C", "--copy", "-f", "--force", "-u",
                     "--set-upstream-to", "--unset-upstream", "--edit-description", "-t", "--track"}))
            return false;
        return positionals() == 0 || has_any({"-l", "--list", "--contains", "--merged", "--no-merged", "--points-at"});
    }
    if (sub == "tag") {
        if (has_any({"-d", "--delete", "-a", "--annotate", "-s", "--sign", "-u", "-f", "--force", "-m", "-F"}))
            return false;
        return positionals() == 0 || has_any({"-l", "--list"});
    }
    if (sub == "remote") return rest.empty() || first == "-v" || first == "--verbose" || first == "show" || first == "get-url";
    if (sub == "stash" || sub == "worktree" || sub == "notes") return first == "list" || (sub != "worktree" && first == "show");
    if (sub == "reflog") return rest.empty() || first == "show";
    if (sub == "config") return has_any({"--get", "--get-all", "--get-regexp", "--list", "-l"});
    return false;
}

// One command of a pipeline by its words as the program gets them.
bool stage_is_read_only(const std::vector<std::string_view>& words) {
    if (words.empty()) return false;
    const std::string_view program = command_base_name(words[0]);
    const std::string_view second = words.size() > 1 ? words[1] : std::string_view();
    static const WordSet viewers = {"ls",    "ag",      "wc",      "ps",      "id",       "df",     "du",     "ss",
                            "nl",    "tr",      "cat",     "cut",     "env",      "head",   "tail",   "grep",
                            "stat",  "file",    "type",    "free",    "lsof",     "echo",   "egrep",  "fgrep",
                            "which", "uname",   "lscpu",   "lsblk",   "printf",   "whereis", "netstat", "strings",
                            "zipinfo", "readlink", "realpath", "printenv"};
    if (viewers.contains(program)) return true;
    if (program == "sed") return sed_reads_only(words);
    if (program == "awk") return awk_reads_only(words);
    if (program == "find") return find_reads_only(words);
    if (program == "sort") return sort_reads_only(words);
    if (program == "uniq") return uniq_reads_only(words);
    if (program == "fd" || program == "fdfind") return fd_reads_only(words);
    if (program == "rg") return rg_reads_only(words);
    if (program == "tar") return tar_lists_only(words);
    if (program == "git") return git_reads_only(words);
    if (program == "docker") {
        if (is_one_of(second, {"ps", "info", "logs", "images", "version", "inspect"})) return true;
        return second == "compose" && words.size() > 2 &&
               is_one_of(words[2], {"version", "config", "images", "ls", "ps"});
    }
    if (program == "unzip") {
        return std::any_of(words.begin() + 1, words.end(), [](std::string_view w) { return w == "-l" || w == "-Z"; });
    }
    return false;
}

// Whether commands[i] is a wrapper whose command the walk visited right
// after it (the wrapper is listed before the command it runs).
bool runs_next_command(const std::vector<ReadCommand>& commands, size_t i) {
    if (i + 1 >= commands.size()) return false;
    const auto& outer = commands[i].wrappers;
    const auto& inner = commands[i + 1].wrappers;
    return inner.size() == outer.size() + 1 && inner.back() == commands[i].program &&
           std::equal(outer.begin(), outer.end(), inner.begin());
}

// `command -v NAME` / `command -V NAME`: tells what a name is, runs nothing.
bool is_name_probe(const ReadCommand& c) {
    for (size_t k = 1; k < c.fields.size(); ++k) {
        const std::string& a = c.fields[k].value;
        if (a == "-v" || a == "-V" || a == "-pv" || a == "-pV") return true;
        if (a != "-p") return false;
    }
    return false;
}

// The shell builtins and small programs that change no file: they read,
// print, or change only the shell's own state (its folder, variables,
// options).
bool changes_only_the_shell(std::string_view program) {
    static const WordSet shell_only = {"cd",    "pushd",   "popd",     "dirs",   "pwd",      "true",   "false",   ":",
                               "test",  "[",       "export",   "unset",  "set",      "shopt",  "local",   "declare",
                               "typeset", "readonly", "read",  "let",    "shift",    "return", "exit",    "wait",
                               "alias", "unalias", "trap",     "sleep",  "seq",      "basename", "dirname", "nproc",
                               "whoami", "groups", "tty",      "arch",   "uptime",   "locale", "getconf", "expr",
                               "diff",  "cmp",     "comm",     "od",     "hexdump",  "md5sum", "sha1sum", "sha256sum",
                               "sha512sum", "b2sum", "cksum",  "column", "paste",    "expand", "unexpand", "fold",
                               "rev",   "tac",     "join",     "jq",     "nm",       "readelf", "objdump", "size"};
    return shell_only.contains(program);
}

// `prog --version`, `prog --help`, `prog -V` (and `-v` for the JavaScript
// tools) of a program found by name: a script named by its path is not
// asked, it is run.
bool asks_version_or_help(const ReadCommand& c) {
    if (c.fields.size() != 2 || c.fields[0].value.find('/') != std::string::npos) return false;
    const std::string_view a = c.fields[1].value;
    if (is_one_of(a, {"--version", "--help", "-V", "-version"})) return true;
    return a == "-v" && is_one_of(c.program, {"node", "npm", "npx", "yarn", "pnpm", "bun", "deno"});
}


// One command of a line a dry run may run: the viewers and probes, read-only
// git, version and help requests, a shell or eval whose text the walk read
// (its commands are judged on their own), `sh -n`, and the test runners,
// which run as they always have.
// Which commands of a line are test runs, asked of each command's own text
// read as a line. A text met again (a long line repeats its commands) is
// not read again, and the texts read for one line stay within a budget
// that grows with the line: a command's text holds its substitutions, so
// runners nested in each other's substitutions would otherwise cost the
// square of their depth. Past the budget a command is judged the safe way:
// not a test run, so the dry run skips the line.
class TestRunTexts {
public:
    TestRunTexts(const std::filesystem::path& workspace_root, size_t line_size)
        : root_(workspace_root), budget_(kBudgetPerLineByte * line_size + kBudgetAllowance) {}

    bool runs_tests(std::string_view text) {
        if (const auto it = known_.find(text); it != known_.end()) return it->second;
        if (text.size() > budget_) return false;
        budget_ -= text.size();
        return known_.emplace(std::string(text), is_test_command(text, root_)).first->second;
    }

private:
    // Bytes of command text read per byte of the line (a line of plain
    // commands reads each of its bytes once), and besides.
    static constexpr size_t kBudgetPerLineByte = 1;
    static constexpr size_t kBudgetAllowance = 16 << 10;

    const std::filesystem::path& root_;
    size_t budget_;
    // The texts met, by their own copies (a command's text is made when asked for).
    std::unordered_map<std::string, bool, text::TextHash, std::equal_to<>> known_;
};

bool dry_run_reads_only(const CommandReading& reading, const ReadCommand& c, const std::vector<std::string_view>& words,
                        TestRunTexts& test_runs) {
    const std::string_view program = c.program;
    if (changes_only_the_shell(program) || asks_version_or_help(c)) return true;
    // The programs judged by their words here, found by one look-up.
    enum class Asked { Command, Env, Date, Hostname, Tree, Go, Eval };
    static constexpr std::pair<std::string_view, Asked> kAsked[] = {
        {"command", Asked::Command}, {"env", Asked::Env},   {"printenv", Asked::Env}, {"date", Asked::Date},
        {"hostname", Asked::Hostname}, {"tree", Asked::Tree}, {"go", Asked::Go},        {"eval", Asked::Eval},
    };
    static const WordSet asked = names_of(kAsked, [](const auto& entry) { return entry.first; });
    const auto rest_none = [&](size_t from, auto&& pred) { return std::none_of(words.begin() + from, words.end(), pred); };
    if (const size_t at = asked.index_of(program); at != WordSet::kNotFound) {
        switch (kAsked[at].second) {
            case Asked::Command: return is_name_probe(c);
            case Asked::Env:
                // Without a command (a wrapper is handled by its caller).
                return std::all_of(words.begin() + 1, words.end(), [](std::string_view w) {
                    return w.starts_with("-") || w.find('=') != std::string_view::npos;
                });
            case Asked::Date:
                return rest_none(1, [](std::string_view w) { return w.starts_with("-s") || w.starts_with("--set"); });
            case Asked::Hostname: return words.size() == 1;
            case Asked::Tree: return rest_none(1, [](std::string_view w) { return w == "-o"; });
            case Asked::Go:
                if (words.size() > 1 && words[1] == "version") return true;
                if (words.size() > 1 && words[1] == "env")
                    return rest_none(2, [](std::string_view w) { return w == "-w" || w == "-u"; });
                break;
            case Asked::Eval:
                if (words.size() > 1) {
                    std::string text;
                    for (size_t k = 1; k < words.size(); ++k) {
                        if (k > 1) text += ' ';
                        text += words[k];
                    }
                    return reading.nested_script(text) != nullptr;
                }
                break;
        }
    } else if (is_shell_program(program)) {
        if (words.size() >= 3 && words[1] == "-c") return reading.nested_script(words[2]) != nullptr;
        if (words.size() == 3 && words[1] == "-n") return true;
    }
    if (stage_is_read_only(words)) return true;
    return test_runs.runs_tests(c.written());
}

}  // namespace

std::vector<std::vector<std::string>> command_words(const CommandReading& reading) {
    std::vector<std::vector<std::string>> out;
    out.reserve(reading.commands().size());
    for (const auto& c : reading.commands()) {
        std::vector<std::string> words;
        words.reserve(c.fields.size());
        for (const auto& f : c.fields) words.push_back(f.value);
        if (!words.empty()) out.push_back(std::move(words));
    }
    return out;
}

bool is_exec_subcommand(std::string_view word) {
    std::string w = text::ascii_lower(word);
    return w == "exec" || w == "dlx";
}

namespace {

// What a program word before the program is: how the launchers hand on.
enum class Launcher {
    None,         // the program itself
    Plain,        // runs its next word
    PackageExec,  // `exec`/`dlx` then the program
    ProjectRun,   // `run` then the program, in the project's environment
    Options,      // its own options and operands (`LauncherGrammar`), then the program
};

// A launcher that takes options before the command it runs: the options
// that take the next word as their value (any other option word stands
// alone, a value joined to it: "-n10", "-oL", "--signal=KILL"), and the
// operands of its own that follow them (timeout's duration, taskset's
// mask). `stops`: an option after which the launcher runs no program the
// words name (npx's -c runs a shell string).
struct LauncherGrammar {
    std::string_view name;
    std::initializer_list<std::string_view> value_options;
    size_t operands = 0;
    std::initializer_list<std::string_view> stops = {};
};
const LauncherGrammar kLauncherGrammars[] = {
    {"nice", {"-n", "--adjustment"}},
    {"timeout", {"-s", "--signal", "-k", "--kill-after"}, 1},
    {"ionice", {"-c", "--class", "-n", "--classdata"}, 0, {"-p", "--pid", "-P", "--pgid", "-u", "--uid"}},
    {"taskset", {}, 1, {"-p", "--pid"}},
    {"stdbuf", {"-i", "-o", "-e", "--input", "--output", "--error"}},
    {"npx", {"-p", "--package"}, 0, {"-c", "--call"}},
    {"bunx", {"-p", "--package"}},
    {"pnpx", {"-p", "--package"}, 0, {"-c", "--call"}},
};

const LauncherGrammar* launcher_grammar(std::string_view name) {
    for (const auto& g : kLauncherGrammars)
        if (g.name == name) return &g;
    return nullptr;
}

// Every word before the program is looked up here, once, not against each list in turn.
Launcher launcher_of(std::string_view name) {
    static const std::unordered_map<std::string_view, Launcher> table = [] {
        std::unordered_map<std::string_view, Launcher> t;
        for (std::string_view n : {"env", "sudo", "nohup", "command", "exec", "time"}) t.emplace(n, Launcher::Plain);
        for (std::string_view n : {"npm", "bun", "pnpm", "yarn", "bundle"}) t.emplace(n, Launcher::PackageExec);
        // Python project managers run a tool inside the project's environment.
        for (std::string_view n : {"poetry", "pipenv", "pdm", "hatch", "uv", "rye"}) t.emplace(n, Launcher::ProjectRun);
        for (const auto& g : kLauncherGrammars) t.emplace(g.name, Launcher::Options);
        return t;
    }();
    const auto it = table.find(name);
    return it == table.end() ? Launcher::None : it->second;
}

// Where the program stands among `words` (strings or views of them), and
// its name (`program_name`), made once on the way; `chain` (when given)
// receives where each launcher before it stands.
struct ProgramWord {
    size_t index = 0;
    std::string name;
};

template <class Word>
std::optional<ProgramWord> program_word_of(std::span<const Word> words, std::vector<size_t>* chain = nullptr) {
    size_t i = 0;
    while (i < words.size()) {
        const std::string_view w = words[i];
        size_t eq = w.find('=');
        if (eq != std::string_view::npos && !text::starts_with(w, "-") && eq > 0 &&
            std::all_of(w.begin(), w.begin() + static_cast<long>(eq), is_name_char)) {
            ++i;
            continue;
        }
        std::string name = program_name(w);
        const Launcher launcher = launcher_of(name);
        if (launcher == Launcher::None) return ProgramWord{i, std::move(name)};
        if (chain) chain->push_back(i);
        if (launcher == Launcher::Plain) {
            ++i;
            continue;
        }
        if (launcher == Launcher::PackageExec && i + 1 < words.size() && is_exec_subcommand(words[i + 1])) {
            i += 2;
            continue;
        }
        if (launcher == Launcher::ProjectRun && i + 1 < words.size() && text::ascii_lower(words[i + 1]) == "run") {
            i += 2;
            continue;
        }
        if (launcher == Launcher::Options) {
            const LauncherGrammar& g = *launcher_grammar(name);
            ++i;
            while (i < words.size() && text::starts_with(words[i], "-") && words[i].size() > 1) {
                const std::string_view o = words[i];
                ++i;
                if (o == "--") break;
                if (is_one_of(o.substr(0, o.find('=')), g.stops)) return std::nullopt;
                if (is_one_of(o, g.value_options)) ++i;
            }
            i += g.operands;
            continue;
        }
        return ProgramWord{i, std::move(name)};
    }
    return std::nullopt;
}

}  // namespace

std::optional<size_t> program_word_index(const std::vector<std::string>& words) {
    const auto at = program_word_of(std::span<const std::string>(words));
    return at ? std::optional<size_t>(at->index) : std::nullopt;
}

std::vector<size_t> launch_chain(const std::vector<std::string>& words) {
    std::vector<size_t> chain;
    const auto at = program_word_of(std::span<const std::string>(words), &chain);
    if (!at) return {};
    chain.push_back(at->index);
    return chain;
}

std::string program_name(std::string_view word) {
    std::string name = text::ascii_lower(command_base_name(word));
    if (text::ends_with(name, ".exe") || text::ends_with(name, ".cmd")) name.resize(name.size() - 4);
    return name;
}

std::optional<std::pair<std::string, std::vector<std::string>>> resolve_program_and_args(
    const std::vector<std::string>& words) {
    auto i = program_word_index(words);
    if (!i) return std::nullopt;
    return std::make_pair(program_name(words[*i]),
                          std::vector<std::string>(words.begin() + static_cast<long>(*i) + 1, words.end()));
}

std::optional<std::string> first_positional_argument(const std::vector<std::string>& args) {
    size_t i = 0;
    while (i < args.size()) {
        std::string w = text::ascii_lower(args[i]);
        if (text::starts_with(w, "-")) {
            i += is_one_of(w, {"-p", "-c", "-m", "--config", "--port", "--host", "--mode", "--base"}) ? 2 : 1;
            continue;
        }
        return w;
    }
    return std::nullopt;
}

bool is_dev_server_command(const CommandReading& reading, bool is_test) {
    if (is_test) return false;
    // Buffers kept across commands: views of the reading's words, and the
    // lower-cased arguments of the few programs that may serve.
    std::vector<std::string_view> words;
    std::vector<std::string> args;
    for (const auto& c : reading.commands()) {
        if (c.fields.empty()) continue;
        // Most commands name a program that neither serves nor launches
        // one: passed over on the name the reading made. (Its letters are
        // lowered as Unicode lowers them; a name `program_name` makes a
        // launcher or a server of is ASCII, lowered alike.)
        if (c.name_known() && c.fields[0].value.find('=') == std::string::npos) {
            std::string_view own = c.program;
            if (own.ends_with(".exe") || own.ends_with(".cmd")) own.remove_suffix(4);
            if (launcher_of(own) == Launcher::None && !may_serve(own)) continue;
        }
        words.clear();
        for (const auto& f : c.fields) words.push_back(f.value);
        const auto at = program_word_of(std::span<const std::string_view>(words));
        if (!at || !may_serve(at->name)) continue;
        const std::string& program = at->name;
        args.assign(words.begin() + static_cast<long>(at->index) + 1, words.end());
        for (auto& a : args) text::ascii_lower_in_place(a);
        if (has_arg(args, "-h") || has_arg(args, "-v") || has_arg(args, "--help") || has_arg(args, "--version"))
            continue;
        if (simple_command_is_dev_server(program, args)) return true;
    }
    return false;
}

std::optional<std::string_view> first_command_word(std::string_view s) {
    auto is_sep = [](char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; };
    size_t p = 0;
    while (true) {
        while (p < s.size() && is_sep(s[p])) ++p;
        if (p >= s.size()) return std::nullopt;
        size_t start = p;
        while (p < s.size() && !is_sep(s[p])) {
            if (s[p] == '\'') {
                size_t close = s.find('\'', p + 1);
                p = close == std::string_view::npos ? s.size() : close + 1;
            } else if (s[p] == '"') {
                ++p;
                while (p < s.size() && s[p] != '"') p += (s[p] == '\\') ? 2 : 1;
                p = std::min(p + 1, s.size());
            } else {
                ++p;
            }
        }
        std::string_view word = s.substr(start, p - start);
        if (word.find('=') == std::string_view::npos) return word;
        char first = word[0];
        if (first == '"' || first == '\'' || first == '-' || first == '/') return word;
    }
}

bool has_command_substitution(std::string_view s) {
    bool sq = false, dq = false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        char next = i + 1 < s.size() ? s[i + 1] : '\0';
        if (sq) {
            if (c == '\'') sq = false;
            continue;
        }
        if (dq) {
            if ((c == '$' && next == '(') || c == '`') return true;
            if (c == '\\') ++i;
            else if (c == '"') dq = false;
            continue;
        }
        if (c == '\n' || c == '\r' || c == ';' || c == '>' || c == '`') return true;
        if (c == '$' && next == '(') return true;
        if ((c == '&' && next == '&') || (c == '|' && next == '|')) return true;
        if (c == '\\') ++i;
        else if (c == '\'') sq = true;
        else if (c == '"') dq = true;
    }
    return sq || dq;
}

std::optional<std::pair<std::string_view, std::string_view>> split_last_pipe(std::string_view s) {
    if (s.empty() || has_command_substitution(s)) return std::nullopt;
    bool sq = false, dq = false;
    size_t last = std::string_view::npos;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (sq) {
            if (c == '\'') sq = false;
            continue;
        }
        if (dq) {
            if (c == '\\') ++i;
            else if (c == '"') dq = false;
            continue;
        }
        if (c == '\\') ++i;
        else if (c == '\'') sq = true;
        else if (c == '"') dq = true;
        else if (c == '|') last = i;
    }
    if (last == std::string_view::npos) return std::nullopt;
    std::string_view left = utf8::trim(s.substr(0, last));
    std::string_view right = utf8::trim(s.substr(last + 1));
    if (left.empty() || right.empty()) return std::nullopt;
    return std::make_pair(left, right);
}

bool is_read_only_command(const CommandReading& reading) {
    if (is_mutating_command(reading)) return false;
    if (check_command_policy(reading, true).is_blocked()) return false;
    if (has_command_substitution(reading.line())) return false;
    // A pipeline with an empty stage, or text the reader had to close, is
    // not a pipeline of known programs.
    if (!reading.script().complete || reading.unread() || has_empty_stage(reading.script().list)) return false;
    bool any = false;
    std::vector<std::string_view> words;
    const auto& commands = reading.commands();
    for (size_t i = 0; i < commands.size(); ++i) {
        const ReadCommand& c = commands[i];
        // These run the command after them, which is visited on its own.
        if (!c.fields.empty() && is_one_of(c.fields[0].value, {"env", "time", "nice"})) continue;
        if (c.program == "command") {
            if (runs_next_command(commands, i)) continue;
            if (!is_name_probe(c)) return false;
            any = true;
            continue;
        }
        words.clear();
        for (const auto& f : c.fields) words.push_back(f.value);
        if (!stage_is_read_only(words)) return false;
        any = true;
    }
    return any;
}

bool sed_may_run_commands(const std::vector<std::string_view>& words) {
    const auto scripts = sed_scripts(words);
    return std::any_of(scripts.begin(), scripts.end(), [](std::string_view script) {
        bool runs = false;
        sed_script_writes(script, &runs);
        return runs;
    });
}

namespace {

// Variables through which bash, git or ssh run a program they are given:
// a start-up file, an external diff, a pager or editor, a configuration
// given in the environment or a file of it (`core.fsmonitor`, aliases).
// A pager or editor that is `cat` or `true`, and the null device as the
// configuration file, run nothing of the line's choosing.
bool assigns_a_program_to_run(std::string_view assignment) {
    const size_t eq = assignment.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view name = assignment.substr(0, eq);
    if (name.ends_with('+')) name.remove_suffix(1);
    const std::string_view value = assignment.substr(eq + 1);
    static const WordSet viewers = {"GIT_PAGER", "PAGER", "GIT_EDITOR", "GIT_SEQUENCE_EDITOR", "EDITOR", "VISUAL"};
    if (viewers.contains(name)) return !is_one_of(value, {"cat", "true", ":", ""});
    static const WordSet files = {"GIT_CONFIG", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM"};
    if (files.contains(name)) return value != "/dev/null";
    static const WordSet runners = {"BASH_ENV",  "ENV",         "PROMPT_COMMAND",   "GIT_EXTERNAL_DIFF",
                                    "GIT_CONFIG_COUNT", "GIT_CONFIG_PARAMETERS", "GIT_SSH", "GIT_SSH_COMMAND",
                                    "GIT_ASKPASS", "SSH_ASKPASS", "GIT_PROXY_COMMAND", "GIT_EXEC_PATH"};
    return runners.contains(name) || name.starts_with("GIT_CONFIG_KEY_") || name.starts_with("GIT_CONFIG_VALUE_");
}

// Whether the line sets, anywhere (before a command, alone, or through
// `export`, `declare`, `env` and their kin), such a variable.
bool sets_a_program_to_run(const CommandReading& reading) {
    for (const auto& a : reading.shell_assignments()) {
        if (assigns_a_program_to_run(a.word)) return true;
    }
    for (const auto& c : reading.commands()) {
        for (const auto& a : c.assignments) {
            if (assigns_a_program_to_run(a)) return true;
        }
        if (!sets_variables(c.program)) continue;
        for (size_t k = 1; k < c.fields.size(); ++k) {
            if (!c.fields[k].known || assigns_a_program_to_run(c.fields[k].value)) return true;
        }
    }
    return false;
}

}  // namespace

bool may_run_in_dry_run(const CommandReading& reading, const std::filesystem::path& workspace_root, DryRunHold hold) {
    if (reading.unread() || !reading.script().complete) return false;
    // Nothing may hand bash or git a program to run: nobody read what it does.
    if (sets_a_program_to_run(reading)) return false;
    // Under the view the kernel refuses every file write and keeps the
    // network and other processes out of reach: the command table decides,
    // output thrown away aside.
    const auto& commands = reading.commands();
    std::vector<std::string_view> words;
    if (hold == DryRunHold::Kernel) {
        if (!writes_only_discarded_output(reading)) return false;
        return std::none_of(commands.begin(), commands.end(), [&](const ReadCommand& c) {
            if (!is_mutating_by_table(c)) return false;
            // git's stash and its other lists, which the table counts as changes.
            words.clear();
            for (const auto& f : c.fields) words.push_back(f.value);
            return !(c.program == "git" && git_reads_only(words));
        });
    }
    if (is_mutating_command(reading)) return false;
    TestRunTexts test_runs(workspace_root, reading.line().size());
    for (size_t i = 0; i < commands.size(); ++i) {
        const ReadCommand& c = commands[i];
        if (!c.name_known() || c.program.empty()) return false;
        words.clear();
        for (const auto& f : c.fields) words.push_back(f.value);
        if (runs_next_command(commands, i)) {
            if (!is_one_of(c.program, {"env", "nice", "time", "timeout", "command", "exec", "builtin",
                                                     "xargs", "stdbuf", "ionice"}))
                return false;
            continue;
        }
        if (!dry_run_reads_only(reading, c, words, test_runs)) return false;
    }
    return true;
}

}  // namespace brenwick::security
