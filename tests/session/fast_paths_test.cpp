#include <gtest/gtest.h>

#include <fstream>

#include "session/fast_paths.hpp"
#include "util/fs.hpp"

namespace brenwick::session {
namespace {

namespace stdfs = std::filesystem;

class FastPaths : public ::testing::Test {
protected:
    void SetUp() override { ws_ = brenwick::fs::make_private_temp_dir("bw-fast").value(); }
    void TearDown() override {
        std::error_code ec;
        stdfs::remove_all(ws_, ec);
    }
    void touch(const std::string& rel) {
        stdfs::create_directories((ws_ / rel).parent_path());
        std::ofstream(ws_ / rel) << "x";
    }
    stdfs::path ws_;
};

TEST_F(FastPaths, RecognisesShellCommandsButNotSentences) {
    touch("script");
    struct Case {
        std::string_view line;
        bool command;
    };
    const Case cases[] = {
        {"git status", true},        {"Git Status", true},          {"git status please", false},
        {"git commit -m 'fix the bug'", true}, {"git status?", false}, {"git", false},
        {"cargo", false},            {"cargo test", true},          {"npm run dev", true},
        {"python", false},           {"python script.py", true},    {"python script", true},
        {"python other", false},     {"ls", true},                  {"ls -la src", true},
        {"ls a b c", false},         {"./build.sh --release", true}, {"./build.sh for the release", false},
        {"make", false},             {"pytest -q", true},           {"docker ps", true},
        {"echo hi", false},          {"explain git status", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_direct_shell_command(c.line, ws_), c.command) << c.line;
    touch("Makefile");
    EXPECT_TRUE(is_direct_shell_command("make", ws_));
    EXPECT_TRUE(is_direct_shell_command("make test", ws_));
}

TEST_F(FastPaths, RunRequestsNameAWholeFileAndQuoteIt) {
    touch("main.py");
    touch("app.js");
    touch("p.js");
    touch("api.ts");
    touch("my app.sh");
    struct Case {
        std::string_view line;
        std::optional<std::string> command;
    };
    const Case cases[] = {
        {"jalankan main.py", "python 'main.py'"},
        {"run app js", "node 'app.js'"},  // whole words: never p.js
        {"coba test api.ts", "bun 'api.ts'"},
        {"test api.ts", std::nullopt},
        {"how do I run app.js", std::nullopt},
        {"run app.js and then fix it", std::nullopt},
        {"please run the server script main.py now ok", std::nullopt},
        {"run missing.py", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(direct_command_for_prompt(c.line, ws_), c.command) << c.line;
    touch("venv/Scripts/python.exe");
    EXPECT_EQ(direct_command_for_prompt("jalankan main.py", ws_), "venv\\Scripts\\python.exe 'main.py'");
}

TEST_F(FastPaths, BugHuntRequestsAndTheirTarget) {
    touch("src/main.rs");
    EXPECT_TRUE(is_bug_hunt_request("cek bug di src/main.rs"));
    EXPECT_TRUE(is_bug_hunt_request("scan for vulnerability"));
    EXPECT_FALSE(is_bug_hunt_request("fix bug di src"));
    EXPECT_FALSE(is_bug_hunt_request("write a parser"));
    EXPECT_EQ(target_path_from_prompt("cek bug di `src/main.rs`", ws_), (ws_ / "src/main.rs").string());
    EXPECT_EQ(target_path_from_prompt("check bugs in the project", ws_), ws_.string());
}

}  // namespace
}  // namespace brenwick::session
