#include "git/run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <string_view>
#include <utility>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::git {
namespace {

struct Setting {
    std::string_view key;
    std::string_view value;
};

// Off in every run: nothing here is needed to read or change a repository.
constexpr std::array kAlwaysOff{
    Setting{"core.fsmonitor", "false"},
    Setting{"core.pager", "cat"},
    Setting{"diff.external", ""},
    Setting{"log.showSignature", "false"},
    Setting{"core.quotePath", "false"},
};

// Off where the repository's configuration is not the user's own choice.
// An empty helper list drops every credential helper; "ssh" replaces a
// planted transport command; signing would run gpg.program.
constexpr std::array kHardened{
    Setting{"core.hooksPath", "/dev/null"},
    Setting{"credential.helper", ""},
    Setting{"core.sshCommand", "ssh"},
    Setting{"commit.gpgSign", "false"},
    Setting{"tag.gpgSign", "false"},
    Setting{"push.gpgSign", "false"},
    Setting{"protocol.ext.allow", "never"},
};

// What switches one filter driver off: no command runs and a missing
// filter is not an error.
constexpr std::array<Setting, 4> kFilterOff{
    Setting{"clean", ""},
    Setting{"smudge", ""},
    Setting{"process", ""},
    Setting{"required", "false"},
};

// Commands that would run a program the repository names, and the flags
// that stop them: a diff driver's program or text conversion (attributes),
// in every run; a remote's pack program, which runs on this machine for a
// remote on a local path and which configuration cannot override (its first
// value wins), in hardened runs.
struct CommandFlags {
    std::string_view command;
    std::array<std::string_view, 2> flags;
    bool hardened_only = false;
};
constexpr std::array kCommandFlags{
    CommandFlags{"diff", {"--no-ext-diff", "--no-textconv"}},
    CommandFlags{"log", {"--no-ext-diff", "--no-textconv"}},
    CommandFlags{"show", {"--no-ext-diff", "--no-textconv"}},
    CommandFlags{"whatchanged", {"--no-ext-diff", "--no-textconv"}},
    CommandFlags{"blame", {"--no-textconv", {}}},
    CommandFlags{"annotate", {"--no-textconv", {}}},
    CommandFlags{"push", {"--receive-pack=git-receive-pack", {}}, true},
    CommandFlags{"fetch", {"--upload-pack=git-upload-pack", {}}, true},
    CommandFlags{"pull", {"--upload-pack=git-upload-pack", {}}, true},
    CommandFlags{"ls-remote", {"--upload-pack=git-upload-pack", {}}, true},
};

constexpr auto kDriverListLimit = std::chrono::seconds(10);
constexpr std::size_t kDriverListCap = 1u << 20;
constexpr std::string_view kFilterSection = "filter.";


bool hardened(GitMode mode, bool trusted) { return mode == GitMode::Inspect || !trusted; }

std::vector<platform::EnvOverride> base_env(GitMode mode, bool trusted) {
    std::vector<platform::EnvOverride> env{{"GIT_EXTERNAL_DIFF", std::nullopt}, {"GIT_PAGER", "cat"}};
    if (hardened(mode, trusted)) env.push_back({"GIT_TERMINAL_PROMPT", "0"});
    if (mode == GitMode::Inspect) env.push_back({"GIT_OPTIONAL_LOCKS", "0"});
    return env;
}

// The filter drivers the repository's configuration names ("filter.<name>.<key>").
std::set<std::string> configured_filter_drivers(const std::filesystem::path& dir) {
    platform::SpawnOptions o;
    o.argv = {"git", "config", "--null", "--name-only", "--get-regexp", "^filter\\."};
    o.cwd = dir;
    o.env = base_env(GitMode::Inspect, false);
    o.std_err = platform::Stdio::null();
    platform::CaptureOptions c;
    c.deadline = platform::deadline_after(kDriverListLimit);
    c.max_bytes = kDriverListCap;
    std::set<std::string> names;
    auto listed = platform::run_capture(std::move(o), c);
    if (!listed) return names;
    for (std::string_view key : text::split(listed->stdout_text, '\0')) {
        if (!key.starts_with(kFilterSection)) continue;
        key.remove_prefix(kFilterSection.size());
        const auto dot = key.rfind('.');
        if (dot == std::string_view::npos || dot == 0) continue;
        names.emplace(key.substr(0, dot));
    }
    return names;
}

std::vector<std::string> git_argv(std::vector<std::string> args, bool hardened_run) {
    std::vector<std::string> argv{"git"};
    argv.reserve(args.size() + 3);
    const auto rule = args.empty() ? kCommandFlags.end()
                                   : std::find_if(kCommandFlags.begin(), kCommandFlags.end(), [&](const CommandFlags& r) {
                                         return r.command == args[0] && (hardened_run || !r.hardened_only);
                                     });
    for (std::size_t i = 0; i < args.size(); ++i) {
        argv.push_back(std::move(args[i]));
        if (i == 0 && rule != kCommandFlags.end())
            for (std::string_view flag : rule->flags)
                if (!flag.empty()) argv.emplace_back(flag);
    }
    return argv;
}

}  // namespace

platform::SpawnOptions git_spawn_options(const std::filesystem::path& dir, std::vector<std::string> args,
                                         GitMode mode, bool trusted) {
    std::vector<std::pair<std::string, std::string>> settings;
    auto add = [&](std::string key, std::string_view value) { settings.emplace_back(std::move(key), value); };
    for (const Setting& s : kAlwaysOff) add(std::string(s.key), s.value);
    if (hardened(mode, trusted)) {
        for (const Setting& s : kHardened) add(std::string(s.key), s.value);
        for (const std::string& driver : configured_filter_drivers(dir))
            for (const Setting& s : kFilterOff) add(fmt::format("{}{}.{}", kFilterSection, driver, s.key), s.value);
    }

    platform::SpawnOptions o;
    o.argv = git_argv(std::move(args), hardened(mode, trusted));
    o.cwd = dir;
    o.env = base_env(mode, trusted);
    o.env.push_back({"GIT_CONFIG_COUNT", std::to_string(settings.size())});
    for (std::size_t i = 0; i < settings.size(); ++i) {
        o.env.push_back({fmt::format("GIT_CONFIG_KEY_{}", i), std::move(settings[i].first)});
        o.env.push_back({fmt::format("GIT_CONFIG_VALUE_{}", i), std::move(settings[i].second)});
    }
    return o;
}

Result<platform::CaptureResult> run_git(const std::filesystem::path& dir, std::vector<std::string> args,
                                        const GitRun& run) {
    platform::SpawnOptions o = git_spawn_options(dir, std::move(args), run.mode, run.trusted);
    platform::CaptureOptions c;
    c.deadline = run.deadline;
    c.stop = run.stop;
    c.max_bytes = run.max_bytes;
    c.input = run.input;
    return platform::run_capture(std::move(o), c);
}

std::optional<std::string> git_stdout(const std::filesystem::path& dir, std::vector<std::string> args,
                                      const GitRun& run) {
    auto result = run_git(dir, std::move(args), run);
    if (!result || !result->status.success() || result->truncated || result->timed_out) return std::nullopt;
    return utf8::lossy(result->stdout_text);
}

std::string git_failure_text(const platform::CaptureResult& result) {
    std::string_view err = result.stderr_text;
    auto nl = err.find('\n');
    std::string first(utf8::trim(utf8::lossy(err.substr(0, nl))));
    if (!first.empty()) return first;
    return fmt::format("git exited with status {}", result.status.exit_code());
}

}  // namespace brenwick::git
