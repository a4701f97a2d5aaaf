#include "security/mutating.hpp"

#include <algorithm>
#include <initializer_list>
#include <span>
#include <vector>

#include "security/command_reading.hpp"
#include "shell/word_set.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::security {

namespace {

// A command's words as the program receives them: views into the reading.
using Words = std::span<const std::string_view>;

bool is_one_of(std::string_view w, std::initializer_list<std::string_view> set) {
    for (auto s : set) {
        if (s == w) return true;
    }
    return false;
}

bool is_one_of(std::string_view w, std::span<const std::string_view> set) {
    for (auto s : set) {
        if (s == w) return true;
    }
    return false;
}

bool always_mutating(std::string_view name) {
    static const WordSet always = {"rm",    "mv",    "cp",    "ln",     "dd",      "tee",     "rmdir",   "touch",
                                   "chmod", "chown", "mkdir", "patch", "unlink", "install", "truncate"};
    return always.contains(name);
}

bool git_mutating(std::string_view sub) {
    return is_one_of(sub, {"rm", "mv", "am", "add", "tag", "push", "pull", "init", "merge", "reset", "clean", "stash",
                           "clone", "apply", "commit", "rebase", "switch", "restore", "checkout", "cherry-pick"});
}

bool node_pm_mutating(std::string_view sub) {
    return is_one_of(sub, {"i", "rm", "ci", "add", "init", "build", "remove", "update", "create", "install", "publish",
                           "uninstall"});
}

bool pip_mutating(std::string_view sub) { return is_one_of(sub, {"add", "sync", "remove", "install", "uninstall"}); }

bool cargo_mutating(std::string_view sub) {
    return is_one_of(sub, {"run", "add", "fmt", "new", "fix", "init", "build", "clean", "remove", "update", "install",
                           "publish", "uninstall"});
}

// Global options of the tools that take a separate argument word, compared
// case-sensitively on the word as written.
constexpr std::string_view kGitArgs[] = {"-C", "-c", "--git-dir", "--work-tree", "--namespace",
                                                              "--super-prefix", "--config-env"};
constexpr std::string_view kNodePmArgs[] = {"-C", "--prefix", "--dir", "--cwd", "--filter", "-F",
                                                                 "--workspace", "--userconfig", "--cache", "--registry"};
constexpr std::string_view kPipArgs[] = {
    "--proxy", "--log", "--cache-dir", "--python", "--cert", "--client-cert", "--timeout", "--retries",
    "--exists-action", "--trusted-host", "--directory", "--project", "--config-file", "-p"};
constexpr std::string_view kCargoArgs[] = {"-C", "-Z", "--color", "--config", "--manifest-path"};

std::string lower(std::string_view s) { return utf8::to_lower(s); }

// The subcommand of a tool after its global options; for options that may or
// may not take a value (npm's and pnpm's -w), a following word that is itself
// a mutating subcommand counts.
bool subcommand_mutating(Words w, size_t j, std::span<const std::string_view> with_arg,
                         bool (*table)(std::string_view), bool skip_toolchain = false) {
    while (j < w.size()) {
        const std::string_view a = w[j];
        if (skip_toolchain && !a.empty() && a[0] == '+') {
            ++j;
            continue;
        }
        if (a.empty() || a[0] != '-') break;
        if (a == "--") {
            ++j;
            break;
        }
        if (a == "-w" && j + 1 < w.size() && table(lower(w[j + 1]))) return true;
        j += (is_one_of(a, with_arg) || a == "-w") ? 2 : 1;
    }
    return j < w.size() && table(lower(w[j]));
}

// Whether the command named by w[0] changes files by the table (w are the
// words as the program receives them).
// `program`: w[0]'s base name lower-cased, when the reading made it.
bool command_mutating(Words w, std::string_view program) {
    if (w.empty()) return false;
    const size_t n = w.size();
    std::string own;  // made only when the reading has no name for it
    if (program.empty()) own = lower(command_base_name(w[0]));
    const std::string_view name = program.empty() ? std::string_view(own) : program;
    constexpr size_t j = 1;
    if (always_mutating(name)) return true;
    // Only these programs are asked about their words below.
    static const WordSet by_words = {"sed", "awk", "git", "npm", "bun", "pnpm", "yarn", "pip", "pip3", "uv", "cargo", "py"};
    if (!by_words.contains(name) && !name.starts_with("python")) return false;
    if (name == "sed" || name == "awk") {
        for (size_t k = j; k < n; ++k) {
            if (text::starts_with(lower(w[k]), "-i")) return true;
        }
        return false;
    }
    if (name == "git") return subcommand_mutating(w, j, kGitArgs, git_mutating);
    if (is_one_of(name, {"npm", "bun", "pnpm", "yarn"})) return subcommand_mutating(w, j, kNodePmArgs, node_pm_mutating);
    if (is_one_of(name, {"pip", "pip3", "uv"})) return subcommand_mutating(w, j, kPipArgs, pip_mutating);
    if (name == "cargo") return subcommand_mutating(w, j, kCargoArgs, cargo_mutating, true);
    // python -m pip install ... runs pip.
    if (text::starts_with(name, "python") || name == "py") {
        for (size_t k = j; k + 1 < n; ++k) {
            if (w[k] == "-m") {
                std::string mod = lower(w[k + 1]);
                if (mod == "pip" || mod == "pip3" || mod == "uv") return subcommand_mutating(w, k + 2, kPipArgs, pip_mutating);
                break;
            }
        }
    }
    return false;
}

// `c`'s field values into `w`, a buffer kept from the last command.
Words field_values(const ReadCommand& c, std::vector<std::string_view>& w) {
    w.clear();
    for (const auto& f : c.fields) w.push_back(f.value);
    return w;
}

// Hands `keep` each character outside double-, single- and backtick-quoted
// spans (the quotes dropped with their spans) until it returns true.
template <class Keep>
bool each_unquoted(std::string_view s, Keep&& keep) {
    bool dq = false, sq = false, bq = false;
    for (char c : s) {
        if (c == '"' && !sq && !bq) dq = !dq;
        else if (c == '\'' && !dq && !bq) sq = !sq;
        else if (c == '`' && !dq && !sq) bq = !bq;
        else if (!dq && !sq && !bq && keep(c)) return true;
    }
    return false;
}

bool writes_through_redirection(const ReadCommand& c) {
    for (const auto& r : c.redirects) {
        if (r.op.find('>') != std::string::npos) return true;
    }
    return false;
}

constexpr std::string_view kNullDevice = "/dev/null";

// Whether an output redirection's target, as the shell will open it,
// discards: the null device, or with a `>&` a stream number or "-".
bool discards(std::string_view op, std::string_view target) {
    if (target == kNullDevice) return true;
    const bool duplicates = op.find('&') != std::string_view::npos && op.back() == '&';
    return duplicates && !target.empty() &&
           (target == "-" || std::all_of(target.begin(), target.end(), [](char ch) { return ch >= '0' && ch <= '9'; }));
}

bool is_word_end(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == ';' || ch == '&' || ch == '|' || ch == ')' || ch == '<' ||
           ch == '>';
}

// Every '>' of the line outside quotes opens a redirection that discards:
// the operator, blanks, then the target word written plainly.
bool line_redirections_discard(std::string_view line) {
    bool dq = false, sq = false, bq = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char ch = line[i];
        if (ch == '\\' && !sq) {
            ++i;
            continue;
        }
        if (ch == '"' && !sq && !bq) dq = !dq;
        else if (ch == '\'' && !dq && !bq) sq = !sq;
        else if (ch == '`' && !dq && !sq) bq = !bq;
        if (ch != '>' || dq || sq || bq) continue;
        const bool after_and = i > 0 && line[i - 1] == '&';
        size_t j = i + 1;
        std::string op = after_and ? "&>" : ">";
        if (j < line.size() && (line[j] == '>' || line[j] == '|')) ++j;
        if (j < line.size() && line[j] == '&') {
            op = ">&";
            ++j;
        }
        while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
        size_t end = j;
        while (end < line.size() && !is_word_end(line[end])) ++end;
        if (end == j || !discards(op, line.substr(j, end - j))) return false;
        i = end - 1;
    }
    return true;
}

