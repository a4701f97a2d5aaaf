// git_action and the crystal-memory lookup.
//
// git runs through the one git runner (git/run.hpp), without a shell and
// with every argument separate: status and diff as read-only runs, where
// nothing the workspace's git configuration names may run; branch, commit
// and push as changing runs, which keep hooks, filters and credential helpers
// only in a trusted workspace. A commit never takes along credential or
// secret files that `git add -A` picked up, and never a credential: what it
// staged passes the guard's delivery scan first, and a refused commit puts
// the index back as it was before the `add`, so that a later plain commit
// does not take the key along either. Status, diff and staging are
// limited to the workspace (pathspec "."), so a workspace inside a larger
// repository never shows the model files outside it; the runner refuses a
// `.git` that leads to another repository, and its text says so.
#include <fmt/format.h>

#include <array>
#include <chrono>

#include "config/trust.hpp"
#include "dispatcher/arms.hpp"
#include "git/run.hpp"
#include "guard/guard.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "quillstrip/redact.hpp"
#include "security/path_policy.hpp"
#include "tool_contract/markers.hpp"
#include "tools/crystal_lookup.hpp"
#include "tools/edit_apply.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::dispatcher {
namespace {

using namespace std::chrono_literals;

constexpr auto kGitTimeout = 30s;
constexpr git::GitMode kChange = git::GitMode::Change;
constexpr std::string_view kDefaultMessage = "brenwick: patch remediation";
constexpr std::string_view kDefaultBranch = "brenwick/fix";
constexpr std::size_t kGitOutputCap = 16u << 20;
// What the commit stages and what is put back when it is refused.
const std::vector<std::string> kWorkspacePathspec = {"."};

struct GitRun {
    enum class Outcome { Finished, TimedOut, Failed } outcome = Outcome::Finished;
    int exit_code = 0;
    std::string output;  // stdout then stderr, trimmed, redacted
    std::string raw_stdout;
    std::string error;  // start failure
};

git::GitRun run_settings(const ToolCallContext& ctx, git::GitMode mode, std::stop_token stop) {
    git::GitRun how;
    how.mode = mode;
    how.trusted = mode == git::GitMode::Change && is_workspace_trusted(ctx.workspace_root);
    how.deadline = platform::deadline_after(kGitTimeout);
    how.stop = stop;
    how.max_bytes = kGitOutputCap;
    return how;
}

GitRun run_git(const ToolCallContext& ctx, std::vector<std::string> args, git::GitMode mode = git::GitMode::Inspect) {
    platform::LinkedStopSource both(ctx.stop, platform::CtrlC::token());
    auto run = git::run_git(ctx.workspace_root, std::move(args), run_settings(ctx, mode, both.token()));
    GitRun r;
    if (!run) {
        r.outcome = GitRun::Outcome::Failed;
        r.error = run.error().message();
        return r;
    }
    if (run->timed_out || run->cancelled) {
        r.outcome = GitRun::Outcome::TimedOut;
        return r;
    }
    r.exit_code = run->exit_code;
    r.raw_stdout = run->stdout_text;
    r.output = quillstrip::redacted(utf8::trim(utf8::lossy(run->stdout_text + run->stderr_text)));
    return r;
}

std::string describe(const GitRun& r, std::string_view step) {
    switch (r.outcome) {
        case GitRun::Outcome::TimedOut:
            return "error: git action timed out after 30 seconds";
        case GitRun::Outcome::Failed:
            return fmt::format("error executing git action: {}", r.error);
        case GitRun::Outcome::Finished:
            break;
    }
    if (r.exit_code != 0) {
        if (!r.output.empty()) return fmt::format("error: git {} failed (exit {}): {}", step, r.exit_code, r.output);
        return fmt::format("error: git {} exited with status {}", step, r.exit_code);
    }
    return r.output.empty() ? std::string("ok (no output)") : r.output;
}

bool succeeded(const GitRun& r) { return r.outcome == GitRun::Outcome::Finished && r.exit_code == 0; }

// Takes credential and secret files back out of the index after `add -A`.
// An error text when that step failed.
std::optional<std::string> unstage_sensitive_files(const ToolCallContext& ctx) {
    GitRun staged = run_git(ctx, {"diff", "--cached", "--name-only", "--relative", "-z", "--", "."});
    if (!succeeded(staged)) return describe(staged, "add");
    std::vector<std::string> names;
    for (const auto& name : text::split(staged.raw_stdout, '\0'))
        if (!name.empty() && security::is_sensitive_path(name)) names.push_back(name);
    if (names.empty()) return std::nullopt;
    std::vector<std::string> args = {"reset", "-q", "--"};
    args.insert(args.end(), names.begin(), names.end());
    if (succeeded(run_git(ctx, args, kChange))) return std::nullopt;
    // No commit yet: nothing to reset to, so the new entries are dropped.
    args = {"rm", "--cached", "-q", "--ignore-unmatch", "--"};
    args.insert(args.end(), names.begin(), names.end());
    GitRun removed = run_git(ctx, args, kChange);
    if (!succeeded(removed)) return describe(removed, "add");
    return std::nullopt;
}

}  // namespace

