#pragma once
// How the bug hunter asks git: argv without a shell, standard input on the
// null device, output captured with a size cap. Every call turns off the
// file-system monitor hook, optional index locks, external diff drivers and
// text conversion filters, and asks for unquoted paths, so a repository's own
// configuration can neither run programs through these read-only queries nor
// change the bytes or paths they return.
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "util/error.hpp"

namespace brenwick::bug_hunter {

// Largest output kept per git call (a file's committed text included).
inline constexpr std::size_t kGitOutputCap = 32u << 20;

// The full argv: "git", the hardening options, then `args`.
std::vector<std::string> git_argv(const std::vector<std::string>& args);

// Runs git in `dir`. Fails only when git cannot be started.
Result<platform::CaptureResult> run_git(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                        std::stop_token stop = {});

// The standard output when git started and exited with status 0 (decoded
// with replacement); none otherwise.
std::optional<std::string> run_git_capture(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                           std::stop_token stop = {});

// The first line of git's standard error, trimmed, or "git exited with status N".
std::string git_failure_text(const platform::CaptureResult& result);

}  // namespace brenwick::bug_hunter
