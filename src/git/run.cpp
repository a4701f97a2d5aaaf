#include "git/run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <string_view>
#include <utility>

#include "git/remote_url.hpp"
#include "git/repository.hpp"
#include "util/env.hpp"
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
    // An inline submodule diff runs git inside the submodule, with the diff
    // programs that submodule's own configuration names.
    Setting{"diff.submodule", "short"},
    // A folder that is itself a repository could name any work tree; only
    // repositories found through a `.git` entry are used.
    Setting{"safe.bareRepository", "explicit"},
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
    // A password prompt program; blank runs none (and the terminal prompt is
    // off too, so a missing credential fails at once).
    Setting{"core.askPass", ""},
    // Nothing recurses into submodules, whose configuration is their own.
    Setting{"submodule.recurse", "false"},
    Setting{"status.submoduleSummary", "false"},
    Setting{"fetch.recurseSubmodules", "false"},
    Setting{"push.recurseSubmodules", "no"},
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
// that stop them. In every run: a diff driver's program or text conversion
// (attributes). In hardened runs: a remote's pack program, which runs on this
// machine for a remote on a local path and which configuration cannot
// override (its first value wins); and git's look into a checked-out
// submodule's work tree, a git run there under that submodule's own
// configuration and attributes (its filters), which a submodule's own
// `ignore` setting would bring back over any configuration.
struct CommandFlags {
    std::string_view command;
    std::array<std::string_view, 2> always;
    std::string_view hardened;
};
constexpr std::string_view kNoSubmoduleWorkTree = "--ignore-submodules=dirty";
constexpr std::array kCommandFlags{
    CommandFlags{"diff", {"--no-ext-diff", "--no-textconv"}, kNoSubmoduleWorkTree},
    CommandFlags{"log", {"--no-ext-diff", "--no-textconv"}, kNoSubmoduleWorkTree},
    CommandFlags{"show", {"--no-ext-diff", "--no-textconv"}, kNoSubmoduleWorkTree},
    CommandFlags{"whatchanged", {"--no-ext-diff", "--no-textconv"}, kNoSubmoduleWorkTree},
    CommandFlags{"status", {}, kNoSubmoduleWorkTree},
    CommandFlags{"blame", {"--no-textconv", {}}, {}},
    CommandFlags{"annotate", {"--no-textconv", {}}, {}},
    CommandFlags{"push", {}, "--receive-pack=git-receive-pack"},
    CommandFlags{"fetch", {}, "--upload-pack=git-upload-pack"},
    CommandFlags{"pull", {}, "--upload-pack=git-upload-pack"},
    CommandFlags{"ls-remote", {}, "--upload-pack=git-upload-pack"},
};

constexpr auto kHelperLimit = std::chrono::seconds(10);
// What the push judge's look-ups may take in all.
constexpr auto kPushJudgeLimit = std::chrono::seconds(10);
constexpr std::size_t kDriverListCap = 1u << 20;
constexpr std::string_view kFilterSection = "filter.";
constexpr std::string_view kSubmoduleMode = "160000";

bool hardened(GitMode mode, bool trusted) { return mode == GitMode::Inspect || !trusted; }

// The repository every run uses is the folder's own (git/repository.hpp),
// pinned by GIT_DIR, and its work tree is the folder that holds the `.git`,
// whatever `core.worktree` says: a repository's configuration could
// otherwise hand git (and its output) the files of any folder on the
// machine. With GIT_DIR set git searches no further, so a `.git` that is
// not a repository cannot lead it to one further up. A git dir or work tree
// the user's environment names stays the user's choice: none is pinned.
Result<std::optional<OwnRepository>> pinned_repository(const std::filesystem::path& dir) {
    if (env::is_present("GIT_DIR") || env::is_present("GIT_WORK_TREE")) return std::nullopt;
    return own_repository(dir);
}

std::vector<platform::EnvOverride> base_env(const std::optional<OwnRepository>& repo, GitMode mode, bool trusted) {
    std::vector<platform::EnvOverride> vars{{"GIT_EXTERNAL_DIFF", std::nullopt}, {"GIT_PAGER", "cat"}};
    if (hardened(mode, trusted)) {
        vars.push_back({"GIT_TERMINAL_PROMPT", "0"});
        // A proxy command for git:// (core.gitProxy: its first value wins, so
        // configuration cannot blank it); the environment's own stays.
        if (!env::is_present("GIT_PROXY_COMMAND")) vars.push_back({"GIT_PROXY_COMMAND", ""});
    }
    if (mode == GitMode::Inspect) vars.push_back({"GIT_OPTIONAL_LOCKS", "0"});
    if (repo) {
        vars.push_back({"GIT_DIR", repo->git_dir.string()});
        vars.push_back({"GIT_WORK_TREE", repo->work_tree.string()});
    }
    return vars;
}

void append_settings(std::vector<platform::EnvOverride>& vars, std::vector<std::pair<std::string, std::string>> settings) {
    vars.push_back({"GIT_CONFIG_COUNT", std::to_string(settings.size())});
    for (std::size_t i = 0; i < settings.size(); ++i) {
        vars.push_back({fmt::format("GIT_CONFIG_KEY_{}", i), std::move(settings[i].first)});
        vars.push_back({fmt::format("GIT_CONFIG_VALUE_{}", i), std::move(settings[i].second)});
    }
}

