#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <optional>
#include <utility>
#include <vector>
#include <system_error>

#include "git/run.hpp"
#include "guard/git_exec.hpp"
#include "guard/scan.hpp"
#include "shell/shell_names.hpp"
#include "shell/shell_syntax.hpp"
#include "platform/process.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::guard {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kInstalledMarker = "brenwick guard";
constexpr std::string_view kBlockHeader = "# --- brenwick guard (pre-commit safety hook) ---";
constexpr std::string_view kDefaultShebang = "#!/usr/bin/env sh";
// git runs a hook only when it is executable.
constexpr unsigned kHookMode = 0755;
constexpr std::size_t kHookFileCap = 4u << 20;
// Where the block keeps the status of the hook's last command before the guard runs.
constexpr std::string_view kSavedStatus = "s";
// bash's statuses of the last pipeline's stages, and where the block keeps them.
constexpr std::string_view kPipeStatus = "PIPESTATUS";
constexpr std::string_view kSavedPipeStatus = "s_pipe";

// The guard is started by the absolute path of the installing program: a
// bare name would fail every commit where the program is not on PATH.
std::string guard_command(const stdfs::path& executable) {
    return platform::shell_quote(executable.string()) + " guard";
}

std::string new_hook_text(const stdfs::path& executable) {
    return fmt::format("{}\n# Installed by `brenwick guard --install` (0-LLM local safety hook)\nexec {}\n",
                       kDefaultShebang, guard_command(executable));
}

std::string guard_block(const stdfs::path& executable) {
    return fmt::format("{}\n{} || exit 1\n", kBlockHeader, guard_command(executable));
}

std::string_view trim_start_ws(std::string_view s) { return utf8::trim_start(s); }

bool is_exec_line(std::string_view line) {
    std::string_view t = trim_start_ws(line);
    if (t.empty() || t.starts_with('#')) return false;
    return t == "exec" || t.starts_with("exec ");
}

bool is_comment_or_blank(std::string_view line) {
    std::string_view t = trim_start_ws(line);
    return t.empty() || t.starts_with('#');
}

bool is_command_named(const security::ShellCommand& c, std::string_view name) {
    return c.kind == security::ShellCommand::Kind::Simple && !c.words.empty() && !c.words[0].expands &&
           c.words[0].value == name;
}

// The shell the hook runs under, as far as its ending depends on it: bash
// takes a `return` outside a function as an error and goes on, the other
// shells end the script there; only bash keeps PIPESTATUS.
// The functions the hook defines at its top level, by name: a call runs the
// body in the hook's own shell, so an `exit` in it ends the hook.
using HookFunctions = std::map<std::string, const security::ShellList*, std::less<>>;

struct HookShell {
    bool bash = false;
    const HookFunctions* functions = nullptr;
    // Inside a called function's body: `return` ends the function, not the
    // hook. The names being followed, so that recursion is followed once.
    bool in_function = false;
    std::vector<std::string_view> following;
    // The hook file, where a script it sources beside itself is found.
    const stdfs::path* hook = nullptr;
};

// The body a simple command calls when it names a function of the hook not
// already being followed, and the shell to read it in.
std::optional<std::pair<const security::ShellList*, HookShell>> called_function(const security::ShellCommand& c,
                                                                               const HookShell& shell) {
    if (shell.functions == nullptr || c.kind != security::ShellCommand::Kind::Simple || c.words.empty() ||
        c.words[0].expands)
        return std::nullopt;
    const std::string_view name = c.words[0].value;
    auto found = shell.functions->find(name);
    if (found == shell.functions->end() ||
        std::find(shell.following.begin(), shell.following.end(), name) != shell.following.end())
        return std::nullopt;
    HookShell inner = shell;
    inner.in_function = true;
    inner.following.push_back(found->first);
    return std::pair{found->second, std::move(inner)};
}

