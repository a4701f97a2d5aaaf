#pragma once
// Scratch folders and environment overrides for the trajectory tests: every
// test runs with its own HOME, state folder and temporary folder, so nothing
// touches the developer's own files and leftovers are visible.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "util/fs.hpp"
#include "support/scoped_env.hpp"

namespace brenwick::trajectory::testing {

namespace sfs = std::filesystem;

using ::brenwick::testing::ScopedEnv;

inline sfs::path make_dir(std::string_view prefix) {
    auto dir = fs::make_private_temp_dir(prefix);
    EXPECT_TRUE(dir.has_value());
    return *dir;
}

inline void write(const sfs::path& path, const std::string& text) {
    sfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read(const sfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file below `root` with its content (a .git folder left out).
inline std::map<std::string, std::string> tree(const sfs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = sfs::recursive_directory_iterator(root); it != sfs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) out[sfs::relative(it->path(), root).string()] = read(it->path());
    }
    return out;
}

// Runs git in `repo` with a fixed identity; its standard output.
inline std::string git(const sfs::path& repo, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-c", "user.name=t", "-c", "user.email=t@e", "-C", repo.string()});
    platform::SpawnOptions o;
    o.argv = args;
    auto run = platform::run_capture(o);
    EXPECT_TRUE(run.has_value());
    if (!run) return {};
    EXPECT_EQ(run->exit_code, 0) << run->stderr_text;
    return run->stdout_text;
}

// A private HOME, state folder and TMPDIR for one test.
struct IsolatedUser {
    sfs::path base = make_dir("trajectory_test_");
    sfs::path home = base / "home";
    sfs::path state = base / "state";
    sfs::path tmp = base / "tmp";
    bool made = sfs::create_directories(home) && sfs::create_directories(state) && sfs::create_directories(tmp);
    ScopedEnv home_env{"HOME", home.string()};
    ScopedEnv state_env{"BRENWICK_STATE_DIR", state.string()};
    ScopedEnv tmp_env{"TMPDIR", tmp.string()};
    ~IsolatedUser() {
        std::error_code ec;
        sfs::remove_all(base, ec);
    }
    sfs::path rulebook() const { return home / ".brenwick" / "procedural_rulebook.json"; }
};

}  // namespace brenwick::trajectory::testing
