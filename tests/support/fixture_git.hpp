#pragma once
// Plain git for a fixture's set-up, outside the program under test: with an
// identity so that commits work and local submodules allowed. A failing
// command fails the test, naming git's complaint.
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

}  // namespace brenwick::testing