bool is_number(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `exit N` with a literal N other than 0: a way out that fails the commit.
bool is_failing_exit(const security::ShellCommand& c) {
    return is_command_named(c, "exit") && c.words.size() == 2 && !c.words[1].expands &&
           is_number(c.words[1].value) && c.words[1].value.find_first_not_of('0') != std::string::npos;
}

bool ends_shell_word(const security::ShellCommand& c, const HookShell& shell) {
    return is_command_named(c, "exit") || is_command_named(c, "exec") ||
           (!shell.bash && !shell.in_function && is_command_named(c, "return"));
}

// Whether running `list` may end the hook itself: an `exit`, `exec` or
// top-level `return` in it, in a compound it runs in this shell or in a
// function of the hook it calls. A subshell's exit ends only that, and a
// function's definition runs nothing. With `passing_only`, a literal
// failing exit (`npm test || exit 1`) does not count: it ends the hook only
// where the commit fails anyway.
bool may_end_shell(const security::ShellList& list, const HookShell& shell, bool passing_only = false) {
    using Kind = security::ShellCommand::Kind;
    for (const auto& item : list.items)
        for (const auto& pipeline : item.pipelines) {
            // A stage of a longer pipeline runs in a subshell of its own.
            if (pipeline.commands.size() != 1) continue;
            const auto& c = pipeline.commands.front();
            if (ends_shell_word(c, shell) && !(passing_only && !pipeline.negated && is_failing_exit(c))) return true;
            if (auto call = called_function(c, shell))
                if (may_end_shell(*call->first, call->second, passing_only)) return true;
            if (c.kind == Kind::Subshell || c.kind == Kind::Function) continue;
            for (const auto& inner : c.lists)
                if (may_end_shell(inner, shell, passing_only)) return true;
        }
    return false;
}

// What running a piece of the hook can come to: `ends` when every path
// through it ends the hook; otherwise the statuses it may leave.
constexpr unsigned kSucceeds = 1;
constexpr unsigned kFails = 2;
constexpr unsigned kEitherStatus = kSucceeds | kFails;
struct Flow {
    bool ends = false;
    unsigned statuses = kEitherStatus;
};
constexpr Flow kEndsHook{true, 0};

Flow list_flow(const security::ShellList& list, const HookShell& shell);

// `if c1; then t1; elif c2; then t2; else e; fi` from the condition at `at`.
Flow if_flow(const security::ShellNodes<security::ShellList>& lists, std::size_t at, const HookShell& shell) {
    if (at >= lists.size()) return {false, kSucceeds};  // no branch taken, no else: status 0
    if (at + 1 == lists.size()) return list_flow(lists[at], shell);  // the else branch
    const Flow condition = list_flow(lists[at], shell);
    if (condition.ends) return kEndsHook;
    bool ends = true;
    unsigned statuses = 0;
    auto take = [&](const Flow& branch) {
        ends = ends && branch.ends;
        if (!branch.ends) statuses |= branch.statuses;
    };
    if (condition.statuses & kSucceeds) take(list_flow(lists[at + 1], shell));
    if (condition.statuses & kFails) take(if_flow(lists, at + 2, shell));
    return ends ? kEndsHook : Flow{false, statuses};
}

Flow command_flow(const security::ShellCommand& c, const HookShell& shell) {
    using Kind = security::ShellCommand::Kind;
    switch (c.kind) {
        case Kind::Simple:
            if (ends_shell_word(c, shell)) {
                // `exec` with redirections alone changes descriptors and goes on.
                if (is_command_named(c, "exec") && c.words.size() == 1) return {false, kSucceeds};
                return kEndsHook;
            }
            if (is_command_named(c, "return"))  // bash: an error, and on it goes; in a function: it returns
                return {false, shell.in_function ? kEitherStatus : kFails};
            if (auto call = called_function(c, shell)) return list_flow(*call->first, call->second);
            if (is_command_named(c, "true") || is_command_named(c, ":")) return {false, kSucceeds};
            if (is_command_named(c, "false")) return {false, kFails};
            return {};
        case Kind::Group:
            return c.lists.empty() ? Flow{} : list_flow(c.lists[0], shell);
        case Kind::If:
            return if_flow(c.lists, 0, shell);
        case Kind::While:
        case Kind::Until:
            // The condition runs at least once; the body maybe never.
            if (!c.lists.empty() && list_flow(c.lists[0], shell).ends) return kEndsHook;
            return {};
        case Kind::Function:
            return {false, kSucceeds};
        default:
            return {};
    }
}

Flow pipeline_flow(const security::ShellPipeline& p, const HookShell& shell) {
    if (p.commands.size() != 1) return {};  // each stage runs in a subshell of its own
    Flow f = command_flow(p.commands.front(), shell);
    if (!f.ends && p.negated)
        f.statuses = ((f.statuses & kSucceeds) ? kFails : 0) | ((f.statuses & kFails) ? kSucceeds : 0);
    return f;
}

// An and-or chain: a pipeline after `&&` runs on the paths where the status
// so far is success, one after `||` where it is failure.
Flow chain_flow(const security::ShellListItem& item, const HookShell& shell) {
    if (item.end == security::ShellListItem::End::Background) return {false, kSucceeds};
    unsigned live = 0;  // statuses of the paths still running
    for (std::size_t i = 0; i < item.pipelines.size(); ++i) {
        const auto& p = item.pipelines[i];
        const unsigned runs =
            i == 0 ? kEitherStatus : live & (p.joiner == security::ShellPipeline::Joiner::And ? kSucceeds : kFails);
        if (runs == 0) continue;
        const Flow f = pipeline_flow(p, shell);
        live = (i == 0 ? 0 : live & ~runs) | (f.ends ? 0 : f.statuses);
        if (live == 0) return kEndsHook;
    }
    return {false, live};
}

Flow list_flow(const security::ShellList& list, const HookShell& shell) {
    Flow last{false, kSucceeds};
    for (const auto& item : list.items) {
        last = chain_flow(item, shell);
        if (last.ends) return kEndsHook;
    }
    return last;
}

// How the hook ends, which decides where the guard block goes so that it
// runs and the hook's own verdict still stands.
struct HookEnd {
    enum class Kind {
        Open,         // nothing ends it early: the block is appended
        Exec,         // an exec line: the block goes before it (nothing after it runs)
        Exit,         // a final `exit <operand>`: the block goes before it
        ExitStatus,   // a final `exit` alone: the last command's status is kept through the block
        Unreachable,  // every path that lets the commit through ends the hook before the block could run
    };
    Kind kind = Kind::Open;
    std::size_t line = 0;  // Exec, Exit, ExitStatus: the line the block goes before
};

// The hook's first `count` lines, read as the shell reads them.
security::ShellScript read_lines(const std::vector<std::string_view>& lines, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count && i < lines.size(); ++i) text.append(lines[i]).push_back('\n');
    return security::parse_shell(text);
}

