/*
 * Builds a git command line with fixed settings, runs it in a directory and reduces the outcome to
 * text. run_git hands back the full capture, while run_git_capture folds a failed start, a
 * non-zero status and cut-off output into one empty result.
 */
#include "bug_hunter/git_query.hpp"

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace brenwick::bug_hunter {

std::vector<std::string> git_argv(const std::vector<std::string>& args) {
    // git accepts -c only before the subcommand, so the caller's arguments must come last.
    std::vector<std::string> argv{"git", "-c", "core.fsmonitor=false", "-c", "core.quotePath=false",
                                  "-c",  "diff.external=", "-c", "core.pager=cat"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

Result<platform::CaptureResult> run_git(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                        std::stop_token stop) {
    platform::SpawnOptions options;
    options.argv = git_argv(args);
    options.cwd = dir;
    // In git, GIT_EXTERNAL_DIFF and GIT_PAGER override the matching -c settings, so the
    // environment has to be dealt with as well.
    options.env = {{"GIT_OPTIONAL_LOCKS", "0"}, {"GIT_EXTERNAL_DIFF", std::nullopt}, {"GIT_PAGER", "cat"},
                   {"GIT_TERMINAL_PROMPT", "0"}};
    platform::CaptureOptions capture;
    capture.stop = std::move(stop);
    capture.max_bytes = kGitOutputCap;
    return platform::run_capture(std::move(options), capture);
}

std::optional<std::string> run_git_capture(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                           std::stop_token stop) {
    auto result = run_git(dir, args, std::move(stop));
    // Truncated output counts as failure, so callers never parse a partial list.
    if (!result || !result->status.success() || result->truncated) return std::nullopt;
    return utf8::lossy(result->stdout_text);
}

std::string git_failure_text(const platform::CaptureResult& result) {
    std::string_view err = result.stderr_text;
    auto nl = err.find('\n');
    std::string first(utf8::trim(utf8::lossy(err.substr(0, nl))));
    if (!first.empty()) return first;
    return fmt::format("git exited with status {}", result.status.exit_code());
}

}  // namespace brenwick::bug_hunter
