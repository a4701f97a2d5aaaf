/*
 * Inspects a shell command as text before it runs: it adds assume-yes flags to package-manager
 * calls, and it can answer in place of a command. Words are split at white space, not parsed as a
 * shell would, so the flag rewriter steps back from quotes, line breaks and here-documents, and
 * the missing-file check from pipes, redirections and expansions. preflight_command_guard tries
 * the home directory check first, then the missing-file check, which takes names from
 * preflight_targets and paths from resolve_preflight_path. is_safe_package_name stands apart and
 * looks only at a name.
 */
#include "tools/preflight.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "prompt_engine/agents.hpp"
#include "util/env.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::tools {
namespace {

namespace fs = std::filesystem;

std::string_view after_last_slash(std::string_view word) {
    std::size_t slash = word.rfind('/');
    return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

std::string_view strip_quotes(std::string_view word) {
    while (!word.empty() && (word.front() == '"' || word.front() == '\'')) word.remove_prefix(1);
    while (!word.empty() && (word.back() == '"' || word.back() == '\'')) word.remove_suffix(1);
    return word;
}

bool one_of(std::string_view word, std::initializer_list<std::string_view> set) {
    for (auto s : set)
        if (word == s) return true;
    return false;
}

bool is_assume_yes_action(std::string_view word) {
    return one_of(word, {"install", "remove", "purge", "upgrade", "dist-upgrade", "autoremove"});
}

// A pacman operation that changes packages: -S/-R/-U without a query letter.
bool is_pacman_change(std::string_view word) {
    if (word.size() < 2 || !(word.starts_with("-S") || word.starts_with("-R") || word.starts_with("-U"))) return false;
    return word.substr(2).find_first_of("gilopsw") == std::string_view::npos;
}

constexpr std::string_view kHomeGitInitAnswer =
    "Vestrel Home Directory Guard: Refused to run `git init` directly inside the user's home directory (`~`). "
    "Create and enter a project subdirectory first (e.g. `mkdir -p <project_name> && cd <project_name> && git "
    "init` or `git init <project_name>`).";

// True when git init names no folder other than "~" or ".". "git init -b main" skips main as the
// value of -b and still counts as bare, while "git init app" does not.
bool is_bare_git_init(const std::vector<std::string>& words) {
    if (words.size() < 2 || words[0] != "git" || words[1] != "init") return false;
    for (std::size_t i = 2; i < words.size(); ++i) {
        std::string_view w = strip_quotes(words[i]);
        if (w.starts_with("-")) {
            if (one_of(w, {"-b", "--template", "--ref-format", "--object-format", "--initial-branch",
                                  "--separate-git-dir"}))
                ++i;
            continue;
        }
        if (w == "~" || w == ".") continue;
        return false;
    }
    return true;
}

// Applies only when the workspace is the home directory. A "cd " or "mkdir " before the first "git
// " lets the command through, so "mkdir app && cd app && git init" runs.
std::optional<std::string> home_git_init_guard(std::string_view command, const fs::path& workspace) {
    if (!is_home_directory(workspace)) return std::nullopt;
    std::string lower = text::ascii_lower(command);
    std::size_t git = lower.find("git ");
    if (git != std::string::npos) {
        std::string_view before = std::string_view(lower).substr(0, git);
        if (text::contains(before, "cd ") || text::contains(before, "mkdir ")) return std::nullopt;
    }
    // The \x01 byte stands in for two-character operators because the split is by a single
    // character. Each piece between &&, ; and || is tested, so "ls; git init" is caught too.
    std::string whole(command);
    for (const auto& and_part : text::split(text::replace_all(whole, "&&", "\x01"), '\x01'))
        for (const auto& semi_part : text::split(and_part, ';'))
            for (const auto& piece : text::split(text::replace_all(semi_part, "||", "\x01"), '\x01'))
                if (is_bare_git_init(text::split_whitespace(piece))) return std::string(kHomeGitInitAnswer);
    return std::nullopt;
}

std::vector<std::string> preflight_targets(std::string_view program, const std::vector<std::string>& words) {
    std::vector<std::string> targets;
    if (one_of(program, {"cat", "head", "tail"})) {
        for (std::size_t i = 1; i < words.size(); ++i) {
            std::string_view w = strip_quotes(words[i]);
            // These options take the next word as their value: in "head -n 5 log.txt" the 5 is
            // skipped and only log.txt is a target.
            if (one_of(w, {"-n", "-c", "--lines", "--bytes"})) {
                ++i;
                continue;
            }
            if (w.starts_with("-")) continue;
            targets.emplace_back(w);
        }
    } else if (program == "tar") {
        // Finds one archive name and stops. In "tar xzf a.tgz" the letters xzf contain x and end
        // in f, so the next word is the archive.
        for (std::size_t i = 1; i < words.size(); ++i) {
            std::string_view w = strip_quotes(words[i]);
            if (w.starts_with("--file=")) {
                targets.emplace_back(w.substr(7));
                break;
            }
            bool takes_archive = w == "-f" || w == "--file";
            if (!takes_archive) {
                bool cluster = w.starts_with("-") ||
                               (!w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
                                   return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
                               }));
                // Only list and extract read an existing archive; creating
                // one must not be refused for the file it is about to write.
                takes_archive = cluster && (text::contains(w, "x") || text::contains(w, "t")) && w.ends_with("f") &&
                                !w.starts_with("--");
            }
            if (takes_archive) {
                if (i + 1 < words.size()) targets.emplace_back(strip_quotes(words[i + 1]));
                break;
            }
        }
        // An archive named with -f/--file is only tested in list or extract mode.
        bool reads = false;
        for (std::size_t i = 1; i < words.size(); ++i) {
            std::string_view w = strip_quotes(words[i]);
            if (w == "-x" || w == "-t" || w == "--extract" || w == "--get" || w == "--list") reads = true;
            // Letters without a dash count only as the first word; otherwise a folder called
            // "text" would look like a mode.
            bool cluster = (w.starts_with("-") && !w.starts_with("--")) ||
                           (!w.empty() && i == 1 && std::all_of(w.begin(), w.end(), [](char c) {
                                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
                            }));
            if (cluster && (text::contains(w, "x") || text::contains(w, "t"))) reads = true;
        }
        // In "tar -c -f out.tar src" the first loop took out.tar, but no option holds x or t, so
        // the name is dropped again.
        if (!reads) targets.clear();
    } else if (program == "chmod") {
        std::size_t i = 1;
        // Option words are never the mode: `chmod -R 755 dir` sets 755 on dir.
        for (; i < words.size(); ++i) {
            std::string_view w = strip_quotes(words[i]);
            if (w.empty() || w.starts_with("-")) continue;
            // The words after the mode are the targets. If no word reads as a mode, i runs to the
            // end and nothing is tested, as with "chmod -x run.sh".
            if (is_chmod_mode(w)) {
                ++i;
                break;
            }
        }
        for (; i < words.size(); ++i) {
            std::string_view w = strip_quotes(words[i]);
            if (!w.empty() && !w.starts_with("-")) targets.emplace_back(w);
        }
    }
    return targets;
}

