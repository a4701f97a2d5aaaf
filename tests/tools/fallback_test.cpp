#include "tools/fallback.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "util/fs.hpp"

namespace brenwick::tools {
namespace {

namespace fs = std::filesystem;  // NOLINT

TEST(CommandNotFound, NeedsStatus127ForNoSuchFile) {
    EXPECT_TRUE(is_command_not_found(9009, ""));
    EXPECT_TRUE(is_command_not_found(127, "bash: foo: No such file or directory"));
    EXPECT_TRUE(is_command_not_found(std::nullopt, "bash: foo: command not found"));
    EXPECT_TRUE(is_command_not_found(1, "'x' is not recognized as an internal or external command"));
    EXPECT_TRUE(is_command_not_found(9, "Python was not found; run without arguments to install from the Microsoft Store"));
    // A script's own missing file is not a missing program.
    EXPECT_FALSE(is_command_not_found(1, "FileNotFoundError: [Errno 2] No such file or directory: 'data.csv'"));
    EXPECT_FALSE(is_command_not_found(2, "No such file or directory"));
}

class MissingTool : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = brenwick::fs::make_private_temp_dir("fallback ws");
        ASSERT_TRUE(dir.has_value());
        root_ = *dir;
        for (const char* v : {"HOME", "PATH"}) saved_.emplace_back(v, ::getenv(v) ? ::getenv(v) : "");
        ::setenv("HOME", (root_ / "home dir").c_str(), 1);
        ::setenv("PATH", (root_ / "bin").c_str(), 1);
    }
    void TearDown() override {
        for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
        fs::remove_all(root_);
    }
    void touch(const fs::path& rel) {
        fs::create_directories((root_ / rel).parent_path());
        std::ofstream(root_ / rel) << "";
    }
    fs::path root_;
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(MissingTool, VirtualenvOnlyInATrustedWorkspace) {
    touch(".venv/Scripts/pytest.exe");
    auto trusted = locate_missing_tool("pytest", root_, true);
    ASSERT_TRUE(trusted.has_value());
    EXPECT_EQ(trusted->location, ".venv/Scripts/pytest.exe");
    EXPECT_EQ(trusted->invocation, ".venv/Scripts/pytest.exe");
    EXPECT_FALSE(locate_missing_tool("pytest", root_, false).has_value());
}

TEST_F(MissingTool, LocalBinQuotedAndAliasesOnPath) {
    touch("home dir/.local/bin/tool");
    auto local = locate_missing_tool("tool", root_, false);
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(local->invocation, "\"" + (root_ / "home dir/.local/bin/tool").string() + "\"");
    touch("bin/py.exe");
    auto alias = locate_missing_tool("python3", root_, false);
    ASSERT_TRUE(alias.has_value());
    EXPECT_EQ(alias->invocation, "py");
    EXPECT_FALSE(locate_missing_tool("Python3", root_, false).has_value());
    EXPECT_FALSE(locate_missing_tool("./run.sh", root_, true).has_value());
    EXPECT_FALSE(locate_missing_tool("a'b", root_, true).has_value());
}

TEST(LanguageForExtension, LooksUpExactLowerCaseExtensions) {
    EXPECT_EQ(language_for_extension("mjs"), "javascript");
    EXPECT_EQ(language_for_extension("hpp"), "cpp");
    EXPECT_EQ(language_for_extension("h"), "c");
    for (auto e : {"tsx", "md", "PY", ""}) EXPECT_FALSE(language_for_extension(e).has_value()) << e;
}

TEST(AirGapped, ReadsTheThreeSwitches) {
    struct Case {
        const char* name;
        const char* value;
        bool on;
    };
    const Case cases[] = {{"BRENWICK_OFFLINE", "TRUE", true},     {"BRENWICK_BACKEND", "Ollama", true},
                          {"BRENWICK_AIR_GAPPED", "1", true},     {"BRENWICK_AIR_GAPPED", "0", false},
                          {"BRENWICK_AIR_GAPPED", "yes", false},  {"BRENWICK_AIR_GAPPED", "", false},
                          {"BRENWICK_OFFLINE", " 1", false}};
    for (const auto& c : cases) {
        ::setenv(c.name, c.value, 1);
        EXPECT_EQ(is_air_gapped_mode(), c.on) << c.name << "=" << c.value;
        ::unsetenv(c.name);
    }
}

}  // namespace
}  // namespace brenwick::tools
