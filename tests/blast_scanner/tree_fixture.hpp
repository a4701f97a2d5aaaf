/*
 * Gives a test its own folder for as long as the object lives, with write() placing files below
 * its root.
 */
#pragma once
// A throw-away workspace folder for the scanner tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "util/fs.hpp"

namespace brenwick::blast::testing {

class TempTree {
public:
    TempTree() {
        auto dir = fs::make_private_temp_dir("bw-blast-");
        EXPECT_TRUE(dir.has_value());
        root_ = dir ? std::filesystem::canonical(*dir) : std::filesystem::temp_directory_path();
    }
    ~TempTree() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    // A copy would remove the folder at its own end while the original still uses it.
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::filesystem::path& root() const { return root_; }

    std::filesystem::path write(std::string_view rel, std::string_view content = "x\n") const {
        auto p = root_ / rel;
        std::filesystem::create_directories(p.parent_path());
        // The temporary stream closes at the end of the statement, so the content is on disk
        // before the path is returned.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

private:
    std::filesystem::path root_;
};

}  // namespace brenwick::blast::testing
