#pragma once
// A private folder to run real test runners in: a home and a temporary
// folder of its own, and the variables that keep each runner's caches and
// settings inside it (go, cargo, npm, pytest, make, node), so that a run
// reads no option the session running the tests happened to set, needs no
// network, and leaves nothing outside the folder.
//
// Ownership: the folder is made private (0700) and removed with everything
// below it, read-only folders too, when the object goes.
//
// Thread-safety: one object per test; the environment is read once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/file_text.hpp"
#include "util/fs.hpp"

namespace brenwick::testing {

class RunnerFolder {
public:
    explicit RunnerFolder(const char* prefix) {
        auto dir = fs::make_private_temp_dir(prefix);
        EXPECT_TRUE(dir.has_value());
        if (dir) root_ = *dir;
        std::filesystem::create_directories(root_ / "tmp");
        std::filesystem::create_directories(root_ / "home");
    }
    ~RunnerFolder() { remove_tree(root_); }
    RunnerFolder(const RunnerFolder&) = delete;
    RunnerFolder& operator=(const RunnerFolder&) = delete;

    const std::filesystem::path& root() const { return root_; }

    // What every run gets over the inherited environment.
    std::vector<platform::EnvOverride> environment() const {
        std::vector<platform::EnvOverride> env = {
            {"HOME", (root_ / "home").string()},
            {"TMPDIR", (root_ / "tmp").string()},
            {"GOCACHE", (root_ / "gocache").string()},
            {"GOPATH", (root_ / "gopath").string()},
            {"GOFLAGS", std::nullopt},
            {"GOPROXY", "off"},
            {"CARGO_TARGET_DIR", (root_ / "target").string()},
            {"CARGO_NET_OFFLINE", "true"},
            {"PYTHONDONTWRITEBYTECODE", "1"},
            {"PYTEST_ADDOPTS", std::nullopt},
            // The tests may run under make (`make test JOBS=4` hands its
            // children MAKEFLAGS=" -- JOBS=4"): a run reads no option the
            // session did not set.
            {"MAKEFLAGS", std::nullopt},
            {"GNUMAKEFLAGS", std::nullopt},
            {"MFLAGS", std::nullopt},
            {"MAKELEVEL", std::nullopt},
            {"NODE_OPTIONS", std::nullopt},
            {"npm_config_update_notifier", "false"},
            {"npm_config_offline", "true"},
            {"NO_COLOR", "1"}};
        // HOME is the folder's own: rustup's proxy is told where the toolchains are.
        const char* home = std::getenv("HOME");
        for (const char* var : {"RUSTUP_HOME", "CARGO_HOME"}) {
            if (const char* set = std::getenv(var)) env.push_back({var, std::string(set)});
            else if (home) env.push_back({var, std::string(home) + (var[0] == 'R' ? "/.rustup" : "/.cargo")});
        }
        return env;
    }

private:
    std::filesystem::path root_;
};

}  // namespace brenwick::testing
