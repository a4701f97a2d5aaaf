#include "tools/preflight.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "util/fs.hpp"

namespace brenwick::tools {
namespace {

namespace fs = std::filesystem;  // NOLINT

TEST(PackageCommands, GetTheirAssumeYesFlag) {
    const std::pair<std::string, std::string> cases[] = {
        {"apt install curl", "apt install -y curl"},
        {"sudo -u root apt-get install x", "sudo -u root apt-get install -y x"},
        {"apt-get -q install x", "apt-get -q install -y x"},
        {"apt update", "apt update"},
        {"apt install -y x", "apt install -y x"},
        {"apt install 'x'", "apt install 'x'"},
        {"DEBIAN_FRONTEND=noninteractive apt install x", "DEBIAN_FRONTEND=noninteractive apt install -y x"},
        {"dnf remove x", "dnf remove -y x"},
        {"apt update&&apt upgrade", "apt update && apt upgrade -y"},
        {"cd a  &&  ls", "cd a && ls"},
        {"pacman -Syu", "pacman -Syu --noconfirm"},
        {"sudo pacman -S git", "sudo pacman -S --noconfirm git"},
        {"pacman -Ss git", "pacman -Ss git"},
        {"pacman -Qi git", "pacman -Qi git"},
        {"pacman -Rns x", "pacman -Rns x"},
        {"  ls -la  ", "  ls -la  "},
        {"cat <<EOF\nx\nEOF", "cat <<EOF\nx\nEOF"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(make_package_commands_noninteractive(in), out) << in;
}

class PreflightGuard : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = brenwick::fs::make_private_temp_dir("preflight");
        ASSERT_TRUE(dir.has_value());
        root_ = *dir;
        fs::create_directories(root_ / "home");
        for (auto name : {"a.txt", "run.sh", "a", "b", "x.tgz", "home/notes.txt"}) std::ofstream(root_ / name) << "x";
        fs::create_directory(root_ / "dir");
        const char* home = ::getenv("HOME");
        saved_home_ = home ? home : "";
        ::setenv("HOME", (root_ / "home").c_str(), 1);
    }
    void TearDown() override {
        ::setenv("HOME", saved_home_.c_str(), 1);
        fs::remove_all(root_);
    }
    fs::path root_;
    std::string saved_home_;
};

std::string missing(const std::string& target, const std::string& command) {
    return "exit_code: 1\n[Vestrel Preflight Guard]: Target path '" + target +
           "' does not exist on disk. Verify existing files with `list_files` or `find_files` before running '" +
           command + "'.";
}

TEST_F(PreflightGuard, AnswersForMissingTargetsOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"cat missing.txt", "missing.txt"},
        {"head -n 5 a.txt", ""},
        {"head -n 5 gone.txt", "gone.txt"},
        {"cat *.txt", ""},
        {"cat a.txt | less", ""},
        {"cat $HOME/x", ""},
        {"tar -xzf nope.tgz", "nope.tgz"},
        {"tar tf nope.tar", "nope.tar"},
        {"tar -xzf x.tgz", ""},
        // Creating an archive never tests the file it is about to write.
        {"tar -czf out.tgz dir", ""},
        {"tar -c -f new.tar dir", ""},
        {"tar --file=new.tar -c dir", ""},
        {"tar -x -f new.tar", "new.tar"},
        {"chmod +x run.sh", ""},
        {"chmod +x gone.sh", "gone.sh"},
        {"chmod 755 a b", ""},
        {"chmod 755 a c", "c"},
        // An option word is never the mode.
        {"chmod -R 755 dir", ""},
        {"chmod -R 755 nodir", "nodir"},
        {"cat ~/notes.txt", ""},
        {"cat ~/other.txt", "~/other.txt"},
        {"ls missing", ""},
    };
    for (const auto& [command, target] : cases) {
        auto answer = preflight_command_guard(command, root_);
        if (target.empty())
            EXPECT_FALSE(answer.has_value()) << command << ": " << answer.value_or("");
        else
            EXPECT_EQ(answer.value_or("<none>"), missing(target, command)) << command;
    }
}

TEST_F(PreflightGuard, RefusesBareGitInitInTheHomeFolder) {
    fs::path home = root_ / "home";
    for (auto command : {"git init", "git init .", "git init -b main ~"})
        EXPECT_TRUE(preflight_command_guard(command, home).value_or("").starts_with("Vestrel Home Directory Guard"))
            << command;
    for (auto command : {"git init myproj", "mkdir p && cd p && git init", "cd p && git init", "echo x | git init"})
        EXPECT_FALSE(preflight_command_guard(command, home).has_value()) << command;
    EXPECT_FALSE(preflight_command_guard("git init", root_).has_value());
}

TEST(ChmodMode, RecognisesNumericAndSymbolicModes) {
    for (auto w : {"755", "0644", "+x", "u+x,g-w", "a=r", "o-rwx"}) EXPECT_TRUE(is_chmod_mode(w)) << w;
    for (auto w : {"77777", "dir", "x+", "u+x,", "rw", "", "8"}) EXPECT_FALSE(is_chmod_mode(w)) << w;
}

TEST(SafePackageName, AcceptsPlainAndScopedNamesOnly) {
    struct Case {
        std::string name;
        bool plain, scoped;
    };
    const Case cases[] = {
        {"requests", true, true},       {"numpy-base", true, true},  {"zope.interface", true, false},
        {"@types/node", false, true},   {"../x", false, false},      {"git+https://x", false, false},
        {"-rf", false, false},          {"a;b", false, false},       {std::string(81, 'a'), false, false},
        {"@a/b/c", false, false},       {"@-a/b", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_safe_package_name(c.name, false), c.plain) << c.name;
        EXPECT_EQ(is_safe_package_name(c.name, true), c.scoped) << c.name;
    }
}

}  // namespace
}  // namespace brenwick::tools