// Answers for the first target that is not on disk. A command with an operator, redirection,
// expansion or glob is let through untested, since its file may be created earlier in the line or
// its path known only to the shell. The markers are plain substrings, so "cat touch.log" goes
// untested too.
std::optional<std::string> missing_target_guard(std::string_view command, const fs::path& workspace) {
    for (std::string_view marker : {"&&", "||", ";", "|", ">", "<", "$", "`", "*", "?", "[", "mkdir", "touch", "curl",
                                    "wget"})
        if (text::contains(command, marker)) return std::nullopt;
    std::vector<std::string> words = text::split_whitespace(command);
    if (words.size() < 2) return std::nullopt;
    std::string_view program = after_last_slash(strip_quotes(words[0]));
    if (!one_of(program, {"cat", "head", "tail", "tar", "chmod"})) return std::nullopt;
    for (const auto& target : preflight_targets(program, words)) {
        auto path = resolve_preflight_path(target, workspace);
        if (!path) continue;
        std::error_code ec;
        // status follows symbolic links, so a link whose target is gone counts as missing.
        fs::file_status st = fs::status(*path, ec);
        if (!ec && fs::exists(st)) continue;
        return fmt::format(
            "exit_code: 1\n[Vestrel Preflight Guard]: Target path '{}' does not exist on disk. Verify existing files "
            "with `list_files` or `find_files` before running '{}'.",
            target, command);
    }
    return std::nullopt;
}

}  // namespace

// Adds the flag right after the subcommand of one command, past leading assignments and wrappers.
// For "sudo -u root apt install vim", i moves over sudo, -u and root to apt at 3, install is at 4,
// and the flag goes in at 5: "sudo -u root apt install -y vim". A changed command is rejoined with
// single spaces; an unchanged one is only trimmed.
std::string make_package_segment_noninteractive(std::string_view segment) {
    std::string_view trimmed = utf8::trim(segment);
    std::vector<std::string> words = text::split_whitespace(trimmed);
    std::size_t i = 0;
    while (i < words.size()) {
        const std::string& w = words[i];
        if (text::contains(w, "=") && !w.starts_with("-") && !w.starts_with("/")) {
            ++i;
            continue;
        }
        if (one_of(after_last_slash(w), {"env", "command", "sudo", "doas"})) {
            ++i;
            while (i < words.size() && words[i].starts_with("-")) {
                // The value of such an option must be skipped as well, or it would be taken for
                // the program.
                bool takes_value = one_of(words[i], {"-u", "-g", "-C", "-h", "-p"});
                ++i;
                if (takes_value && i < words.size()) ++i;
            }
            continue;
        }
        break;
    }
    if (i >= words.size()) return std::string(trimmed);
    std::string_view program = after_last_slash(words[i]);
    // Zero means that no subcommand was found; a real index is at least 1, because the search
    // starts after the program word.
    std::size_t insert_after = 0;
    std::string flag;
    if (one_of(program, {"apt", "apt-get", "dnf", "yum"})) {
        for (std::size_t j = i + 1; j < words.size(); ++j)
            if (one_of(words[j], {"-y", "--yes", "--assume-yes"})) return std::string(trimmed);
        for (std::size_t j = i + 1; j < words.size() && !insert_after; ++j)
            if (is_assume_yes_action(words[j])) insert_after = j;
        flag = "-y";
    } else if (program == "pacman") {
        if (i + 1 >= words.size()) return std::string(trimmed);
        for (std::size_t j = i + 1; j < words.size(); ++j)
            if (words[j] == "--noconfirm") return std::string(trimmed);
        for (std::size_t j = i + 1; j < words.size() && !insert_after; ++j)
            if (is_pacman_change(words[j])) insert_after = j;
        flag = "--noconfirm";
    }
    if (!insert_after) return std::string(trimmed);
    words.insert(words.begin() + static_cast<std::ptrdiff_t>(insert_after) + 1, flag);
    return text::join(words, " ");
}

