#pragma once
// A throw-away workspace folder in which tests lay out project files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "util/fs.hpp"

namespace brenwick::testing_support {

class TempWorkspace {
public:
    TempWorkspace() {
        auto dir = fs::make_private_temp_dir("bw-doctor-");
        EXPECT_TRUE(dir.has_value());
        root_ = *dir;
    }
    ~TempWorkspace() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::filesystem::path& root() const { return root_; }
    // Writes `text` at the relative path, creating folders; a trailing "/"
    // makes a directory instead.
    void put(const std::string& rel, const std::string& text = "") const {
        std::filesystem::path p = root_ / rel;
        if (rel.ends_with('/')) {
            std::filesystem::create_directories(p);
            return;
        }
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    void put_executable(const std::string& rel, const std::string& script) const {
        put(rel, script);
        std::filesystem::permissions(root_ / rel, std::filesystem::perms::owner_all);
    }

private:
    std::filesystem::path root_;
};

}  // namespace brenwick::testing_support