bool always_ends(const security::ShellScript& read, const HookShell& shell) {
    return read.complete && list_flow(read.list, shell).ends;
}

std::optional<std::size_t> first_ending_line(const std::vector<std::string_view>& lines, const HookShell& shell,
                                             bool passing_only);

// A line that sources a script beside the hook (`. "$(dirname "$0")/x"`,
// `. "${0%/*}/x"`) which ends the shell on every path: like an exec,
// nothing after it runs. In the sourced script a `return` ends only the
// sourcing.
bool sources_an_ending_script(std::string_view line, const HookShell& shell) {
    if (shell.hook == nullptr) return false;
    static const RE2 kBesideHook(
        R"re([ \t]*(?:\.|source)[ \t]+"?(?:\$\(dirname (?:-- )?"\$0"\)|\$\{0%/\*\})/([^"\s$`]+)"?[ \t]*)re");
    std::string name;
    if (!RE2::FullMatch(re2::StringPiece(line.data(), line.size()), kBesideHook, &name)) return false;
    auto text = fs::read_regular_file(shell.hook->parent_path() / name, kHookFileCap);
    if (!text) return false;
    HookShell sourced;
    sourced.bash = shell.bash;
    sourced.in_function = true;
    return always_ends(security::parse_shell(*text), sourced);
}

HookEnd hook_end(const std::vector<std::string_view>& lines, const HookShell& shell) {
    constexpr HookEnd kUnreachable{HookEnd::Kind::Unreachable, 0};
    auto exec = std::find_if(lines.begin(), lines.end(), [&](std::string_view l) {
        return is_exec_line(l) || (!is_comment_or_blank(l) && sources_an_ending_script(l, shell));
    });
    if (exec != lines.end()) {
        const std::size_t at = static_cast<std::size_t>(exec - lines.begin());
        if (always_ends(read_lines(lines, at), shell)) return kUnreachable;
        // An exec inside an if (the pre-commit framework's `if [ -x … ]; then
        // exec …; elif …; then exec …`) is one way out of several: the block
        // goes before the whole command, the first that may let the commit
        // through by ending the hook, so every path passes it.
        if (auto first = first_ending_line(lines, shell, true); first && *first < at) return {HookEnd::Kind::Exec, *first};
        return {HookEnd::Kind::Exec, at};
    }
    auto last = std::find_if_not(lines.rbegin(), lines.rend(), is_comment_or_blank);
    if (last == lines.rend()) return {};
    const std::size_t at = static_cast<std::size_t>(std::prev(last.base()) - lines.begin());
    const security::ShellScript read = security::parse_shell(*last);
    const security::ShellCommand* one = security::single_command(read.list);
    if (one != nullptr && !read.list.items[0].pipelines[0].negated && is_command_named(*one, "exit")) {
        const auto& words = one->words;
        const security::ShellScript prefix = read_lines(lines, at);
        if (always_ends(prefix, shell)) return kUnreachable;
        // A final `exit 1` after an earlier exit: the paths that let the
        // commit through all end before the block, which would only ever
        // run where the commit fails anyway.
        const bool literal = words.size() == 2 && !words[1].expands && is_number(words[1].value);
        const bool failing = literal && words[1].value.find_first_not_of('0') != std::string::npos;
        if (failing && may_end_shell(prefix.list, shell, true)) return kUnreachable;
        if (words.size() == 1) return {HookEnd::Kind::ExitStatus, at};
        return {HookEnd::Kind::Exit, at};
    }
    if (may_end_shell(read.list, shell, true)) return kUnreachable;
    if (always_ends(read_lines(lines, lines.size()), shell)) return kUnreachable;
    return {};
}

// Whether the line reads the status the block would overwrite: `$?` or, in
// bash, PIPESTATUS.
bool reads_status(std::string_view line) { return text::contains(line, "$?"); }
bool reads_pipestatus(std::string_view line, const HookShell& shell) {
    return shell.bash && text::contains(line, kPipeStatus);
}

// The line the block goes before, reading the saved statuses in place of
// the ones the block overwrote.
std::string line_keeping_status(std::string_view line, const HookShell& shell) {
    std::string kept(line);
    if (reads_pipestatus(kept, shell))
        kept = text::replace_all(kept, std::string(kPipeStatus), std::string(kSavedPipeStatus));
    if (reads_status(kept)) kept = text::replace_all(kept, "$?", "$" + std::string(kSavedStatus));
    const std::string_view trimmed = utf8::trim(kept);
    if (trimmed == "exit") return kept.substr(0, kept.find("exit")) + "exit $" + std::string(kSavedStatus);
    return kept;
}

// The line that saves what `line_keeping_status` reads, before the block
// runs: one command, so that both saves see the hook's last pipeline.
std::string status_save(std::string_view line, const HookShell& shell, bool bare_exit) {
    const bool status = bare_exit || reads_status(line);
    const bool pipe = reads_pipestatus(line, shell);
    if (!status && !pipe) return {};
    std::string save = std::string(kSavedStatus) + "=$?";
    if (pipe) save += fmt::format(" {}=(\"${{{}[@]}}\")", kSavedPipeStatus, kPipeStatus);
    return save + "\n";
}

// How many lines one command of the hook may span and still be named as
// where the guard goes by hand: longer ones are read no further, so the
// search stays linear in the hook.
constexpr std::size_t kMaxCommandLines = 256;

// The line (0-based) of the hook's first top-level command that can end it:
// a guard put on a line of its own before that command runs on every path.
// The hook is read a whole command at a time (a chunk of lines the shell
// reads as complete); none when a command is longer than kMaxCommandLines.
std::optional<std::size_t> first_ending_line(const std::vector<std::string_view>& lines, const HookShell& shell,
                                             bool passing_only = false) {
    std::size_t start = 0;
    std::string chunk;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        chunk.append(lines[i]).push_back('\n');
        const security::ShellScript read = security::parse_shell(chunk);
        if (!read.complete) {
            if (i + 1 - start >= kMaxCommandLines) return std::nullopt;
            continue;
        }
        if (may_end_shell(read.list, shell, passing_only) || list_flow(read.list, shell).ends) {
            while (start < i && is_comment_or_blank(lines[start])) ++start;
            return start;
        }
        start = i + 1;
        chunk.clear();
    }
    return std::nullopt;
}

// The "[!]" line of a refused hook: where the guard goes, true for each way
// a hook can end before it (a last exit after an earlier one, an if/else
// that exits in every branch, a top-level return, an exit before exec).
std::string cannot_precede_advice(const std::vector<std::string_view>& lines, const HookShell& shell) {
    const auto at = first_ending_line(lines, shell);
    if (!at)
        return fmt::format("{}: add `brenwick guard || exit 1` by hand on a line of its own before the first command "
                           "that can end the hook",
                           kHookCannotPrecedeAdvice);
    const std::size_t number = *at + 1;
    if (reads_pipestatus(lines[*at], shell))
        return fmt::format("{}: add `s=(\"${{PIPESTATUS[@]}}\"); brenwick guard || exit 1` by hand on a line of its "
                           "own before line {}, the first command that can end the hook, and read `s` there in place "
                           "of `PIPESTATUS`",
                           kHookCannotPrecedeAdvice, number);
    if (reads_status(lines[*at]))
        return fmt::format("{}: add `s=$?; brenwick guard || exit 1` by hand on a line of its own before line {}, the "
                           "first command that can end the hook, and read `$s` there in place of the status it reads",
                           kHookCannotPrecedeAdvice, number);
    return fmt::format("{}: add `brenwick guard || exit 1` by hand on a line of its own before line {}, the first "
                       "command that can end the hook",
                       kHookCannotPrecedeAdvice, number);
}

// The interpreter named by a "#!" line, as the kernel and env read it: the
// program after "#!" (its name after the last "/"), or, for env, the first
// word that is neither an option nor a NAME=value setting. Options after
// the interpreter (`#!/bin/bash -e`, `#!/bin/sh -eu`) leave it a shell.
std::string interpreter_of(std::string_view first_line) {
    std::string lower = text::ascii_lower(utf8::trim(first_line).substr(2));
    auto words = text::split_whitespace(lower);
    auto base = [](const std::string& w) {
        auto slash = w.rfind('/');
        return slash == std::string::npos ? w : w.substr(slash + 1);
    };
    if (words.empty()) return {};
    if (base(words.front()) != "env") return base(words.front());
    for (std::size_t i = 1; i < words.size(); ++i)
        if (!words[i].starts_with('-') && words[i].find('=') == std::string::npos) return base(words[i]);
    return "env";
}

// husky 9 points core.hooksPath at `.husky/_`, which it rewrites on every
// install: each hook there only sources `_/h`, which runs the user's own
// `.husky/<hook>` and ends the shell with its status, so nothing after the
// source line ever runs. The guard joins the user's hook instead.
std::optional<stdfs::path> husky_user_hook(const stdfs::path& hook) {
    const stdfs::path dir = hook.parent_path();
    std::error_code ec;
    if (dir.filename() != "_" || !stdfs::is_regular_file(dir / "h", ec)) return std::nullopt;
    auto read = fs::read_regular_file(hook, kHookFileCap);
    if (!read) return std::nullopt;
    for (std::string_view line : detail::split_text_lines(*read)) {
        const std::string_view t = utf8::trim(line);
        const bool sources = t.starts_with(". ") || t.starts_with("source ");
        if (sources && (t.ends_with("/h\"") || t.ends_with("/h"))) return dir.parent_path() / hook.filename();
    }
    return std::nullopt;
}

Result<stdfs::path> hook_file(const stdfs::path& workspace, const stdfs::path& root) {
    // These two only read where hooks live; they run nothing, and must see
    // the repository's own hooks path, which read-only runs replace.
    const git::GitRun hooks_view{.mode = git::GitMode::Change, .trusted = true};
    auto configured = git::run_git(root, {"config", "--get", "core.hooksPath"}, hooks_view);
    if (configured && configured->status.success()) {
        std::string dir(text::trim_ascii(utf8::lossy(configured->stdout_text)));
        if (!dir.empty()) {
            stdfs::path d(dir);
            return (d.is_absolute() ? d : root / d) / "pre-commit";
        }
    }
    auto located = git::run_git(workspace, {"rev-parse", "--git-path", "hooks/pre-commit"}, hooks_view);
    if (!located) return fail(std::move(located.error()).context("Failed to locate git hooks directory"));
    if (!located->status.success()) return fail("Could not resolve git hooks path");
    stdfs::path p(std::string(text::trim_ascii(utf8::lossy(located->stdout_text))));
    return p.is_absolute() ? p : workspace / p;
}

// A hook that git would skip for want of the run bit is made runnable, so an
// installation that reports success really guards the next commit.
void ensure_executable(const stdfs::path& hook) {
    std::error_code ec;
    auto perms = stdfs::status(hook, ec).permissions();
    if (ec) return;
    using P = stdfs::perms;
    P add = P::owner_exec;
    if ((perms & P::group_read) != P::none) add |= P::group_exec;
    if ((perms & P::others_read) != P::none) add |= P::others_exec;
    stdfs::permissions(hook, add, stdfs::perm_options::add, ec);
}

}  // namespace