ArmOutput git_action_arm(const ArmInput& in) {
    const std::string action = json::string_member(in.args, "action").value_or("");
    const std::string message = json::string_member(in.args, "message").value_or(std::string(kDefaultMessage));
    const std::string branch = json::string_member(in.args, "branch").value_or(std::string(kDefaultBranch));
    if (!tools::is_safe_git_branch_name(branch))
        return ArmOutput::final(fmt::format("Security Block: Unsafe git branch name rejected: '{}'", branch));
    if (message.find('\0') != std::string::npos)
        return ArmOutput::final("Security Block: NUL byte in git commit message rejected.");
    const bool read_only = action == "status" || action == "diff";
    if (in.ctx.dry_run && !read_only)
        return ArmOutput::final(
            fmt::format("[DRY-RUN] Git action '{}' was skipped because dry-run mode is enabled.", action));

    const ToolCallContext& ctx = in.ctx;
    if (action == "status")
        return ArmOutput::normal(describe(run_git(ctx, {"status", "--short", "--", "."}), action));
    if (action == "diff") return ArmOutput::normal(describe(run_git(ctx, {"diff", "--", "."}), action));
    if (action == "branch")
        return ArmOutput::normal(describe(run_git(ctx, {"checkout", "-b", branch}, kChange), action));
    if (action == "push")
        return ArmOutput::normal(describe(run_git(ctx, {"push", "-u", "origin", branch}, kChange), action));
    if (action == "commit") {
        // The message goes into history as the files do; read before anything
        // is staged, so a refusal leaves the index untouched.
        if (auto leak = guard::message_secret_refusal(message))
            return ArmOutput::normal(fmt::format("{}git commit: {}", markers::kSecurityBlockLead, *leak));
        platform::LinkedStopSource both(ctx.stop, platform::CtrlC::token());
        const guard::SavedIndex before_add =
            guard::save_index_entries(ctx.workspace_root, kWorkspacePathspec, run_settings(ctx, kChange, both.token()));
        GitRun add = run_git(ctx, {"add", "-A", "--", "."}, kChange);
        if (!succeeded(add)) return ArmOutput::normal(describe(add, "add"));
        if (auto failure = unstage_sensitive_files(ctx)) return ArmOutput::normal(*failure);
        // The commit records the whole index, so the whole index is scanned.
        if (auto leak = guard::staged_secret_refusal(ctx.workspace_root, {})) {
            std::string refusal = fmt::format("{}git commit: {}", markers::kSecurityBlockLead, *leak);
            if (auto restored =
                    guard::restore_index_entries(ctx.workspace_root, kWorkspacePathspec, before_add,
                                                 run_settings(ctx, kChange, both.token()));
                !restored)
                refusal += fmt::format("; what `git add -A` staged stays staged ({})", restored.error().message());
            else
                refusal += "; the index is as it was before `git add -A`";
            return ArmOutput::normal(std::move(refusal));
        }
        return ArmOutput::normal(describe(run_git(ctx, {"commit", "-m", message}, kChange), action));
    }
    // Validation admits only the five actions above.
    return ArmOutput::final(fmt::format("error: unsupported git action '{}'", action));
}

ArmOutput crystal_lookup_arm(const ArmInput& in) {
    const std::string query(utf8::trim(json::string_member(in.args, "query").value_or("")));
    const std::optional<std::string> topic = json::string_member(in.args, "topic");
    const std::uint64_t limit = json::count_member(in.args, "limit").value_or(tools::kDefaultCrystalLimit);
    auto result = tools::run_crystal_lookup(query, topic, limit, [&](std::string_view outgoing) {
        return network_step_allowed(in, fmt::format("gateway knowledge query: {}", outgoing));
    });
    if (!result) return ArmOutput::normal(fmt::format("Error querying crystal memory: {}", result.error().message()));
    return ArmOutput::normal(std::move(*result));
}

}  // namespace brenwick::dispatcher
