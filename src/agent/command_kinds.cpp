/*
 * Decides whether a shell line counts as a probe. The shared reading splits the line into
 * commands, and `classify_command` gives each one a verdict from its words: a listed name, a
 * listed git subcommand or a bare package-manager `run` is a probe, `cd` is ignored, and what
 * matches no rule fails. One failing command settles the line at once. Dev-server starts are
 * accepted before that walk.
 */
#include "agent/command_kinds.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "security/command_class.hpp"
#include "security/command_reading.hpp"

namespace brenwick::agent {
namespace {

// Compared exactly: case matters ("LS" is no probe).
constexpr std::array<std::string_view, 33> kProbeNames = {
    "ls",   "fd",   "rg",   "ag",   "wc",   "nl",   "du",    "id",    "ps",      "ss",     "cat",
    "pwd",  "env",  "tree", "find", "grep", "head", "tail",  "less",  "more",    "stat",   "file",
    "lsof", "curl", "wget", "echo", "which", "uname", "pgrep", "printf", "command", "netstat", "printenv"};

constexpr std::array<std::string_view, 8> kReadOnlyGitSubcommands = {"log",    "diff",      "show",     "status",
                                                                     "branch", "remote", "ls-files", "rev-parse"};

template <size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

enum class Segment { Ignored, Probe, Fails };

// One command the line runs, by its words as the program gets them; words
// holding "=" (assignments after env, KEY=value arguments) are left out
// unless they start with "-".
Segment classify_command(const security::ReadCommand& c) {
    std::vector<std::string_view> words;
    for (const auto& f : c.fields) {
        const std::string_view w = f.value;
        if (w.find('=') == std::string_view::npos || w.starts_with('-')) words.push_back(w);
    }
    if (words.empty()) return Segment::Ignored;
    // Follows the empty check, so a command made of assignments alone is ignored even though it
    // has no name to know.
    if (!c.name_known()) return Segment::Fails;
    std::string_view name = words[0];
    // `/usr/bin/ls` is matched as `ls`.
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (name == "cd") return Segment::Ignored;
    if (one_of(kProbeNames, name)) return Segment::Probe;
    if (name == "git")
        return words.size() > 1 && is_read_only_git_subcommand(words[1]) ? Segment::Probe : Segment::Fails;
    // Without a script name, `npm run` just lists the scripts. `npm run --silent` is a probe, `npm
    // run build` fails.
    if (name == "npm" || name == "pnpm" || name == "yarn") {
        if (words.size() < 2 || words[1] != "run") return Segment::Fails;
        for (size_t i = 2; i < words.size(); ++i)
            if (!words[i].starts_with('-')) return Segment::Fails;
        return Segment::Probe;
    }
    return Segment::Fails;
}

}  // namespace

bool is_read_only_git_subcommand(std::string_view word) { return one_of(kReadOnlyGitSubcommands, word); }

bool is_probe_command(std::string_view command) { return is_probe_command(security::read_command_line(command)); }

bool is_probe_command(const security::CommandReading& reading) {
    if (security::is_dev_server_command(reading, security::is_test_command(reading))) return true;
    if (reading.unread()) return false;
    // Stays false when the line holds ignored commands alone: `cd src` is no probe, `cd src && ls`
    // is one.
    bool probe = false;
    for (const auto& c : reading.commands()) {
        switch (classify_command(c)) {
            case Segment::Fails: return false;
            case Segment::Probe: probe = true; break;
            case Segment::Ignored: break;
        }
    }
    return probe;
}

}  // namespace brenwick::agent