// Where one run happens: the folder git runs in and the repository pinned
// for it (none when the folder has no repository or the user's environment
// names one).
struct Place {
    const std::filesystem::path& dir;
    const std::optional<OwnRepository>& repo;
};

// A helper run that reads what the next run must switch off or refuse
// (configuration, the index, a remote's URLs), hardened like an Inspect run
// apart from the per-repository filter list.
std::optional<std::string> helper_output(const Place& at, std::vector<std::string> args, std::size_t cap) {
    std::vector<std::pair<std::string, std::string>> settings;
    for (const Setting& s : kAlwaysOff) settings.emplace_back(s.key, s.value);
    for (const Setting& s : kHardened) settings.emplace_back(s.key, s.value);
    platform::SpawnOptions o;
    o.argv = {"git"};
    o.argv.insert(o.argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    o.cwd = at.dir;
    o.env = base_env(at.repo, GitMode::Inspect, false);
    append_settings(o.env, std::move(settings));
    o.std_err = platform::Stdio::null();
    platform::CaptureOptions c;
    c.deadline = platform::deadline_after(kHelperLimit);
    c.max_bytes = cap;
    auto done = platform::run_capture(std::move(o), c);
    if (!done || !done->status.success() || done->truncated || done->timed_out) return std::nullopt;
    return std::move(done->stdout_text);
}

// The filter drivers the repository's configuration names ("filter.<name>.<key>").
std::set<std::string> configured_filter_drivers(const Place& at) {
    std::set<std::string> names;
    // `git config` runs nothing; no match is exit status 1 and no names.
    auto listed = helper_output(at, {"config", "--null", "--name-only", "--get-regexp", "^filter\\."}, kDriverListCap);
    if (!listed) return names;
    for (std::string_view key : text::split(*listed, '\0')) {
        if (!key.starts_with(kFilterSection)) continue;
        key.remove_prefix(kFilterSection.size());
        const auto dot = key.rfind('.');
        if (dot == std::string_view::npos || dot == 0) continue;
        names.emplace(key.substr(0, dot));
    }
    return names;
}

// The submodules (gitlinks) the index holds, as paths from the top of the
// work tree; none when the index cannot be listed whole.
std::optional<std::vector<std::string>> indexed_submodules(const Place& at) {
    // ls-files reads the index only; "<mode> <object> <stage>\t<path>".
    auto listed = helper_output(at, {"ls-files", "--stage", "-z", "--full-name", "--", ":(top)"}, kGitOutputCap);
    if (!listed) return std::nullopt;
    std::vector<std::string> paths;
    for (std::string_view entry : text::split(*listed, '\0')) {
        const auto tab = entry.find('\t');
        if (tab == std::string_view::npos || !entry.starts_with(kSubmoduleMode)) continue;
        paths.emplace_back(entry.substr(tab + 1));
    }
    return paths;
}

// `git add` looks into every checked-out submodule to see whether it
// changed, and that look is a git run under the submodule's own
// configuration and attributes; no option of `add` stops it. A hardened add
// leaves the submodules out by pathspec.
Result<std::vector<std::string>> without_submodules(const Place& at, std::vector<std::string> args) {
    auto submodules = indexed_submodules(at);
    if (!submodules) return fail(ErrorKind::Other, "could not list the repository's submodules to leave them out");
    if (submodules->empty()) return args;
    const bool dashdash = std::find(args.begin(), args.end(), "--") != args.end();
    const bool named = dashdash || std::any_of(args.begin() + 1, args.end(), [](const std::string& a) {
                           return !a.starts_with('-');
                       });
    if (!dashdash) args.emplace_back("--");
    if (!named) args.emplace_back(":(top)");
    for (const std::string& path : *submodules) args.push_back(":(top,literal,exclude)" + path);
    return args;
}

// The repository a `push` names: its first argument that is not an option.
std::optional<std::string> push_destination(const std::vector<std::string>& args) {
    constexpr std::array<std::string_view, 5> kTakesValue{"-o", "--push-option", "--receive-pack", "--exec", "--repo"};
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--") return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
        if (!args[i].starts_with('-')) return args[i];
        if (std::find(kTakesValue.begin(), kTakesValue.end(), args[i]) != kTakesValue.end()) ++i;
    }
    return std::nullopt;
}

