#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/folders.hpp"
#include "session/custom_commands.hpp"
#include "util/fs.hpp"

namespace brenwick::session {
namespace {

namespace stdfs = std::filesystem;

class CustomCommands : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = brenwick::fs::make_private_temp_dir("bw-custom").value();
        ::setenv("BRENWICK_CONFIG_DIR", (dir_ / "global").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("BRENWICK_CONFIG_DIR");
        std::error_code ec;
        stdfs::remove_all(dir_, ec);
    }
    void write(const stdfs::path& rel, const std::string& text) {
        stdfs::create_directories((dir_ / rel).parent_path());
        std::ofstream(dir_ / rel, std::ios::binary) << text;
    }
    std::vector<CustomCommand> walk(const stdfs::path& rel) {
        std::vector<CustomCommand> out;
        auto names = builtin_command_names();
        walk_custom_commands_dir(dir_ / rel, true, names, out);
        return out;
    }
    stdfs::path dir_;
};

TEST_F(CustomCommands, ParsesPromptsFrontMatterAndNames) {
    write("c/deploy.md", "Deploy the app to staging $ARGUMENTS\n");
    write("c/plain.md", "  Summarise the repo  ");
    write("c/fm.md", "---\nDescription: no\ndescription: \"Review a PR\"\n---\n\nReview PR $ARGUMENTS now\n");
    write("c/nodesc.md", "---\ntitle: x\n---\nBody");
    write("c/broken.md", "--- only an opening\nprompt");
    write("c/git/pr.md", "Open a PR");
    write("c/help.md", "shadow");
    write("c/notes.txt", "x");
    write("c/.md", "x");
    write("c/README.MD", "x");
    auto list = walk("c");
    auto get = [&](std::string_view n) { return find_custom_command(list, n); };
    ASSERT_EQ(list.size(), 6u);
    ASSERT_TRUE(get("deploy"));
    EXPECT_EQ(get("deploy")->description, "Custom command prompt");
    EXPECT_EQ(expand_custom_command(*get("deploy"), "  beta "), "Deploy the app to staging beta");
    EXPECT_EQ(expand_custom_command(*get("plain"), "now"), "Summarise the repo\n\nnow");
    EXPECT_EQ(expand_custom_command(*get("plain"), "  "), "Summarise the repo");
    EXPECT_EQ(get("fm")->description, "Review a PR");
    EXPECT_EQ(expand_custom_command(*get("fm"), ""), "Review PR  now");
    EXPECT_EQ(get("nodesc")->description, "Custom nodesc command");
    EXPECT_EQ(get("broken")->prompt, "--- only an opening\nprompt");
    EXPECT_EQ(get("broken")->description, "Custom command prompt");
    EXPECT_TRUE(get("git:pr"));
    EXPECT_FALSE(get("help"));
    EXPECT_FALSE(get("Deploy"));
}

TEST_F(CustomCommands, SizeLimitIsSixtyFourKibInclusive) {
    write("c/fits.md", std::string(kCustomCommandMaxBytes, 'a'));
    write("c/big.md", std::string(kCustomCommandMaxBytes + 1, 'a'));
    auto list = walk("c");
    EXPECT_TRUE(find_custom_command(list, "fits"));
    EXPECT_FALSE(find_custom_command(list, "big"));
}

TEST_F(CustomCommands, LinksOutOfTheFolderAreRefusedAndLoopsEnd) {
    write("outside/secret.md", "outside");
    write("c/ok.md", "ok");
    stdfs::create_directory_symlink(dir_ / "outside", dir_ / "c" / "out");
    stdfs::create_symlink(dir_ / "outside" / "secret.md", dir_ / "c" / "leak.md");
    stdfs::create_directory_symlink(dir_ / "c", dir_ / "c" / "again");  // a loop back into the folder
    auto list = walk("c");
    EXPECT_TRUE(find_custom_command(list, "ok"));
    EXPECT_FALSE(find_custom_command(list, "leak"));
    EXPECT_FALSE(find_custom_command(list, "out:secret"));
    EXPECT_EQ(list.size(), 1u);
}

TEST_F(CustomCommands, ProjectWinsOverGlobalOnlyWhenTrusted) {
    stdfs::path ws = dir_ / "ws";
    write("ws/.brenwick/commands/review-pr.md", "project prompt");
    write("global/commands/review-pr.md", "global prompt");
    write("global/commands/lint.md", "lint");
    auto names = builtin_command_names();
    auto trusted = load_custom_commands(ws, names, true);
    ASSERT_TRUE(find_custom_command(trusted, "review-pr"));
    EXPECT_TRUE(find_custom_command(trusted, "review-pr")->project);
    EXPECT_EQ(find_custom_command(trusted, "review-pr")->prompt, "project prompt");
    EXPECT_EQ(trusted.size(), 2u);
    auto untrusted = load_custom_commands(ws, names, false);
    ASSERT_TRUE(find_custom_command(untrusted, "review-pr"));
    EXPECT_FALSE(find_custom_command(untrusted, "review-pr")->project);
}

}  // namespace
}  // namespace brenwick::session