nlohmann::ordered_json to_json(const HookInstallResult& r) {
    nlohmann::ordered_json j;
    j["hook_path"] = r.hook_path;
    j["status"] = r.status;
    return j;
}

Result<HookInstallResult> install_guard_hook(const stdfs::path& workspace, const stdfs::path& executable) {
    // A repository git may not use here is named as such: it is not the
    // absence of one.
    if (auto refused = repository_refusal(workspace))
        return fail(ErrorKind::Refused, fmt::format("{}; cannot install pre-commit hook.", refused->message()));
    if (!is_inside_git_work_tree(workspace)) {
        return fail(ErrorKind::NotFound,
                    fmt::format("Workspace `{}` is not a Git repository; cannot install pre-commit hook.",
                                workspace.string()));
    }
    stdfs::path root = git_repository_root(workspace).value_or(workspace);
    BW_ASSIGN_OR_RETURN(stdfs::path hook, hook_file(workspace, root));
    if (auto user = husky_user_hook(hook)) hook = *user;
    HookInstallResult result{hook.string(), "", ""};

    if (hook.has_parent_path()) {
        auto made = fs::create_dirs(hook.parent_path());
        if (!made) {
            return fail(std::move(made.error())
                            .context(fmt::format("Failed to create hooks directory {}", hook.parent_path().string())));
        }
    }

    std::error_code ec;
    (void)stdfs::symlink_status(hook, ec);
    if (ec) {
        BW_TRY(fs::write_file_nofollow(hook, new_hook_text(executable), kHookMode));
        // The umask may have taken bits away; the hook must run.
        stdfs::permissions(hook, static_cast<stdfs::perms>(kHookMode), stdfs::perm_options::replace, ec);
        result.status = "created";
        return result;
    }

    auto read = fs::read_regular_file(hook, kHookFileCap);
    if (read && !utf8::is_valid(*read)) read = fail(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
    if (!read) return fail(std::move(read.error()).context(fmt::format("Failed to read existing hook {}", hook.string())));
    const std::string& text = *read;

    if (text.find(kInstalledMarker) != std::string::npos) {
        result.status = "already_installed";
        return result;
    }

    auto nl = text.find('\n');
    std::string_view first_line = std::string_view(text).substr(0, nl);
    if (!first_line.empty() && first_line.back() == '\r') first_line.remove_suffix(1);
    const bool has_shebang = trim_start_ws(first_line).starts_with("#!");
    if (has_shebang) {
        std::string interpreter = interpreter_of(first_line);
        if (!security::is_shell_program(interpreter)) {
            return fail(ErrorKind::Refused,
                        fmt::format("Existing pre-commit hook `{}` uses a non-shell interpreter (`{}`). Add `brenwick "
                                    "guard` manually to avoid corrupting it.",
                                    hook.string(), std::string(utf8::trim(first_line))));
        }
    }

    std::string updated;
    if (!has_shebang) updated = std::string(kDefaultShebang) + "\n";
    auto lines = detail::split_text_lines(text);
    // The functions the hook defines, read once from the whole hook.
    const security::ShellScript whole = security::parse_shell(text);
    HookFunctions functions;
    for (const auto& item : whole.list.items)
        for (const auto& pipeline : item.pipelines)
            for (const auto& c : pipeline.commands)
                if (c.kind == security::ShellCommand::Kind::Function && !c.lists.empty())
                    functions.emplace(c.compound().name, &c.lists[0]);
    HookShell shell;
    shell.bash = has_shebang && interpreter_of(first_line) == "bash";
    shell.functions = &functions;
    shell.hook = &hook;
    const HookEnd end = hook_end(lines, shell);
    switch (end.kind) {
        case HookEnd::Kind::Unreachable:
            // Nothing is written: an appended block would never run.
            result.status = std::string(kHookCannotPrecede);
            result.advice = cannot_precede_advice(lines, shell);
            return result;
        case HookEnd::Kind::Open:
            // The hook's status is its last command's: kept past the block,
            // so a failing check at its end still blocks the commit.
            updated += text;
            if (!text.ends_with('\n')) updated += '\n';
            updated += '\n';
            updated += std::string(kSavedStatus) + "=$?\n";
            updated += guard_block(executable);
            updated += "exit $" + std::string(kSavedStatus) + "\n";
            result.status = "appended";
            break;
        default:
            for (std::size_t i = 0; i < end.line; ++i) updated += std::string(lines[i]) + "\n";
            updated += status_save(lines[end.line], shell, end.kind == HookEnd::Kind::ExitStatus);
            updated += guard_block(executable);
            updated += line_keeping_status(lines[end.line], shell) + "\n";
            for (std::size_t i = end.line + 1; i < lines.size(); ++i) updated += std::string(lines[i]) + "\n";
            result.status = "inserted_before_exec";
            break;
    }
    BW_TRY(fs::atomic_write(hook, updated));
    ensure_executable(hook);
    return result;
}

}  // namespace brenwick::guard