// A hardened push goes only to a configured remote whose every push URL, as
// git reads it and with its host looked up as the connection will find it
// (git/remote_url.hpp), reaches another machine: on this one the receiving
// git runs that repository's hooks and core.alternateRefsCommand, and none
// of this run's settings reach it. The look-ups spend the push's own time
// limit.
Status check_hardened_push(const Place& at, const std::vector<std::string>& args, const GitRun& run) {
    constexpr std::string_view kLead = "push refused in an untrusted workspace";
    const auto remote = push_destination(args);
    if (!remote) return fail(ErrorKind::Refused, fmt::format("{}: no remote named", kLead));
    const auto urls = helper_output(at, {"remote", "get-url", "--push", "--all", *remote}, kDriverListCap);
    if (!urls) return fail(ErrorKind::Refused, fmt::format("{}: '{}' is not a configured remote", kLead, *remote));
    // A remote's `vcs` hands every URL of it to git-remote-<vcs>, as the
    // "<vcs>::" form does.
    const std::string vcs(
        utf8::trim(helper_output(at, {"config", "--get", "remote." + *remote + ".vcs"}, kDriverListCap).value_or("")));
    // The judge spends at most its own limit, whatever the push may take:
    // the resolver's own time-outs (attempts times `timeout:`) can run far
    // longer, and no answer by then is refused.
    platform::Deadline lookup_deadline = platform::deadline_after(kPushJudgeLimit);
    if (run.deadline && *run.deadline < *lookup_deadline) lookup_deadline = run.deadline;
    for (std::string_view url : text::split(*urls, '\n')) {
        if (url.empty()) continue;
        const std::string read_as = vcs.empty() ? std::string(url) : vcs + "::" + std::string(url);
        const PushReach reach = locate_push_url(read_as, {.deadline = lookup_deadline, .stop = run.stop});
        const std::string where =
            reach.host.empty() ? utf8::lossy(read_as)
                               : fmt::format("{}; its host {} is this machine", utf8::lossy(read_as), utf8::lossy(reach.host));
        switch (reach.reach) {
            case UrlReach::Elsewhere:
                break;
            case UrlReach::ThisMachine:
                return fail(ErrorKind::Refused,
                            fmt::format("{}: remote '{}' is a repository on this machine ({}), whose own hooks would "
                                        "run; /trust the workspace to push there",
                                        kLead, *remote, where));
            case UrlReach::Undecided:
                return fail(ErrorKind::Refused,
                            fmt::format("{}: could not tell whether remote '{}' ({}) is on this machine: looking up "
                                        "{} gave {}; /trust the workspace to push there",
                                        kLead, *remote, utf8::lossy(read_as), utf8::lossy(reach.host), reach.why));
            case UrlReach::RunsCommand:
                return fail(ErrorKind::Refused,
                            fmt::format("{}: remote '{}' uses the ext:: transport ({}), which runs a command on this "
                                        "machine; /trust the workspace to push there",
                                        kLead, *remote, utf8::lossy(read_as)));
        }
    }
    return {};
}

std::vector<std::string> git_argv(std::vector<std::string> args, bool hardened_run) {
    std::vector<std::string> argv{"git"};
    argv.reserve(args.size() + 4);
    const auto rule = args.empty() ? kCommandFlags.end()
                                   : std::find_if(kCommandFlags.begin(), kCommandFlags.end(),
                                                  [&](const CommandFlags& r) { return r.command == args[0]; });
    for (std::size_t i = 0; i < args.size(); ++i) {
        argv.push_back(std::move(args[i]));
        if (i != 0 || rule == kCommandFlags.end()) continue;
        for (std::string_view flag : rule->always)
            if (!flag.empty()) argv.emplace_back(flag);
        if (hardened_run && !rule->hardened.empty()) argv.emplace_back(rule->hardened);
    }
    return argv;
}

platform::SpawnOptions spawn_options(const Place& at, std::vector<std::string> args, GitMode mode, bool trusted) {
    std::vector<std::pair<std::string, std::string>> settings;
    auto add = [&](std::string key, std::string_view value) { settings.emplace_back(std::move(key), value); };
    for (const Setting& s : kAlwaysOff) add(std::string(s.key), s.value);
    if (hardened(mode, trusted)) {
        for (const Setting& s : kHardened) add(std::string(s.key), s.value);
        for (const std::string& driver : configured_filter_drivers(at))
            for (const Setting& s : kFilterOff) add(fmt::format("{}{}.{}", kFilterSection, driver, s.key), s.value);
    }

    platform::SpawnOptions o;
    o.argv = git_argv(std::move(args), hardened(mode, trusted));
    o.cwd = at.dir;
    o.env = base_env(at.repo, mode, trusted);
    append_settings(o.env, std::move(settings));
    return o;
}

}  // namespace

Result<platform::SpawnOptions> git_spawn_options(const std::filesystem::path& dir, std::vector<std::string> args,
                                                 GitMode mode, bool trusted) {
    BW_ASSIGN_OR_RETURN(const auto repo, pinned_repository(dir));
    return spawn_options(Place{dir, repo}, std::move(args), mode, trusted);
}

Result<platform::CaptureResult> run_git(const std::filesystem::path& dir, std::vector<std::string> args,
                                        const GitRun& run) {
    BW_ASSIGN_OR_RETURN(const auto repo, pinned_repository(dir));
    const Place at{dir, repo};
    if (hardened(run.mode, run.trusted) && !args.empty()) {
        if (args[0] == "push") BW_TRY(check_hardened_push(at, args, run));
        if (args[0] == "add") {
            BW_ASSIGN_OR_RETURN(args, without_submodules(at, std::move(args)));
        }
    }
    platform::SpawnOptions o = spawn_options(at, std::move(args), run.mode, run.trusted);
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
