#pragma once
// A throw-away git repository for the guard's tests: real git, a private
// folder, identity set locally so commits work without a global config.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "util/fs.hpp"

namespace brenwick::guard::testing {

class TempRepo {
public:
    explicit TempRepo(bool init = true) {
        root_ = fs::make_private_temp_dir("guard-test-").value();
        root_ = std::filesystem::canonical(root_);
        if (init) {
            git({"init", "-q", "-b", "main"});
            git({"config", "user.email", "t@example.invalid"});
            git({"config", "user.name", "T"});
            git({"config", "commit.gpgsign", "false"});
        }
    }
    ~TempRepo() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::filesystem::path& root() const { return root_; }

    platform::CaptureResult git(std::vector<std::string> args, std::vector<platform::EnvOverride> env = {}) const {
        platform::SpawnOptions o;
        o.argv = {"git"};
        for (auto& a : args) o.argv.push_back(std::move(a));
        o.cwd = root_;
        o.env = std::move(env);
        auto r = platform::run_capture(o);
        EXPECT_TRUE(r.has_value());
        return r.value_or(platform::CaptureResult{});
    }
    void write(const std::string& rel, const std::string& text) const {
        auto p = root_ / rel;
        std::filesystem::create_directories(p.parent_path());
        ASSERT_TRUE(fs::atomic_write(p, text).has_value());
    }
    void stage(const std::string& rel, const std::string& text) const {
        write(rel, text);
        git({"add", "--", rel});
    }
    void commit_all(const std::string& message = "c") const {
        git({"add", "-A"});
        git({"commit", "-q", "-m", message});
    }

private:
    std::filesystem::path root_;
};

// A classic token shape that the redactor recognises; not a real credential.
inline const std::string kFakeGithubToken = "ghp_" + std::string("abcdefghijklmnopqrstuvwxyz0123456789");

}  // namespace brenwick::guard::testing
