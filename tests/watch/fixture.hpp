/*
 * Creates a fresh folder on construction and deletes it with its content on destruction, so a
 * test's files live as long as its TempTree.
 */
#pragma once
// A private scratch folder per test, with small helpers to lay out files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "util/fs.hpp"

namespace brenwick::watch::testing {

class TempTree {
public:
    TempTree() {
        auto made = fs::make_private_temp_dir("watch-test");
        EXPECT_TRUE(made.has_value());
        // The temp folder may itself be reached through a link. The canonical form lets tests
        // compare root() with resolved paths.
        root_ = std::filesystem::canonical(*made);
    }
    ~TempTree() {
        std::error_code ec;
        // The error_code overload reports a failed removal without throwing, since an exception
        // leaving a destructor ends the program.
        std::filesystem::remove_all(root_, ec);
    }
    // A copy would delete the folder while the other object still uses it.
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path write(std::string_view rel, std::string_view data) const {
        std::filesystem::path p = root_ / rel;
        std::filesystem::create_directories(p.parent_path());
        EXPECT_TRUE(fs::write_file_nofollow(p, data).has_value()) << p;
        return p;
    }
    std::string read(std::string_view rel) const {
        auto r = fs::read_regular_file(root_ / rel, 1 << 24);
        // A failed read becomes a marker text, so a comparison fails with a readable message.
        return r ? *r : std::string("<unreadable>");
    }

private:
    std::filesystem::path root_;
};

}  // namespace brenwick::watch::testing
