#include "security/mutating.hpp"

#include <initializer_list>
#include <span>
#include <vector>

#include "security/shell_scan.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::security {

namespace {

constexpr unsigned kMaxDepth = 4;

using Words = std::vector<std::string>;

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

std::string_view after_last_separator(std::string_view w) {
    size_t s = w.rfind('/');
    if (s != std::string_view::npos) w.remove_prefix(s + 1);
    s = w.rfind('\\');
    if (s != std::string_view::npos) w.remove_prefix(s + 1);
    return w;
}

bool always_mutating(std::string_view name) {
    return is_one_of(name, {"rm", "mv", "cp", "ln", "dd", "tee", "rmdir", "touch", "chmod", "chown", "mkdir", "patch",
                            "unlink", "install", "truncate"});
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

// Options of wrappers and tools that take a separate argument word, compared
// case-sensitively on the word as written (sudo's -S and -s differ).
constexpr std::string_view kSudoArgs[] = {
    "-u",     "-g",      "-h",      "-p",       "-t",           "-r",           "-C",           "-T",  "-U",
    "-D",     "-R",      "-a",      "-c",       "--user",       "--host",       "--type",       "--role",
    "--auth", "--group", "--chdir", "--prompt", "--chroot",     "--close-from", "--other-user", "--login-class",
    "--command-timeout"};
constexpr std::string_view kDoasArgs[] = {"-u", "-C"};
constexpr std::string_view kEnvArgs[] = {"-u", "-C", "-S", "--unset", "--chdir", "--split-string"};
constexpr std::string_view kNiceArgs[] = {"-n", "--adjustment"};
constexpr std::string_view kStdbufArgs[] = {"-k", "-s", "-i", "-o", "-e"};
constexpr std::string_view kXargsArgs[] = {
    "-I", "-L", "-n", "-P", "-d", "-E", "-s", "-a", "-l", "-R", "--eof", "--replace", "--arg-file", "--max-args",
    "--delimiter", "--max-lines", "--max-procs", "--max-chars", "--process-slot-var"};
constexpr std::string_view kIoniceArgs[] = {"--classdata", "--class", "-c", "-n", "-p", "-P", "-u"};
constexpr std::string_view kGitArgs[] = {"-C", "-c", "--git-dir", "--work-tree", "--namespace",
                                                              "--super-prefix", "--config-env"};
constexpr std::string_view kNodePmArgs[] = {"-C", "--prefix", "--dir", "--cwd", "--filter", "-F",
                                                                 "--workspace", "--userconfig", "--cache", "--registry"};
constexpr std::string_view kPipArgs[] = {
    "--proxy", "--log", "--cache-dir", "--python", "--cert", "--client-cert", "--timeout", "--retries",
    "--exists-action", "--trusted-host", "--directory", "--project", "--config-file", "-p"};
constexpr std::string_view kCargoArgs[] = {"-C", "-Z", "--color", "--config", "--manifest-path"};

// Steps over option words from `j`; options in `with_arg` take the next word.
size_t skip_options(const Words& w, size_t j, std::span<const std::string_view> with_arg) {
    while (j < w.size() && !w[j].empty() && w[j][0] == '-') {
        if (w[j] == "--") return j + 1;
        j += is_one_of(w[j], with_arg) ? 2 : 1;
    }
    return j < w.size() ? j : w.size();
}

std::string lower(std::string_view s) { return utf8::to_lower(s); }

// The subcommand of a tool after its global options; for options that may or
// may not take a value (npm's and pnpm's -w), a following word that is itself
// a mutating subcommand counts.
bool subcommand_mutating(const Words& w, size_t j, std::span<const std::string_view> with_arg,
                         bool (*table)(std::string_view), bool skip_toolchain = false) {
    while (j < w.size()) {
        const std::string& a = w[j];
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

// The command of one segment (quoted spans already removed).
bool segment_mutating(const Words& w) {
    size_t i = 0;
    const size_t n = w.size();
    while (i < n) {
        const std::string& word = w[i];
        if (word.find('=') != std::string::npos && word[0] != '-' && word[0] != '/') {
            ++i;
            continue;
        }
        const std::string name = lower(after_last_separator(word));
        size_t j = i + 1;
        if (name == "sudo") {
            i = skip_options(w, j, kSudoArgs);
        } else if (name == "doas") {
            i = skip_options(w, j, kDoasArgs);
        } else if (name == "env") {
            i = skip_options(w, j, kEnvArgs);
        } else if (name == "nice") {
            i = skip_options(w, j, kNiceArgs);
        } else if (is_one_of(name, {"time", "nohup", "command", "exec", "setsid", "busybox"})) {
            i = skip_options(w, j, std::span<const std::string_view>());
        } else if (name == "stdbuf") {
            i = skip_options(w, j, kStdbufArgs);
        } else if (name == "xargs") {
            i = skip_options(w, j, kXargsArgs);
        } else if (name == "ionice") {
            i = skip_options(w, j, kIoniceArgs);
        } else if (name == "timeout") {
            i = skip_options(w, j, kStdbufArgs);
            if (i < n) ++i;  // the duration
        } else {
            if (always_mutating(name)) return true;
            if (name == "sed" || name == "awk") {
                for (size_t k = j; k < n; ++k) {
                    if (text::starts_with(lower(w[k]), "-i")) return true;
                }
                return false;
            }
            if (name == "git") return subcommand_mutating(w, j, kGitArgs, git_mutating);
            if (is_one_of(name, {"npm", "bun", "pnpm", "yarn"}))
                return subcommand_mutating(w, j, kNodePmArgs, node_pm_mutating);
            if (is_one_of(name, {"pip", "pip3", "uv"})) return subcommand_mutating(w, j, kPipArgs, pip_mutating);
            if (name == "cargo") return subcommand_mutating(w, j, kCargoArgs, cargo_mutating, true);
            // python -m pip install ... runs pip.
            if (text::starts_with(name, "python") || name == "py") {
                for (size_t k = j; k + 1 < n; ++k) {
                    if (w[k] == "-m") {
                        std::string mod = lower(w[k + 1]);
                        if (mod == "pip" || mod == "pip3" || mod == "uv")
                            return subcommand_mutating(w, k + 2, kPipArgs, pip_mutating);
                        break;
                    }
                }
            }
            return false;
        }
    }
    return false;
}

bool mutating_at(std::string_view command, unsigned depth);

// Command texts hidden from the plain scan: inside quoted shell -c strings,
// after eval or env -S, and in substitutions.
bool nested_mutating(std::string_view command, unsigned depth) {
    if (depth >= kMaxDepth) return false;
    for (const auto& sub : extract_command_substitutions(command)) {
        if (mutating_at(sub, depth + 1)) return true;
    }
    CommandWalk walk;
    walk.on_name = [](const std::string& name, const Words& words, size_t i) {
        CommandWalk::Decision d;
        if (name == "sudo" || name == "doas") {
            d.kind = CommandWalk::Kind::ContinueAt;
            d.next = name == "sudo" ? skip_options(words, i + 1, kSudoArgs) : skip_options(words, i + 1, kDoasArgs);
        }
        return d;
    };
    walk.nested = [depth](std::string_view text) -> std::optional<std::string> {
        if (mutating_at(text, depth + 1)) return std::string("mutating");
        return std::nullopt;
    };
    for (const auto& segment : split_command_segments(command)) {
        if (walk.run(segment)) return true;
    }
    return false;
}

bool mutating_at(std::string_view command, unsigned depth) {
    const std::string stripped = strip_quoted_segments(command);
    if (stripped.find('>') != std::string::npos) return true;
    std::string lines = stripped;
    for (char& c : lines) {
        if (c == '\r' || c == '&' || c == '(' || c == ')' || c == ';' || c == '|') c = '\n';
    }
    for (const auto& line : text::split(lines, '\n')) {
        Words words = text::split_whitespace(line);
        if (!words.empty() && segment_mutating(words)) return true;
    }
    return nested_mutating(command, depth);
}

}  // namespace

std::string strip_quoted_segments(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool dq = false, sq = false, bq = false;
    for (char c : s) {
        if (c == '"' && !sq && !bq) {
            dq = !dq;
            continue;
        }
        if (c == '\'' && !dq && !bq) {
            sq = !sq;
            continue;
        }
        if (c == '`' && !dq && !sq) {
            bq = !bq;
            continue;
        }
        if (!dq && !sq && !bq) out += c;
    }
    return out;
}

bool is_mutating_command(std::string_view command) { return mutating_at(command, 0); }

}  // namespace brenwick::security
