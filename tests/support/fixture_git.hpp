#pragma once
// Plain git for a fixture's set-up and checks, outside the program under
// test: set-up with an identity so that commits work and local submodules
// allowed (a failing command fails the test, naming git's complaint), and
// git's output read back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"

namespace brenwick::testing {

inline void fixture_git(const std::filesystem::path& dir, std::vector<std::string> args) {
    platform::SpawnOptions o;
    o.argv = {"git", "-c", "user.email=t@example.com", "-c", "user.name=t", "-c", "protocol.file.allow=always"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir;
    auto r = platform::run_capture(std::move(o));
    ASSERT_TRUE(r && r->exit_code == 0) << args[0] << ": " << (r ? r->stderr_text : r.error().message());
}

// git's standard output in `dir`, for checks outside the program under test
// (empty when git could not run).
inline std::string git_out(const std::filesystem::path& dir, std::vector<std::string> args) {
    platform::SpawnOptions o;
    o.argv = {"git"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir;
    auto r = platform::run_capture(std::move(o));
    return r ? r->stdout_text : std::string();
}

}  // namespace brenwick::testing
