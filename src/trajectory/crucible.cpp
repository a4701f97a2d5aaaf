/*
 * Runs a test command against a planned repair in a throwaway copy of the workspace and reports
 * why it did not pass. Control runs in one line: check the target path, make the copy, write the
 * patch and the created files, run the command, then judge its output. Each step that fails
 * returns its own text and ends the run, and an empty result is the only sign of a pass. The tier
 * selection is separate and only picks labels from the command text. Runs in one process share
 * nothing here but a counter used for folder names.
 */
#include "trajectory/crucible.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <system_error>

#include "patch_engine/worktree.hpp"
#include "platform/process.hpp"
#include "tool_contract/runner_report.hpp"
#include "tools/command_prep.hpp"
#include "trajectory/helpers.hpp"
#include "trajectory/report.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::trajectory {
namespace {

namespace sfs = std::filesystem;

constexpr size_t kExcerptChars = 240;
constexpr size_t kMaxCapturedBytes = 1u << 20;
// The fast-path budget of a checkpoint would fail a copy on a busy machine;
// a sandbox copy may take its time.
constexpr std::chrono::milliseconds kCopyBudget{20'000};

constexpr std::string_view kCancelled = "Tier 2 Crucible command I/O error: cancelled";

// Together with the process id, the counter keeps folder names of parallel runs apart. It is
// atomic because runs may be on different threads.
std::atomic<uint64_t>& sandbox_counter() {
    static std::atomic<uint64_t> counter{1};
    return counter;
}

// Writes `data` at `rel` below `root`, creating parents, never through a link
// that leads out of the sandbox. The two texts are the failure prefixes.
std::optional<std::string> write_inside(const sfs::path& root, const sfs::path& rel, std::string_view data,
                                        std::string_view dir_error, std::string_view file_error) {
    const sfs::path target = root / rel;
    // The parents are created first because `canonical` needs a path that exists.
    if (auto made = fs::create_dirs(target.parent_path()); !made)
        return fmt::format("{}: {}", dir_error, made.error().message());
    std::error_code ec;
    const sfs::path parent = sfs::canonical(target.parent_path(), ec);
    const sfs::path base = sfs::canonical(root, ec);
    // Paths are compared component by component, so `/tmp/box2` does not count as inside
    // `/tmp/box`, as it would with a plain string prefix. If resolving the parent fails, its path
    // is empty and the comparison fails too, even though the second call resets `ec`.
    auto [b, p] = std::mismatch(base.begin(), base.end(), parent.begin(), parent.end());
    if (ec || b != base.end()) return fmt::format("{}: the folder leads outside the sandbox", dir_error);
    std::error_code rm;
    // A link at the target is removed, so the write creates a new file in its place and leaves the
    // file it pointed to alone.
    if (sfs::is_symlink(sfs::symlink_status(target, rm))) sfs::remove(target, rm);
    if (auto written = fs::write_file_nofollow(target, data); !written)
        return fmt::format("{}: {}", file_error, written.error().message());
    return std::nullopt;
}

// Error output is preferred, and standard output serves only when that is blank. `chosen` is a
// view into the two local strings, so the result has to be copied before they go.
std::string excerpt(const platform::CaptureResult& run) {
    std::string err = utf8::lossy(run.stderr_text), out = utf8::lossy(run.stdout_text);
    std::string_view chosen = utf8::trim(err);
    if (chosen.empty()) chosen = utf8::trim(out);
    return std::string(utf8::take_chars(chosen, kExcerptChars));
}

}  // namespace

bool env_value_truthy(const std::optional<std::string>& value) {
    if (!value || !utf8::is_valid(*value)) return false;
    return *value == "1" || text::ascii_lower(*value) == "true";
}

TierSelection select_sandbox_tier(std::string_view test_cmd) {
    return select_sandbox_tier(test_cmd, env::get("BRENWICK_CLOUD_SANDBOX"));
}

TierSelection select_sandbox_tier(std::string_view test_cmd, const std::optional<std::string>& cloud_env) {
    TierSelection out;
    if (utf8::trim(test_cmd).empty()) return out;
    out.tier = 2;
    out.entries.emplace_back(runtime_tier_text(2));
    bool cloud = false;
    // The markers are plain substrings, and the trailing space matters: `docker compose up`
    // selects tier 3, while `docker-compose up` does not.
    for (std::string_view marker : {"--cloud", "docker ", "podman ", "kubectl ", "wrangler "})
        cloud = cloud || test_cmd.find(marker) != std::string_view::npos;
    if (cloud || env_value_truthy(cloud_env)) {
        out.tier = 3;
        // The tier 3 text is added behind the tier 2 text, so a cloud command has two entries.
        out.entries.emplace_back(runtime_tier_text(3));
    }
    return out;
}

std::optional<std::string> run_crucible_sandbox(const CrucibleRequest& req) {
    // The target is checked before the costly copy is made, and even when there is no patch to
    // write.
    if (!is_safe_relative_path(req.target_file) || is_test_harness_path(req.target_file))
        return std::string("Invalid or immutable target_file path for isolated Tier 2 Crucible execution");

    // Declared first so it is released last: the sandbox outlives the child.
    // Its copy keeps the crucible's own folder names, texts and budget, and
    // links no dependency folder, so no test run can write through one into
    // the workspace.
    ScratchCopyOptions options;
    options.folder_prefix = [] {
        return fmt::format("brenwick_tier2_crucible_{}_{}_", ::getpid(), sandbox_counter().fetch_add(1));
    };
    options.copy_budget = kCopyBudget;
    options.link_dependencies = false;
    options.texts = {"Failed to create Tier 2 sandbox directory", "Failed to snapshot workspace for Tier 2 sandbox",
                     "Failed to materialize sandbox dir", "Failed to materialize sandbox file"};
    auto sandbox = make_scratch_copy(req.workspace_root, req.stop, options);
    if (!sandbox)
        return sandbox.error().is(ErrorKind::Cancelled) ? std::string(kCancelled) : sandbox.error().message();
    const sfs::path& root = sandbox->root();

    // With an empty patched text nothing is written, and the test sees the target as the copy has
    // it.
    if (!req.patched_text.empty() && req.has_patch)
        if (auto failed = write_inside(root, req.target_file, req.patched_text,
                                       "Failed to create target parent inside sandbox",
                                       "Failed to write patched target inside sandbox"))
            return failed;

    // Created files are written after the patch, so one that names the target replaces the patched
    // text. Other kinds of action are passed over. A rejected path ends the run even if earlier
    // files were written, since those exist only in the sandbox.
    for (const auto& action : req.actions) {
        const auto* create = std::get_if<kernel::CreateFile>(&action);
        if (!create) continue;
        if (!is_safe_relative_path(create->file_path) || is_test_harness_path(create->file_path))
            return fmt::format("Sandbox rejected unsafe or test-harness CreateFile path: {}", create->file_path);
        if (auto failed = write_inside(root, create->file_path, create->content,
                                       "Failed to create shim dir inside sandbox", "Failed to write shim inside sandbox"))
            return failed;
    }

    platform::SpawnOptions spawn;
    spawn.argv = platform::shell_argv(req.test_cmd);
    spawn.cwd = root;
    spawn.env = tools::child_environment(tools::ChildEnvRoute::Tool, /*run_tests=*/true);
    spawn.std_out = platform::Stdio::pipe();
    spawn.std_err = platform::Stdio::pipe();
    platform::CaptureOptions capture;
    // The clock starts after the copy is finished, so a slow copy does not eat into the command's
    // time limit.
    capture.deadline = platform::deadline_after(req.time_limit);
    capture.stop = req.stop;
    capture.max_bytes = kMaxCapturedBytes;
    auto run = platform::run_capture(std::move(spawn), capture);
    if (!run) return fmt::format("Failed to spawn Tier 2 Crucible command: {}", run.error().message());
    // A time-out and a stop are reported before the output is judged, because partial output says
    // nothing reliable about the tests. The limit is shown in whole seconds, rounded down: 1500 ms
    // reads as 1s.
    if (run->timed_out)
        return fmt::format("Tier 2 Crucible test command timed out after {}s",
                           std::chrono::duration_cast<std::chrono::seconds>(req.time_limit).count());
    if (run->cancelled) return std::string(kCancelled);
    // Passing is what the run showed, not its status alone.
    const runner_report::RunEvidence verdict = runner_report::judge_run_evidence(
        run->status.exit_code(), utf8::lossy(run->stdout_text) + utf8::lossy(run->stderr_text));
    if (verdict.passed()) return std::nullopt;
    // Exit status 0 is not enough to pass. A command that ran no test, or whose output shows a
    // failed one, gets a text saying so, with an excerpt when there was output.
    if (run->status.success()) {
        const std::string shown = excerpt(*run);
        return fmt::format("Tier 2 Crucible test command exited 0 but {}{}",
                           verdict.failing()                                        ? std::string("a test failed")
                           : verdict.evidence == runner_report::Evidence::NoTestRan ? std::string("no test ran")
                                                                                    : verdict.reason,
                           shown.empty() ? std::string() : ": " + shown);
    }
    // A process ended by a signal has no exit code of its own, so the text says `signal` in place
    // of a number.
    const std::string code = run->status.signal != 0 ? std::string("signal") : std::to_string(run->status.code);
    return fmt::format("Tier 2 Crucible test command failed (exit {}): {}", code, excerpt(*run));
}

}  // namespace brenwick::trajectory