bool redirections_discard(const ReadCommand& c) {
    return std::all_of(c.redirects.begin(), c.redirects.end(), [](const ReadRedirect& r) {
        return r.op.find('>') == std::string::npos || discards(r.op, r.target);
    });
}

}  // namespace

bool writes_only_discarded_output(const CommandReading& reading) {
    if (!line_redirections_discard(reading.line())) return false;
    return std::all_of(reading.commands().begin(), reading.commands().end(), redirections_discard);
}

bool is_mutating_command(const CommandReading& reading) {
    // Lower-casing never makes nor moves a quote or '>', so the line is scanned as written
    // (one with no '>' at all needs no look at its quotes).
    const std::string& line = reading.line();
    if (line.find('>') != std::string::npos && each_unquoted(line, [](char c) { return c == '>'; })) return true;
    std::vector<std::string_view> words;
    for (const auto& c : reading.commands()) {
        if (writes_through_redirection(c) || command_mutating(field_values(c, words), c.program)) return true;
    }
    return false;
}

bool is_mutating_by_table(const ReadCommand& command) {
    std::vector<std::string_view> words;
    return command_mutating(field_values(command, words), command.program);
}

std::string strip_quoted_segments(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    each_unquoted(s, [&out](char c) {
        out += c;
        return false;
    });
    return out;
}

bool is_mutating_command(std::string_view command) { return is_mutating_command(read_command_line(command)); }

}  // namespace brenwick::security
