#pragma once
// A private temporary folder per test, files written into it, and the plain
// (colourless) output the cards are checked against.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "tui/style.hpp"
#include "util/fs.hpp"

namespace brenwick::bug_hunter::testing {

namespace stdfs = std::filesystem;

class TempTree : public ::testing::Test {
protected:
    void SetUp() override {
        tui::set_color_mode_for_tests(tui::ColorMode{false, false});
        auto dir = fs::make_private_temp_dir("bug-hunter-test");
        ASSERT_TRUE(dir.has_value());
        root_ = *dir;
    }
    void TearDown() override {
        std::error_code ec;
        stdfs::permissions(root_, stdfs::perms::owner_all, ec);
        stdfs::remove_all(root_, ec);
        tui::set_color_mode_for_tests(std::nullopt);
    }
    stdfs::path write(const stdfs::path& rel, std::string_view content) {
        stdfs::path p = root_ / rel;
        stdfs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    // Runs git in the folder with a fixed identity; the test stops on a failure.
    void git(std::vector<std::string> args) {
        platform::SpawnOptions o;
        o.argv = {"git", "-c", "user.email=t@example.com", "-c", "user.name=t"};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.cwd = root_;
        auto r = platform::run_capture(o);
        ASSERT_TRUE(r.has_value());
        ASSERT_TRUE(r->status.success()) << r->stderr_text;
    }
    static std::string read(const stdfs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    stdfs::path root_;
};

}  // namespace brenwick::bug_hunter::testing
