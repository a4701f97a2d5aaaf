#include "security/command_class.hpp"

#include <algorithm>
#include <initializer_list>

#include "security/command_policy.hpp"
#include "security/command_reading.hpp"
#include "security/mutating.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::security {

namespace {

bool is_one_of(std::string_view w, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), w) != set.end();
}

std::string_view after_last_separator(std::string_view w) {
    size_t s = w.find_last_of("/\\");
    return s == std::string_view::npos ? w : w.substr(s + 1);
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

std::vector<std::string> lowered(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    out.reserve(args.size());
    for (const auto& a : args) out.push_back(text::ascii_lower(a));
    return out;
}

bool simple_command_is_dev_server(const std::string& program, const std::vector<std::string>& args) {
    const std::string a0 = args.size() > 0 ? args[0] : "";
    const std::string a1 = args.size() > 1 ? args[1] : "";
    if (is_one_of(program, {"uvicorn", "gunicorn", "nodemon", "live-server", "http-server", "webpack-dev-server"}))
        return true;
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
        } else if (text::starts_with(w, "-")) {
            if (w.find('t') != std::string_view::npos) listing = true;
            if (w.find_first_of("xcru") != std::string_view::npos) writing = true;
        }
    }
    return listing && !writing;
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

// One command of a pipeline by its words as the program gets them.
bool stage_is_read_only(const std::vector<std::string_view>& words) {
    if (words.empty()) return false;
    const std::string_view program = after_last_separator(words[0]);
    const std::string_view second = words.size() > 1 ? words[1] : std::string_view();
    if (is_one_of(program, {"ls",    "fd",      "rg",      "ag",      "wc",      "ps",       "id",     "df",
                            "du",    "ss",      "nl",      "tr",      "cat",     "cut",      "env",    "head",
                            "tail",  "find",    "grep",    "sort",    "uniq",    "stat",     "file",   "type",
                            "free",  "lsof",    "echo",    "egrep",   "fgrep",   "which",    "uname",  "lscpu",
                            "lsblk", "fdfind",  "printf",  "whereis", "netstat", "strings",  "zipinfo", "readlink",
                            "realpath", "printenv"}))
        return true;
    if (program == "sed" || program == "awk") {
        return std::none_of(words.begin() + 1, words.end(), [](std::string_view w) {
            return text::starts_with(w, "-i") || text::starts_with(w, "--in-place");
        });
    }
    if (program == "tar") return tar_lists_only(words);
    if (program == "git") {
        return is_one_of(second, {"log", "tag", "diff", "show", "status", "branch", "remote", "ls-files", "describe",
                                  "rev-parse"});
    }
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

std::optional<size_t> program_word_index(const std::vector<std::string>& words) {
    size_t i = 0;
    while (i < words.size()) {
        const std::string& w = words[i];
        size_t eq = w.find('=');
        if (eq != std::string::npos && !text::starts_with(w, "-") && eq > 0 &&
            std::all_of(w.begin(), w.begin() + static_cast<long>(eq), is_name_char)) {
            ++i;
            continue;
        }
        const std::string name = program_name(w);
        if (is_one_of(name, {"env", "npx", "bunx", "pnpx", "sudo", "nohup", "command", "exec", "time"})) {
            ++i;
            continue;
        }
        if (is_one_of(name, {"npm", "bun", "pnpm", "yarn", "bundle"}) && i + 1 < words.size() &&
            is_exec_subcommand(words[i + 1])) {
            i += 2;
            continue;
        }
        // Python project managers run a tool inside the project's environment.
        if (is_one_of(name, {"poetry", "pipenv", "pdm", "hatch", "uv", "rye"}) && i + 1 < words.size() &&
            text::ascii_lower(words[i + 1]) == "run") {
            i += 2;
            continue;
        }
        if (name == "nice") {
            ++i;
            if (i < words.size() && (words[i] == "-n" || words[i] == "--adjustment")) i += 2;
            else if (i < words.size() && text::starts_with(words[i], "-")) ++i;
            continue;
        }
        if (name == "timeout") {
            ++i;
            while (i < words.size() && text::starts_with(words[i], "-")) {
                const bool takes_value = is_one_of(words[i], {"-s", "--signal", "-k", "--kill-after"});
                i += takes_value ? 2 : 1;
            }
            if (i < words.size() && std::all_of(words[i].begin(), words[i].end(), [](char c) {
                    return (c >= '0' && c <= '9') || c == '.' || c == 'h' || c == 's' || c == 'm' || c == 'd';
                }))
                ++i;
            continue;
        }
        return i;
    }
    return std::nullopt;
}

std::string program_name(std::string_view word) {
    std::string name = text::ascii_lower(after_last_separator(word));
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
    for (const auto& words : command_words(reading)) {
        auto resolved = resolve_program_and_args(words);
        if (!resolved) continue;
        const auto args = lowered(resolved->second);
        if (has_arg(args, "-h") || has_arg(args, "-v") || has_arg(args, "--help") || has_arg(args, "--version"))
            continue;
        if (simple_command_is_dev_server(resolved->first, args)) return true;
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

bool is_read_only_command(std::string_view command) {
    const CommandReading reading = read_command_line(command);
    if (is_mutating_command(reading)) return false;
    if (check_command_policy(reading, true).is_blocked()) return false;
    if (has_command_substitution(command)) return false;
    // A pipeline with an empty stage, or text the reader had to close, is
    // not a pipeline of known programs.
    if (!reading.script().complete || reading.unread() || has_empty_stage(reading.script().list)) return false;
    bool any = false;
    std::vector<std::string_view> words;
    for (const auto& c : reading.commands()) {
        // These run the command after them, which is visited on its own.
        if (!c.fields.empty() && is_one_of(c.fields[0].value, {"env", "time", "nice", "command"})) continue;
        words.clear();
        for (const auto& f : c.fields) words.push_back(f.value);
        if (!stage_is_read_only(words)) return false;
        any = true;
    }
    return any;
}

}  // namespace brenwick::security