std::vector<std::string> add_noninteractive_flags(std::string_view command) {
    std::vector<std::string> out;
    for (const auto& part : text::split(text::replace_all(std::string(command), "&&", "\x01"), '\x01'))
        out.push_back(make_package_segment_noninteractive(utf8::trim(part)));
    return out;
}

// Text with quotes, line breaks or a here-document is returned as it came, because splitting and
// rejoining words would change its spacing.
std::string make_package_commands_noninteractive(std::string_view command) {
    if (command.find_first_of("\n'\"") != std::string_view::npos || text::contains(command, "<<"))
        return std::string(command);
    if (text::contains(command, "&&")) return text::join(add_noninteractive_flags(command), " && ");
    std::string rewritten = make_package_segment_noninteractive(command);
    return rewritten == utf8::trim(command) ? std::string(command) : rewritten;
}

std::optional<std::string> preflight_command_guard(std::string_view command, const fs::path& workspace) {
    if (auto answer = home_git_init_guard(command, workspace)) return answer;
    return missing_target_guard(command, workspace);
}

// Accepts one to four octal digits, as in 755, or a symbolic mode such as "u+x,go-w", in which
// every comma-separated part holds an operator and the first character is an operator or one of a,
// g, o and u.
bool is_chmod_mode(std::string_view word) {
    if (!word.empty() && word.size() < 5 &&
        std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '7'; }))
        return true;
    if (word.empty()) return false;
    for (const auto& part : text::split(word, ','))
        if (part.empty() || part.find_first_of("+-=") == std::string::npos) return false;
    return std::string_view("+-=agou").find(word.front()) != std::string_view::npos;
}

// Turns a word into the path to test, taking relative words from the workspace. None means that
// the path cannot be known here: "$" needs the shell, "-" is standard input by convention, and "~"
// needs HOME.
std::optional<fs::path> resolve_preflight_path(std::string_view target, const fs::path& workspace) {
    std::string_view t = strip_quotes(target);
    fs::path path;
    if (t.size() == 1) {
        if (t == "$" || t == "-") return std::nullopt;
        if (t == "~") {
            auto home = env::get("HOME");
            if (!home) return std::nullopt;
            path = *home;
        } else {
            path = std::string(t);
        }
    } else {
        if (text::contains(t, "$")) return std::nullopt;
        if (t.starts_with("~/")) {
            auto home = env::get("HOME");
            if (!home) return std::nullopt;
            return fs::path(*home) / std::string(t.substr(2));
        }
        path = std::string(t);
    }
    if (path.is_absolute()) return path;
    return workspace / path;
}

// Judges the trimmed name, which may have at most 80 bytes. A leading dash is refused because an
// install command would read the name as an option.
bool is_safe_package_name(std::string_view raw, bool allow_scoped) {
    std::string_view name = utf8::trim(raw);
    if (name.empty() || name.size() > 80 || name.starts_with("-")) return false;
    for (std::string_view bad : {"..", "://", "git+", ":", "\\", ";", "&", "|", "$", "`"})
        if (text::contains(name, bad)) return false;
    auto chars_ok = [](std::string_view s, bool dot_ok) {
        return std::all_of(s.begin(), s.end(), [dot_ok](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                   c == '-' || (dot_ok && c == '.');
        });
    };
    // Without scopes a dot is allowed, so "zope.interface" passes; with scopes allowed, dots are
    // refused.
    if (!allow_scoped) return name.find_first_of("/@") == std::string_view::npos && chars_ok(name, true);
    // A scoped name needs exactly one slash and two non-empty parts: "@scope/pkg" passes, while
    // "@scope/pkg@2" and "@scope" do not.
    if (name.starts_with("@")) {
        std::string_view rest = name.substr(1);
        if (text::contains(rest, "@")) return false;
        std::vector<std::string> parts = text::split(rest, '/');
        if (parts.size() != 2) return false;
        for (const auto& p : parts)
            if (p.empty() || p.starts_with("-") || !chars_ok(p, false)) return false;
        return true;
    }
    return name.find_first_of("/@") == std::string_view::npos && chars_ok(name, false);
}

}  // namespace brenwick::tools
